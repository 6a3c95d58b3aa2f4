// Copyright the libvarnelo authors.
//
// The client core against the test cluster's registry on loopback (in
// process, so that the test changes volumes and answers while the client
// runs), through the library's own stubs, channels and network client.

#include "volume/client_implementation.h"

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/log_capture_for_testing.h"
#include "base/scoped_tunable_for_testing.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "registry_services.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "test_registry.h"
#include "time/fake_clock.h"
#include "volume/client_core_fixture_for_testing.h"
#include "volume/client_core_settings.h"
#include "volume/volume_list_subscription.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"

namespace varnelo {
namespace client_implementation_test {
namespace {

using test_support::LoggedBy;
using test_support::ScopedTunable;
using test_support::WaitFor;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Names(
    const std::vector<dir::VolumeNameMapping>& mappings) {
  std::vector<std::string> names;
  for (const auto& m : mappings) names.push_back(m.name());
  std::sort(names.begin(), names.end());
  return names;
}

// Info lines are what the client core reports its decisions with.
class ScopedInfoLogging {
 public:
  ScopedInfoLogging() { SetLogLevelThreshold(kLogInfo); }
  ~ScopedInfoLogging() { SetLogLevelThreshold(kLogWarning); }
};

using ClientCoreTest = test_support::ClientCoreFixture;

TEST_F(ClientCoreTest, RegistersAtStartAndDeregistersAtShutdown) {
  ClientImplementation* client = StartClient();
  EXPECT_EQ(client->registry_target(), "registry-client:");
  EXPECT_TRUE(client->CheckServiceVersion(nullptr, 0));
  EXPECT_TRUE(client->registered_as_service());
  const auto registrations = services_.registrations();
  ASSERT_EQ(registrations.count("client-core-test-uuid"), 1u);
  EXPECT_FALSE(registrations.at("client-core-test-uuid").has_status_server());
  ASSERT_EQ(services_.setups().size(), 1u);
  const dir::SetupServiceRequest setup = services_.setups()[0];
  EXPECT_EQ(setup.hostname(), "localhost");
  EXPECT_EQ(setup.service_type(), dir::CLIENT);
  EXPECT_EQ(setup.service_revision(), 1);
  // Registered once: a second check sends nothing more.
  EXPECT_TRUE(client->CheckServiceVersion(nullptr, 0));
  EXPECT_EQ(services_.setups().size(), 1u);

  client->Shutdown();
  EXPECT_FALSE(client->registered_as_service());
  EXPECT_EQ(services_.registrations().count("client-core-test-uuid"), 0u);
  // Only the first shutdown acts.
  EXPECT_EQ(LoggedBy([&] { client->Shutdown(); }), "");
}

TEST_F(ClientCoreTest, RefusesAMetadataServiceWithoutCompatibleRevision) {
  dir::SetupServiceResponse answer = services_.setup_answer();
  answer.clear_minimal_revision();
  auto* storage = answer.add_minimal_revision();
  storage->set_service_type(dir::STORAGE_SERVICE);
  storage->set_revision(3);
  services_.SetSetupAnswer(answer);
  ClientImplementation* client = StartClient();
  bool registered = true;
  const std::string log =
      LoggedBy([&] { registered = client->CheckServiceVersion(nullptr, 0); });
  EXPECT_FALSE(registered);
  EXPECT_THAT(
      log,
      HasSubstr("Failed to register as service: This client is too new and not "
                "compatible with the metadata service version. Update your "
                "Varnelo services!"));
  EXPECT_TRUE(services_.registrations().empty());
  EXPECT_EQ(services_.setups().size(), 1u);
}

TEST_F(ClientCoreTest, OnlyClientsAndNfsProxiesRegister) {
  ClientImplementation* client = MakeClient(/*METADATA_SERVICE*/ 1);
  EXPECT_EQ(client->registry_target(), "registry:");
  EXPECT_FALSE(client->CheckServiceVersion(nullptr, 0));
  EXPECT_TRUE(services_.setups().empty());
  client_.reset();  // never started: no shutdown either
}

TEST_F(ClientCoreTest, AnNfsProxyAnnouncesItsAdditionalAddress) {
  ClientImplementation* client =
      StartClient(ClientImplementation::kNfsProxyServiceType);
  ASSERT_TRUE(client->CheckServiceVersion("10.1.2.3", 2049));
  const dir::RegisterServiceRequest request =
      services_.registrations().at("client-core-test-uuid");
  EXPECT_EQ(request.additional_service_address().ip_address(), "10.1.2.3");
  EXPECT_EQ(request.additional_service_address().port(), 2049);
  EXPECT_EQ(request.additional_service_address().protocol(),
            dir::db::NetworkEndpoint::NFS);
  EXPECT_EQ(services_.setups()[0].service_type(), dir::NFS_PROXY);
}

TEST_F(ClientCoreTest, AppliesOverridesButKeepsSecurityAndPathsLocal) {
  ScopedTunable ttl("volume_list_ttl_s", "10");
  ScopedTunable crc("verify-crc-after-read", "1");
  ScopedTunable ciphers("rpc.tls.cipher_suites", "HIGH");
  dir::SetupServiceResponse answer = services_.setup_answer();
  auto add = [&](const std::string& name, const std::string& value) {
    auto* constant = answer.add_global_constant();
    constant->set_name(name);
    constant->set_value(value);
  };
  add("volume_list_ttl_s", "7");
  add("verify-crc-after-read", "0");
  add("rpc.tls.cipher_suites", "NULL");
  add("minidump_upload_settings_file", "/tmp/elsewhere");
  add("no_such_tunable", "1");
  add("featureManager.no_such_flag", "1");
  services_.SetSetupAnswer(answer);
  ClientImplementation* client = StartClient();
  ScopedInfoLogging info;
  const std::string log =
      LoggedBy([&] { EXPECT_TRUE(client->CheckServiceVersion(nullptr, 0)); });
  EXPECT_EQ(VolumeListTtlSeconds(), 7);
  EXPECT_THAT(log,
              HasSubstr("The registry overrides volume_list_ttl_s: 10 -> 7"));
  for (const char* name : {"verify-crc-after-read", "rpc.tls.cipher_suites",
                           "minidump_upload_settings_file"}) {
    EXPECT_THAT(
        log,
        HasSubstr(std::string("Refused the registry's override of ") + name));
  }
  EXPECT_THAT(log, HasSubstr("Could not override constant no_such_tunable"));
  EXPECT_THAT(log, Not(HasSubstr("featureManager")));
  std::string crc_now;
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->name() == "verify-crc-after-read")
      crc_now = constant->ValueToString();
  }
  EXPECT_EQ(crc_now, "1");
}

TEST_F(ClientCoreTest, StreamsTheVolumeListAndItsChanges) {
  services_.SetVolume({"uuid-a", "a", "", ""});
  services_.SetVolume({"uuid-b", "dir/b", "", ""});
  ClientImplementation* client = StartClient();
  ASSERT_TRUE(WaitFor([&] { return services_.open_streams() == 1; }));
  // Display names replace "/" unless hierarchical volumes are on.
  EXPECT_EQ(Names(client->GetVolumeList("")),
            (std::vector<std::string>{"a", "dir.b"}));
  EXPECT_EQ(client->GetVolumeUuid("", "dir.b"), "uuid-b");
  services_.SetVolume({"uuid-c", "c", "", ""});
  services_.RemoveVolume("uuid-a");
  EXPECT_TRUE(WaitFor([&] {
    return Names(client->GetVolumeList("")) ==
           std::vector<std::string>{"c", "dir.b"};
  }));
  // Gone from the list, still known by its UUID.
  EXPECT_EQ(client->GetVolumeName("", "uuid-a"), "a");
  try {
    client->GetVolumeUuid("", "a");
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
    EXPECT_STREQ(e.what(), "No such volume a");
  }
  // The translator follows the client's own tenant.
  EXPECT_NO_THROW(client->GetAddressTranslator()->GetGlobalAddress("c", 0, 1));
  client->Shutdown();
  EXPECT_TRUE(WaitFor([&] { return services_.open_streams() == 0; }));
}

// A volume without a name in the registry's list is skipped with a
// warning: the client goes on, and the volumes listed beside it keep
// addresses of their own.
TEST_F(ClientCoreTest, ANamelessVolumeOfTheListIsSkipped) {
  services_.SetVolume({"uuid-nameless", "", "", ""});
  services_.SetVolume({"uuid-a", "a", "", ""});
  test_support::ScopedLogCollector log;
  ClientImplementation* client = StartClient();
  // The list reaches the translator once the client's tenant is listed.
  client->GetVolumeList("");
  MultiVolumeAddressTranslator* translator = client->GetAddressTranslator();
  ASSERT_TRUE(WaitFor([&] {
    try {
      translator->GetGlobalAddress("a", 0, 1);
      return true;
    } catch (const PosixErrorException&) {
      return false;
    }
  }));
  try {
    translator->GetGlobalAddress("uuid-nameless", 0, 1);
    ADD_FAILURE() << "the nameless volume has addresses";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }
  EXPECT_THAT(
      log.Take(),
      HasSubstr("Skipping volume \"\" (uuid-nameless) of the volume list"));
  client->Shutdown();
}

TEST_F(ClientCoreTest, PollsWhenTheRegistryHasNoStream) {
  services_.SetStreamingSupported(false);
  services_.SetVolume({"uuid-a", "a", "", ""});
  ClientImplementation* client = StartClient();
  const int64_t polls =
      GetClientIdentityMetrics().volume_list_times_polled.Get();
  EXPECT_EQ(Names(client->GetVolumeList("")), std::vector<std::string>{"a"});
  EXPECT_EQ(GetClientIdentityMetrics().volume_list_times_polled.Get(),
            polls + 1);
  // Fresh: no poll. Invalidated: polled again, at once.
  services_.SetVolume({"uuid-b", "b", "", ""});
  EXPECT_EQ(Names(client->GetVolumeList("")), std::vector<std::string>{"a"});
  EXPECT_FALSE(client->IsVolumeListStale(""));
  client->GetOrCreateTenantVolumes("", false)->Invalidate();
  EXPECT_TRUE(client->IsVolumeListStale(""));
  EXPECT_EQ(Names(client->GetVolumeList("")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetClientIdentityMetrics().volume_list_times_polled.Get(),
            polls + 2);
}

TEST_F(ClientCoreTest, AStreamThatBreaksComesBack) {
  services_.SetVolume({"uuid-a", "a", "", ""});
  ClientImplementation* client = StartClient();
  ASSERT_EQ(Names(client->GetVolumeList("")), std::vector<std::string>{"a"});
  // The stream's connection goes: the list it delivered stays in use, and
  // the stream made anew delivers the changes made meanwhile.
  peer_.ResetConnections();
  EXPECT_EQ(Names(client->GetVolumeList("")), std::vector<std::string>{"a"});
  services_.SetVolume({"uuid-b", "b", "", ""});
  EXPECT_TRUE(WaitFor([&] {
    return Names(client->GetVolumeList("")) ==
           std::vector<std::string>{"a", "b"};
  }));
  EXPECT_TRUE(WaitFor([&] { return services_.open_streams() == 1; }));
}

TEST_F(ClientCoreTest, VolumeStatisticsAreAggregatedAndCached) {
  ScopedTunable ttl("mount_statfs_ttl_s", "30");
  services_.SetVolume({"uuid-a", "a", "", "", 1000, 400, 10});
  services_.SetVolume({"uuid-b", "b", "", "", 3000, 1000, 20});
  ClientImplementation* client = StartClient();
  const int64_t calls =
      GetClientIdentityMetrics().volume_list_stat_volume_calls.Get();
  const dir::StatVolumeResponse::StatRecord stat = client->GetVolumesStat("");
  EXPECT_EQ(stat.inodes(), 30);
  EXPECT_GT(stat.bsize(), 0);
  EXPECT_EQ(client->GetVolumesStat("").blocks(), stat.blocks());
  EXPECT_EQ(GetClientIdentityMetrics().volume_list_stat_volume_calls.Get(),
            calls + 1);
}

TEST_F(ClientCoreTest, StatisticsRetryWhileVolumesVanish) {
  services_.SetVolume({"uuid-a", "a", "", ""});
  ClientImplementation* client = StartClient();
  ASSERT_FALSE(client->GetVolumeList("").empty());
  services_.AddFault(
      {.method = "statVolume", .count = 2, .error = pbrpc::ENTITY_NOT_FOUND});
  const int64_t calls =
      GetClientIdentityMetrics().volume_list_stat_volume_calls.Get();
  EXPECT_NO_THROW(client->GetOrCreateTenantVolumes("", false)->StatVolumes());
  EXPECT_EQ(GetClientIdentityMetrics().volume_list_stat_volume_calls.Get(),
            calls + 3);
}

TEST_F(ClientCoreTest, DuplicateNamesOfAStreamedListAreDroppedAndCounted) {
  services_.SetVolume({"uuid-a", "a", "", ""});
  ClientImplementation* client = StartClient();
  ASSERT_EQ(Names(client->GetVolumeList("")), std::vector<std::string>{"a"});
  const int64_t conflicts =
      GetClientIdentityMetrics().volume_list_name_conflict.Get();
  services_.SetVolume({"uuid-a2", "a", "", ""});
  EXPECT_TRUE(WaitFor([&] {
    return GetClientIdentityMetrics().volume_list_name_conflict.Get() >
           conflicts;
  }));
  EXPECT_EQ(Names(client->GetVolumeList("")), std::vector<std::string>{"a"});
}

TEST_F(ClientCoreTest, APolledListIsRefreshedAheadAndAfterItsTtl) {
  // The clock moves less than a connection's keep-alive time-out (15 s)
  // in all: the volume list stream's connection hears nothing while the
  // fake clock runs, and would be reset as silent beyond it.
  ScopedTunable ttl("volume_list_ttl_s", "6");
  services_.SetVolume({"uuid-a", "a", "", ""});
  StartClient();
  const int64_t now_ms = Clock::Get()->NowSteadyMillis();
  FakeClock::Install();
  FakeClock::SetNowMillis(now_ms);
  struct RestoreClock {
    ~RestoreClock() { FakeClock::Shutdown(); }
  } restore;
  TenantVolumes* tenant =
      client_->GetOrCreateTenantVolumes("", /*force_polling=*/true);
  const int64_t polls =
      GetClientIdentityMetrics().volume_list_times_polled.Get();
  EXPECT_EQ(Names(tenant->GetVolumeList()), std::vector<std::string>{"a"});
  EXPECT_EQ(GetClientIdentityMetrics().volume_list_times_polled.Get(),
            polls + 1);
  services_.SetVolume({"uuid-b", "b", "", ""});
  // Younger than the TTL less 5 s: no poll.
  FakeClock::SetNowMillis(now_ms + 500);
  EXPECT_EQ(Names(tenant->GetVolumeList()), std::vector<std::string>{"a"});
  EXPECT_EQ(GetClientIdentityMetrics().volume_list_times_polled.Get(),
            polls + 1);
  // Aging: the old list answers, a poll runs in the background.
  FakeClock::SetNowMillis(now_ms + 2000);
  EXPECT_TRUE(tenant->NeedsRefresh());
  EXPECT_EQ(Names(tenant->GetVolumeList()), std::vector<std::string>{"a"});
  EXPECT_TRUE(WaitFor([&] {
    return Names(tenant->GetVolumeList()) == std::vector<std::string>{"a", "b"};
  }));
  // Expired (the background poll was at +2 s): polled before the answer.
  services_.SetVolume({"uuid-c", "c", "", ""});
  FakeClock::SetNowMillis(now_ms + 9000);
  EXPECT_EQ(Names(tenant->GetVolumeList()),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ClientCoreTest, AClientNamingAnAmbiguousVolumeIsRefused) {
  services_.SetVolume({"uuid-a1", "a", "", ""});
  services_.SetVolume({"uuid-a2", "a", "", ""});
  options_.volume_ = "a";
  ClientImplementation* client = StartClient();
  try {
    client->GetOrCreateTenantVolumes("", false)->GetVolumeList();
    ADD_FAILURE() << "no exception";
  } catch (const VarneloException& e) {
    EXPECT_STREQ(
        e.what(),
        "Several volumes are accessible with name a. Resolve duplicate volume "
        "names or mount by UUID");
  }
  // By UUID it is still reachable once the list no longer refuses.
  services_.RemoveVolume("uuid-a2");
  client->GetOrCreateTenantVolumes("", false)->Invalidate();
  EXPECT_EQ(client->GetVolumeUuid("", "a"), "uuid-a1");
}

TEST(ParseVolumeNameWithAccessContextTest, KnownAnswers) {
  struct Case {
    const char* text;
    const char* volume;
    const char* context;
  };
  const Case kCases[] = {
      {"vol", "vol", ""},
      {"ctx@vol", "vol", "@ctx"},
      {"@vol", "vol", "@"},
      {"ctx@", "", "@ctx"},
  };
  for (const Case& c : kCases) {
    const VolumeNameWithAccessContext parsed =
        ClientImplementation::ParseVolumeNameWithAccessContext(c.text);
    EXPECT_EQ(parsed.volume_name, c.volume) << c.text;
    EXPECT_EQ(parsed.access_context, c.context) << c.text;
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad kBad[] = {
      {"a@b@c",
       "components.size() == 2 has failed: Illegal argument: Found more than "
       "one '@' symbol "
       "in volume name a@b@c"},
      {"a#1@b",
       "volume_name_with_access_context.find('#') == std::string::npos has "
       "failed: 2.x user "
       "mappings no longer supported. Use CSI and access keys."},
  };
  for (const Bad& b : kBad) {
    try {
      ClientImplementation::ParseVolumeNameWithAccessContext(b.text);
      ADD_FAILURE() << b.text;
    } catch (const VarneloException& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST_F(ClientCoreTest, PublishesItsIdentity) {
  MakeClient(ClientImplementation::kNfsProxyServiceType);
  const ClientIdentityMetrics& metrics = GetClientIdentityMetrics();
  auto value = [](StringMetric& metric) {
    return metric.ToKeyValue().at(0).second;
  };
  EXPECT_EQ(value(metrics.service_type), "NFS_PROXY (22)");
  EXPECT_EQ(value(metrics.service_uuid), "client-core-test-uuid");
  EXPECT_EQ(value(metrics.mount_point), "/mnt/client-core-test");
  EXPECT_EQ(value(metrics.registry), options_.registry_addresses_[0] + "," +
                                         options_.registry_addresses_[1]);
  client_.reset();
}

TEST_F(ClientCoreTest, WarnsAboutLowLimitsAndRaisesTheOpenFileLimit) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t soft;
    uint64_t option;
    bool error_expected;
  };
  const Case kCases[] = {
      {16384, 0, false},
      {16383, 0, true},
      {1024, 16384, false},  // raised by the option
  };
  for (const Case& c : kCases) {
    if (saved.rlim_max < c.soft || (c.option != 0 && saved.rlim_max < c.option))
      continue;
    struct rlimit low = saved;
    low.rlim_cur = c.soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    options_.limit_nofile = c.option;
    const std::string log = LoggedBy([&] { MakeClient(); });
    client_.reset();
    EXPECT_EQ(
        log.find("The limit for number of open files") != std::string::npos,
        c.error_expected)
        << c.soft << " " << c.option << "\n"
        << log;
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, c.option != 0 ? c.option : c.soft);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(ClientCoreTest, StartsAndShutsDownManyTimesInOneProcess) {
  services_.SetVolume({"uuid-a", "a", "", ""});
  options_.no_statuspage_server = false;
  options_.http_bind_address = "127.0.0.1";
  // The clock synchronisation is the process's, not the client's.
  options_.no_timesync = true;
  for (int i = 0; i < 100; ++i) {
    ClientImplementation* client = StartClient();
    ASSERT_TRUE(client->CheckServiceVersion(nullptr, 0)) << i;
    ASSERT_GT(client->GetHttpPort(), 0);
    ASSERT_EQ(client->GetVolumeList("").size(), 1u) << i;
    client->Shutdown();
    client_.reset();
  }
  EXPECT_TRUE(services_.registrations().empty());
  EXPECT_TRUE(WaitFor([&] { return services_.open_streams() == 0; }));
}

}  // namespace
}  // namespace client_implementation_test
}  // namespace varnelo
