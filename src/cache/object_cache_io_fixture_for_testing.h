// Copyright the libvarnelo authors.
//
// The fixture of the stripe object cache's tests: a test cluster data
// service on an in-process peer, reached through the library's own stub,
// channel and network client, and stripes of one storage file over it.
//
// Thread-safety: a fixture belongs to its test's thread.

#ifndef VARNELO_CACHE_OBJECT_CACHE_IO_FIXTURE_FOR_TESTING_H_
#define VARNELO_CACHE_OBJECT_CACHE_IO_FIXTURE_FOR_TESTING_H_

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNELO_SANITIZER_HEAP 1
// The sanitizers' allocator statistics; not every compiler ships their
// header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/scoped_tunable_for_testing.h"
#include "base/log_capture_for_testing.h"
#include "base/openssl_aes_crypt.h"
#include "cache/cached_object.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/file_size_sink.h"
#include "cache/common/object_cache_allocator.h"
#include "cache/common/prefetch_operation.h"
#include "cache/common/read_answer_bound.h"
#include "cache/common/read_result.h"
#include "cache/common/storage_io.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "cluster_process.h"
#include "data/STORAGESERVICE.stub.h"
#include "data_service.h"
#include "net/buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/storage_file_stubs_for_testing.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "threads/mutex.h"

namespace varnelo::testing_object_cache {

using cluster::ClusterProcess;
using cluster::DataFault;
using cluster::DataService;
using cluster::PeerOptions;
using cluster::RpcPeer;
using cluster::ScopedTempDir;
using test_support::ScopedTunable;
using testing_storage::ChecksummingPolicy;
using testing_storage::Pattern;
using testing_storage::WaitFor;
using Stripe = testing_storage::StripeCache;

inline constexpr int32_t kBlockSize = 4096;
inline constexpr int64_t kObjectSize = 16 * kBlockSize;
inline constexpr char kStorageFileId[] = "vol:1#0,0";
inline constexpr char kSecretSignature[] = "capability-signature-7f3a";

// The bytes the allocator has handed out and not taken back.
inline int64_t AllocatedBytes() {
#ifdef VARNELO_SANITIZER_HEAP
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

// The most the allocator's bytes rose above where they stood at the start,
// sampled every millisecond while the watcher lives.
class HeapWatcher {
 public:
  HeapWatcher() : base_(AllocatedBytes()), thread_([this] { Sample(); }) {}
  ~HeapWatcher() { Stop(); }
  int64_t Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return peak_.load() - base_;
  }

 private:
  void Sample() {
    while (!stop_) {
      const int64_t now = AllocatedBytes();
      if (now > peak_.load()) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const int64_t base_;
  std::atomic<int64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ObjectCacheIOFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.AddDevice(1, dir_.path());
    peer_.Start();
    channels_ = std::make_unique<testing_rpc::StorageFileStubs>(
        testing_rpc::SingleAttempt(), NetworkClientTimeouts{2, 600});
    saved_total_ = ObjectCacheAllocator::Get()->GetTotalCacheSize();
  }
  void TearDown() override {
    ObjectCacheAllocator::Get()->SetTotalCacheSize(saved_total_);
    channels_.reset();
    peer_.Stop();
  }

  std::unique_ptr<Stripe> MakeStripe(
      const pbrpc::IoPolicy& policy = ChecksummingPolicy(),
      bool direct_requested = false, uint16_t port = 0,
      BlockCrypto* crypto = nullptr) {
    testing_storage::StripeCacheOptions options;
    options.storage_file_id = storage_file_id_;
    options.object_size = kObjectSize;
    options.block_size = kBlockSize;
    options.policy = policy;
    options.direct = direct_requested;
    options.crypto = crypto;
    options.signature = kSecretSignature;
    options.max_attempts = testing_storage::kAttemptsThroughACrash;
    return std::make_unique<Stripe>(
        *channels_, port != 0 ? port : peer_.tcp_port(), options);
  }

  // What the data service holds, read by a second client cache that
  // starts empty.
  std::string Stored(int64_t object_no, int64_t offset, int64_t size) {
    std::unique_ptr<Stripe> reader = MakeStripe();
    return reader->Read(object_no, offset, size, /*direct=*/true);
  }

  ScopedGlobalBufferPool pool_;
  ScopedTempDir dir_;
  RpcPeer peer_{PeerOptions{}};
  DataService data_{&peer_};
  std::unique_ptr<testing_rpc::StorageFileStubs> channels_;
  int64_t saved_total_ = 0;
  // The storage file of the stripes made from here on.
  std::string storage_file_id_ = kStorageFileId;
};

}  // namespace varnelo::testing_object_cache

#endif  // VARNELO_CACHE_OBJECT_CACHE_IO_FIXTURE_FOR_TESTING_H_
