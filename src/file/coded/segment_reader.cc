// Copyright the libvarnelo authors.

#include "file/coded/segment_reader.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "async_io/async_io_response_collector.h"
#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/read_result.h"
#include "cache/object_cache_io.h"
#include "ec/ec_metrics.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "file/coded/row_acquisition.h"
#include "file/coded/stripe_read_error.h"
#include "tasks/executor.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

SegmentReader::SegmentReader(CodedSegment* segment, StateCommit* commit)
    : segment_(segment),
      commit_(commit),
      state_(segment->ec_state_holder()),
      lease_(segment->ec_lease_holder()),
      rows_(segment->coding_row_manager()),
      file_id_(segment->GetFileId()),
      data_stripes_(segment->data_blocks()),
      parity_stripes_(segment->coding_blocks()),
      object_size_(segment->object_size()),
      block_size_(segment->block_size()),
      chunk_size_(segment->chunk_size()) {}

// ===== Read =================================================================

void SegmentReader::AddZerosWhereUnmarked(ReadResultView* view,
                                          BlockMarkerView* markers,
                                          int64_t begin, int64_t end) const {
  if (markers == nullptr) {
    view->AddZeroRange(begin, end - begin);
    return;
  }
  const int64_t marker_block = markers->marker()->block_size();
  for (int64_t at = begin; at < end;) {
    const int64_t in_marker = markers->GetRangeInUnderlay(at, 0).Begin();
    const int64_t n =
        std::min(end - at, marker_block - in_marker % marker_block);
    if (!markers->IsRangeMarked(Range(at, n))) view->AddZeroRange(at, n);
    at += n;
  }
}

int64_t SegmentReader::Read(int64_t object_no, Range range,
                            ReadResultView* result, const ReadOptions& options,
                            IoCallback io_callback) {
  const bool direct = options.direct;
  const AccessPattern pattern = options.pattern;
  TraceScope trace("CodedSegment::Read");
  int64_t bytes = 0;
  // Passes that found too many stripes away for the moment (unreachable,
  // or outdated only until locked again or caught up) and went round
  // again instead of failing.
  RestoreWait::Progress away;
  int32_t& passes_while_away = away.passes;
  // Built by the first pass that restores: most reads never do.
  std::optional<RestoreWait::Steps> restore;
  const auto restore_pass = [&] {
    if (!restore.has_value()) {
      restore = segment_->preparation_.RestoreWaitSteps(
          "Read of", false, [this] { return RestoreRowsToDecode(); });
    }
    return RestoreWait::RunPass(&away, *restore);
  };
  // Restores after which the row to decode still found no room.
  int32_t restores_for_room = 0;
  const auto too_many_bad = [this] {
    return state_->CountOutdatedOrLostStripes() > parity_stripes_;
  };
  EcGenericOperation operation(file_id_, "Read", [&] {
    for (;;) {
      bytes =
          ReadOnce(object_no, range, result, direct, pattern, options.markers);
      if (bytes >= 0) return true;
      if (bytes == kNoRoomForRow &&
          restores_for_room++ >= RowAcquisition::kRestoresForOneWrite) {
        throw EcErrorException(
            EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
            "Cannot read " + file_id_ +
                ": no room for the row to decode behind open rows that "
                "cannot be written back");
      }
      // The restore may need stripes that are away for the moment.
      if ((bytes == kRowToRestore || bytes == kNoRoomForRow) &&
          restore_pass() != RestoreWait::Outcome::kDeclined) {
        return false;
      }
      if (!too_many_bad()) break;
      // Stripes outdated only because a restarted data service forgot
      // their locks count again once locked again, and a reader that
      // holds the lease is the one to ask; read again at once if it
      // helped.
      if (commit_->AskForLostLocksAgainWhile(too_many_bad) && !too_many_bad() &&
          passes_while_away++ < CodedSegment::kPassesWhileStripesAway) {
        continue;
      }
      const int32_t bad = state_->CountOutdatedOrLostStripes();
      if (bad <= parity_stripes_) break;
      if (segment_->MayWaitForStripesAway(&passes_while_away)) {
        // Unreachable stripes, or ones locked again behind, come back
        // (their devices return, the next pass's preparation catches them
        // up): worth a few of the retry loop's pauses, as long as a
        // write-back waits, before the reader is told they are gone.
        VN_LOG(kLogWarning)
            << "Read of " << file_id_ << " waits for " << bad
            << " stripes that are away " << state_->ShortDescription();
        segment_->UpdateEcState();
        return false;
      }
      std::ostringstream text;
      text << "Reading from segment " << segment_->segment_start_offset()
           << " of file " << file_id_ << " failed, since " << bad
           << " stripes reported unrecoverable errors. Please try to get all "
              "available devices online, or delete the file. "
           << state_->ShortDescription();
      VN_LOG(kLogError) << text.str();
      GetCodedMetrics().aborted_reads.Increment();
      throw EcErrorException(
          EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text.str());
    }
    // Which stripes failed may have changed at the data services: the next
    // attempt starts from their current state.
    segment_->UpdateEcState();
    return false;
  });
  EcRetryLoop(file_id_).Run(operation);
  if (io_callback) io_callback(bytes);
  return bytes;
}

