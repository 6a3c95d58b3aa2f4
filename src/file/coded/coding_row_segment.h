// Copyright the libvarnelo authors.
//
// What coding rows and their manager need of the coded segment that owns
// them: its geometry and stripe caches, its commit gate, its lease, the
// retried erasure-coding operations over its stripes and its size record.
// The coded segment is the one implementation; rows never see more of it.
//
// Lock order (one order everywhere): the row manager's
// read_references_mutex_, then the segment's commit mutex, then the
// manager's rows_mutex_, then a row's state mutex. So a call into the
// commit gate (WaitWhileCommitInProgress, FlushAndCommitBeforeRewrite,
// StartAsyncFlushAndCommit) is never made while rows_mutex_ is held; the
// gate itself takes rows_mutex_ only through the manager's public calls.
//
// Thread-safety: every method may be called from any thread unless noted.

#ifndef VARNELO_FILE_CODING_ROW_SEGMENT_H_
#define VARNELO_FILE_CODING_ROW_SEGMENT_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace varnelo {

class CodingRow;
class ObjectCacheIO;

class CodingRowSegment {
 public:
  virtual ~CodingRowSegment() = default;

  // The file id used in every message about the segment.
  virtual const std::string& GetFileId() const = 0;
  // Bytes the segment may hold: a whole number of coding rows.
  virtual int64_t segment_max_length() const = 0;
  // The segment's current logical size (its file-size record).
  virtual int64_t GetSegmentDataSize() = 0;
  virtual bool IsBlockLevelStriping() const = 0;
  // Parity stripes that a write must reach besides the data stripes.
  virtual int32_t GetRequiredCodeStripeWrites() const = 0;
  // The cache of stripe `stripe` (data stripes first); never null.
  virtual ObjectCacheIO* GetStripeCache(int stripe) = 0;

  // --- Commit gate (never called with rows_mutex_ held) ---
  // Returns once no thread commits the segment's erasure-coding state.
  virtual void WaitWhileCommitInProgress() = 0;
  // Whether a flush or commit runs now (the periodic pass then skips).
  virtual bool IsFlushInProgress() = 0;
  // Encodes and writes back every dirty row, then commits the state; the
  // rewrite of a row written back under the current commit id needs it.
  // Throws what the flush throws.
  virtual void FlushAndCommitBeforeRewrite() = 0;
  // Counts one asynchronous flush-and-commit that still uses the segment;
  // given back by ReleaseAsyncFlushAndCommit or by the flush-and-commit
  // that StartAsyncFlushAndCommit queues, exactly once.
  virtual void AddAsyncFlushAndCommit() = 0;
  virtual void ReleaseAsyncFlushAndCommit() = 0;
  // Queues the asynchronous flush-and-commit; it takes over one count
  // added by AddAsyncFlushAndCommit.
  virtual void StartAsyncFlushAndCommit() = 0;
  // Releases the write lease when it has not been used for a while and
  // nothing waits to be committed; does nothing when the segment is busy.
  virtual void ReleaseIdleLease() = 0;

  // --- Lease and retried operations ---
  // Runs `body` holding a reference on the segment's write lease
  // (acquiring the lease when it is not held). Throws when the lease
  // cannot be had; what `body` throws passes through.
  virtual void RunWithLeaseReference(const std::function<void()>& body) = 0;
  // The owner id under which the segment holds its lease.
  virtual std::string GetLeaseOwnerId() = 0;
  // Whether the lease stands with stripes whose locks were lost (a restart
  // of their data service forgot them) and that the next write-back asks
  // for again: they may count again once locked.
  virtual bool HasLostLocksToAskAgain() = 0;
  // How many row write-backs so far gave up because stripes hold other
  // objects than the state expects (a restart of the data services
  // dropped write-backs). None of them succeeds again before the state is
  // read again, which only the writer's own operation does.
  virtual int64_t CountStaleStateWritebacks() = 0;
  // Whether the calling thread keeps the background write-backs out (a
  // commit, restore or catch-up of its own is under way): none of them
  // frees a row for it.
  virtual bool KeepsBackgroundWritebacksOut() = 0;
  // Runs `attempt` under the erasure-coding retry loop until it reports
  // done (true); the loop decides when to give up (it throws then).
  virtual void RunRetried(const std::string& operation_name,
                          const std::function<bool()>& attempt) = 0;
  // One write-back of a row's objects: the objects of `write_stripes` are
  // written with object commit id `commit_id` (as repair overwrites when
  // `repair`), the object commit ids of `update_stripes` only move to it.
  // Each stripe written is recorded in the erasure-coding state.
  struct RowWriteback {
    std::set<int> write_stripes;
    std::set<int> update_stripes;
    int64_t commit_id = 0;
    // Stripes that must succeed.
    int32_t required = 0;
    bool repair = false;
    // Without the retry loop: one pass, and the stripes whose step met a
    // passing failure go again a bounded number of times (a restart of
    // the data services resets connections). Failures are reported in the
    // result, never thrown (a repair decides itself what they mean).
    bool once = false;
    // OUTDATED stripes among the written or updated ones that the write
    // brings up to the row (EcWritebackOperation::SetStripesToCatchUp).
    std::set<int> catch_up_stripes;
  };
  struct RowWritebackResult {
    std::set<int> succeeded;
    // Failed stripes whose error may heal by trying again.
    std::set<int> retryable;
  };
  // Runs `writeback` for row `row`; unless `once`, under the retry loop
  // until `required` stripes succeeded, throwing when the operation as a
  // whole fails. The result's `retryable` stripes failed in a way that
  // passes, also after the passes `once` allows.
  virtual RowWritebackResult WritebackRowStripes(CodingRow* row,
                                                 RowWriteback writeback) = 0;
  // Re-reads every stripe's erasure-coding state from its data service; a
  // lease held while stripes lost their locks is negotiated anew first.
  // False when the segment was too busy to read it (another thread holds
  // what the read needs): the state is as it was.
  virtual bool UpdateEcState() = 0;
  // Hands the segment's file-size record up to the file.
  virtual void PublishFileSizeRecord() = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODING_ROW_SEGMENT_H_
