// Copyright the libvarnelo authors.
//
// PlainFile: read, write, the prefetch drivers and the lost-lock policy.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/system_info.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/read_result.h"
#include "cache/common/block_marker.h"
#include "cache/credentials_holder.h"
#include "file/advisory_lock_manager.h"
#include "file/file_io_metrics.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "io/file_size_updater.h"
#include "io/layout_cursor.h"
#include "io/transfer_join.h"
#include "threads/call_on_destruct.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "time/clock.h"

namespace varnelo {

namespace {

// The join of a file transfer's pieces, reporting to the caller's callback
// (none: a synchronous transfer).
TransferJoin::Callback JoinCallback(const FileIO::IoCallback& callback) {
  if (!callback) return nullptr;
  return [callback](int64_t result) { callback(static_cast<int>(result)); };
}

// Counts the objects that the pieces of one read or write touch; a hole
// counts as one object.
class ObjectsTouched {
 public:
  void Add(const LayoutCursor::Piece& piece) {
    if (piece.length <= 0) return;
    if (count_ > 0 && !piece.hole() && !last_.hole() &&
        piece.segment == last_.segment && piece.object_no == last_.object_no) {
      return;
    }
    last_ = piece;
    ++count_;
  }
  bool SpansMoreThanOne() const { return count_ > 1; }

