// Copyright the libvarnelo authors.

#include "posix/adapter_error_mapping.h"

#include <cerrno>
#include <exception>
#include <string>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "crash/break_pad.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {
namespace {

constexpr char kMappingSeparator[] = ". ";
constexpr char kPassingEio[] = "Passing IO error (EIO) to application";
constexpr char kPassingEagain[] =
    "Passing resource temporarily unavailable error (EAGAIN) to application";

// Kept past static destruction: calls made while the process exits
// still count.
NoDestructor<CounterMetric> application_errors_metric(
    "/client/application_errors",
    "Number of internal errors sent to an application.", NoteFilters{});

int MapEcError(const EcErrorException& e) {
  if (e.posix_errno() == EAGAIN) {
    VN_LOG(kLogError) << "A temporary EC error occurred: " << e.what()
                      << kMappingSeparator << kPassingEagain
                      << e.backtrace().ToString();
    return -EAGAIN;
  }
  if (e.posix_errno() == EPERM || e.posix_errno() == EIO) {
    VN_LOG(kLogError) << "A permanent EC error occurred: " << e.what()
                      << kMappingSeparator << kPassingEio
                      << e.backtrace().ToString();
  } else {
    VN_LOG(kLogError) << "An unexpected EC error occurred: " << e.what()
                      << kMappingSeparator << kPassingEio
                      << e.backtrace().ToString();
  }
  return -EIO;
}

int MapErrorResponse(const ErrorResponseException& e) {
  application_errors_metric->Increment();
  switch (e.error_type()) {
    case pbrpc::RETRY:
      VN_LOG(kLogError) << "A retryable ErrorResponseException occurred: "
                        << e.what() << kMappingSeparator << kPassingEagain;
      return -EAGAIN;
    case pbrpc::ACCESS_DENIED:
      return -EACCES;
    case pbrpc::ENTITY_NOT_FOUND:
      VN_LOG(kLogInfo) << "Returning an ENTITY_NOT_FOUND as ENOENT: "
                       << e.what() << kMappingSeparator;
      return -ENOENT;
    case pbrpc::MAJORITY_INACCESSIBLE:
      return -EPERM;
    default:
      VN_LOG(kLogError) << "An ErrorResponseException occurred: " << e.what()
                        << kMappingSeparator << kPassingEio;
      return -EIO;
  }
}

}  // namespace

CounterMetric* ApplicationErrorsMetric() {
  return application_errors_metric.get();
}

int MapCurrentExceptionToErrno(const char* method) {
  try {
    throw;
  } catch (const EcErrorException& e) {
    return MapEcError(e);
  } catch (const PosixErrorException& e) {
    // An errno outside the positive int range would read as success or
    // as another error; it is an I/O error to the application.
    if (e.posix_errno() <= 0) return -EIO;
    return -e.posix_errno();
  } catch (const ErrorResponseException& e) {
    return MapErrorResponse(e);
  } catch (const VarneloException& e) {
    application_errors_metric->Increment();
    VN_LOG(kLogError) << "An exception occurred: " << e.what()
                      << kMappingSeparator << kPassingEio;
    return -EIO;
  } catch (const boost::exception& e) {
    VN_LOG(kLogEmergency) << method << ": A boost language exception occurred: "
                          << boost::diagnostic_information(e);
  } catch (...) {
    HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
  }
  // Both lines above end the process.
  std::abort();
}

}  // namespace varnelo
