// Copyright the libvarnelo authors.
//
// The sync of a replicated stripe against the test cluster's data service
// (two replicas sharing their data on one peer, resolved through its
// registry): it reaches the connection that answered an unsynced write
// also when a failover moved the stripe's channel to the other replica and
// the write's replica cannot be reached through one of the socket clients.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "cache/base_file.h"
#include "cache/object_cache_io.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "call.h"
#include "data/STORAGESERVICE.stub.h"
#include "data_service.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace replica_sync_route_test {
namespace {

constexpr uint32_t kSocketClients = 4;
constexpr int32_t kBlockSize = 1024;
// The attempts after which a sync that no answer vouched for gave up.
constexpr int64_t kAttemptsOfAQuickGiveUp = 16;

// Time stands still: a connection that waits to reconnect keeps waiting.
struct StoppedClock {
  StoppedClock() {
    FakeClock::Install();
    FakeClock::SetNowSeconds(1000);
  }
  ~StoppedClock() { FakeClock::Shutdown(); }
};

// Takes call ids until the next one is `residue` mod the socket clients,
// which pick by call id (net/multi_client.h).
void TakeCallIdsUpTo(uint32_t residue) {
  while ((rpc::NextCallId() + 1) % kSocketClients != residue) {
  }
}

// A file of one stripe replicated on devices 1 and 2, opened for direct
// I/O through the registry at `registry_port`, and its stripe's cache.
struct ReplicatedFile {
  explicit ReplicatedFile(uint16_t registry_port)
      : client(registry_port, Options()) {
    client.Open(testing_storage::MakeLayout({{1, 2}}));
    factory.emplace(client.Factory());
    file.reset(factory->CreateBaseFile("F#0,0", 0, 0, false, nullptr));
    file->CreateObjectCacheIO(
        &sink, [](const auto&) {}, [](int64_t) {}, {});
    cache = file->GetObjectCacheIO();
    cache->InitializeEmptyFileSize();
  }
  static testing_storage::StorageClientOptions Options() {
    testing_storage::StorageClientOptions options;
    options.format = testing_storage::MakeFormat(4 * kBlockSize, kBlockSize);
    options.direct = true;
    return options;
  }

