// Copyright the libvarnelo authors.

#include "cache/credentials_holder.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "threads/mutex.h"
#include "time/fake_clock.h"
#include "time/sync/time_sync.h"
#include "util/oft/open_file_info.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace credentials_holder_test {
namespace {

using pbrpc::FileAccessCapability;
using testing::HasSubstr;
using testing::Not;

constexpr char kSignature[] = "c2lnbmF0dXJlLW9mLXRoZS1tZXRhZGF0YS1zZXJ2aWNl";

int64_t Now() { return TimeSync::Get()->GetGlobalTimeMs(); }

FileAccessCapability Capability(FileAccessCapability::Mode mode,
                                int64_t expires_in_ms, int64_t layout_version,
                                std::vector<int64_t> devices = {1, 2, 3}) {
  FileAccessCapability capability;
  capability.set_global_file_id("volume-uuid:42");
  capability.set_global_expiration_timestamp_ms(Now() + expires_in_ms);
  capability.set_signature(kSignature);
  for (int64_t device : devices) capability.add_allowed_device_id(device);
  capability.set_access_mode(mode);
  capability.set_file_layout_version(layout_version);
  return capability;
}

// One segment at 0 with one replica set per entry of `stripes`.
pbrpc::FileLayout Layout(int64_t version,
                         std::vector<std::vector<int64_t>> stripes = {{1, 2,
                                                                       3}},
                         int64_t replica_set_version = 1) {
  pbrpc::FileLayout layout;
  layout.set_version(version);
  pbrpc::Segment* segment = layout.add_segment();
  segment->set_start_offset(0);
  for (const auto& devices : stripes) {
    pbrpc::ReplicaSet* replica_set = segment->add_stripe();
    replica_set->set_version(replica_set_version);
    for (int64_t device : devices) replica_set->add_device_id(device);
  }
  return layout;
}

pbrpc::openResponse OpenResponse(const FileAccessCapability& capability,
                                 const pbrpc::FileLayout& layout) {
  pbrpc::openResponse response;
  *response.mutable_file_storage_descriptor()->mutable_access_capability() =
      capability;
  *response.mutable_file_storage_descriptor()->mutable_file_layout() = layout;
  return response;
}

int64_t CounterValue(const std::string& path) {
  MetricRegistry::ReadScope scope;
  std::map<std::string, Metric*> metrics = MetricRegistry::Get()->Snapshot();
  auto it = metrics.find(path);
  auto* counter =
      it == metrics.end() ? nullptr : dynamic_cast<CounterMetric*>(it->second);
  return counter == nullptr ? -1 : counter->Get();
}

class CredentialsHolderTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowSeconds(1000000);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // A holder opened with a READ_WRITE capability valid for an hour.
  std::unique_ptr<CredentialsHolder> OpenedHolder() {
    auto holder = std::make_unique<CredentialsHolder>(
        [this](const FileAccessCapability& capability) {
          triggered_.push_back(capability);
        });
    holder->UpdateFromOpenResponse(OpenResponse(
        Capability(FileAccessCapability::READ_WRITE, 3600000, 5), Layout(5)));
    return holder;
  }

  // Sends `update` through a later open; true when the mode was raised.
  static bool Upgrade(CredentialsHolder* holder,
                      const FileAccessCapability& update) {
    return holder->UpgradeFromOpenResponse(OpenResponse(update, Layout(5)));
  }

  std::vector<FileAccessCapability> triggered_;
};