int64_t SegmentReader::ReadOnce(int64_t object_no, Range range,
                                ReadResultView* result, bool direct,
                                AccessPattern pattern,
                                BlockMarkerView* markers) {
  TraceScope trace("CodedSegment::Read::begin", "CodedSegment::Read::end");
  VN_CHECK(object_no >= 0) << "object_no >= 0 " << object_no;
  VN_CHECK(Range(0, object_size_).contains(range))
      << "Range(0, object_size_).contains(range) " << range << " "
      << object_size_;
  const int64_t row = object_no / data_stripes_;
  bool lease_held = false;
  {
    MutexLock lock(segment_->mutex());
    lease_held = EnsureReadableUnmutexed(false);
  }
  // A retried read comes here after the state was read again: copies of
  // rows that changed meanwhile must not answer it.
  segment_->state_loader_.DiscardRowsChangedElsewhere();
  const std::string& owner_id = lease_->GetOwnerId();
  CodingRowReadReference reference;
  if (!TakeRowForRead([&] {
        reference = rows_->MaybeGetLockedCodingRowForRead(
            row, direct && lease_held, pattern, owner_id);
      })) {
    return kNoRoomForRow;
  }
  // What this client wrote into a row that is not written back yet lives
  // only in the stripes' caches: a direct read of such a row that went to
  // the data services would return what they held before the write.
  if (direct && reference.HoldsRow() && reference->IsDirty()) direct = false;

  const int64_t file_size = segment_->GetSegmentDataSize();
  const int64_t start = object_no * object_size_ + range.Begin();
  const int64_t effective =
      std::clamp<int64_t>(file_size - start, 0, range.size());
  const Range range_in_cache(range.Begin(), effective);
  VN_CHECK(Range(0, object_size_).contains(range_in_cache) &&
           range.contains(range_in_cache))
      << "Range(0, object_size_).contains(range_in_cache) && "
         "range.contains(range_in_cache) "
      << range_in_cache << " " << range;

  std::vector<StripeShare> shares;
  // The shares are read whole, whatever blocks another version supplied
  // already: a read that must leave those alone goes chunk by chunk.
  if (direct && result != nullptr && markers == nullptr &&
      effective > chunk_size_ &&
      !ReadStripeSharesDirectly(object_no, range_in_cache, row, pattern,
                                &shares)) {
    return -1;
  }
  int64_t total = 0;
  int64_t pos = 0;
  while (pos < effective) {
    int stripe = 0;
    Range op;
    segment_->CalculateOperationParameters(object_no, range_in_cache, pos,
                                           &stripe, &op, data_stripes_);
    VN_CHECK(op.size() <= chunk_size_)
        << "read_op.size() <= chunk_size_ " << op << " " << chunk_size_;
    std::optional<ReadResultView> view;
    if (result != nullptr) view.emplace(result, pos, op.size());
    std::optional<BlockMarkerView> op_markers;
    if (markers != nullptr)
      op_markers = markers->CreateView(Range(pos, op.size()));
    if (!shares.empty() && shares[stripe].got) {
      const StripeShare& share = shares[stripe];
      BufferView out = view->AllocateOrGetRange(0, op.size());
      out.CopyIn(Range(0, op.size()),
                 share.bytes.data() + (op.Begin() - share.range.Begin()));
      view->Add(0, out);
      total += op.size();
      pos += op.size();
      continue;
    }
    if (state_->IsStripeHealthyOrUnused(stripe)) {
      const int64_t n =
          ReadFromStripe(stripe, op, direct, view ? &*view : nullptr, pattern,
                         row, state_->GetObjectCommitId(stripe, row),
                         op_markers ? &*op_markers : nullptr);
      if (n == kStateBehind) return -1;
      if (n != -1) {
        total += n;
        pos += op.size();
        continue;
      }
    }
    if (!reference.HoldsRow() && !TakeRowForRead([&] {
          MutexLock lock(rows_->read_references_mutex());
          rows_->UpgradeUnmutexed(&lock, row, false, false, pattern,
                                  std::nullopt, owner_id, &reference);
        })) {
      return kNoRoomForRow;
    }
    VN_CHECK(reference.HoldsRow()) << "coding_row " << file_id_;
    const int32_t used = state_->GetDataStripesInRow(row, file_size);
    std::vector<int> left_out;
    if (state_->RowSourcesDisagree(row, used, stripe)) {
      // A reader that cannot restore decodes from the stripes that hold
      // the highest write-back, when every data stripe it reads holds that
      // one too and only code stripes hold another: the bytes it reads
      // then all come from one write. A writer restores the row instead.
      std::optional<std::vector<int>> off;
      if (!segment_->is_writeable()) {
        off = state_->CodeStripesOffTheRowsWriteBack(row, used, {stripe});
      }
      if (!off.has_value()) {
        VN_LOG(kLogWarning) << "Row " << row << " of file " << file_id_
                            << " cannot be decoded for a read: its stripes "
                               "hold write-backs that were not committed and "
                               "differ "
                            << state_->ShortDescription();
        return kRowToRestore;
      }
      left_out = std::move(*off);
    }
    int64_t s = 0;
    while (s < op.size()) {
      // Recovery goes block by block of the stripe object.
      const int64_t at = op.Begin() + s;
      const int64_t n = std::min(op.size() - s, block_size_ - at % block_size_);
      // A decoded block cannot tell a hole from stored bytes: it never
      // counts as supplied, and it leaves alone what another version
      // supplied already.
      if (op_markers && op_markers->IsRangeMarked(Range(s, n))) {
        s += n;
        continue;
      }
      std::optional<ReadResultView> piece;
      if (view) piece.emplace(&*view, s, n);
      const int64_t got = reference->ReadRecoveredBlock(
          stripe, at, n, file_size, piece ? &*piece : nullptr, left_out);
      if (got < 0) return -1;
      if (got == 0) break;
      s += got;
    }
    total += s;
    pos += op.size();
  }
  if (effective < range.size() && result != nullptr) {
    AddZerosWhereUnmarked(result, markers, effective, range.size());
  }
  return total;
}