  testing_storage::StorageClient client;
  std::optional<BaseFileFactory> factory;
  testing_storage::NullSink sink;
  std::unique_ptr<BaseFile> file;
  ObjectCacheIO* cache = nullptr;
};

// The network client keeps one connection per socket client and replica.
// A write answered through socket client 2, then the first attempt of the
// sync through socket client 3, whose connection to the write's replica
// waits to reconnect: the call fails over to the other replica, on
// connections made after the write, which cannot vouch for it. Only a sync
// over the write's own connection can; the sync must find it there. The
// service answers no pings here: a ping would name the run that took the
// write and vouch for it without the route.
TEST(ReplicaSyncRouteTest,
     ReachesTheWritesConnectionAfterAFailoverToTheOtherReplica) {
  StoppedClock clock;
  test_support::ScopedTunable socket_clients("multiclient_nr_clients",
                                             std::to_string(kSocketClients));
  cluster::PeerOptions without_pings;
  without_pings.udp = false;
  testing_storage::LocalDataService service(without_pings);
  service.AddDevice(1, "replicas");
  service.AddDevice(2, "replicas");
  ReplicatedFile replicated(service.port());
  testing_storage::StorageClient& client = replicated.client;
  ObjectCacheIO* cache = replicated.cache;

  const std::string data = testing_storage::Pattern(kBlockSize, 53);
  TakeCallIdsUpTo(2);
  std::atomic<int64_t> written{-1};
  cache->Write(
      0, Range(0, kBlockSize), data.data(),
      WriteOptions{.direct = true, .pattern = AccessPattern::kSequential},
      [&](int64_t n) { written = n; });
  ASSERT_TRUE(testing_storage::WaitFor([&] { return written.load() != -1; }));
  ASSERT_EQ(kBlockSize, written.load());
  const cluster::RecordedRequest write =
      service.data().recorded_requests().back();
  ASSERT_EQ("write", write.method);
  cluster::DataStore* store = service.data().store(1);
  ASSERT_GT(store->unsynced_bytes(), 0);

  // Socket client 3's connection to the write's replica is reset under a
  // call and then waits to reconnect.
  service.peer().Script(cluster::kStorageInterfaceId,
                        cluster::kStorageSyncFileProcId,
                        {cluster::Reply::Reset()});
  {
    osd::StorageService probe(
        client.channels()
            ->CreateChannel({"storage_device:" + std::to_string(write.device)},
                            testing_rpc::SingleAttempt())
            .release());
    osd::StorageServiceRequest request;
    request.mutable_sync_file_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetPriority(client.config()->priority());
    control.SetSocketClientTurn(3);
    probe.syncFile(&control, &request, &response);
    EXPECT_THROW(control.Wait(), VarneloException);
  }

  const int64_t syncs_before = service.data().calls("syncFile");
  TakeCallIdsUpTo(3);
  EXPECT_NO_THROW(cache->Sync());
  EXPECT_EQ(0, store->unsynced_bytes()) << "the write was not synced";
  // The failover's answer, then the write's socket client on the other
  // replica and on the write's.
  EXPECT_EQ(3, service.data().calls("syncFile") - syncs_before);
  replicated.file->CloseCache();
}

// Two replicas on data services of their own. A write answered by the
// first, then that replica is away for a moment (every request refused
// as DEVICE_NOT_AVAILABLE): the sync's calls fail over to the second,
// whose answers cannot vouch for a write it never answered, and the
// stripe keeps no complete copy to send again (past the copies' bound).
// Attempts that only ever end at the other replica say nothing of the
// write: the sync must wait for its replica rather than fail with EIO
// (it did after 16 attempts in a few milliseconds), and once the replica
// answers again, the write's own connection vouches for it.
TEST(ReplicaSyncRouteTest, WaitsForTheWritesReplicaWhenEveryAnswerIsAnothers) {
  test_support::ScopedTunable copy_bytes("cache-max-unsynced-copy-bytes",
                                         "1024");
  testing_storage::LocalDataService first;
  first.AddDevice(1);
  cluster::RpcPeer second_peer(cluster::PeerOptions{});
  cluster::DataService second(&second_peer);
  cluster::ScopedTempDir second_dir;
  second.AddDevice(2, second_dir.path());
  second_peer.Start();
  first.registry().AddEndpoint("storage_device:2", "127.0.0.1",
                               second_peer.tcp_port());

  ReplicatedFile replicated(first.port());
  ObjectCacheIO* cache = replicated.cache;

  const std::string data = testing_storage::Pattern(4 * kBlockSize, 61);
  std::atomic<int64_t> written{-1};
  cache->Write(
      0, Range(0, 4 * kBlockSize), data.data(),
      WriteOptions{.direct = true, .pattern = AccessPattern::kSequential},
      [&](int64_t n) { written = n; });
  ASSERT_TRUE(testing_storage::WaitFor([&] { return written.load() != -1; }));
  ASSERT_EQ(4 * kBlockSize, written.load());
  // The channel picks the replica it starts with: the write's is taken
  // away, the other one answers.
  const bool on_first = first.data().store(1)->unsynced_bytes() > 0;
  cluster::DataService& writes = on_first ? first.data() : second;
  cluster::DataService& other = on_first ? second : first.data();
  const int64_t device = on_first ? 1 : 2;
  cluster::DataStore* store = writes.store(device);
  ASSERT_GT(store->unsynced_bytes(), 0) << "no replica holds the write";

  writes.SetDeviceDown(device, /*silent=*/false);
  // Back once the other replica has answered as many syncs as the sync's
  // attempts were before it gave up.
  std::thread comeback([&] {
    testing_storage::WaitFor(
        [&] { return other.calls("syncFile") >= kAttemptsOfAQuickGiveUp; });
    writes.SetDeviceUp(device);
  });
  EXPECT_NO_THROW(cache->Sync());
  comeback.join();
  EXPECT_GE(other.calls("syncFile"), kAttemptsOfAQuickGiveUp);
  EXPECT_EQ(0, store->unsynced_bytes()) << "the write was not synced";
  replicated.file->CloseCache();
  second_peer.Stop();
}

}  // namespace
}  // namespace replica_sync_route_test
}  // namespace varnelo
