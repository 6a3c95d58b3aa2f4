// Copyright the libvarnelo authors.
//
// The one mapping of the library's exceptions to the negated errno values
// that the path-based adapter returns, with its log lines. Every adapter
// method and the library's start-up and tear-down run their work inside
// it:
//
//   return RunWithErrorMapping("getattr", [&] { ...; return 0; });
//
// PosixErrorException (and EcErrorException, by its errno field) carry
// their errno; ErrorResponseException maps by its error type; any other
// VarneloException is EIO. Those that are not the application's own fault
// raise "/client/application_errors". A boost or other std::exception is
// a broken invariant: it ends the process at the Emergency level.
//
// Thread-safety: re-entrant; the counter is safe for concurrent use.

#ifndef VARNELO_POSIX_ADAPTER_ERROR_MAPPING_H_
#define VARNELO_POSIX_ADAPTER_ERROR_MAPPING_H_

#include <cstdint>
#include <type_traits>

namespace varnelo {

class CounterMetric;

// "/client/application_errors", registered when the library is loaded.
CounterMetric* ApplicationErrorsMetric();

// Maps the exception being handled (call only inside a catch block) to a
// negated errno value; `method` names the method in the Emergency lines.
int MapCurrentExceptionToErrno(const char* method);

// Runs `body`, returning its value or, when it throws, the mapped value.
template <typename Body>
auto RunWithErrorMapping(const char* method, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  static_assert(std::is_integral_v<Result>, "adapter methods return counts");
  try {
    return body();
  } catch (...) {
    return static_cast<Result>(MapCurrentExceptionToErrno(method));
  }
}

}  // namespace varnelo

#endif  // VARNELO_POSIX_ADAPTER_ERROR_MAPPING_H_