bool SegmentReader::TakeRowForRead(const std::function<void()>& take) {
  RowAcquisition::Steps steps;
  // By reference: `take` outlives the run, and a copy of it is an
  // allocation on every read.
  steps.take = std::ref(take);
  steps.describe = [this] {
    return file_id_ + " " + state_->ShortDescription();
  };
  return RowAcquisition::Run(RowAcquisition::Purpose::kRead, steps);
}

int64_t SegmentReader::ReadFromStripe(int stripe_no, Range op_range,
                                      bool direct, ReadResultView* view,
                                      AccessPattern pattern, int64_t row,
                                      int64_t object_commit_id,
                                      BlockMarkerView* markers) {
  // A stripe that does not answer is recovered from the others rather than
  // waited for.
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  try {
    int64_t n = segment_->GetObjectCacheIO(stripe_no)->Read(
        row, op_range, view,
        ReadOptions{.direct = direct, .pattern = pattern, .markers = markers},
        object_commit_id, nullptr);
    n = std::clamp<int64_t>(n, 0, op_range.size());
    if (n < op_range.size()) {
      // The stripe's file ends inside the piece while the segment goes on
      // (the piece lies below the segment's size): a hole, read as zeros.
      if (view != nullptr)
        AddZerosWhereUnmarked(view, markers, n, op_range.size());
      n = op_range.size();
    }
    return n;
  } catch (const VarneloException& e) {
    ThrowIfFileDeleted(e, file_id_);
    const ErrorResponseException error = AsStripeReadError(e);
    ::varnelo::HandleStripeReadError(state_, file_id_, stripe_no, error);
    return error.error_type() == pbrpc::COMMIT_ID_MISMATCH ? kStateBehind : -1;
  }
}