TEST_F(CredentialsHolderTest, CapabilityUpdatesAreTakenByRankVersionAndExpiry) {
  const struct {
    const char* name;
    FileAccessCapability::Mode mode;
    int64_t expires_in_ms;   // the held one expires in 3600000
    int64_t layout_version;  // the held one has 5
    bool taken;
    bool raised;
    bool counted_outdated;
  } kCases[] = {
      {"same rank, version and expiry", FileAccessCapability::READ_WRITE,
       3600000, 5, false, false, false},  // equal field by field: not counted
      {"same rank, earlier expiry", FileAccessCapability::READ_WRITE, 1800000,
       5, false, false, true},
      {"same rank, later expiry", FileAccessCapability::READ_WRITE, 7200000, 5,
       true, false, false},
      {"same rank, newer layout version", FileAccessCapability::READ_WRITE,
       3600000, 6, true, false, false},
      {"no-extend ranks like read-write",
       FileAccessCapability::READ_WRITE_NO_EXTEND, 3600000, 5, false, false,
       true},
      {"read-only is weaker", FileAccessCapability::READ_ONLY, 7200000, 9,
       false, false, true},
      {"reopen-on-write is stronger",
       FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE, 3600000, 5, true, true,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
    const FileAccessCapability update =
        Capability(c.mode, c.expires_in_ms, c.layout_version);
    const int64_t outdated_before =
        CounterValue("/client/file/dropped_outdated_capabilty");
    EXPECT_EQ(Upgrade(holder.get(), update), c.raised);
    FileAccessCapability held;
    holder->GetFileAccessCapability(&held);
    const FileAccessCapability expected =
        c.taken ? update
                : Capability(FileAccessCapability::READ_WRITE, 3600000, 5);
    EXPECT_EQ(held.access_mode(), expected.access_mode());
    EXPECT_EQ(held.global_expiration_timestamp_ms(),
              expected.global_expiration_timestamp_ms());
    EXPECT_EQ(held.file_layout_version(), expected.file_layout_version());
    EXPECT_EQ(CounterValue("/client/file/dropped_outdated_capabilty") -
                  outdated_before,
              c.counted_outdated ? 1 : 0);
  }
}

TEST_F(CredentialsHolderTest, FrozenOutranksReopenOnWrite) {
  std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
  EXPECT_TRUE(Upgrade(
      holder.get(),
      Capability(FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE, 3600000, 5)));
  EXPECT_TRUE(
      Upgrade(holder.get(),
              Capability(FileAccessCapability::READ_ONLY_FROZEN, 3600000, 5)));
  EXPECT_EQ(holder->GetAccessMode(), FileAccessCapability::READ_ONLY_FROZEN);
  EXPECT_FALSE(Upgrade(
      holder.get(),
      Capability(FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE, 7200000, 9)));
  EXPECT_EQ(holder->GetAccessMode(), FileAccessCapability::READ_ONLY_FROZEN);
}

TEST_F(CredentialsHolderTest,
       IncompleteUpdatesAreIgnoredAndLoggedWithoutTheSignature) {
  std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
  const int64_t before = CounterValue("/client/file/dropped_invalid_capabilty");
  pbrpc::GetOrCreateSegmentResponse response;
  *response.mutable_access_capability() =
      Capability(FileAccessCapability::READ_ONLY_FROZEN, 7200000, 9, {});
  const std::string logged = test_support::LoggedBy(
      [&] { holder->UpdateFromSegmentResponse(response); });
  EXPECT_EQ(CounterValue("/client/file/dropped_invalid_capabilty") - before, 1);
  EXPECT_EQ(holder->GetAccessMode(), FileAccessCapability::READ_WRITE);
  EXPECT_THAT(logged,
              HasSubstr("Ignoring incomplete file access capability update: "));
  EXPECT_THAT(logged, HasSubstr("-----SECRET_REMOVED-----"));
  EXPECT_THAT(logged, Not(HasSubstr(kSignature)));

  // A segment answer without any capability counts the same way.
  response.clear_access_capability();
  holder->UpdateFromSegmentResponse(response);
  EXPECT_EQ(CounterValue("/client/file/dropped_invalid_capabilty") - before, 2);
}

TEST_F(CredentialsHolderTest, RenewsAtOpenOnlyWithLessThanAMinuteLeft) {
  // Exactly 60000 ms left: accepted with a warning, no renewal.
  {
    CredentialsHolder holder(
        [this](const FileAccessCapability& c) { triggered_.push_back(c); });
    holder.UpdateFromOpenResponse(OpenResponse(
        Capability(FileAccessCapability::READ_WRITE, 60000, 5), Layout(5)));
    EXPECT_TRUE(triggered_.empty());
    EXPECT_EQ(holder.GetAccessMode(), FileAccessCapability::READ_WRITE);
    const std::string later = test_support::LoggedBy([&] {
      holder.UpdateFromRenewal(
          Capability(FileAccessCapability::READ_WRITE, 60000, 6), Layout(0),
          false);
    });
    EXPECT_THAT(
        later,
        HasSubstr("Received capability that expires soon! Accepting anyway"));
    EXPECT_THAT(later, Not(HasSubstr(kSignature)));
  }
  // 59999 ms left: the open blocks until the renewal's answer is applied.
  {
    std::thread answer;
    CredentialsHolder* holder_ptr = nullptr;
    CredentialsHolder holder([&](const FileAccessCapability& c) {
      triggered_.push_back(c);
      answer = std::thread([&holder_ptr] {
        holder_ptr->UpdateFromRenewal(
            Capability(FileAccessCapability::READ_WRITE, 3600000, 6), Layout(6),
            /*triggered=*/true);
      });
    });
    holder_ptr = &holder;
    holder.UpdateFromOpenResponse(OpenResponse(
        Capability(FileAccessCapability::READ_WRITE, 59999, 5), Layout(5)));
    answer.join();
    ASSERT_EQ(triggered_.size(), 1u);
    EXPECT_EQ(holder.GetFileLayoutVersion(), 6);
  }
}

TEST_F(CredentialsHolderTest, LayoutUpdates) {
  std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
  std::vector<int64_t> changed_to;
  holder->SetLayoutChangedCallback([&](const pbrpc::FileLayout& layout) {
    changed_to.push_back(layout.version());
  });
  const FileAccessCapability capability =
      Capability(FileAccessCapability::READ_WRITE, 3600000, 5);

  // Version 0 in a renewal answer: the layout stays.
  holder->UpdateFromRenewal(capability, Layout(0, {{7}}), false);
  EXPECT_EQ(holder->GetFileLayoutVersion(), 5);
  // An older layout is counted even when not logged.
  const int64_t before =
      CounterValue("/client/file/dropped_outdated_file_layout");
  pbrpc::GetOrCreateSegmentResponse response;
  *response.mutable_file_layout() = Layout(4, {{1, 2, 3}});
  *response.mutable_access_capability() = capability;
  holder->UpdateFromSegmentResponse(response);
  EXPECT_EQ(CounterValue("/client/file/dropped_outdated_file_layout") - before,
            1);
  EXPECT_EQ(holder->GetFileLayoutVersion(), 5);
  EXPECT_TRUE(changed_to.empty());
  // A newer one replaces it and reaches the callback.
  holder->UpdateFromRenewal(
      Capability(FileAccessCapability::READ_WRITE, 7200000, 7),
      Layout(7, {{4, 5, 6}}, 2), false);
  EXPECT_EQ(changed_to, std::vector<int64_t>{7});
  pbrpc::ReplicaSet replica_set;
  holder->GetReplicaSet(0, 0, &replica_set);
  EXPECT_EQ(replica_set.version(), 2);
  EXPECT_THAT(replica_set.device_id(), testing::ElementsAre(4, 5, 6));
}

TEST_F(CredentialsHolderTest, TriggersOneRenewalAtATime) {
  std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
  holder->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 1);
  ASSERT_EQ(triggered_.size(), 1u);
  EXPECT_EQ(triggered_[0].signature(), kSignature);
  // In flight: a second refusal triggers nothing.
  holder->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 1);
  EXPECT_EQ(triggered_.size(), 1u);
  holder->RenewalFinished();
  // A refusal of a request that carried an older replica set: the retry
  // uses the held one, nothing is triggered.
  holder->TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 0);
  EXPECT_EQ(triggered_.size(), 1u);
  holder->TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 1);
  EXPECT_EQ(triggered_.size(), 2u);
  holder->UpdateFromRenewal(
      Capability(FileAccessCapability::READ_WRITE, 7200000, 5), Layout(5),
      /*triggered=*/true);
  // Stopped: nothing starts any more, and the holder goes without waiting.
  holder->StopRenewals();
  holder->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 1);
  EXPECT_EQ(triggered_.size(), 2u);
}

