// Copyright the libvarnelo authors.

#include "io/file_size_updater.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "threads/mutex.h"
#include "time/sync/time_sync.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace file_size_updater_test {
namespace {

using cluster::Reply;
using pbrpc::FileAccessCapability;
using std::chrono::milliseconds;

constexpr uint32_t kMrcInterface = 20001;
constexpr uint32_t kUpdateFileSize = 22;
constexpr char kSignature[] = "capability-signature";

pbrpc::UpdateFileSizeRequest_FileSizeRecord Record(int64_t size, int64_t epoch,
                                                   int64_t allocated = -1) {
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  if (allocated >= 0) {
    pbrpc::AllocatedSizeRecord* entry = record.add_allocated_size_record();
    entry->set_device_class(pbrpc::DeviceClass(1));
    entry->set_allocated_size_in_bytes(allocated);
    entry->set_physical_size_in_bytes(3 * allocated);
  }
  return record;
}

pbrpc::openResponse OpenResponse(FileAccessCapability::Mode mode,
                                 int64_t expiry_ms) {
  pbrpc::openResponse response;
  FileAccessCapability* capability =
      response.mutable_file_storage_descriptor()->mutable_access_capability();
  capability->set_global_file_id("volume-uuid:42");
  capability->set_global_expiration_timestamp_ms(
      TimeSync::Get()->GetGlobalTimeMs() + expiry_ms);
  capability->set_signature(kSignature);
  capability->add_allowed_device_id(1);
  capability->set_access_mode(mode);
  capability->set_file_layout_version(3);
  pbrpc::FileLayout* layout =
      response.mutable_file_storage_descriptor()->mutable_file_layout();
  layout->set_version(3);
  layout->add_segment()->add_stripe()->add_device_id(1);
  return response;
}

struct StoredSize {
  std::string file_id;
  pbrpc::OSDWriteResponse size;
  int64_t mtime_ns;
};

class FileSizeUpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    peer_.Register<pbrpc::UpdateFileSizeRequest>(
        kMrcInterface, kUpdateFileSize,
        [this](const pbrpc::UpdateFileSizeRequest& request,
               const cluster::Call&) {
          {
            MutexLock lock(&mutex_);
            received_.push_back(request);
          }
          if (on_request_) return on_request_(request);
          pbrpc::UpdateFileSizeResponse response;
          response.set_read_through_limit(77);
          return Reply::Success(response);
        });
    peer_.Start();
    RPCOptions options;
    options.max_attempts = 3;
    options.retry_delay_s = 1;
    options.request_timeout_s = 30;
    factory_ = RpcChannelFactory::CreateDirectOnlyClient(
        {5, 600}, options, std::make_shared<rpc::SSLOptions>());
    factory_->Start();
    mrc_ = std::make_unique<pbrpc::MRCService>(
        factory_
            ->CreateChannel(
                {"direct:127.0.0.1:" + std::to_string(peer_.tcp_port())})
            .release());
    credentials_.UpdateFromOpenResponse(
        OpenResponse(FileAccessCapability::READ_WRITE, 3600000));
    updater_ = std::make_shared<FileSizeUpdater>(
        mrc_.get(),
        [this](const std::string& file_id, const pbrpc::OSDWriteResponse& size,
               int64_t mtime_ns) {
          MutexLock lock(&mutex_);
          stored_.push_back({file_id, size, mtime_ns});
        });
    updater_->set_credentials_updater(&credentials_);
  }
  void TearDown() override {
    updater_.reset();
    mrc_.reset();
    factory_->Stop();
    peer_.Stop();
  }

  std::vector<pbrpc::UpdateFileSizeRequest> received() {
    MutexLock lock(&mutex_);
    return received_;
  }
  std::vector<StoredSize> stored() {
    MutexLock lock(&mutex_);
    return stored_;
  }
  int64_t requests() {
    return peer_.requests_for(kMrcInterface, kUpdateFileSize);
  }

  ScopedGlobalBufferPool pool_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<pbrpc::MRCService> mrc_;
  CredentialsHolder credentials_{[](const FileAccessCapability&) {}};
  std::shared_ptr<FileSizeUpdater> updater_;
  std::function<Reply(const pbrpc::UpdateFileSizeRequest&)> on_request_;
  Mutex mutex_;
  std::vector<pbrpc::UpdateFileSizeRequest> received_ GUARDED_BY(mutex_);
  std::vector<StoredSize> stored_ GUARDED_BY(mutex_);
};

