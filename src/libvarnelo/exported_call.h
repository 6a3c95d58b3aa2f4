// Copyright the libvarnelo authors.
//
// The frame of one exported function: it names the function, refuses a
// call made from inside another exported call on the same thread (which
// would find the thread's operation context taken), reaches the library
// context, installs the caller's operation context when asked to, and
// checks the arguments that come from the application before anything
// dereferences them:
//
//   ExportedCall call("int varnelo_getattr(const char*, stat*)",
//                     ExportedCall::kWithOperationContext);
//   const char* effective;
//   if (int error = call.CheckPath(path, &effective)) return FailWith(error);
//   if (int error = call.CheckRunning()) return FailWith(error);
//   return ResultOrFail(call.adapter()->getattr(effective, buf));
//
// Check* and Acquire* return 0 or the positive errno of the first fault;
// they log nothing but a path outside the prefix. A call that succeeds
// leaves errno as the application had it: the frame puts it back unless
// FailWith or ResultOrFail reported a failure during the call.
//
// Thread-safety: a frame belongs to the thread of its call.

#ifndef VARNELO_LIBVARNELO_EXPORTED_CALL_H_
#define VARNELO_LIBVARNELO_EXPORTED_CALL_H_

#include <errno.h>

#include <cstdint>
#include <optional>

#include "libvarnelo/c_handles.h"
#include "libvarnelo/lib_varnelo_operation_context.h"
#include "libvarnelo/library_context.h"
#include "util/logging/logging.h"

namespace varnelo {

class HighlevelAdapter;

class ExportedCall {
 public:
  enum ContextMode { kWithoutOperationContext, kWithOperationContext };

  ExportedCall(const char* signature, ContextMode mode);
  ~ExportedCall();

  ExportedCall(const ExportedCall&) = delete;
  ExportedCall& operator=(const ExportedCall&) = delete;

  // EDEADLK for a call made inside another exported call of this thread.
  int CheckNotNested() const { return nested_ ? EDEADLK : 0; }
  // ENOTCONN unless the adapter runs; includes CheckNotNested.
  int CheckRunning();
  // EFAULT for null, ENAMETOOLONG for PATH_MAX bytes or more or a
  // component above NAME_MAX, EINVAL (logged) outside the prefix;
  // includes CheckNotNested.
  int CheckPath(const char* path, const char** effective);
  // EBADF unless `handle` is open and no close of it has begun; else
  // `*file` holds it open (a close waits) until the reference goes.
  // Includes CheckNotNested.
  int AcquireFile(const varnelo_fh* handle, OpenFileTable::Ref* file) const;
  int AcquireDirectory(const varnelo_dh* handle,
                       OpenDirectoryTable::Ref* directory) const;

  LibraryContext* library() const { return library_; }
  // Valid after CheckRunning returned 0.
  HighlevelAdapter* adapter() const { return adapter_; }

 private:
  OperationNameScope name_;
  // errno and the thread's failure count when the call began.
  const int saved_errno_;
  const uint64_t failures_before_;
  const bool nested_;
  LibraryContext* const library_;
  HighlevelAdapter* adapter_ = nullptr;
  std::optional<LibVarneloOperationContext> operation_context_;
};

// Sets errno to `error` (positive) and returns -1; the errno stays past
// the frame.
int FailWith(int error);
// Turns an adapter result into the C convention: a negative value sets
// errno and gives -1, anything else is returned unchanged.
int64_t ResultOrFail(int64_t result);

// Puts errno back as it was at construction; for the few exported
// functions that report failures otherwise than through errno.
class ScopedErrnoRestore {
 public:
  ScopedErrnoRestore() : saved_(errno) {}
  ~ScopedErrnoRestore() { errno = saved_; }
  ScopedErrnoRestore(const ScopedErrnoRestore&) = delete;
  ScopedErrnoRestore& operator=(const ScopedErrnoRestore&) = delete;

 private:
  const int saved_;
};

}  // namespace varnelo

#endif  // VARNELO_LIBVARNELO_EXPORTED_CALL_H_
