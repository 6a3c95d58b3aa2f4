// Copyright the libvarnelo authors.
//
// The write lease and the commit against the test cluster's data service,
// which keeps EC_LEASE locks on the cluster's clock and checks the lease
// holder of every coded change: two clients of one segment, a lease kept
// alive past the service's lock lifetime while in use, a negotiation that
// pauses behind another writer, commits under and without the lease.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "data_service.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_testing.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_operations_testing.h"
#include "ec/operations/ec_retry_loop.h"
#include "net/buffer_pool.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "tasks/thread_pool_executor.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

constexpr int kStripes = 6;

using testing_ec::BorrowedStripeChannels;

pbrpc::OnDiskFormat Format() {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(4096);
  format.set_object_size_bytes(1 << 20);
  format.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
  format.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
  return format;
}

// One client of the segment: its state holder, lease and stripes.
struct Client {
  explicit Client(uint16_t port, const char* name)
      : stripes(port, kStripes, "S", Format()),
        state(testing_ec::MakeHolder(testing_ec::Geometry{})),
        lease(state.get(), std::make_unique<BorrowedStripeChannels>(&stripes),
              4, "S", 0, name, nullptr) {}
  ~Client() { lease.ReleaseLease(); }

  EcLeaseReference FastLease() {
    testing_ec::FileSizeRecordsHolder sizes(kStripes);
    return lease.TryAcquireFastLease(false, &sizes.records);
  }

  testing_ec::StripeStubs stripes;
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

TEST_F(EcLeaseDataServiceTest,
       ANegotiationPausingBehindAnotherWriterLeavesItsLeaseFree) {
  // Every round after the first pauses for four seconds; the service
  // refuses b's waiting lock requests after 0.3 s while a holds the lease.
  testing_ec::ScopedTunable throttle("ec.throttle_after_num_attempts", "0");
  testing_ec::ScopedTunable delay("ec-initial-retry-delay", "4");
  Client a(peer_.tcp_port(), "a");
  Client b(peer_.tcp_port(), "b");
  EcLeaseReference held = a.FastLease();
  GaugeMetric& pausing = GetEcMetrics().waiting_for_devices;
  const int64_t pausing_before = pausing.Get();

  std::pair<EcLeaseReference, bool> acquired;
  std::thread negotiation([&] {
    testing_ec::FileSizeRecordsHolder sizes(kStripes);
    acquired = b.lease.AcquireLease(false, &sizes.records);
  });
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pausing.Get() == pausing_before &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool paused = pausing.Get() > pausing_before;

  // Whoever only asks about b's lease gets its answer while the
  // negotiation pauses, not after it: the renewals and their answers take
  // the same mutex as these queries.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.lease.HasValidLease());
  EXPECT_FALSE(b.lease.HoldsLeaseWithLostLocks());
  EXPECT_FALSE(b.lease.AsksLockAgain(0));
  EXPECT_EQ(0u, b.lease.GetCurrentLease());
  const std::string states = b.lease.Description();
  const auto answered = std::chrono::steady_clock::now() - asked;
  const bool still_paused = pausing.Get() > pausing_before;

  // Once a gives its lease back, the next round takes it.
  { EcLeaseReference drop(std::move(held)); }
  a.lease.ReleaseLease();
  negotiation.join();
  ASSERT_TRUE(paused) << "the negotiation never paused";
  EXPECT_TRUE(still_paused) << "the pause ended before the queries did";
  EXPECT_LT(answered, std::chrono::seconds(1)) << states;
  EXPECT_TRUE(acquired.second);
  EXPECT_TRUE(b.lease.HasValidLease());
  EXPECT_EQ(1u, b.lease.GetCurrentLease());
}

// A file removed by another client while this one holds it open: its
// stripes answer ENOENT, and both ways of taking the lease say that the
// file is gone, not that its stripes are lost or busy.
TEST_F(EcLeaseDataServiceTest, ADeletedFilesLeaseFailsWithEnoent) {
  Client a(peer_.tcp_port(), "a");
  for (int stripe = 0; stripe < kStripes; ++stripe) {
    osd::StorageServiceRequest deletion;
    deletion.set_storage_file_id(
        testing_ec::StripeStubs::StorageFileId("S", stripe));
    deletion.mutable_access_capability()->set_file_deleted(true);
    data_.store(1)->DeleteFile(deletion);
  }
  const auto outcome = [](const std::function<void()>& take) {
    try {
      take();
      return std::string("acquired");
    } catch (const EcErrorException& e) {
      return "EC error " + std::to_string(e.ec_error());
    } catch (const PosixErrorException& e) {
      return std::string(e.posix_errno() == ENOENT ? "ENOENT: " : "errno: ") +
             e.what();
    } catch (const VarneloException& e) {
      return std::string("error: ") + e.what();
    }
  };
  EXPECT_EQ(outcome([&] { a.FastLease(); }), "ENOENT: File S has been deleted");
  EXPECT_EQ(outcome([&] {
              testing_ec::FileSizeRecordsHolder sizes(kStripes);
              a.lease.AcquireLease(false, &sizes.records);
            }),
            "ENOENT: File S has been deleted");
  EXPECT_FALSE(a.lease.HasValidLease());
}

TEST_F(EcLeaseDataServiceTest, CommitsNeedTheLease) {
  ThreadPoolExecutor pool("ec_stripes_test", 3);
  Client a(peer_.tcp_port(), "a");
  Client b(peer_.tcp_port(), "b");
  EcLeaseReference held = a.FastLease();
  {
    EcCommitOperation commit(
        &pool, a.state.get(), &a.lease,
        std::make_unique<BorrowedStripeChannels>(&a.stripes), "S",
        {0, 1, 2, 3, 4, 5}, 5, 1, false, false);
    EcRetryLoop("S").Run(commit);
    a.state->ReflectCommit(1, commit.GetResults(), false);
  }
  EXPECT_EQ(1, a.state->GetCurrentCommitId());

  // b runs a commit with its own owner id while a holds the lease: every
  // stripe refuses it, and b renews its (absent) lock on each at once.
  b.state->Update(
      testing_ec::Uniform({testing_ec::H, testing_ec::H, testing_ec::H,
                           testing_ec::H, testing_ec::H, testing_ec::H},
                          1));
  EcLeaseReference b_ref(&b.lease);
  EcCommitOperation intruder(
      &pool, b.state.get(), &b.lease,
      std::make_unique<BorrowedStripeChannels>(&b.stripes), "S",
      {0, 1, 2, 3, 4, 5}, 5, 2, false, false);
  EXPECT_FALSE(intruder.Run());
  EXPECT_TRUE(intruder.GetResults().empty());
  for (int stripe = 0; stripe < kStripes; ++stripe) {
    EXPECT_TRUE(intruder.IsStripeRetryable(stripe)) << stripe;
  }
}

}  // namespace
}  // namespace varnelo
