// Copyright the libvarnelo authors.

#include "base/error_response_exception.h"

namespace varnelo {
namespace {

std::string ErrorTypeName(pbrpc::ErrorType error_type) {
  if (!pbrpc::ErrorType_IsValid(error_type)) return std::string();
  return pbrpc::ErrorType_Name(error_type);
}

}  // namespace

ErrorResponseException::ErrorResponseException(pbrpc::ErrorType error_type,
                                               const std::string& message,
                                               pbrpc::POSIXErrno posix_errno)
    : VarneloException(message),
      error_type_(error_type),
      posix_errno_(posix_errno) {}
ErrorResponseException::~ErrorResponseException() = default;

std::ostream& operator<<(std::ostream& os, const ErrorResponseException& e) {
  return os << "ErrorResponseException{"
            << "type=" << ErrorTypeName(e.error_type()) << ", "
            << "msg=\"" << e.what() << "\"}";
}

}  // namespace varnelo
