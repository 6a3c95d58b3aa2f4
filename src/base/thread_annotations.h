// Copyright the libvarnelo authors.
//
// Clang thread-safety annotations. They state, in the header of each class,
// which mutex guards which member and which methods expect a mutex held;
// with compilers that do not check them they still document the contract.

#ifndef VARNELO_BASE_THREAD_ANNOTATIONS_H_
#define VARNELO_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VARNELO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARNELO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VARNELO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VARNELO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VARNELO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VARNELO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) \
  VARNELO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) \
  VARNELO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) \
  VARNELO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  VARNELO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VARNELO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  VARNELO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VARNELO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  VARNELO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  VARNELO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VARNELO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VARNELO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VARNELO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  VARNELO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // VARNELO_BASE_THREAD_ANNOTATIONS_H_
