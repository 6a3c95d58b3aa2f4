// Copyright the libvarnelo authors.
//
// MetadataError: how the test metadata service's semantics refuse a
// request: the error type and POSIX errno of the answer, and its text.
//
// Thread-safety: a plain value.

#ifndef VARNELO_TESTING_CLUSTER_METADATA_ERROR_H_
#define VARNELO_TESTING_CLUSTER_METADATA_ERROR_H_

#include <stdexcept>
#include <string>

#include "pbrpc/RPC.pb.h"

namespace varnelo::cluster {

class MetadataError : public std::runtime_error {
 public:
  MetadataError(pbrpc::ErrorType type, pbrpc::POSIXErrno posix_errno,
                const std::string& text)
      : std::runtime_error(text), type_(type), posix_errno_(posix_errno) {}
  pbrpc::ErrorType type() const { return type_; }
  pbrpc::POSIXErrno posix_errno() const { return posix_errno_; }

 private:
  pbrpc::ErrorType type_;
  pbrpc::POSIXErrno posix_errno_;
};

// An ERRNO answer.
inline MetadataError PosixError(pbrpc::POSIXErrno posix_errno,
                                const std::string& text) {
  return MetadataError(pbrpc::ERRNO, posix_errno, text);
}

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_METADATA_ERROR_H_
