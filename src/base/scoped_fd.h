// Copyright the libvarnelo authors.
//
// A file descriptor that is closed on every way out of its scope.
//
// Thread-safety: none; one owner uses it at a time.

#ifndef VARNELO_BASE_SCOPED_FD_H_
#define VARNELO_BASE_SCOPED_FD_H_

#include <unistd.h>

#include <cerrno>

namespace varnelo {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the held descriptor, if any, and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns 0 or the error number, for callers to whom the
  // kernel may report a failed write only at the close.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace varnelo

#endif  // VARNELO_BASE_SCOPED_FD_H_