TEST_F(CredentialsHolderTest, RequestsFailForGoneFilesAndDeletedVolumes) {
  std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
  FileAccessCapability capability;
  pbrpc::ReplicaSet replica_set;
  pbrpc::RPCHeader_ErrorResponse error;
  ASSERT_TRUE(
      holder->GetRequestCredentials(0, 0, &capability, &replica_set, &error));
  EXPECT_EQ(capability.signature(), kSignature);
  EXPECT_FALSE(error.has_error_type());

  // Permanent errors 1 and 4 do not stop requests.
  holder->SetPermanentError(pbrpc::INVALID_SIGNATURE);
  EXPECT_TRUE(
      holder->GetRequestCredentials(0, 0, &capability, &replica_set, &error));
  EXPECT_TRUE(holder->IsFileGone());

  // A replica set moved away from a deleted file: the renewal still goes
  // out, and the file's requests fail from then on.
  std::unique_ptr<CredentialsHolder> deleted =
      std::make_unique<CredentialsHolder>(
          [this](const FileAccessCapability& c) { triggered_.push_back(c); });
  FileAccessCapability deleted_capability =
      Capability(FileAccessCapability::READ_WRITE, 3600000, 5);
  deleted_capability.set_file_deleted(true);
  deleted->UpdateFromOpenResponse(OpenResponse(deleted_capability, Layout(5)));
  deleted->TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 1);
  EXPECT_EQ(triggered_.size(), 1u);
  deleted->RenewalFinished();
  EXPECT_FALSE(
      deleted->GetRequestCredentials(0, 0, &capability, &replica_set, &error));
  EXPECT_EQ(error.error_type(), pbrpc::ERRNO);
  EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_ENOENT);
  EXPECT_EQ(error.error_message(), "File unknown volume-uuid:42");

  error.Clear();
  holder->MarkVolumeDeleted();
  EXPECT_FALSE(
      holder->GetRequestCredentials(0, 0, &capability, &replica_set, &error));
  EXPECT_EQ(error.error_type(), pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(error.error_message(),
            "Failing IO to volume-uuid:42 as volume has been deleted.");
}