TEST_F(FileSizeUpdaterTest, KeepsTheLargestRecordAndChangedAllocations) {
  updater_->AbsorbFileSizeRecord(Record(1000, 1, 100), 5);
  EXPECT_FALSE(updater_->dirty()) << "the first record only seeds";
  EXPECT_EQ(updater_->mtime_ns(), 5);

  updater_->AbsorbFileSizeRecord(Record(1000, 1, 100), 6);
  EXPECT_FALSE(updater_->dirty()) << "an equal record changes nothing";

  // Not above the held one, but other allocations: only those change.
  updater_->AbsorbFileSizeRecord(Record(500, 1, 300), 7);
  EXPECT_TRUE(updater_->dirty());
  EXPECT_EQ(updater_->GetFileSizeRecord().logical_size_in_bytes(), 1000);
  EXPECT_EQ(updater_->GetFileSizeRecord()
                .allocated_size_record(0)
                .allocated_size_in_bytes(),
            300);
  EXPECT_EQ(updater_->mtime_ns(), 5);

  // Larger: size and time taken, allocations kept when the record has none.
  updater_->AbsorbFileSizeRecord(Record(4096, 1), 8);
  EXPECT_EQ(updater_->GetFileSizeRecord().logical_size_in_bytes(), 4096);
  EXPECT_EQ(updater_->GetFileSizeRecord().allocated_size_record_size(), 1);
  EXPECT_EQ(updater_->mtime_ns(), 8);
  // A newer truncate epoch wins over a larger size.
  updater_->AbsorbFileSizeRecord(Record(10, 2), 9);
  EXPECT_EQ(updater_->GetFileSizeRecord().logical_size_in_bytes(), 10);
  EXPECT_EQ(updater_->GetFileSizeRecord().truncate_epoch(), 2);
  // Records without both fields are ignored.
  pbrpc::UpdateFileSizeRequest_FileSizeRecord partial;
  partial.set_logical_size_in_bytes(1 << 30);
  updater_->AbsorbFileSizeRecord(partial, 10);
  EXPECT_EQ(updater_->GetFileSizeRecord().logical_size_in_bytes(), 10);
}

TEST_F(FileSizeUpdaterTest, PushSendsThePendingStateWithTheCapability) {
  updater_->AbsorbFileSizeRecord(Record(0, 1), 0);
  updater_->PushAndWait(true);
  EXPECT_EQ(requests(), 0) << "a clean updater sends nothing";

  updater_->AbsorbFileSizeRecord(Record(8192, 1, 4096), 1500000000);
  updater_->AddSegmentToCatchUp(1 << 20);
  updater_->SetEcVersion(2);
  updater_->PushAndWait(true);
  ASSERT_EQ(received().size(), 1u);
  const pbrpc::UpdateFileSizeRequest request = received()[0];
  EXPECT_EQ(request.file_size_record().logical_size_in_bytes(), 8192);
  EXPECT_EQ(request.file_size_record().truncate_epoch(), 1);
  EXPECT_EQ(request.new_mtime_s(), 1);
  EXPECT_TRUE(request.has_close_file());
  EXPECT_FALSE(request.close_file());
  EXPECT_FALSE(request.has_confirm_freeze());
  EXPECT_EQ(request.ec_version(), 2);
  EXPECT_THAT(request.ec_catchup_record().segment_offsets_to_catchup(),
              testing::ElementsAre(1 << 20));
  EXPECT_EQ(request.access_capability().signature(), kSignature);
  EXPECT_EQ(request.access_capability().global_file_id(), "volume-uuid:42");
  EXPECT_FALSE(updater_->dirty());
  EXPECT_EQ(updater_->GetReadThroughLimit(), 77);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].file_id, "42");
  EXPECT_EQ(stored()[0].size.size_in_bytes(), 8192);
  EXPECT_EQ(stored()[0].mtime_ns, 1000000000);
}

