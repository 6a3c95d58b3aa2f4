// Copyright the libvarnelo authors.
//
// Test fixture of coded rows: k + m stripe caches, each a storage file on
// its own device of the test cluster's data service (an in-process peer
// reached through the library's own stub, channel and network client),
// and a segment that owns them the way a coded segment does: a commit gate,
// stripe write-backs straight through the cached objects, and a bounded
// retry loop. CodingRowFixture puts them together with an erasure-coding
// state and a row manager:
//
//   class MyTest : public coded_testing::CodingRowFixture {
//    protected:
//     MyTest() : CodingRowFixture({/*k=*/2, /*m=*/1, 4096, 16384, 4}) {}
//   };
//   CodingRowHolder holder = TakeRow(0);
//
// Thread-safety: the fixture belongs to the test's thread; the rows, the
// caches and the segment are used from other threads as they allow.

#ifndef VARNELO_FILE_CODING_ROW_FIXTURE_FOR_TESTING_H_
#define VARNELO_FILE_CODING_ROW_FIXTURE_FOR_TESTING_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "data/STORAGESERVICE.stub.h"
#include "data_service.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_state_testing.h"
#include "file/coded/coding_row.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/coding_row_segment.h"
#include "net/buffer_pool.h"
#include "rpc/rpc_control.h"
#include "rpc/storage_file_stubs_for_testing.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "threads/mutex.h"

namespace varnelo::coded_testing {

using testing_storage::Pattern;
using testing_storage::WaitFor;
// One stripe's storage file "vol:1#0,<stripe>" on device stripe + 1.
using testing_storage::StripeCache;

// The owner of the rows under test.
class TestSegment : public CodingRowSegment {
 public:
  TestSegment(std::vector<std::unique_ptr<StripeCache>>* stripes,
              EcStateHolder* state, int64_t max_length, bool block_level)
      : stripes_(stripes),
        state_(state),
        max_length_(max_length),
        block_level_(block_level) {}

  const std::string& GetFileId() const override { return file_id_; }
  int64_t segment_max_length() const override { return max_length_; }
  int64_t GetSegmentDataSize() override { return data_size_.load(); }
  bool IsBlockLevelStriping() const override { return block_level_; }
  int32_t GetRequiredCodeStripeWrites() const override { return 1; }
  ObjectCacheIO* GetStripeCache(int stripe) override {
    return (*stripes_)[stripe]->cache.get();
  }

  void WaitWhileCommitInProgress() override {
    MutexLock lock(&commit_mutex_);
    while (commit_in_progress_) commit_cond_.Wait(&lock);
  }
  bool IsFlushInProgress() override {
    MutexLock lock(&commit_mutex_);
    return commit_in_progress_;
  }
  // The flush-and-commit sequence: gate, wait for holders, write back
  // every row, commit what was written on every stripe (when asked to),
  // open the gate. The data service takes a row's rewrite only over a
  // committed state, so a rewrite of a row written on the current commit id
  // comes through here. Tests that set up stripe states by hand, which
  // the data service never saw, leave the commit out.
  void FlushAndCommitBeforeRewrite() override { FlushAndCommit(); }
  void FlushAndCommit() {
    {
      MutexLock lock(&commit_mutex_);
      while (commit_in_progress_) commit_cond_.Wait(&lock);
      commit_in_progress_ = true;
    }
    struct Open {
      TestSegment* s;
      ~Open() {
        MutexLock lock(&s->commit_mutex_);
        s->commit_in_progress_ = false;
        s->commit_cond_.NotifyAll();
      }
    } open{this};
    manager->WaitForAllRowsReleased();
    manager->SyncEncodeAll();
    if (commit_on_flush_) CommitWrittenState();
    flushes_.fetch_add(1);
  }
  // Commits the highest commit id written since the last commit on every
  // stripe, with the object commit ids the state holds, as the segment's
  // commit does; nothing when nothing was written since.
  void CommitWrittenState() {
    const int64_t commit_id = state_->GetMaxSeenCommitId();
    if (commit_id <= state_->GetCurrentCommitId()) return;
    std::set<int> committed;
    for (int stripe = 0; stripe < static_cast<int>(stripes_->size());
         ++stripe) {
      osd::StorageServiceRequest request;
      osd::StorageServiceResponse response;
      request.set_lock_owner_id(owner_id_);
      osd::CommitEcStateRequest* commit =
          request.mutable_commit_ec_state_request();
      commit->set_commit_id(commit_id);
      for (const int64_t id : state_->GetObjectCommitIdsForStripe(stripe)) {
        commit->add_expected_object_commit_id(id);
      }
      RpcControl rpc;
      (*stripes_)[stripe]->stub->commitEcState(&rpc, &request, &response);
      rpc.Wait();
      committed.insert(stripe);
    }
    state_->ReflectCommit(commit_id, committed, false);
    commits_.fetch_add(1);
  }
  void AddAsyncFlushAndCommit() override { async_in_flight_.fetch_add(1); }
  void ReleaseAsyncFlushAndCommit() override { async_in_flight_.fetch_sub(1); }
  void StartAsyncFlushAndCommit() override {
    async_commits_.fetch_add(1);
    async_in_flight_.fetch_sub(1);
  }
  void ReleaseIdleLease() override { idle_lease_checks_.fetch_add(1); }