TEST_F(CredentialsHolderTest, IncompleteOpenResponsesAreRefused) {
  const pbrpc::openResponse complete = OpenResponse(
      Capability(FileAccessCapability::READ_WRITE, 3600000, 5), Layout(5));
  const struct {
    void (*damage)(pbrpc::openResponse*);
    const char* message;
  } kCases[] = {
      {[](pbrpc::openResponse* r) { r->clear_file_storage_descriptor(); },
       "Open response is missing file storage descriptor"},
      {[](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->clear_access_capability();
       },
       "File storage descriptor is missing access capability"},
      {[](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()
             ->mutable_access_capability()
             ->clear_access_mode();
       },
       "File access capability is missing a access mode"},
      {[](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->clear_file_layout();
       },
       "File storage descriptor is missing file layout"},
      {[](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()
             ->mutable_file_layout()
             ->clear_version();
       },
       "File storage descriptor is missing file layout version"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
    pbrpc::openResponse response = complete;
    c.damage(&response);
    try {
      holder->UpgradeFromOpenResponse(response);
      ADD_FAILURE() << "accepted";
    } catch (const VarneloException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_EQ(holder->GetAccessMode(), FileAccessCapability::READ_WRITE);
  }
  // A response for data at an external location needs no layout.
  std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
  pbrpc::openResponse external = complete;
  external.mutable_file_storage_descriptor()->clear_file_layout();
  external.mutable_external_location()->set_object_url("https://b/o");
  EXPECT_FALSE(holder->UpgradeFromOpenResponse(external));
}

TEST_F(CredentialsHolderTest,
       ExternalUrlReachesTheOpenFileTableWithoutItsQuery) {
  auto info = std::make_shared<OpenFileInfo>(
      nullptr, "f", "volume-uuid:42", nullptr, std::vector<std::string>{}, 0);
  CredentialsHolder holder(nullptr);
  holder.SetOpenFileInfo(info);
  pbrpc::openResponse response =
      OpenResponse(Capability(FileAccessCapability::READ_ONLY, 3600000, 5),
                   pbrpc::FileLayout());
  response.mutable_external_location()->set_object_url(
      "https://bucket.example/object?X-Signature=abcdef&Expires=5");
  response.mutable_external_location()->set_expiration_timestamp_ms(Now() +
                                                                    1000);
  holder.UpdateFromOpenResponse(response);
  EXPECT_EQ(holder.GetExternalUrl(),
            "https://bucket.example/object?X-Signature=abcdef&Expires=5");
  std::string row;
  {
    MutexLock lock(info->mutex());
    row = info->RenderRowUnmutexed(Now(), Now());
  }
  EXPECT_THAT(row, HasSubstr("https://bucket.example/object"));
  EXPECT_THAT(row, Not(HasSubstr("X-Signature")));

  holder.SetExternalUrl("https://bucket.example/plain", Now() + 1000);
  {
    MutexLock lock(info->mutex());
    row = info->RenderRowUnmutexed(Now(), Now());
  }
  EXPECT_THAT(row, HasSubstr("https://bucket.example/plain"));
}

TEST(CredentialsHolderRankTest, AccessModeRanks) {
  const struct {
    FileAccessCapability::Mode mode;
    int rank;
  } kRanks[] = {
      {FileAccessCapability::READ_ONLY, 1},
      {FileAccessCapability::READ_WRITE, 2},
      {FileAccessCapability::READ_WRITE_NO_EXTEND, 2},
      {FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE, 3},
      {FileAccessCapability::READ_ONLY_FROZEN, 4},
  };
  for (const auto& a : kRanks) {
    FileAccessCapability ca;
    ca.set_access_mode(a.mode);
    EXPECT_EQ(CredentialsHolder::AccessModeToValue(ca), a.rank);
    for (const auto& b : kRanks) {
      FileAccessCapability cb;
      cb.set_access_mode(b.mode);
      EXPECT_EQ(CredentialsHolder::CompareAccessMode(ca, cb),
                a.rank == b.rank ? 0 : (a.rank > b.rank ? 1 : -1));
    }
  }
  EXPECT_THROW(CredentialsHolder::AccessModeToValue(FileAccessCapability()),
               VarneloException);
}

// A request of a stripe the layout does not hold fails, and so does the
// lookup that describes it: the layout the request was built from may have
// been replaced while it waited to go out (an asynchronous flush). Only a
// direct lookup is the caller's own error.
TEST_F(CredentialsHolderTest, StripesOutsideTheLayoutFailTheirRequests) {
  std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
  pbrpc::ReplicaSet replica_set;
  EXPECT_TRUE(holder->FindReplicaSet(0, 0, &replica_set));
  FileAccessCapability capability;
  for (const auto& [offset, stripe] :
       {std::pair<int64_t, int>{0, 1}, {4096, 0}}) {
    EXPECT_FALSE(holder->FindReplicaSet(offset, stripe, &replica_set));
    pbrpc::RPCHeader_ErrorResponse error;
    EXPECT_FALSE(holder->GetRequestCredentials(offset, stripe, &capability,
                                               &replica_set, &error));
    EXPECT_EQ(error.error_type(), pbrpc::ENTITY_NOT_FOUND);
    EXPECT_NE(
        error.error_message().find("holds no stripe " + std::to_string(stripe)),
        std::string::npos)
        << error.error_message();
  }
  // The direct lookup of a stripe the layout lacks fails its caller.
  EXPECT_THROW(holder->GetReplicaSet(0, 1, &replica_set), VarneloException);
  EXPECT_THROW(holder->GetReplicaSet(4096, 0, &replica_set), VarneloException);
  EXPECT_THROW(holder->GetReplicaSet(0, -1, &replica_set), VarneloException);

  // A refusal of a stripe that a newer layout dropped triggers nothing.
  holder->UpdateFromRenewal(
      Capability(FileAccessCapability::READ_WRITE, 7200000, 6),
      Layout(6, {{1, 2, 3}}), false);
  holder->TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 1, 1);
  holder->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 4096, 0, 1);
  EXPECT_TRUE(triggered_.empty());
  // And leaves no renewal counted in flight: the next one of a held
  // stripe goes out.
  holder->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 1);
  EXPECT_EQ(triggered_.size(), 1u);
  holder->RenewalFinished();
}

