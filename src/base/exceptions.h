// Copyright the libvarnelo authors.
//
// The exception family of the library. Every error inside the library
// travels as a VarneloException or one of its kinds; the adapters catch the
// family (most derived kind first) and turn each kind into an errno value.
//
// A VarneloException keeps the raw return addresses of the stack that built
// it in a fixed array inside the object, so building one allocates nothing
// beyond the message and copying it copies the stack. PosixErrorException
// and EcErrorException never capture: they are thrown on hot error paths
// whose stack is of no interest.
//
// Recoverable checks on input from peers, services, options or the
// application use VN_THROW_UNLESS:
//
//   VN_THROW_UNLESS(length <= kMaxLength, "length " << length << " too big");
//
// Thread-safety: exception objects are immutable after construction and
// may be built on any thread; construction takes no lock.

#ifndef VARNELO_BASE_EXCEPTIONS_H_
#define VARNELO_BASE_EXCEPTIONS_H_

#include <cstdint>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/backtrace.h"

namespace varnelo {

class VarneloException : public std::runtime_error {
 public:
  // Captures the stack of the calling thread unless `skip_backtrace`.
  explicit VarneloException(const std::string& message,
                            bool skip_backtrace = false);
  ~VarneloException() override;

  // The captured stack; its count is -1 when none was captured.
  const RawBacktrace& backtrace() const { return backtrace_; }

 private:
  RawBacktrace backtrace_;
};

// An error that the application is to see as the errno `posix_errno`.
class PosixErrorException : public VarneloException {
 public:
  PosixErrorException(int32_t posix_errno, const std::string& message);
  ~PosixErrorException() override;

  int32_t posix_errno() const { return posix_errno_; }

 private:
  int32_t posix_errno_;
};

// An erasure-coding failure together with the errno the application sees
// (9999 when there is none, as for the consistency-check outcomes).
class EcErrorException : public PosixErrorException {
 public:
  // The same names and numbers as the erasure-coding error codes that the
  // services report.
  enum EcErrorCode : int32_t {
    NO_EC_ERROR = 0,
    TOO_MANY_STRIPES_NOT_HEALTHY = 1,
    TOO_MANY_STRIPES_UNAVAILABLE = 2,
    TOO_MANY_STRIPES_LOST = 3,
    POTENTIAL_CONCURRENCY = 4,
    INCOMPLETE_REPAIR = 5,
    CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE = 10,
    CATCHUP_DID_NOT_YIELD_HEALTHY = 11,
    REBUILD_FAILED_COULD_NOT_COMMIT = 20,
    REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE = 21,
    CONSISTENCY_CHECK_SEGMENT_REPAIRED = 22,
    CONSISTENCY_CHECK_SEGMENT_INCONSISTENT = 23,
    CONSISTENCY_CHECK_SEGMENT_UNDECIDED = 24,
    CONSISTENCY_CHECK_SEGMENT_SKIPPED = 25,
    LEASE_LOCKED = 26,
  };
  // The errno of an outcome that has none (the consistency verdicts).
  static constexpr int32_t kNoPosixErrno = 9999;

  EcErrorException(int32_t posix_errno, int32_t ec_error,
                   const std::string& message);
  ~EcErrorException() override;

  int32_t ec_error() const { return ec_error_; }

 private:
  int32_t ec_error_;
};

// Thrown by an RPC client once it has been stopped.
class ClientStoppedException : public VarneloException {
 public:
  explicit ClientStoppedException(const std::string& message);
  ~ClientStoppedException() override;
};

class InvalidCommandLineParametersException : public VarneloException {
 public:
  explicit InvalidCommandLineParametersException(const std::string& message);
  ~InvalidCommandLineParametersException() override;
};

class InvalidURLException : public VarneloException {
 public:
  explicit InvalidURLException(const std::string& message);
  ~InvalidURLException() override;
};

// Thrown by try-mode locks; the message is always "Could not acquire lock".
class MutexNotAcquiredException : public VarneloException {
 public:
  MutexNotAcquiredException();
  ~MutexNotAcquiredException() override;
};

class InconsistentFileSizeException : public VarneloException {
 public:
  explicit InconsistentFileSizeException(const std::string& message);
  ~InconsistentFileSizeException() override;
};

// Each writes the kind's name and its message, unescaped, between double
// quotes; the stack is never part of the text.
std::ostream& operator<<(std::ostream& os, const VarneloException& e);
std::ostream& operator<<(std::ostream& os, const PosixErrorException& e);
std::ostream& operator<<(std::ostream& os, const ClientStoppedException& e);
std::ostream& operator<<(std::ostream& os,
                         const InvalidCommandLineParametersException& e);
std::ostream& operator<<(std::ostream& os, const InvalidURLException& e);
std::ostream& operator<<(std::ostream& os, const MutexNotAcquiredException& e);
std::ostream& operator<<(std::ostream& os,
                         const InconsistentFileSizeException& e);

namespace exceptions_internal {
// Logs "Throwing as <condition> has failed: <message>" at the Error level,
// attributed to file:line, and throws VarneloException(message).
[[noreturn]] void ThrowFailedCheck(const char* file, int line,
                                   const char* condition,
                                   const std::string& message);
}  // namespace exceptions_internal

}  // namespace varnelo

// Throws VarneloException(message) unless `condition` holds, after logging
// "Throwing as <condition> has failed: <message>" at the Error level. The
// message may be a stream expression: "offset " << offset << " too large".
#define VN_THROW_UNLESS(condition, ...)                                   \
  do {                                                                    \
    if (!(condition)) {                                                   \
      std::ostringstream vn_throw_unless_stream_;                         \
      vn_throw_unless_stream_ << __VA_ARGS__;                             \
      ::varnelo::exceptions_internal::ThrowFailedCheck(                   \
          __FILE__, __LINE__, #condition, vn_throw_unless_stream_.str()); \
    }                                                                     \
  } while (false)

#endif  // VARNELO_BASE_EXCEPTIONS_H_
