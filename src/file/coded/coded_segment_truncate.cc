// Copyright the libvarnelo authors.
//
// Truncation of coded segments: the lease, the flush before the cut and the
// commit after it, and the re-encode of an encrypted segment's end row; the
// cut itself is StripeTruncation's.
//
// A truncation holds mutex_ from its lease to its end and keeps the commit
// gate closed from its flush to its end, as the gate's owner: no flush or
// commit of another thread runs in between, while the truncation itself
// still looks rows up (the gate lets its owner through).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/common/read_result.h"
#include "cache/object_cache_io.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coding_row.h"
#include "net/buffer_pool.h"
#include "tasks/task_group.h"
#include "threads/call_on_destruct.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

// ===== Truncation ===========================================================

void CodedSegment::TruncateOnStorage(int64_t new_segment_size,
                                     int64_t truncate_epoch) {
  TraceScope trace("CodedSegment::TruncateOnStorage");
  const bool encrypted = IsEncrypted();
  const RpcRetryMode caller_mode = GetRpcRetryMode();
  // Set before the stripes are asked what they hold, and before the
  // encrypted end row is written anew: both may take a new lease and look
  // at rows changed elsewhere, and the metadata service's size of this
  // very truncate, taken then, would tell the stripe caches of the new end
  // before the cut, which then drops nothing from them.
  truncating_to_epoch_.store(truncate_epoch);
  CallOnDestruct truncated([this] { truncating_to_epoch_.store(-1); });
  // A cut that keeps bytes needs the size the stripes hold, which the
  // lease brings: the segment's record may not know it yet (a truncating
  // open starts from nothing, the metadata service's record of that open
  // being the cut's own result).
  int64_t current_size = 0;
  {
    EcLeaseReference sizes_known;
    if (new_segment_size > 0) {
      sizes_known = caller_mode == kRpcRetryModeMaintenance
                        ? EnsureRepairable()
                        : preparation_.EnsureWriteable();
    }
    current_size = GetFileSizeRecord().logical_size_in_bytes();
  }
  // A segment that holds nothing is cut as to 0; its record still takes the
  // requested size at the end.
  const int64_t effective_size = current_size != 0 ? new_segment_size : 0;
  if (encrypted && effective_size > 0 && !IsBlockLevelStriping()) {
    // The end row's re-encode exists for block-level striping only; an
    // application's truncate must fail, not reach the row's assertion.
    throw PosixErrorException(
        EOPNOTSUPP, "Truncate of " + file_id_ +
                        ": encrypted EC object-level striping unsupported");
  }
  // The bytes kept for lost write-backs may lie past the cut.
  CallOnDestruct cut([this] { row_writer_.kept()->DropAll(); });
  PrepareEncryptedTruncate(effective_size);

  EcLeaseReference reference;
  if (effective_size > 0 && caller_mode == kRpcRetryModeMaintenance) {
    reference = EnsureRepairable();
  }
  MutexLock lock(&mutex_);
  if (effective_size > 0 && caller_mode != kRpcRetryModeMaintenance) {
    reference = preparation_.EnsureWriteableUnmutexed();
  } else if (effective_size == 0) {
    StripeSizes sizes(stripes_.size());
    if (caller_mode == kRpcRetryModeMaintenance) {
      reference = ec_lease_holder_.TryAcquireFastLease(true, &sizes);
    } else {
      reference = ec_lease_holder_.AcquireLease(true, &sizes).first;
    }
  }
  reference.SetUnlockOnLastRelease(true);
  // The row of the new end is re-encoded from what this client holds.
  state_loader_.DiscardRowsChangedElsewhere();

  CommitGate::Owned gate(&commit_gate_);
  flush_.FlushAndCommitAsGateOwner();

  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId() + 1;
  const int stripe_count = static_cast<int>(stripes_.size());
  std::vector<int64_t> new_sizes(stripe_count);
  for (int i = 0; i < stripe_count; ++i) {
    new_sizes[i] = stripes_[i]->GetStripeSizeForSegmentSize(effective_size);
  }
  ec_state_holder_.NoteTruncationInFlight(commit_id, new_sizes);
  CallOnDestruct in_flight(
      [this] { ec_state_holder_.ForgetTruncationInFlight(); });
  const bool blocked = stripe_truncation_.CutStripes(
      {current_size, effective_size, encrypted, truncate_epoch, commit_id,
       new_sizes, caller_mode});
  {
    TraceScope commit_trace("CodedSegment::CommitEcState::begin",
                            "CodedSegment::CommitEcState::end");
    // Locks lost since the last pass outdate stripes until the commit.
    ec_lease_holder_.RelockLostStripes();
    state_commit_.ThrowUnlessEnoughStripesToCommit();
    CommitEcStateAsGateOwner(false, false);
    state_commit_.ReportEcStateToFileSizeUpdater();
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  record.set_logical_size_in_bytes(new_segment_size);
  record.set_truncate_epoch(truncate_epoch);
  HandleNewFileSizeRecord(0, record);
  state_commit_.ReportEcStateToFileSizeUpdater();
  if (blocked) {
    VN_LOG(kLogWarning) << "Truncate of " << file_id_
                        << " finished successfully";
  }
}

void CodedSegment::PrepareEncryptedTruncate(int64_t segment_size) {
  const int64_t block_row_bytes = int64_t{data_blocks_} * block_size_;
  if (!IsEncrypted() || segment_size % block_row_bytes == 0 ||
      segment_size <= block_row_bytes) {
    return;
  }
  // The whole block row before the one of the new end is written once more,
  // so that its row is encoded again with what the truncation leaves.
  const int64_t begin = (segment_size / block_row_bytes - 1) * block_row_bytes;
  BufferView buffer = GetBufferPool()->AllocateView(block_row_bytes);
  std::memset(buffer.memory(), 0, block_row_bytes);
  for (int64_t done = 0; done < block_row_bytes;) {
    const int64_t at = begin + done;
    const int64_t object_no = at / object_size_;
    const int64_t in_object = at % object_size_;
    const int64_t piece =
        std::min(block_row_bytes - done, object_size_ - in_object);
    ReadResultCollector collector(piece, buffer.memory() + done);
    Read(object_no, Range(in_object, piece), collector.GetView(),
         ReadOptions{.pattern = AccessPattern::kRandom}, {});
    done += piece;
  }
  for (int64_t done = 0; done < block_row_bytes;) {
    const int64_t at = begin + done;
    const int64_t object_no = at / object_size_;
    const int64_t in_object = at % object_size_;
    const int64_t piece =
        std::min(block_row_bytes - done, object_size_ - in_object);
    Write(object_no, Range(in_object, piece), buffer.memory() + done,
          WriteOptions{.pattern = AccessPattern::kRandom}, {});
    done += piece;
  }
}

}  // namespace varnelo
