// Copyright the libvarnelo authors.
//
// Names of the library's threads, as `top -H` and crash dumps show them.

#ifndef VARNELO_THREADS_THREAD_NAME_H_
#define VARNELO_THREADS_THREAD_NAME_H_

#include <string>

namespace varnelo {

// The kernel's limit for a thread name, terminating NUL included.
constexpr size_t kMaxThreadNameLen = 16;

// Cuts `prefix + name + suffix` to the kernel's 15 visible characters by
// shortening the middle part, so that the prefix and a suffix such as a
// thread index survive.
std::string MakeThreadName(const std::string& prefix, const std::string& name,
                           const std::string& suffix);

// Names the calling thread prefix + name + suffix, cut as above. Naming is
// a diagnostic aid: a failure is logged at the Debug level and ignored.
void MaybeSetThreadName(const std::string& prefix, const std::string& name,
                        const std::string& suffix);
void MaybeSetThreadName(const std::string& name);

// The calling thread's name; empty when it cannot be read.
std::string GetThreadName();

}  // namespace varnelo

#endif  // VARNELO_THREADS_THREAD_NAME_H_