bool SegmentReader::ReadStripeSharesDirectly(int64_t object_no,
                                             Range range_in_cache, int64_t row,
                                             AccessPattern pattern,
                                             std::vector<StripeShare>* shares) {
  shares->assign(data_stripes_, StripeShare());
  for (int64_t pos = 0; pos < range_in_cache.size();) {
    int stripe = 0;
    Range op;
    segment_->CalculateOperationParameters(object_no, range_in_cache, pos,
                                           &stripe, &op, data_stripes_);
    StripeShare& share = (*shares)[stripe];
    if (share.range.size() == 0) {
      share.range = op;
    } else if (share.range.End() == op.Begin()) {
      share.range = Range(share.range.Begin(), share.range.size() + op.size());
    } else {
      share.contiguous = false;
    }
    pos += op.size();
  }
  std::vector<int64_t> answers(data_stripes_, -1);
  TaskGroupWithException group(GetEcStripesThreadPool(),
                               OperationContext::Current());
  for (int stripe = 0; stripe < data_stripes_; ++stripe) {
    StripeShare* share = &(*shares)[stripe];
    if (share->range.size() == 0 || !share->contiguous ||
        !state_->IsStripeHealthyOrUnused(stripe)) {
      continue;
    }
    share->bytes.assign(share->range.size(), 0);
    const int64_t commit_id = state_->GetObjectCommitId(stripe, row);
    int64_t* answer = &answers[stripe];
    group.Add("CodedSegment::ReadStripeShare", [=, this] {
      ReadResultCollector collector(share->range.size(), share->bytes.data());
      *answer = ReadFromStripe(stripe, share->range, true, collector.GetView(),
                               pattern, row, commit_id, nullptr);
    });
  }
  group.JoinAndRethrow();
  bool current = true;
  for (int stripe = 0; stripe < data_stripes_; ++stripe) {
    if (answers[stripe] == kStateBehind) current = false;
    (*shares)[stripe].got = answers[stripe] >= 0;
  }
  return current;
}

// ===== Read preparation =====================================================

bool SegmentReader::RestoreRowsToDecode() {
  if (!segment_->is_writeable()) return false;
  const bool held = lease_->HasValidLease();
  {
    MutexLock lock(segment_->mutex());
    EcLeaseReference reference =
        segment_->preparation_.EnsureWriteableUnmutexed();
    // A flush that committed now would move the stripes that match the
    // state past the others before the restore looked at them.
    CommitGate::Owned gate(segment_->commit_gate());
    segment_->preparation_.RelearnStripeStateUnmutexed();
  }
  if (!held && !rows_->HasDirtyRows()) {
    lease_->ReleaseLease();
  }
  return true;
}

void SegmentReader::WaitForSilentStripes() {
  // Pauses of the retry loop shorter than a reconnect wait would all fall
  // inside it: the attempt that met silent stripes waits out one itself.
  if (GetEcMetrics().initial_retry_delay.Get() >= kSilentStripesWaitS) return;
  VN_LOG(kLogWarning) << "Read of " << file_id_ << " waits for stripes that "
                      << "did not answer " << state_->ShortDescription();
  EcWait("waiting for stripes of " + file_id_, true, kSilentStripesWaitS);
}

bool SegmentReader::EnsureReadableUnmutexed(bool fail_fast) {
  TraceScope trace("CodedSegment::EnsureReadable");
  const bool was_initialized = state_->IsInitialized();
  // What the loop's first attempt finds of a segment read before, without
  // the loop: every read of the segment comes here.
  if (was_initialized && state_->CanRead()) return segment_->lease_acquired();
  bool waited_for_silent = false;
  EcGenericOperation operation(file_id_, "Prepare for read", [&] {
    segment_->mutex()->AssertHeld();
    return ReadPreparationAttempt(was_initialized, fail_fast,
                                  &waited_for_silent);
  });
  EcRetryLoop(file_id_).Run(operation);
  return segment_->lease_acquired();
}