 private:
  int64_t count_ = 0;
  LayoutCursor::Piece last_;
};

}  // namespace

void PlainFile::CheckLostLocks() {
  if (lock_manager_ == nullptr) return;
  while (lock_manager_->CheckForLostLocks()) {
    switch (lost_lock_behavior_) {
      case pbrpc::LOST_LOCK_IO_ERROR:
        throw VarneloException("Lost lock for file " + global_file_id_);
      case pbrpc::LOST_LOCK_BLOCK_IO:
        if (IsCurrentOperationInterrupted()) {
          throw PosixErrorException(EINTR,
                                    "Operation interrupted " + global_file_id_);
        }
        continue;
      case pbrpc::LOST_LOCK_KILL_APPLICATION: {
        OperationContext* context = OperationContext::Current();
        if (context != nullptr && context->pid() != OperationContext::kNoPid &&
            context->pid() != -1 && context->pid() != getpid()) {
          const std::string name = GetProcessName(context->pid());
          if (KillProcess(context->pid()) == 0) {
            VN_LOG(kLogWarning)
                << "Killed application " << name << " (" << context->pid()
                << ") due to a lost lock according to the IO policy";
          }
        } else {
          VN_LOG(kLogWarning)
              << "Cannot kill application because it is unknown";
        }
        throw VarneloException("Lost lock for file " + global_file_id_);
      }
      default:
        throw VarneloException("Unknown lost lock behavior: " +
                               std::to_string(lost_lock_behavior_));
    }
  }
}

std::shared_ptr<void> PlainFile::TakeImplicitLock(const Range& range,
                                                  bool exclusive, bool wait) {
  if (lock_manager_ == nullptr) return nullptr;
  const Range aligned = GetBlockAlignedRange(range.Begin(), range.size());
  std::unique_ptr<osd::Lock> lock = lock_manager_->SetImplicitLock(
      aligned.Begin(), aligned.size(), exclusive, wait);
  if (!lock) return nullptr;
  AdvisoryLockManager* manager = lock_manager_;
  const std::string file_id = global_file_id_;
  osd::Lock held = *lock;
  return std::make_shared<CallOnDestruct>([manager, held, file_id] {
    try {
      manager->Unlock(held);
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Failed to release the implicit lock of "
                          << file_id << ": " << e.what();
    }
  });
}

// ===== Read
// ====================================================================

int PlainFile::Read(ReadResultView* view, const Range& range,
                    const ReadOptions& options, const IoCallback& callback) {
  BlockMarkerView* const marker_view = options.markers;
  TraceScope trace("PlainFile::read");
  VN_CHECK(!no_data_access_);
  FileIOMetrics& metrics = GetFileIOMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  VN_THROW_UNLESS(range.Begin() >= 0 && range.size() >= 0,
                  "A read of " << global_file_id_ << " at " << range);
  ReadMostlyReaderLock io(&io_lock_);
  metrics.read_size.Add(range.size(), 1);
  CheckLostLocks();
  // A piece that throws before another was issued fails the call alone;
  // the callback then never runs (io/transfer_join.h).
  TransferJoin gather(JoinCallback(callback));
  std::shared_ptr<void> implicit_unlock;
  const int32_t locking = implicit_locking_mode_.load();
  if (!callback && range.size() > 0 &&
      (locking == pbrpc::IO_NON_BLOCKING || locking == pbrpc::IO_BLOCKING)) {
    implicit_unlock =
        TakeImplicitLock(range, false, locking == pbrpc::IO_BLOCKING);
  }
  const bool effective_direct =
      cache_configuration_->EffectiveDirectIo(options.direct) ||
      implicit_unlock != nullptr;
  // The clock is read for the latency only when the detector takes it:
  // every cached read comes here.
  std::optional<std::promise<int64_t>> duration;
  if (!effective_direct && patterns_.WantsReadLatency()) duration.emplace();
  const int64_t start_ns = duration ? Clock::Get()->NowSteadyNanos() : 0;
  auto report_duration = [&] {
    if (duration)
      duration->set_value(Clock::Get()->NowSteadyNanos() - start_ns);
  };
  AccessPattern pattern = AccessPattern::kRandom;
  if (!effective_direct) {
    pattern = patterns_.RecordRead(
        options.reader_key, range,
        duration ? duration->get_future() : std::future<int64_t>());
  }
  ReadOptions segment_options = options;
  segment_options.direct = effective_direct;
  segment_options.pattern = pattern;
  int64_t total = 0;
  const FileSegmentList::FetchOptions fetch{.cache_absent = !options.direct};
  ObjectsTouched touched;
  // Every piece counts by one rule (ShortPieceCount), against the file
  // size of the moment it reports: a hole delivers nothing.
  auto count_of = [this](const LayoutCursor::Piece& piece, int64_t count) {
    return ShortPieceCount(piece, count, FileSize());
  };
  try {
    LayoutCursor cursor(
        range, [&](int64_t offset) { return segments_.Locate(offset, fetch); });
    for (LayoutCursor::Piece piece; cursor.Next(&piece);) {
      touched.Add(piece);
      const int64_t length = piece.length;
      ReadResultView window(view, piece.position, length);
      std::optional<BlockMarkerView> markers;
      if (marker_view != nullptr)
        markers = marker_view->CreateView(Range(piece.position, length));
      if (piece.hole()) {
        window.AddZeroRange(0, length);
        const int64_t count = count_of(piece, 0);
        if (gather.asynchronous()) {
          gather.PieceCallback()(count);
        } else {
          total += count;
        }
        continue;
      }
      FileSegment::IoCallback piece_callback;
      if (gather.asynchronous()) {
        piece_callback = [add = gather.PieceCallback(), piece,
                          count_of](int64_t r) { add(count_of(piece, r)); };
      }
      ReadOptions piece_options = segment_options;
      piece_options.markers = markers ? &*markers : nullptr;
      const int64_t count = piece.segment->ReadPiece(
          piece, &window, piece_options, std::move(piece_callback));
      if (!gather.asynchronous()) total += count_of(piece, count);
    }
  } catch (const std::exception& e) {
    report_duration();
    if (gather.Failed(e, global_file_id_)) throw;
    gather.Release();
    return 0;
  }
  if (touched.SpansMoreThanOne()) metrics.object_spanning_reads.Increment();
  report_duration();
  implicit_unlock.reset();
  gather.Release();
  return static_cast<int>(total);
}

// ===== Write
// ===================================================================

int64_t PlainFile::Write(const char* buf, const Range& range,
                         const WriteOptions& options,
                         const IoCallback& callback) {
  const bool deallocate = options.deallocate;
  VN_CHECK(!no_data_access_);
  if (range.Begin() < 0 || range.size() < 0) {
    throw PosixErrorException(EINVAL,
                              "Invalid write range of " + global_file_id_);
  }
  if (buf == nullptr && !deallocate && range.size() > 0) {
    throw PosixErrorException(EINVAL,
                              "A write without data to " + global_file_id_);
  }
  TraceScope trace("FileIO::Write");
  FileIOMetrics& metrics = GetFileIOMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  metrics.write_size.Add(range.size(), 1);
  const RpcRetryMode retry_mode = GetRpcRetryMode();
  if ((retry_mode == kRpcRetryModeForeverUnlessFull ||
       retry_mode == kRpcRetryModeInteractive ||
       retry_mode == kRpcRetryModeOnlyRedirect) &&
      range.End() > FileSize() &&
      credentials_holder_->GetAccessMode() ==
          pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND) {
    throw PosixErrorException(EDQUOT, "Out of quota");
  }
  bool partially_locked = false;
  if (range.size() > 0) {
    if (segments_.IsMixedLayout()) {
      partially_locked = CheckIfFirstOrLastSegmentBlockPartiallyLocked(range);
    } else if (lock_manager_ != nullptr) {
      partially_locked = lock_manager_->CheckIfBlockIsPartiallyLocked(
          range, file_storage_descriptor_.on_disk_format().block_size_bytes());
    }
  }
  std::shared_ptr<void> implicit_unlock;
  const int32_t locking = implicit_locking_mode_.load();
  if (!callback && range.size() > 0 &&
      (locking == pbrpc::IO_NON_BLOCKING || locking == pbrpc::IO_BLOCKING ||
       (locking == pbrpc::NO_LOCKING && partially_locked))) {
    implicit_unlock = TakeImplicitLock(
        range, true,
        locking == pbrpc::NO_LOCKING || locking == pbrpc::IO_BLOCKING);
  }
  ReadMostlyReaderLock io(&io_lock_);
  modification_time_ns_.store(Clock::Get()->NowRealtimeNanos());
  const bool synchronous = options.sync || patterns_.WritesLookSynced();
  const bool effective_direct =
      cache_configuration_->EffectiveDirectIo(options.direct) ||
      implicit_unlock != nullptr;
  needs_flush_.store(true);
  has_unsynced_writes_.store(true);
  if (!synchronous) {
    all_writes_sync_.store(false);
    metrics.write_operations.Increment();
  } else if (options.sync) {
    metrics.write_operations_sync.Increment();
  } else {
    metrics.write_operations_sync_effective.Increment();
  }
  CheckLostLocks();
  // A piece that throws before another was issued fails the call alone;
  // the callback then never runs (io/transfer_join.h).
  TransferJoin gather(JoinCallback(callback));
  const AccessPattern pattern =
      patterns_.RecordWrite(options.writer_key, range, effective_direct);
  WriteOptions segment_options = options;
  segment_options.sync = synchronous;
  segment_options.direct = effective_direct;
  segment_options.pattern = pattern;
  const FileSegmentList::FetchOptions fetch{.allocate = !deallocate,
                                            .apply_truncate_epoch = true};
  ObjectsTouched touched;
  try {
    LayoutCursor cursor(
        range, [&](int64_t offset) { return segments_.Locate(offset, fetch); });
    for (LayoutCursor::Piece piece; cursor.Next(&piece);) {
      touched.Add(piece);
      if (piece.hole()) {
        VN_THROW_UNLESS(deallocate, "No segment for a write of "
                                        << global_file_id_ << ": Range{"
                                        << piece.file_offset << ","
                                        << piece.length << "}");
        continue;
      }
      piece.segment->WritePiece(piece,
                                deallocate ? nullptr : buf + piece.position,
                                segment_options, gather.PieceCallback());
    }
  } catch (const std::exception& e) {
    if (gather.Failed(e, global_file_id_)) throw;
  }
  if (touched.SpansMoreThanOne()) metrics.object_spanning_writes.Increment();
  MarkDirty();
  if (!effective_direct) UpdateWritePattern();
  gather.Release();
  return range.size();
}

// ===== Prefetch
// ================================================================

// The classic detector proposes only from RecordRead and RecordWrite
// (inside Read and Write, which hold io_lock_ shared) and PrefetchOnOpen
// (Open holds io_lock_ shared around it), on the calling thread: io_lock_
// is held shared here already and is not taken a second time.
int64_t PlainFile::StartPrefetchObject(const Range& range) {
  FileAccessPatterns::PrefetchRun run =
      patterns_.BeginPrefetchRun(range.Begin());
  int64_t started = 0;
  try {
    segments_.ForEachPiece(range, {.cache_absent = true},
                           [&](const FileSegmentList::Piece& piece) {
                             if (piece.lookup.segment == nullptr) {
                               run.ReportSkipped(piece.offset);
                               return;
                             }
                             started += piece.lookup.segment->Prefetch(
                                 Range(piece.offset, piece.length),
                                 run.SegmentCallback());
                           });
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Failed to prefetch data for " << global_file_id_
                        << ": " << e.what();
    started = 0;
  }
  return started;
}

void PlainFile::PrefetchRange(PrefetchOperation::Range& handle) noexcept {
  const Range range = handle.GetAbsoluteRange();
  try {
    segments_.ForEachPiece(
        range, {.cache_absent = true},
        [&](const FileSegmentList::Piece& piece) {
          FileSegment* segment = piece.lookup.segment;
          if (segment == nullptr) return;
          Expected<PrefetchOperation::Range> sub =
              handle.CreateSubRange(piece.offset - segment->GetSegmentOffset(),
                                    piece.length, piece.offset, piece.length);
          if (sub.has_value()) {
            segment->base_segment()->Prefetch(std::move(*sub));
          } else {
            handle.MarkFailed(sub.error());
          }
        });
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Failed to prefetch data for " << global_file_id_
                        << ": " << e.what();
  }
}

}  // namespace varnelo