TEST_F(FileSizeUpdaterTest, ReadOnlyFilesSendOnlyToConfirmAFreeze) {
  CredentialsHolder read_only([](const FileAccessCapability&) {});
  read_only.UpdateFromOpenResponse(
      OpenResponse(FileAccessCapability::READ_ONLY, 3600000));
  updater_->set_credentials_updater(&read_only);
  updater_->AbsorbFileSizeRecord(Record(0, 1), 0);
  updater_->AbsorbFileSizeRecord(Record(100, 1), 0);
  updater_->PushAndWait(true);
  EXPECT_EQ(requests(), 0);
  EXPECT_TRUE(updater_->dirty());
  updater_->PushConfirmFreezeAndWait();
  ASSERT_EQ(received().size(), 1u);
  EXPECT_TRUE(received()[0].confirm_freeze());
  EXPECT_FALSE(received()[0].has_new_mtime_s()) << "no modification time yet";
}

// The metadata service's failures: the file being gone is no error; an
// errno error reaches the waiter with its errno; any other failure as EIO,
// never as a stored size. Every failure but ENOENT leaves the state
// pending, and the next push sends it.
TEST_F(FileSizeUpdaterTest, FailuresReachTheWaiter) {
  const struct {
    const char* name;
    Reply reply;
    int expected_errno;  // 0: no exception
    bool dirty_after;
  } kCases[] = {
      {"file gone",
       Reply::Error(pbrpc::ERRNO, "gone", pbrpc::POSIX_ERROR_ENOENT), 0, false},
      {"permission",
       Reply::Error(pbrpc::ERRNO, "no", pbrpc::POSIX_ERROR_EACCES), EACCES,
       true},
      {"refused request", Reply::Error(pbrpc::INVALID_ARGUMENTS, "refused"),
       EIO, true},
  };
  int64_t size = 100;
  updater_->AbsorbFileSizeRecord(Record(0, 1), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    updater_->AbsorbFileSizeRecord(Record(++size, 1), 0);
    peer_.Script(kMrcInterface, kUpdateFileSize, {c.reply});
    const size_t stored_before = stored().size();
    if (c.expected_errno == 0) {
      EXPECT_NO_THROW(updater_->PushAndWait(true));
    } else {
      try {
        updater_->PushAndWait(true);
        ADD_FAILURE() << "failure not reported";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(e.posix_errno(), c.expected_errno);
        EXPECT_STREQ(e.what(), "Update file size on metadata service failed");
      }
    }
    EXPECT_EQ(updater_->dirty(), c.dirty_after);
    EXPECT_EQ(stored().size(), stored_before)
        << "a failed update is not stored";
  }
  // The pending state goes out with the next push.
  const int64_t before = requests();
  updater_->PushAndWait(true);
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(received().back().file_size_record().logical_size_in_bytes(), size);
  EXPECT_FALSE(updater_->dirty());
}

TEST_F(FileSizeUpdaterTest, OneUpdateInFlightAtATime) {
  updater_->AbsorbFileSizeRecord(Record(0, 1), 0);
  updater_->AbsorbFileSizeRecord(Record(1, 1), 0);
  peer_.Script(kMrcInterface, kUpdateFileSize,
               {Reply::Pass().WithDelay(milliseconds(500))});
  updater_->SendUpdate(false, false);
  updater_->AbsorbFileSizeRecord(Record(2, 1), 0);
  // Returns at once and leaves the new state pending.
  updater_->SendUpdate(false, false);
  EXPECT_TRUE(updater_->dirty());
  updater_->WaitForPendingUpdate();
  EXPECT_EQ(requests(), 1);
  EXPECT_TRUE(updater_->dirty());
  // Waiting for the one in flight, then sending the rest.
  peer_.Script(kMrcInterface, kUpdateFileSize,
               {Reply::Pass().WithDelay(milliseconds(300))});
  updater_->SendUpdate(false, false);
  updater_->AbsorbFileSizeRecord(Record(3, 1), 0);
  updater_->PushAndWait(true);
  ASSERT_EQ(requests(), 3);
  EXPECT_EQ(received().back().file_size_record().logical_size_in_bytes(), 3);
  EXPECT_FALSE(updater_->dirty());
}

