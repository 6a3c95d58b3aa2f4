// Copyright the libvarnelo authors.

#include "libvarnelo/exported_call.h"

#include <limits.h>

#include <cstring>

#include "base/log.h"
#include "posix/highlevel_adapter.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace {

// Exported calls running on this thread: more than one is a nested call.
thread_local int exported_calls_on_thread = 0;
// Failures reported to the application on this thread, ever: a frame
// that sees the count unchanged at its end puts errno back.
thread_local uint64_t failures_on_thread = 0;

// The longest path component the library accepts, as the kernel's.
constexpr size_t kMaxNameLength = NAME_MAX;
// Paths as long as this or longer are refused, as the kernel refuses them.
constexpr size_t kMaxPathLength = PATH_MAX;

bool HasOverlongComponent(const char* path, size_t length) {
  size_t component = 0;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == '/') {
      component = 0;
    } else if (++component > kMaxNameLength) {
      return true;
    }
  }
  return false;
}

}  // namespace

ExportedCall::ExportedCall(const char* signature, ContextMode mode)
    : name_(signature),
      saved_errno_(errno),
      failures_before_(failures_on_thread),
      nested_(exported_calls_on_thread++ > 0),
      library_(GetLibraryContext()) {
  // A nested call installs nothing: the outer call's context stays.
  if (mode == kWithOperationContext && !nested_ &&
      OperationContext::Current() == nullptr) {
    operation_context_.emplace(library_->GetProcessName());
    OperationContext::SetCurrent(&*operation_context_);
  }
}

ExportedCall::~ExportedCall() {
  if (operation_context_.has_value()) OperationContext::ClearCurrent();
  --exported_calls_on_thread;
  // The layers below leave whatever their system calls set.
  if (failures_on_thread == failures_before_) errno = saved_errno_;
}

int ExportedCall::CheckRunning() {
  if (nested_) return EDEADLK;
  adapter_ = library_->GetRunningAdapter();
  return adapter_ == nullptr ? ENOTCONN : 0;
}

int ExportedCall::CheckPath(const char* path, const char** effective) {
  if (nested_) return EDEADLK;
  if (path == nullptr) return EFAULT;
  const size_t length = ::strnlen(path, kMaxPathLength);
  if (length >= kMaxPathLength || HasOverlongComponent(path, length)) {
    return ENAMETOOLONG;
  }
  *effective = library_->TryGetEffectivePath(path);
  if (*effective == nullptr) {
    VN_LOG(kLogError) << "Path " << path
                      << " does not begin with prefix to strip ("
                      << library_->prefix_to_strip() << ")";
    return EINVAL;
  }
  return 0;
}

int ExportedCall::AcquireFile(const varnelo_fh* handle,
                              OpenFileTable::Ref* file) const {
  if (nested_) return EDEADLK;
  *file = OpenFiles()->Acquire(TokenOfFileHandle(handle));
  return *file ? 0 : EBADF;
}

int ExportedCall::AcquireDirectory(const varnelo_dh* handle,
                                   OpenDirectoryTable::Ref* directory) const {
  if (nested_) return EDEADLK;
  *directory = OpenDirectories()->Acquire(TokenOfDirectoryHandle(handle));
  return *directory ? 0 : EBADF;
}

int FailWith(int error) {
  ++failures_on_thread;
  errno = error;
  return -1;
}

int64_t ResultOrFail(int64_t result) {
  if (result >= 0) return result;
  ++failures_on_thread;
  errno = static_cast<int>(-result);
  return -1;
}

}  // namespace varnelo
