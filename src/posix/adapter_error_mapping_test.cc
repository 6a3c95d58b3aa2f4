// Copyright the libvarnelo authors.

#include "posix/adapter_error_mapping.h"

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/exception/exception.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {
namespace adapter_error_mapping_test {
namespace {

using ::testing::HasSubstr;

struct MappingCase {
  const char* name;
  std::function<void()> thrower;
  int want_result;
  bool counted;
  // Empty: no line at all.
  std::string want_line;
};

TEST(AdapterErrorMappingTest, EachKindMapsToItsErrnoCounterAndLine) {
  const MappingCase cases[] = {
      {"temporary EC error",
       [] {
         throw EcErrorException(EAGAIN, EcErrorException::LEASE_LOCKED,
                                "lease held");
       },
       -EAGAIN, false,
       "A temporary EC error occurred: lease held. Passing resource "
       "temporarily unavailable error (EAGAIN) to application"},
      {"permanent EC error (EPERM)",
       [] {
         throw EcErrorException(EPERM, EcErrorException::TOO_MANY_STRIPES_LOST,
                                "lost");
       },
       -EIO, false,
       "A permanent EC error occurred: lost. Passing IO error (EIO) to "
       "application"},
      {"permanent EC error (EIO)",
       [] {
         throw EcErrorException(EIO, EcErrorException::INCOMPLETE_REPAIR,
                                "repair");
       },
       -EIO, false, "A permanent EC error occurred: repair. "},
      {"unexpected EC error",
       [] {
         throw EcErrorException(EcErrorException::kNoPosixErrno, 22, "verdict");
       },
       -EIO, false,
       "An unexpected EC error occurred: verdict. Passing IO error (EIO) to "
       "application"},
      {"POSIX error", [] { throw PosixErrorException(ENOSPC, "full"); },
       -ENOSPC, false, ""},
      {"POSIX error without an errno",
       [] { throw PosixErrorException(0, "none"); }, -EIO, false, ""},
      {"retry", [] { throw ErrorResponseException(pbrpc::RETRY, "later"); },
       -EAGAIN, true,
       "A retryable ErrorResponseException occurred: later. Passing resource "
       "temporarily unavailable error (EAGAIN) to application"},
      {"access denied",
       [] { throw ErrorResponseException(pbrpc::ACCESS_DENIED, "no"); },
       -EACCES, true, ""},
      {"entity not found",
       [] { throw ErrorResponseException(pbrpc::ENTITY_NOT_FOUND, "gone"); },
       -ENOENT, true, "Returning an ENTITY_NOT_FOUND as ENOENT: gone. "},
      {"majority inaccessible",
       [] {
         throw ErrorResponseException(pbrpc::MAJORITY_INACCESSIBLE, "split");
       },
       -EPERM, true, ""},
      {"other error type",
       [] {
         throw ErrorResponseException(pbrpc::INTERNAL_SERVER_ERROR, "bug");
       },
       -EIO, true,
       "An ErrorResponseException occurred: bug. Passing IO error (EIO) to "
       "application"},
      {"any other of the family", [] { throw VarneloException("odd", true); },
       -EIO, true,
       "An exception occurred: odd. Passing IO error (EIO) to application"},
      {"failed recoverable check",
       [] { VN_THROW_UNLESS(1 == 2, "one is not two"); }, -EIO, true,
       "An exception occurred: one is not two. Passing IO error (EIO) to "
       "application"},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t counted_before = ApplicationErrorsMetric()->Get();
    int result = 0;
    const std::string lines = test_support::LoggedBy([&] {
      result = RunWithErrorMapping("getattr", [&]() -> int {
        c.thrower();
        return 0;
      });
    });
    EXPECT_EQ(c.want_result, result);
    EXPECT_EQ(c.counted ? 1 : 0,
              ApplicationErrorsMetric()->Get() - counted_before);
    if (c.want_line.empty()) {
      EXPECT_EQ("", lines);
    } else {
      EXPECT_THAT(lines, HasSubstr(c.want_line));
    }
  }
}

TEST(AdapterErrorMappingTest, ResultsPassUnchangedWithoutALine) {
  const int64_t counted_before = ApplicationErrorsMetric()->Get();
  int64_t result = 0;
  const std::string lines = test_support::LoggedBy([&] {
    result = RunWithErrorMapping("write", [] { return int64_t{3} << 32; });
  });
  EXPECT_EQ(int64_t{3} << 32, result);
  EXPECT_EQ("", lines);
  EXPECT_EQ(counted_before, ApplicationErrorsMetric()->Get());
}

using AdapterErrorMappingDeathTest = ::testing::Test;

TEST(AdapterErrorMappingDeathTest, ForeignExceptionsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      RunWithErrorMapping("getattr",
                          []() -> int { throw std::logic_error("broken"); }),
      "");
  struct BoostFailure : boost::exception, std::exception {};
  EXPECT_DEATH(
      RunWithErrorMapping("mkdir", []() -> int { throw BoostFailure(); }),
      "A boost language exception occurred");
}

}  // namespace
}  // namespace adapter_error_mapping_test
}  // namespace varnelo
