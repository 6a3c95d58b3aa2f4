// Copyright the libvarnelo authors.
//
// The exception that carries a service's error response. Apart from the
// rest of the family because it names the RPC envelope's types.
//
// Thread-safety: immutable after construction.

#ifndef VARNELO_BASE_ERROR_RESPONSE_EXCEPTION_H_
#define VARNELO_BASE_ERROR_RESPONSE_EXCEPTION_H_

#include <ostream>
#include <string>

#include "base/exceptions.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo {

// The error response of a service (all types but ERRNO, which become
// PosixErrorException).
class ErrorResponseException : public VarneloException {
 public:
  ErrorResponseException(
      pbrpc::ErrorType error_type, const std::string& message,
      pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE);
  ~ErrorResponseException() override;

  pbrpc::ErrorType error_type() const { return error_type_; }
  pbrpc::POSIXErrno posix_errno() const { return posix_errno_; }

 private:
  pbrpc::ErrorType error_type_;
  pbrpc::POSIXErrno posix_errno_;
};

// Writes the kind, the error type's name and the message.
std::ostream& operator<<(std::ostream& os, const ErrorResponseException& e);

}  // namespace varnelo

#endif  // VARNELO_BASE_ERROR_RESPONSE_EXCEPTION_H_