// The metadata service promises one layout per version. An update of the
// held version in another shape fails the segment fetch that brought it
// and is skipped in a renewal answer; the held layout stays either way.
TEST_F(CredentialsHolderTest, SameVersionLayoutsOfAnotherShapeAreRefused) {
  pbrpc::FileLayout two_segments = Layout(5);
  *two_segments.add_segment() = two_segments.segment(0);
  two_segments.mutable_segment(1)->set_start_offset(1 << 20);
  const struct {
    const char* what;
    pbrpc::FileLayout update;
  } kCases[] = {
      {"another segment count", two_segments},
      {"no segment",
       [] {
         pbrpc::FileLayout layout;
         layout.set_version(5);
         return layout;
       }()},
      {"another stripe count", Layout(5, {{1, 2, 3}, {4}})},
      {"another replica count", Layout(5, {{1, 2}})},
      {"other devices", Layout(5, {{1, 2, 4}})},
      {"a repeated device", Layout(5, {{1, 2, 3, 3}})},
  };
  for (const auto& c : kCases) {
    std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
    pbrpc::GetOrCreateSegmentResponse response;
    *response.mutable_file_layout() = c.update;
    *response.mutable_access_capability() =
        Capability(FileAccessCapability::READ_WRITE, 7200000, 5);
    EXPECT_THROW(holder->UpdateFromSegmentResponse(response), VarneloException)
        << c.what;

    // A renewal this holder asked for: its capability is taken, its
    // layout skipped, and the renewal ends.
    holder->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 1);
    ASSERT_EQ(triggered_.size(), 1u) << c.what;
    const FileAccessCapability renewed =
        Capability(FileAccessCapability::READ_WRITE, 9000000, 5);
    EXPECT_NO_THROW(
        holder->UpdateFromRenewal(renewed, c.update, /*triggered=*/true))
        << c.what;
    FileAccessCapability held_capability;
    pbrpc::FileLayout held_layout;
    holder->GetCapabilityAndLayout(&held_capability, &held_layout);
    EXPECT_EQ(held_capability.global_expiration_timestamp_ms(),
              renewed.global_expiration_timestamp_ms())
        << c.what;
    EXPECT_EQ(held_layout.DebugString(), Layout(5).DebugString()) << c.what;
    holder->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 1);
    EXPECT_EQ(triggered_.size(), 2u)
        << c.what << ": the renewal stayed in flight";
    holder->RenewalFinished();
    triggered_.clear();
  }
  // The same devices in another order are the same layout.
  std::unique_ptr<CredentialsHolder> holder = OpenedHolder();
  pbrpc::GetOrCreateSegmentResponse response;
  *response.mutable_file_layout() = Layout(5, {{3, 1, 2}});
  *response.mutable_access_capability() =
      Capability(FileAccessCapability::READ_WRITE, 7200000, 5);
  EXPECT_NO_THROW(holder->UpdateFromSegmentResponse(response));
}

