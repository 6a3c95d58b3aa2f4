// Copyright the libvarnelo authors.

#include "io/delete_storage_file.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/base_file.h"
#include "cache/common/cache_configuration.h"
#include "cache/credentials_holder.h"
#include "cache/osd_client_factory.h"
#include "data/STORAGESERVICE.pb.h"
#include "data_service.h"
#include "io/delete_file_limiter.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "test_registry.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

constexpr char kSignature[] = "delete-capability-signature";

// Storage file F#0,0 of a one-stripe segment replicated on devices 1, 2
// and 3, served by a real data service on loopback.
class DeleteStorageFileTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int device = 1; device <= 3; ++device) {
      data_.AddDevice(device, dir_.path() + "/" + std::to_string(device));
    }
    peer_.Start();
    for (int device = 1; device <= 3; ++device) {
      registry_.AddEndpoint("storage_device:" + std::to_string(device), "127.0.0.1",
                            peer_.tcp_port());
    }
    RPCOptions options;
    options.max_attempts = 2;
    options.retry_delay_s = 1;
    options.request_timeout_s = 30;
    channels_ = RpcChannelFactory::CreateWithTargetResolver(
        "client", {"127.0.0.1:" + std::to_string(peer_.tcp_port())}, {5, 600}, options,
        std::make_shared<rpc::SSLOptions>(), true);
    channels_->Start();
    clients_ = std::make_unique<OsdClientFactory>(channels_.get());

    pbrpc::openResponse response;
    pbrpc::FileAccessCapability* capability =
        response.mutable_file_storage_descriptor()->mutable_access_capability();
    capability->set_global_file_id("volume-uuid:9");
    capability->set_global_expiration_timestamp_ms(TimeSync::Get()->GetGlobalTimeMs() +
                                                   3600000);
    capability->set_signature(kSignature);
    for (int device = 1; device <= 3; ++device) capability->add_allowed_device_id(device);
    capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    capability->set_file_layout_version(1);
    pbrpc::FileLayout* layout = response.mutable_file_storage_descriptor()->mutable_file_layout();
    layout->set_version(1);
    pbrpc::Segment* segment = layout->add_segment();
    segment->set_start_offset(0);
    pbrpc::ReplicaSet* replicas = segment->add_stripe();
    replicas->set_version(1);
    for (int device = 1; device <= 3; ++device) replicas->add_device_id(device);
    credentials_.UpdateFromOpenResponse(response);

    format_.set_object_size_bytes(4096);
    format_.set_block_size_bytes(1024);
    format_.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    format_.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    config_->SetOnDiskFormat(format_);
    BaseFileFactory factory(format_, clients_.get(), &credentials_, config_.get(), nullptr);
    file_.reset(factory.CreateBaseFile("F#0,0", 0, 0, false, nullptr));
  }
  void TearDown() override {
    file_.reset();
    channels_->Stop();
    peer_.Stop();
  }

  std::vector<cluster::RecordedRequest> Deletes() {
    std::vector<cluster::RecordedRequest> deletes;
    for (cluster::RecordedRequest& sent : data_.recorded_requests()) {
      if (sent.method == "deleteFile") deletes.push_back(std::move(sent));
    }
    return deletes;
  }

  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir dir_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  cluster::TestRegistry registry_{&peer_};
  cluster::DataService data_{&peer_};
  std::unique_ptr<RpcChannelFactory> channels_;
  std::unique_ptr<OsdClientFactory> clients_;
  pbrpc::OnDiskFormat format_;
  std::unique_ptr<CacheConfiguration> config_;
  CredentialsHolder credentials_{[](const pbrpc::FileAccessCapability&) {}};
  std::unique_ptr<BaseFile> file_;
};

// Each replica gets its own delete, sent to that device alone and carrying
// the file's credentials as any request of the stripe would.
TEST_F(DeleteStorageFileTest, EveryReplicaGetsOneDelete) {
  {
    DeleteFileLimiter limiter;
    DeleteStorageFile(file_.get(), clients_.get(), &limiter);
  }  // waits for every accepted delete
  const std::vector<cluster::RecordedRequest> deletes = Deletes();
  ASSERT_EQ(deletes.size(), 3u);
  std::set<int64_t> devices;
  for (const cluster::RecordedRequest& sent : deletes) {
    EXPECT_EQ(sent.device, sent.request.device_id());
    EXPECT_EQ(sent.request.storage_file_id(), "F#0,0");
    EXPECT_EQ(sent.request.access_capability().signature(), kSignature);
    EXPECT_THAT(sent.request.replica_set().device_id(), testing::ElementsAre(1, 2, 3));
    devices.insert(sent.device);
  }
  EXPECT_EQ(devices, (std::set<int64_t>{1, 2, 3}));
}

// Without credentials there is nothing a delete could be sent with: the
// caller learns of it and nothing is queued.
TEST_F(DeleteStorageFileTest, RefusedCredentialsQueueNothing) {
  credentials_.MarkVolumeDeleted();
  {
    DeleteFileLimiter limiter;
    EXPECT_THROW(DeleteStorageFile(file_.get(), clients_.get(), &limiter),
                 VarneloException);
    EXPECT_EQ(limiter.pending(), 0);
  }
  EXPECT_TRUE(Deletes().empty());
}

}  // namespace
}  // namespace varnelo
