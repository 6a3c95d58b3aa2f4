// Copyright the libvarnelo authors.

#include "base/exceptions.h"

#include "base/log.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo {

VarneloException::VarneloException(const std::string& message,
                                   bool skip_backtrace)
    : std::runtime_error(message) {
  backtrace_.count = -1;
  if (!skip_backtrace) backtrace_.CreateBacktrace();
}
VarneloException::~VarneloException() = default;

PosixErrorException::PosixErrorException(int32_t posix_errno,
                                         const std::string& message)
    : VarneloException(message, /*skip_backtrace=*/true),
      posix_errno_(posix_errno) {}
PosixErrorException::~PosixErrorException() = default;

EcErrorException::EcErrorException(int32_t posix_errno, int32_t ec_error,
                                   const std::string& message)
    : PosixErrorException(posix_errno, message), ec_error_(ec_error) {}
EcErrorException::~EcErrorException() = default;

ClientStoppedException::ClientStoppedException(const std::string& message)
    : VarneloException(message) {}
ClientStoppedException::~ClientStoppedException() = default;

InvalidCommandLineParametersException::InvalidCommandLineParametersException(
    const std::string& message)
    : VarneloException(message) {}
InvalidCommandLineParametersException::
    ~InvalidCommandLineParametersException() = default;

InvalidURLException::InvalidURLException(const std::string& message)
    : VarneloException(message) {}
InvalidURLException::~InvalidURLException() = default;

MutexNotAcquiredException::MutexNotAcquiredException()
    : VarneloException("Could not acquire lock") {}
MutexNotAcquiredException::~MutexNotAcquiredException() = default;

InconsistentFileSizeException::InconsistentFileSizeException(
    const std::string& message)
    : VarneloException(message) {}
InconsistentFileSizeException::~InconsistentFileSizeException() = default;

namespace {

std::ostream& PrintNamed(std::ostream& os, const char* kind,
                         const std::exception& e) {
  return os << kind << "{"
            << "msg=\"" << e.what() << "\"}";
}

// The schema name of an error number, empty for a number it lacks.
std::string ErrnoName(int32_t posix_errno) {
  if (!pbrpc::POSIXErrno_IsValid(posix_errno)) return std::string();
  return pbrpc::POSIXErrno_Name(static_cast<pbrpc::POSIXErrno>(posix_errno));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const VarneloException& e) {
  return PrintNamed(os, "VarneloException", e);
}

std::ostream& operator<<(std::ostream& os, const PosixErrorException& e) {
  return os << "PosixErrorException{"
            << "errno=" << ErrnoName(e.posix_errno()) << ", "
            << "msg=\"" << e.what() << "\"}";
}

std::ostream& operator<<(std::ostream& os, const ClientStoppedException& e) {
  return PrintNamed(os, "ClientStoppedException", e);
}

std::ostream& operator<<(std::ostream& os,
                         const InvalidCommandLineParametersException& e) {
  return PrintNamed(os, "InvalidCommandLineParametersException", e);
}

std::ostream& operator<<(std::ostream& os, const InvalidURLException& e) {
  return PrintNamed(os, "InvalidURLException", e);
}

std::ostream& operator<<(std::ostream& os, const MutexNotAcquiredException& e) {
  return PrintNamed(os, "MutexNotAcquiredException", e);
}

std::ostream& operator<<(std::ostream& os,
                         const InconsistentFileSizeException& e) {
  return PrintNamed(os, "InconsistentFileSizeException", e);
}

namespace exceptions_internal {

void ThrowFailedCheck(const char* file, int line, const char* condition,
                      const std::string& message) {
  if (IsLogLevelEnabled(kLogError)) {
    LogMessage(file, "", line, kLogError).stream()
        << "Throwing as " << condition << " has failed: " << message;
  }
  throw VarneloException(message);
}

}  // namespace exceptions_internal

}  // namespace varnelo
