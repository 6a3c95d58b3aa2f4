// Copyright the libvarnelo authors.

#include "options/client_uuid.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "time/fake_clock.h"
#include "util/oft/client_identity_sources.h"

namespace varnelo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Known answers from an independent implementation of MT19937 (the
// published init_genrand and tempering), the 64-bit string hash of the
// platform's standard library and the hash combination.
TEST(ClientUuidTest, UuidFromSeedKnownAnswers) {
  EXPECT_EQ(GenerateUuidFromSeed(0), "IKS0L1H0-AMOx-Bs3d-7qxD-XYGDJy5ZeufO");
  EXPECT_EQ(GenerateUuidFromSeed(5489), "Yi4Zh84n-NtgH-rlH9-7977-jT887gEXXsia");
  EXPECT_EQ(GenerateUuidFromSeed(0xffffffffu),
            "gg4IWGWV-br8F-KRjR-4kIO-9YzWuDlr5xZE");
  EXPECT_EQ(client_uuid_internal::HashText("abc"), 3663726644998027833ULL);
  EXPECT_EQ(client_uuid_internal::HashText("0123456789abcdef0123456789abcdef"),
            4551047608856227223ULL);
}

TEST(ClientUuidTest, UuidLayout) {
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (uint32_t seed : {1u, 42u, 123456789u, 0x80000000u}) {
    const std::string uuid = GenerateUuidFromSeed(seed);
    ASSERT_EQ(uuid.size(), 36u);
    for (size_t i = 0; i < uuid.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(uuid[i], '-');
      } else {
        EXPECT_NE(alphabet.find(uuid[i]), std::string::npos) << uuid;
      }
    }
  }
}

// A fixture tree of machine facts and a host with two addresses.
class ClientUuidSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/client_uuid_test.XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::unsetenv("KUBERNETES_SERVICE_HOST");
    sources_.root = root_;
    sources_.local_hostname = [this] { return hostname_; };
    sources_.resolve_hostname = [this](const std::string& host) {
      ++resolves_;
      EXPECT_FALSE(host.empty());
      return std::set<std::string>{"10.0.0.2", "10.0.0.1"};
    };
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    ::unsetenv("KUBERNETES_SERVICE_HOST");
  }
  void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(
        std::filesystem::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << content;
  }
  static std::string MetricText(const std::string& name) {
    MetricRegistry::ReadScope scope;
    const auto snapshot = MetricRegistry::Get()->Snapshot();
    const auto found = snapshot.find(name);
    if (found == snapshot.end()) return "<no metric>";
    const auto values = found->second->ToKeyValue();
    return values.empty() ? "" : values[0].second;
  }
  std::string Description() {
    return MetricText("/client/service/uuid_generation_base");
  }
  std::string Seed() { return MetricText("/client/service/uuid_seed"); }

  std::string root_;
  std::string hostname_ = "host.example";
  int resolves_ = 0;
  ClientUuidSources sources_;
};

TEST_F(ClientUuidSourcesTest, DeterministicOnAKnownMachine) {
  Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  Write("/proc/1/cpuset", "/kubepods/x\n");
  const std::string uuid = GenerateClientUuid("/mnt/v", sources_);
  EXPECT_EQ(uuid, "Gx0AIxrP-7cBT-CRxJ-Xh2r-19PkK6oN0Pez");
  EXPECT_EQ(Seed(), "8891941085808059934");
  EXPECT_EQ(Description(),
            root_ + "/etc/machine-id: 0123456789abcdef0123456789abcdef; " +
                root_ + "/proc/1/cpuset: /kubepods/x; " +
                "Hostname: host.example; Mountpoint: /mnt/v; ");
  EXPECT_EQ(resolves_, 0);
  EXPECT_EQ(GenerateClientUuid("/mnt/v", sources_), uuid);
  EXPECT_NE(GenerateClientUuid("/mnt/w", sources_), uuid);
}

// The open-file table publishes the same two metrics from load time on; the
// UUID must fill those, not register the names a second time (which ends
// the process).
TEST_F(ClientUuidSourcesTest, FillsTheMetricsTheOpenFileTablePublishes) {
  Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  StringMetric* seed = UuidSeedMetric();
  GenerateClientUuid("/mnt/v", sources_);
  EXPECT_FALSE(Seed().empty());
  EXPECT_EQ(seed->ToKeyValue().at(0).second, Seed());
  EXPECT_FALSE(UuidGenerationBaseMetric()->ToKeyValue().at(0).second.empty());
}

TEST_F(ClientUuidSourcesTest, KubernetesAddsTheAddresses) {
  Write("/etc/machine-id", "id\n");
  Write("/proc/1/cpuset", "/\n");
  ::setenv("KUBERNETES_SERVICE_HOST", "", 1);
  GenerateClientUuid("/mnt/v", sources_);
  EXPECT_THAT(Description(),
              HasSubstr("Mountpoint: /mnt/v; ip: 10.0.0.1, 10.0.0.2; "));
}

TEST_F(ClientUuidSourcesTest, WithoutMachineIdTheAddressesAreUsed) {
  Write("/proc/1/cpuset", "/\n");
  GenerateClientUuid("", sources_);
  EXPECT_THAT(Description(), Not(HasSubstr("machine-id")));
  EXPECT_THAT(Description(), HasSubstr("ip: 10.0.0.1, 10.0.0.2; "));
  EXPECT_THAT(Description(), Not(HasSubstr("Mountpoint")));
}

TEST_F(ClientUuidSourcesTest, EmptyMachineIdCountsAsMissing) {
  Write("/etc/machine-id", " \n");
  Write("/var/lib/dbus/machine-id", "dbus-id\n");
  Write("/proc/1/cpuset", "/\n");
  GenerateClientUuid("/m", sources_);
  EXPECT_THAT(Description(), Not(HasSubstr("dbus-id")));
  EXPECT_THAT(Description(), HasSubstr("ip: "));
  std::filesystem::remove(root_ + "/etc/machine-id");
  GenerateClientUuid("/m", sources_);
  EXPECT_THAT(Description(), HasSubstr("/var/lib/dbus/machine-id: dbus-id; "));
}

TEST_F(ClientUuidSourcesTest, WithoutHostNameTheTimeIsUsed) {
  hostname_ = "";
  FakeClock::Install();
  FakeClock::SetNowSeconds(1700000000);
  const std::string first = GenerateClientUuid("/m", sources_);
  EXPECT_EQ(Description(), "Mountpoint: /m; time: 1700000000; ");
  FakeClock::SetNowSeconds(1700000001);
  EXPECT_NE(GenerateClientUuid("/m", sources_), first);
  FakeClock::Shutdown();
  EXPECT_EQ(resolves_, 0);
}

TEST_F(ClientUuidSourcesTest, HostileFactFiles) {
  // Binary bytes are facts like any other; a huge file is read in part.
  Write("/etc/machine-id", std::string("\x00\xff\x01id", 5));
  Write("/proc/1/cpuset", std::string(1 << 20, 'c'));
  const std::string uuid = GenerateClientUuid("/m", sources_);
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_LT(Description().size(), 70000u + root_.size() * 2);
}

TEST(ClientUuidSystemTest, RunsOnThisMachine) {
  const std::string uuid = GenerateClientUuid("/mnt/x");
  EXPECT_EQ(uuid.size(), 36u);
}

}  // namespace
}  // namespace varnelo