// Each attempt carries the capability held at that moment: a redirect
// retried after a renewal sends the renewed one.
TEST_F(FileSizeUpdaterTest, RetriesCarryTheRenewedCapability) {
  updater_->AbsorbFileSizeRecord(Record(0, 1), 0);
  updater_->AbsorbFileSizeRecord(Record(1, 1), 0);
  const std::string self =
      "direct:127.0.0.1:" + std::to_string(peer_.tcp_port());
  int calls = 0;
  on_request_ = [&](const pbrpc::UpdateFileSizeRequest&) {
    if (++calls == 1) {
      FileAccessCapability renewed =
          OpenResponse(FileAccessCapability::READ_WRITE, 7200000)
              .file_storage_descriptor()
              .access_capability();
      renewed.set_signature("renewed-signature");
      credentials_.UpdateFromRenewal(renewed, pbrpc::FileLayout(), false);
      return Reply::Redirect(self);
    }
    return Reply::Success(pbrpc::UpdateFileSizeResponse());
  };
  updater_->PushAndWait(true);
  ASSERT_EQ(received().size(), 2u);
  EXPECT_EQ(received()[0].access_capability().signature(), kSignature);
  EXPECT_EQ(received()[1].access_capability().signature(), "renewed-signature");
}

TEST_F(FileSizeUpdaterTest, CaughtUpSegmentsOnlyOfTheCurrentLayout) {
  updater_->AbsorbFileSizeRecord(Record(0, 1), 0);
  updater_->AddSegmentToCatchUp(0);
  updater_->PushAndWait(true);
  updater_->MarkSegmentCaughtUp(0, 2);  // the layout is at version 3
  EXPECT_FALSE(updater_->dirty());
  updater_->MarkSegmentCaughtUp(0, 3);
  EXPECT_TRUE(updater_->dirty());
  updater_->PushAndWait(true);
  const pbrpc::UpdateFileSizeRequest request = received().back();
  EXPECT_EQ(request.ec_catchup_record().segment_offsets_to_catchup_size(), 0);
  EXPECT_THAT(request.ec_catchup_record().catched_up_segment_offsets(),
              testing::ElementsAre(0));
  EXPECT_EQ(request.ec_catchup_record().file_layout_version(), 3);
}

TEST_F(FileSizeUpdaterTest, ClosedUpdaterSendsNothing) {
  updater_->AbsorbFileSizeRecord(Record(0, 1), 0);
  updater_->MarkDirty();
  updater_->Close();
  updater_->PushAndWait(true);
  EXPECT_EQ(requests(), 0);
}

TEST(FileSizeUpdaterOpenTest, RecordFromOpenResponse) {
  pbrpc::openResponse response;
  response.mutable_stat()->mutable_posix_attrs()->set_size(12345);
  response.mutable_stat()->mutable_system_attrs()->set_truncate_epoch(7);
  response.add_allocated_size_record()->set_allocated_size_in_bytes(4096);
  const pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      FileSizeUpdater::FileSizeRecordFromOpenResponse(response);
  EXPECT_EQ(record.logical_size_in_bytes(), 12345);
  EXPECT_EQ(record.truncate_epoch(), 7);
  EXPECT_EQ(record.allocated_size_record_size(), 1);
}

}  // namespace
}  // namespace file_size_updater_test
}  // namespace varnelo