bool SegmentReader::ReadPreparationAttempt(bool was_initialized, bool fail_fast,
                                           bool* waited_for_silent) {
  if (state_->IsInitialized() && state_->CanRead()) {
    return true;
  }
  segment_->UpdateEcStateUnmutexed();
  if (!state_->CanRead()) {
    if (!segment_->is_writeable()) {
      // Stripes that did not answer (right after a restart of the data
      // services a connection refuses every request for its reconnect
      // wait) may answer the next attempt; a reader cannot repair
      // stripes outdated or lost.
      // Once per preparation: stripes whose devices are away do not come
      // back within it.
      if (*waited_for_silent || state_->CountUnknownStripes() == 0 ||
          state_->CountOutdatedOrLostStripes() > parity_stripes_) {
        throw EcErrorException(EIO,
                               EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                               "File was opened read-only");
      }
      *waited_for_silent = true;
      WaitForSilentStripes();
      return false;
    }
    try {
      // A writer may repair the segment: restore, catch up.
      {
        EcLeaseReference reference =
            segment_->preparation_.EnsureWriteableUnmutexed();
      }
      lease_->ReleaseLease();
    } catch (const EcErrorException& e) {
      VN_LOG(kLogError) << "Cannot repair file " << file_id_
                        << " for read: " << e.what();
      lease_->ReleaseLease();
      if (e.posix_errno() != EAGAIN) throw;
    }
  }
  if (!state_->CanRead()) {
    state_->CheckErroneousStripes(false);
    if (!fail_fast) return false;
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "Not enough data devices available for reading on file " + file_id_ +
            " " + state_->ShortDescription() +
            " Please make sure that all devices and services are available.");
  }
  if (!was_initialized) segment_->segment_repair()->CheckOnFirstAccess();
  return true;
}

// ===== Prefetch =============================================================

int32_t SegmentReader::Prefetch(int64_t object_no, IoCallback io_callback) {
  TraceScope trace("CodedSegment::Prefetch");
  {
    MutexLock lock(segment_->mutex());
    EnsureReadableUnmutexed(false);
  }
  segment_->state_loader_.DiscardRowsChangedElsewhere();
  VN_CHECK(state_->IsInitialized()) << " file " << file_id_;
  const int64_t row = object_no / data_stripes_;
  AsyncIoResponseCollector* collector =
      AsyncIoResponseCollector::Create(std::move(io_callback));
  collector->set_operations_in_flight(data_stripes_);
  int32_t skipped = 0;
  for (int stripe = 0; stripe < data_stripes_; ++stripe) {
    // Only up-to-date data is worth caching; a skipped stripe's bytes are
    // recovered when they are read.
    if (!state_->IsStripeUpToDate(stripe)) {
      ++skipped;
      continue;
    }
    segment_->AsyncPrefetch(stripe, row, collector->GetPieceCallback());
  }
  if (skipped > 0) {
    GetEcStripesThreadPool()->Add(
        "AsyncIoResponseCollector::set_operations_in_flight",
        [collector, skipped] {
          collector->set_operations_in_flight(-skipped);
        });
  }
  return static_cast<int32_t>(data_stripes_ - object_no % data_stripes_);
}

void SegmentReader::Prefetch(PrefetchOperation::Range range) {
  try {
    {
      MutexLock lock(segment_->mutex());
      EnsureReadableUnmutexed(true);
    }
  } catch (const VarneloException& e) {
    // A prefetch is a hint: its failure is recorded, never thrown.
    range.Fail(e.what());
    return;
  }
  segment_->state_loader_.DiscardRowsChangedElsewhere();
  VN_CHECK(state_->IsInitialized()) << " file " << file_id_;
  PrefetchRowsOfRange(std::move(range));
}

void SegmentReader::PrefetchRowsOfRange(PrefetchOperation::Range range) {
  const int64_t s = object_size_;
  const int64_t d = data_stripes_;
  const int64_t row = s * d;
  if (!range.AlignToBlocks(row)) {
    range.Fail("Failed to align prefetch range to " + std::to_string(row));
    return;
  }
  // The range covers whole rows now: every data stripe holds the same
  // stripe objects of it.
  const Range relative = range.GetRelativeRange();
  const int64_t first_row = relative.Begin() / row;
  const int64_t end_row = (relative.End() + row - 1) / row;
  for (int64_t i = 0; i < d; ++i) {
    if (!state_->IsStripeUpToDate(static_cast<int>(i))) continue;
    Expected<PrefetchOperation::Range> sub_range =
        range.CreateSubRange(first_row * s, (end_row - first_row) * s);
    if (!sub_range.has_value()) {
      range.Fail(sub_range.error());
      return;
    }
    segment_->GetObjectCacheIOShared(i)->QueuePrefetchRange(*sub_range);
  }
}

// ===== Emergency reading ====================================================

void SegmentReader::SwitchToEmergencyReading() {
  VN_CHECK(!segment_->is_writeable()) << " !is_writeable() file " << file_id_;
  emergency_reading_.store(true);
  state_->ResetForEmergencyReading();
}

}  // namespace varnelo
