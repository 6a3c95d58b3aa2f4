// Copyright the libvarnelo authors.
//
// The write lease and the commit against the test cluster's data service,
// which keeps EC_LEASE locks on the cluster's clock and checks the lease
// holder of every coded change: two clients of one segment, a lease kept
// alive past the service's lock lifetime while in use, commits under and
// without the lease.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "data_service.h"
#include "ec/ec_state_testing.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_operations_testing.h"
#include "ec/operations/ec_retry_loop.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "tasks/thread_pool_executor.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

constexpr int kStripes = 6;

pbrpc::OnDiskFormat Format() {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(4096);
  format.set_object_size_bytes(1 << 20);
  format.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
  format.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
  return format;
}

// The stripes "S#0,<i>" of one segment on the data service, as one client
// reaches them: its own channel factory and stubs.
class ClientStripes : public EcStripeChannels {
 public:
  explicit ClientStripes(uint16_t port) {
    RPCOptions options;
    options.max_attempts = 1;
    options.request_timeout_s = 30;
    options.retry_delay_s = 1;
    factory_ = RpcChannelFactory::CreateStandalone(
        NetworkClientTimeouts{5, 60}, options,
        std::make_shared<rpc::SSLOptions>());
    factory_->Start();
    for (int i = 0; i < kStripes; ++i) {
      std::unique_ptr<RpcChannel> channel = factory_->CreateChannel(
          {"direct:127.0.0.1:" + std::to_string(port)});
      const std::string id = "S#0," + std::to_string(i);
      channel->SetPrepareCallback([id](google::protobuf::Message* message,
                                       const std::string&,
                                       pbrpc::RPCHeader_ErrorResponse*) {
        auto* request = static_cast<osd::StorageServiceRequest*>(message);
        request->set_storage_file_id(id);
        *request->mutable_on_disk_format() = Format();
      });
      stubs_.push_back(std::make_unique<osd::StorageService>(channel.release()));
    }
  }
  ~ClientStripes() override { factory_->Stop(); }

  int32_t size() const override { return kStripes; }
  osd::StorageService* GetStorageService(int32_t stripe) const override {
    return stubs_.at(stripe).get();
  }
  int32_t GetPriority(int32_t stripe) const override { return 0; }
  FileSizeHolder* GetFileSizeHolder(int32_t) const override { return nullptr; }

 private:
  std::unique_ptr<RpcChannelFactory> factory_;
  std::vector<std::unique_ptr<osd::StorageService>> stubs_;
};

// Hands a test's ClientStripes to a lease holder or an operation, which
// own their channels object.
class Borrowed : public EcStripeChannels {
 public:
  explicit Borrowed(const EcStripeChannels* stripes) : stripes_(stripes) {}
  int32_t size() const override { return stripes_->size(); }
  osd::StorageService* GetStorageService(int32_t s) const override {
    return stripes_->GetStorageService(s);
  }
  int32_t GetPriority(int32_t s) const override { return stripes_->GetPriority(s); }
  FileSizeHolder* GetFileSizeHolder(int32_t s) const override {
    return stripes_->GetFileSizeHolder(s);
  }

 private:
  const EcStripeChannels* const stripes_;
};

// One client of the segment: its state holder, lease and stripes.
struct Client {
  explicit Client(uint16_t port, const char* name)
      : stripes(port),
        state(testing_ec::MakeHolder(testing_ec::Geometry{})),
        lease(state.get(), std::make_unique<Borrowed>(&stripes), 4, "S", 0,
              name, nullptr) {}
  ~Client() { lease.ReleaseLease(); }

  EcLeaseReference FastLease() {
    testing_ec::FileSizeRecordsHolder sizes(kStripes);
    return lease.TryAcquireFastLease(false, &sizes.records);
  }

  ClientStripes stripes;
  std::unique_ptr<EcStateHolder> state;
  EcLeaseHolder lease;
};

class EcLeaseDataServiceTest : public ::testing::Test {
 protected:
  EcLeaseDataServiceTest() : data_(&peer_, Options()) {
    data_.AddDevice(1, dir_.path());
    peer_.Start();
  }
  ~EcLeaseDataServiceTest() override { peer_.Stop(); }

  static cluster::DataStoreOptions Options() {
    cluster::DataStoreOptions options;
    options.global_time_ms = [] { return TimeSync::Get()->GetGlobalTimeMs(); };
    options.lease_timeout_ms = 1200;
    options.lock_wait_ms = 300;
    return options;
  }

  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir dir_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  cluster::DataService data_;
};

TEST_F(EcLeaseDataServiceTest, OneWriterAtATime) {
  Client a(peer_.tcp_port(), "a");
  Client b(peer_.tcp_port(), "b");
  ASSERT_NE(a.lease.GetLockOwnerId(), b.lease.GetLockOwnerId());
  {
    EcLeaseReference held = a.FastLease();
    try {
      b.FastLease();
      ADD_FAILURE() << "two clients hold the lease";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(EcErrorException::LEASE_LOCKED, e.ec_error());
      EXPECT_EQ(EAGAIN, e.posix_errno());
    }
    // The loser gave back nothing of the winner's.
    EXPECT_TRUE(a.lease.HasValidLease());
  }
  a.lease.ReleaseLease();
  EcLeaseReference now_b = b.FastLease();
  EXPECT_TRUE(b.lease.HasValidLease());
}

TEST_F(EcLeaseDataServiceTest, ALeaseInUseOutlivesTheServicesLockLifetime) {
  // The service lets a lock run out after 1.2 s; the renewal interval is
  // far longer: the holder must renew by the timeouts the service grants.
  testing_ec::ScopedTunable interval("ec.lease_renewal_interval_ms", "10000");
  Client a(peer_.tcp_port(), "a");
  Client b(peer_.tcp_port(), "b");
  EcLeaseReference held = a.FastLease();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_THROW(b.FastLease(), EcErrorException);
  EXPECT_TRUE(a.lease.HasValidLease());
}

TEST_F(EcLeaseDataServiceTest, CommitsNeedTheLease) {
  ThreadPoolExecutor pool("ec_stripes_test", 3);
  Client a(peer_.tcp_port(), "a");
  Client b(peer_.tcp_port(), "b");
  EcLeaseReference held = a.FastLease();
  {
    EcCommitOperation commit(&pool, a.state.get(), &a.lease,
                             std::make_unique<Borrowed>(&a.stripes), "S",
                             {0, 1, 2, 3, 4, 5}, 5, 1, false, false);
    EcRetryLoop("S").Run(commit);
    a.state->ReflectCommit(1, commit.GetResults(), false);
  }
  EXPECT_EQ(1, a.state->GetCurrentCommitId());

  // b runs a commit with its own owner id while a holds the lease: every
  // stripe refuses it, and b renews its (absent) lock on each at once.
  b.state->Update(testing_ec::Uniform(
      {testing_ec::H, testing_ec::H, testing_ec::H, testing_ec::H,
       testing_ec::H, testing_ec::H},
      1));
  EcLeaseReference b_ref(&b.lease);
  EcCommitOperation intruder(&pool, b.state.get(), &b.lease,
                             std::make_unique<Borrowed>(&b.stripes), "S",
                             {0, 1, 2, 3, 4, 5}, 5, 2, false, false);
  EXPECT_FALSE(intruder.Run());
  EXPECT_TRUE(intruder.GetResults().empty());
  for (int stripe = 0; stripe < kStripes; ++stripe) {
    EXPECT_TRUE(intruder.IsStripeRetryable(stripe)) << stripe;
  }
}

}  // namespace
}  // namespace varnelo
