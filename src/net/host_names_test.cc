// Copyright the libvarnelo authors.

#include "net/host_names.h"

#include <netdb.h>
#include <unistd.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "util/logging/logging.h"

namespace varnelo {
namespace {

// The canonical name as the system's resolver gives it, or empty.
std::string CanonicalNameOfThisHost() {
  char name[1024] = {};
  gethostname(name, sizeof(name) - 1);
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0) return "";
  std::unique_ptr<struct addrinfo, decltype(&freeaddrinfo)> owned(
      result, &freeaddrinfo);
  return result->ai_canonname != nullptr ? result->ai_canonname : "";
}

// The override is process-wide and cannot be unset: the test without it
// runs first in this one.
TEST(HostNamesTest, SystemNameThenOverride) {
  const std::string canonical = CanonicalNameOfThisHost();
  std::string name;
  const std::string logged =
      test_support::LoggedBy([&] { name = GetLocalHostname(); });
  EXPECT_EQ(name, canonical);
  if (canonical.empty()) {
    EXPECT_THAT(logged, ::testing::HasSubstr("Could not get local hostname: "));
  }
  const size_t dot = canonical.find('.');
  EXPECT_EQ(GetLocalDomainName(),
            dot == std::string::npos ? "" : canonical.substr(dot + 1));

  Logging::Get()->InitializeToStdoutIfNeeded(kLogWarning);
  const std::string set_line = test_support::LoggedBy(
      [] { SetLocalHostnameOverride("node1.example.lan"); });
  EXPECT_THAT(set_line, ::testing::HasSubstr(
                            "Setting local hostname to node1.example.lan"));
  EXPECT_EQ(GetLocalHostname(), "node1.example.lan");
  EXPECT_EQ(GetLocalDomainName(), "example.lan");
  SetLocalHostnameOverride("node1");
  EXPECT_EQ(GetLocalDomainName(), "");
  SetLocalHostnameOverride("a.b.c");
  EXPECT_EQ(GetLocalDomainName(), "b.c");
}

}  // namespace
}  // namespace varnelo
