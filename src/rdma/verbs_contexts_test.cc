// Copyright the libvarnelo authors.

#include "rdma/verbs_contexts.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "rdma/mock_ibverbs.h"

namespace varnelo {
namespace {

using test_support::LoggedBy;

RdmaConfig Enabled(int port = -1, int gid_index = -1) {
  return RdmaConfig(true, "", port, gid_index, FlowLabelConfig());
}

class ScopedMemlockCheck {
 public:
  explicit ScopedMemlockCheck(const std::string& bytes) {
    SetGlobalConstantFromString("rdma.memlock_limit_check_bytes", bytes);
  }
  ~ScopedMemlockCheck() {
    SetGlobalConstantFromString(
        "rdma.memlock_limit_check_bytes",
        GetGlobalConstantDefaultValue("rdma.memlock_limit_check_bytes"));
  }
};

uint64_t SoftMemlockLimit() {
  rlimit limit{};
  EXPECT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  return limit.rlim_cur;
}

TEST(VerbsContextsTest, DisabledConfigurationLoadsNothingAndLogsNothing) {
  VerbsContexts contexts;
  bool result = true;
  EXPECT_EQ(LoggedBy([&] {
              result = contexts.Initialize(RdmaConfig(), "libvarnelo-none.so");
            }),
            "");
  EXPECT_FALSE(result);
}

TEST(VerbsContextsTest, EachRefusalLogsItsReason) {
  const uint64_t soft = SoftMemlockLimit();
  struct Case {
    const char* name;
    RdmaConfig config;
    const char* library;
    std::string memlock_check;
    const char* reason;
  } cases[] = {
      {"no library", Enabled(), "libvarnelo-none.so", "0",
       "Could not load libibverbs.so. Disabling RDMA support."},
      {"memlock one byte short", Enabled(), "libibverbs.so.1",
       std::to_string(soft + 1),
       "Locked memory limit too low for RDMA, disabling functionality. We "
       "assume needing at least "},
      {"port 0", Enabled(0), "libibverbs.so.1", "0",
       "Invalid InfiniBand port 0. Must be 1 or greater, or -1 for default. "
       "Disabling RDMA support."},
      {"port -2", Enabled(-2), "libibverbs.so.1", "0",
       "Invalid InfiniBand port -2."},
      {"gid index -2", Enabled(-1, -2), "libibverbs.so.1", "0",
       "Invalid InfiniBand GID index -2. Must be 0 or greater, or -1 for "
       "default.Disabling RDMA support."},
      // This machine has the library but no RDMA device.
      {"no device", Enabled(), "libibverbs.so.1", "0",
       "Disabling RDMA support"},
  };
  for (const Case& c : cases) {
    ScopedMemlockCheck check(c.memlock_check);
    VerbsContexts contexts;
    bool result = true;
    const std::string logged =
        LoggedBy([&] { result = contexts.Initialize(c.config, c.library); });
    EXPECT_FALSE(result) << c.name;
    EXPECT_NE(logged.find(c.reason), std::string::npos)
        << c.name << ": " << logged;
    EXPECT_EQ(contexts.count(), 0) << c.name;
  }
}

TEST(VerbsContextsTest, DefaultMemlockCheckRefusesThisMachinesLimit) {
  if (SoftMemlockLimit() >= 8589934592ULL) GTEST_SKIP() << "limit is high here";
  VerbsContexts contexts;
  const std::string logged = LoggedBy([&] { contexts.Initialize(Enabled()); });
  EXPECT_NE(logged.find("We assume needing at least 8.00 GiB for lockable "
                        "memory (memlock). Current settings are "),
            std::string::npos)
      << logged;
  // The table stays installed although RDMA is off.
  ASSERT_NE(IbVerbs::Get(), nullptr);
  EXPECT_NE(IbVerbs::Get()->library, nullptr);
}

TEST(VerbsContextsTest, SimulatedSetHasSixContextsAndMapsEveryAddressToFive) {
  VerbsContexts contexts;
  contexts.InitializeForTesting();
  ASSERT_EQ(contexts.count(), 6);
  for (int id = 0; id < 6; ++id) {
    VerbsContext* context = contexts.GetContext(id);
    EXPECT_EQ(context->id(), id);
    EXPECT_EQ(context->ib_port(), VerbsContext::TEST_PORT);
    EXPECT_EQ(context->gid_index(), VerbsContext::TEST_GID_INDEX);
    EXPECT_EQ(context->mtu(), IBV_MTU_4096);
    EXPECT_EQ(context->ToString().rfind("Test context" + std::to_string(id), 0),
              0u);
    EXPECT_NE(context->pd(), nullptr);
  }
  EXPECT_EQ(contexts.GetProtectionDomains().size(), 6u);
  EXPECT_EQ(contexts.GetContextIdForRemoteAddress(IpAddress("10.9.9.9")), 5);
  EXPECT_EQ(IbVerbs::Get()->library, nullptr);
  contexts.Shutdown();
}

}  // namespace
}  // namespace varnelo