// Data-path readers while renewal answers arrive and renewals are
// triggered; under the thread sanitizer this checks the locking.
TEST_F(CredentialsHolderTest, ConcurrentRenewalsAndRequests) {
  std::atomic<int> triggers{0};
  CredentialsHolder* holder_ptr = nullptr;
  CredentialsHolder holder([&](const FileAccessCapability&) { ++triggers; });
  holder_ptr = &holder;
  holder.UpdateFromOpenResponse(OpenResponse(
      Capability(FileAccessCapability::READ_WRITE, 3600000, 5), Layout(5)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        FileAccessCapability capability;
        pbrpc::ReplicaSet replica_set;
        pbrpc::RPCHeader_ErrorResponse error;
        ASSERT_TRUE(holder_ptr->GetRequestCredentials(0, 0, &capability,
                                                      &replica_set, &error));
        holder_ptr->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0,
                                   replica_set.version());
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    holder.UpdateFromRenewal(Capability(FileAccessCapability::READ_WRITE,
                                        3600000 + round, 5 + round),
                             Layout(5 + round), /*triggered=*/false);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  // One triggered renewal at most is in flight: end it, then stop.
  if (triggers.load() > 0) holder.RenewalFinished();
  EXPECT_LE(triggers.load(), 1);
  holder.StopRenewals();
  EXPECT_EQ(holder.GetFileLayoutVersion(), 204);
}

}  // namespace
}  // namespace credentials_holder_test
}  // namespace varnelo