  void RunWithLeaseReference(const std::function<void()>& body) override {
    body();
  }
  std::string GetLeaseOwnerId() override { return owner_id_; }
  // No lease: no lock is ever lost.
  bool HasLostLocksToAskAgain() override { return false; }
  int64_t CountStaleStateWritebacks() override { return 0; }
  // Its write-backs pass no gate.
  bool KeepsBackgroundWritebacksOut() override { return false; }
  void RunRetried(const std::string&,
                  const std::function<bool()>& attempt) override {
    for (int i = 0; i < 3; ++i) {
      if (attempt()) return;
    }
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           "gave up");
  }
  RowWritebackResult WritebackRowStripes(CodingRow* row,
                                         RowWriteback writeback) override {
    RowWritebackResult result;
    for (const int stripe : writeback.write_stripes) {
      try {
        CachedObject* object = row->referenced_object(stripe);
        // Only what reached the data service is recorded.
        if (object->WriteBackEc(writeback.commit_id, writeback.repair,
                                state_->GetObjectCommitId(stripe, row->row()),
                                &row->owner_id())) {
          state_->ReflectWrite(stripe, row->row(), writeback.commit_id);
        }
        result.succeeded.insert(stripe);
      } catch (const VarneloException&) {
        result.retryable.insert(stripe);
      }
    }
    for (const int stripe : writeback.update_stripes) {
      try {
        const int64_t expected = state_->GetObjectCommitId(stripe, row->row());
        // A stripe that never had the object has no id to move: recording
        // one would make the next commit expect what the service lacks.
        if (expected >= 1) {
          row->referenced_object(stripe)->UpdateEcObjectCommit(
              &row->owner_id(), expected, writeback.commit_id);
          state_->ReflectWrite(stripe, row->row(), writeback.commit_id);
        }
        result.succeeded.insert(stripe);
      } catch (const VarneloException&) {
        result.retryable.insert(stripe);
      }
    }
    writebacks_.fetch_add(1);
    if (after_writeback) after_writeback();
    if (!writeback.once &&
        static_cast<int32_t>(result.succeeded.size()) < writeback.required) {
      throw ErrorResponseException(pbrpc::IO_ERROR,
                                   "write-back reached too few stripes",
                                   pbrpc::POSIX_ERROR_EIO);
    }
    return result;
  }
  bool UpdateEcState() override {
    state_updates_.fetch_add(1);
    return true;
  }
  void PublishFileSizeRecord() override {}

  void set_data_size(int64_t size) { data_size_.store(size); }
  void set_commit_on_flush(bool commit) { commit_on_flush_ = commit; }
  int flushes() const { return flushes_.load(); }
  int commits() const { return commits_.load(); }
  int writebacks() const { return writebacks_.load(); }
  int async_commits() const { return async_commits_.load(); }
  int async_in_flight() const { return async_in_flight_.load(); }

  CodingRowManager* manager = nullptr;
  // Runs after every write-back, on the thread that wrote back: what the
  // data services or the state do between two write-backs of a sequence.
  // Set before the rows are used.
  std::function<void()> after_writeback;

 private:
  std::vector<std::unique_ptr<StripeCache>>* const stripes_;
  EcStateHolder* const state_;
  const int64_t max_length_;
  const bool block_level_;
  const std::string file_id_ = "vol:1";
  // The owner of the stripes' EC leases (StripeCache::TakeLease).
  const std::string owner_id_ = "owner";
  // Set before the rows are used; read by the flushing threads.
  bool commit_on_flush_ = false;
  std::atomic<int64_t> data_size_{0};

  Mutex commit_mutex_;
  ConditionVariable commit_cond_;
  bool commit_in_progress_ GUARDED_BY(commit_mutex_) = false;

  std::atomic<int> flushes_{0};
  std::atomic<int> commits_{0};
  std::atomic<int> writebacks_{0};
  std::atomic<int> async_commits_{0};
  std::atomic<int> async_in_flight_{0};
  std::atomic<int> idle_lease_checks_{0};
  std::atomic<int> state_updates_{0};
};

struct RowGeometry {
  int k;
  int m;
  int32_t block_size;
  int64_t object_size;
  int64_t rows;  // coding rows of the segment

  int32_t block_rows() const {
    return static_cast<int32_t>(object_size / block_size);
  }
  int64_t row_bytes() const { return k * object_size; }
  int64_t length() const { return rows * row_bytes(); }
};

