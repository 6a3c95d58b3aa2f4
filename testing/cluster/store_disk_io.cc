// Copyright the libvarnelo authors.

#include "store_disk_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "data_store.h"

namespace varnelo::cluster {

void DiskFailure(const std::string& what, const std::string& path) {
  const int error = errno;
  Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO,
       what + " " + path + ": " + std::strerror(error));
}

Fd::~Fd() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

size_t ReadFully(int fd, char* out, size_t len, off_t offset,
                 const std::string& path) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n =
        pread(fd, out + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DiskFailure("cannot read", path);
    }
    if (n == 0) {
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void WriteFully(int fd, const char* bytes, size_t len, off_t offset,
                const std::string& path) {
  WriteFully(fd, bytes, len, offset, [&path] { return path; });
}

void WriteVectorFully(int fd, std::vector<iovec>* buffers, off_t offset,
                      const std::string& path) {
  WriteVectorFully(fd, buffers, offset, [&path] { return path; });
}

void WriteFully(int fd, const char* bytes, size_t len, off_t offset,
                const std::function<std::string()>& path_of) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n =
        pwrite(fd, bytes + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DiskFailure("cannot write", path_of());
    }
    done += static_cast<size_t>(n);
  }
}

void WriteVectorFully(int fd, std::vector<iovec>* buffers, off_t offset,
                      const std::function<std::string()>& path_of) {
  size_t first = 0;
  while (first < buffers->size()) {
    const ssize_t n =
        pwritev(fd, buffers->data() + first,
                static_cast<int>(buffers->size() - first), offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DiskFailure("cannot write", path_of());
    }
    offset += n;
    auto left = static_cast<size_t>(n);
    while (first < buffers->size() && left >= (*buffers)[first].iov_len) {
      left -= (*buffers)[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iovec& partial = (*buffers)[first];
      partial.iov_base = static_cast<char*>(partial.iov_base) + left;
      partial.iov_len -= left;
    }
  }
  buffers->clear();
}

}  // namespace varnelo::cluster
