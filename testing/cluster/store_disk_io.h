// Copyright the libvarnelo authors.
//
// The disk calls of the test data store: whole reads and writes at an
// offset, retried on EINTR, and a file descriptor that closes itself. A
// failed call throws DataServiceError (ERRNO / EIO) naming the path, as a
// data service answers a broken disk.
//
// Thread-safety: stateless; an Fd belongs to one thread at a time.

#ifndef VARNELO_TESTING_CLUSTER_STORE_DISK_IO_H_
#define VARNELO_TESTING_CLUSTER_STORE_DISK_IO_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace varnelo::cluster {

// Throws the ERRNO / EIO answer for `what` on `path`, with errno's text.
[[noreturn]] void DiskFailure(const std::string& what, const std::string& path);

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads up to len bytes at offset; bytes beyond the file's end stay as
// they were in `out` (zeros for a fresh buffer). Returns the bytes read.
size_t ReadFully(int fd, char* out, size_t len, off_t offset,
                 const std::string& path);

void WriteFully(int fd, const char* bytes, size_t len, off_t offset,
                const std::string& path);

// Writes the buffers one after another from offset; empties *buffers.
void WriteVectorFully(int fd, std::vector<iovec>* buffers, off_t offset,
                      const std::string& path);

// The same two, the path a failure names made by `path_of` only when one
// happens: formatting it cost a small write-out more than its other steps.
void WriteFully(int fd, const char* bytes, size_t len, off_t offset,
                const std::function<std::string()>& path_of);
void WriteVectorFully(int fd, std::vector<iovec>* buffers, off_t offset,
                      const std::function<std::string()>& path_of);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_STORE_DISK_IO_H_