// k + m stripe files on devices 1 .. k + m of a data service in this
// process, each stripe's EC lease taken for TestSegment's owner, and an
// erasure-coding state, a segment and a row manager over them (Reset makes
// them anew over the same stripe files).
class CodingRowFixture : public ::testing::Test {
 protected:
  static constexpr char kOwner[] = "owner";

  explicit CodingRowFixture(const RowGeometry& geometry)
      : geometry_(geometry) {}

  void SetUp() override {
    const int stripes = geometry_.k + geometry_.m;
    if (encrypted_) crypto_ = testing_storage::TestCryptoSource()(0);
    for (int s = 0; s < stripes; ++s) {
      data_.AddDevice(s + 1, dir_.path() + "/device" + std::to_string(s));
    }
    peer_.Start();
    channels_ = std::make_unique<testing_rpc::StorageFileStubs>(
        testing_rpc::SingleAttempt(), NetworkClientTimeouts{2, 600});
    for (int s = 0; s < stripes; ++s) {
      testing_storage::StripeCacheOptions options;
      options.storage_file_id = "vol:1#0," + std::to_string(s);
      options.stripe_index = s;
      options.is_ec_file = true;
      options.object_size = geometry_.object_size;
      options.block_size = geometry_.block_size;
      options.device_id = s + 1;
      options.max_attempts = 2;
      options.crypto = crypto_.get();
      stripes_.push_back(
          std::make_unique<StripeCache>(*channels_, peer_.tcp_port(), options));
      // The coded segment's lease: every row write-back names its owner.
      stripes_.back()->TakeLease(kOwner);
    }
    Reset(true);
  }

  void TearDown() override {
    if (manager_ != nullptr) manager_->Close();
    EXPECT_TRUE(WaitFor([&] { return segment_->async_in_flight() == 0; }));
    manager_.reset();
    stripes_.clear();
    channels_.reset();
    peer_.Stop();
  }

  // A fresh erasure-coding state (every stripe unused), segment and row
  // manager over the same stripe files, whose cached objects are dropped
  // so that what follows reads storage.
  void Reset(bool block_level) {
    if (manager_ != nullptr) manager_->Close();
    manager_.reset();
    testing_ec::Geometry geometry;
    geometry.k = geometry_.k;
    geometry.m = geometry_.m;
    geometry.block_size = geometry_.block_size;
    geometry.object_size = geometry_.object_size;
    geometry.coding_rows = geometry_.rows;
    geometry.block_level = block_level;
    state_ = testing_ec::HolderWith(
        geometry,
        std::vector<StripeHealth>(geometry_.k + geometry_.m, testing_ec::N), 0,
        {});
    segment_ = std::make_unique<TestSegment>(&stripes_, state_.get(),
                                             geometry_.length(), block_level);
    segment_->set_commit_on_flush(commit_on_flush_);
    MakeManager(5);
    DropCaches();
  }

  // A new row manager over the current state and segment.
  void MakeManager(int64_t max_open_rows) {
    if (manager_ != nullptr) manager_->Close();
    manager_ = std::make_unique<CodingRowManager>(
        geometry_.k, geometry_.m, geometry_.object_size, geometry_.block_size,
        max_open_rows, state_.get(), segment_.get());
    segment_->manager = manager_.get();
  }

  CodingRowHolder TakeRow(int64_t row, bool direct_or_sync = false) {
    MutexLock lock(manager_->read_references_mutex());
    return manager_->GetOrCreateLockedCodingRowUnmutexed(
        &lock, row, false, direct_or_sync, row_pattern_, std::nullopt, kOwner);
  }

  // Forgets every cached object, so that what follows reads storage.
  void DropCaches() {
    for (auto& stripe : stripes_) stripe->cache->DropAllObjects();
  }

  const RowGeometry geometry_;
  // Set by a test's constructor, before SetUp: whether the segment's
  // flushes commit what they wrote, and how rows are taken.
  bool commit_on_flush_ = false;
  AccessPattern row_pattern_ = AccessPattern::kSequential;
  // Every stripe file encrypted under the key of TestCryptoSource.
  bool encrypted_ = false;

  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir dir_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  cluster::DataService data_{&peer_};
  std::unique_ptr<testing_rpc::StorageFileStubs> channels_;
  std::unique_ptr<BlockCrypto> crypto_;
  std::unique_ptr<EcStateHolder> state_;
  std::vector<std::unique_ptr<StripeCache>> stripes_;
  std::unique_ptr<TestSegment> segment_;
  std::unique_ptr<CodingRowManager> manager_;
};

}  // namespace varnelo::coded_testing

#endif  // VARNELO_FILE_CODING_ROW_FIXTURE_FOR_TESTING_H_
