// Copyright the libvarnelo authors.
//
// SnapshottedFile: reads through the underlay, writes with copy-up, merge,
// the transfer of a frozen version's dirty data, sync and flush.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/block_marker.h"
#include "cache/common/read_result.h"
#include "file/file_handle.h"
#include "file/global_file_id.h"
#include "file/snapshot_metrics.h"
#include "file/snapshotted_file.h"
#include "file/file_volume_services.h"
#include "metrics/histogram_metric.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "rpc/common/secret_replace_printer.h"

namespace varnelo {

namespace {

// The length of the whole blocks that `range` touches.
int64_t CoveringBlocksSize(const Range& range, int64_t block_size) {
  return ((block_size + range.Begin() + range.size() - 1) / block_size -
          range.Begin() / block_size) *
         block_size;
}

}  // namespace

// ---- Read
// -------------------------------------------------------------------------

int SnapshottedFile::Read(ReadResultView* view, const Range& range,
                          const ReadOptions& options,
                          const IoCallback& callback) {
  int bytes_read = 0;
  auto read = [&]() NO_THREAD_SAFETY_ANALYSIS {
    bytes_read = ReadUnmutexed(view, range, options, callback);
    VN_CHECK(bytes_read <= range.size())
        << *global_file_ids_.back() << " " << range << " " << bytes_read;
  };
  // One captured reference fits the std::function's own storage: a read
  // allocates nothing here.
  RetryOnFreezeChange([&read] { read(); });
  return bytes_read;
}

int SnapshottedFile::ReadUnmutexed(ReadResultView* view, const Range& range,
                                   const ReadOptions& options,
                                   const IoCallback& callback) {
  if (underlay_file_handle_ == nullptr || range.size() <= 0 ||
      range.Begin() < 0) {
    return Inner()->Read(view, range, options, callback);
  }
  if (callback) {
    exceptions_internal::ThrowFailedCheck(
        __FILE__, __LINE__, "!io_callback",
        "Asynchronous IO with overlays is not implemented yet");
  }
  if (options.markers != nullptr) {
    return ReadWithUnderlay(view, range, options, callback);
  }
  const int64_t size_of_marker = CoveringBlocksSize(range, block_size_);
  VN_CHECK(size_of_marker % block_size_ == 0) << size_of_marker;
  if (size_of_marker > INT32_MAX) {
    throw PosixErrorException(
        EINVAL,
        "Read of " + std::to_string(range.size()) + " bytes is too large");
  }
  BlockMarker marker(size_of_marker, block_size_);
  BlockMarkerView blocks =
      marker.CreateView(Range(range.Begin() % block_size_, range.size()));
  ReadOptions marked = options;
  marked.markers = &blocks;
  return ReadWithUnderlay(view, range, marked, callback);
}

int SnapshottedFile::ReadWithUnderlay(ReadResultView* view, const Range& range,
                                      const ReadOptions& options,
                                      const IoCallback& callback) {
  BlockMarkerView* const marker_view = options.markers;
  VN_CHECK(marker_view != nullptr);
  VN_CHECK(underlay_file_handle_ != nullptr);
  VN_CHECK(read_through_limit_ >= 0) << *global_file_ids_.back();
  // A caller whose blocks are all read already has nothing to ask for.
  if (marker_view->AreAllBlocksMarked()) return 0;
  const int first = Inner()->Read(view, range, options, callback);
  if (marker_view->AreAllBlocksMarked()) return first;
  GetSnapshotMetrics().read_misses.Increment();
  if (range.Begin() >= read_through_limit_) return first;
  const int64_t length =
      std::min(range.End(), read_through_limit_) - range.Begin();
  const int second = underlay_file_handle_->Read(
      view, Range(range.Begin(), length), callback, marker_view);
  return std::max(first, second);
}

// ---- Write
// ------------------------------------------------------------------------

int64_t SnapshottedFile::Write(const char* buf, const Range& range,
                               const WriteOptions& options,
                               const IoCallback& callback) {
  int64_t written = 0;
  RetryOnFreezeChange([&]() NO_THREAD_SAFETY_ANALYSIS {
    written = WriteUnmutexed(buf, range, options, callback);
  });
  return written;
}

int64_t SnapshottedFile::WriteUnmutexed(const char* buf, const Range& range,
                                        const WriteOptions& options,
                                        const IoCallback& callback) {
  const bool has_underlay = underlay_file_handle_ != nullptr;
  if (options.deallocate && has_underlay) {
    throw ErrorResponseException(
        pbrpc::NOT_IMPLEMENTED,
        "Punch hole on snapshotted files is not supported");
  }
  if (has_underlay && !options.deallocate && range.Begin() >= 0 &&
      range.size() > 0 && !range.IsAligned(block_size_) &&
      read_through_limit_ >= range.Begin()) {
    const int64_t written = CopyUpUnmutexed(buf, range, options);
    if (callback) callback(static_cast<int>(written));
    return written;
  }
  ReaderLock writes(&write_mutex_);
  if (options.clear_special_capabilities) MaybeClearSpecialCapabilities();
  return Inner()->Write(buf, range, options, callback);
}

// The block-sized write is synchronous and never reports to the caller's
// callback: its buffer lives only here, and the caller asked for
// range.size() bytes, not for the blocks around them.
int64_t SnapshottedFile::CopyUpUnmutexed(const char* buf, const Range& range,
                                         const WriteOptions& options) {
  WriterLock copy_up(&write_mutex_);
  GetSnapshotMetrics().write_copy_to_overlay.Increment();
  const int64_t aligned_begin = block_size_ * (range.Begin() / block_size_);
  const int64_t aligned_end =
      block_size_ *
      ((block_size_ + range.Begin() + range.size() - 1) / block_size_);
  const int64_t n = aligned_end - aligned_begin;
  if (n > INT32_MAX) {
    throw PosixErrorException(
        EINVAL,
        "Write of " + std::to_string(range.size()) + " bytes is too large");
  }
  std::vector<char> blocks(static_cast<size_t>(n), '\0');
  ReadResultCollector collector(n, blocks.data());
  ReadOptions read;
  read.direct = options.direct;
  read.reader_key = options.writer_key;
  const int read_bytes =
      ReadUnmutexed(collector.root_view(), Range(aligned_begin, n), read, {});
  std::copy(buf, buf + range.size(),
            blocks.begin() + (range.Begin() - aligned_begin));
  const int64_t end = std::max(aligned_begin + read_bytes, range.End());
  Inner()->Write(blocks.data(), Range(aligned_begin, end - aligned_begin),
                 options, {});
  return range.size();
}

void SnapshottedFile::MaybeClearSpecialCapabilities() {
  if (!has_special_capabilities_.exchange(false)) return;
  try {
    volume_->ClearSpecialCapabilities(
        ExtractFileIdFromGlobalFileId(*global_file_ids_.back()));
  } catch (...) {
    has_special_capabilities_.store(true);
    throw;
  }
}

// ---- Merge
// ------------------------------------------------------------------------

void SnapshottedFile::Merge(const Range& range,
                            int64_t expected_truncate_epoch) {
  ReadMostlyReaderLock lock(&mutex_);
  try {
    MergeUnmutexed(range, expected_truncate_epoch);
  } catch (const ErrorResponseException& e) {
    if (e.error_type() == pbrpc::CONCURRENT_MODIFICATION) {
      throw PosixErrorException(ESTALE, e.what());
    }
    // A frozen version is the caller's to resolve (it merges against the
    // version it knows): an error, never a retry here.
    throw;
  }
}

void SnapshottedFile::MergeUnmutexed(const Range& range,
                                     int64_t expected_truncate_epoch) {
  const std::string& file_id = *global_file_ids_.back();
  if (range.Begin() < 0 || range.size() < 0 || block_size_ <= 0 ||
      range.Begin() % block_size_ != 0) {
    throw PosixErrorException(EINVAL, "Merge of " + file_id +
                                          " must start at a block: Range{" +
                                          std::to_string(range.Begin()) + "," +
                                          std::to_string(range.size()) + "}");
  }
  if (underlay_file_handle_ == nullptr) {
    throw PosixErrorException(ESTALE, "File " + file_id + " has no underlay");
  }
  const pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      Inner()->GetFileSizeRecord();
  if (record.truncate_epoch() != expected_truncate_epoch) {
    throw PosixErrorException(
        ESTALE, "The file size " + rpc::ToShortTextRedacted(record) +
                    " does not match the expected truncate epoch " +
                    std::to_string(expected_truncate_epoch));
  }
  if (range.size() == 0) return;
  int64_t work_size = range.size();
  if (!range.IsAligned(block_size_) &&
      record.logical_size_in_bytes() > range.End()) {
    work_size = block_size_ * ((work_size + block_size_ - 1) / block_size_);
  }
  const Range work(range.Begin(), work_size);
  const int64_t size_of_marker =
      block_size_ * ((range.End() + block_size_ - 1) / block_size_) -
      range.Begin();
  VN_CHECK(size_of_marker % block_size_ == 0) << size_of_marker;
  if (size_of_marker > INT32_MAX || work_size > INT32_MAX) {
    throw PosixErrorException(EINVAL, "Merge of " + file_id + " is too large");
  }
  BlockMarker overlay_blocks(std::max(size_of_marker, work_size), block_size_);
  BlockMarkerView overlay_view = overlay_blocks.CreateView(Range(0, work_size));
  ReadResultCollector probe(work_size, nullptr);
  Inner()->Read(probe.root_view(), work, ReadOptions{.markers = &overlay_view},
                {});
  if (overlay_view.AreAllBlocksMarked()) return;

  BufferView buffer = GetBufferPool()->AllocateView(work_size);
  ReadResultCollector collector(work_size, buffer.memory());
  BlockMarker underlay_blocks = overlay_blocks;
  BlockMarkerView underlay_view =
      underlay_blocks.CreateView(Range(0, work_size));
  const int read = underlay_file_handle_->Read(collector.root_view(), work, {},
                                               &underlay_view);
  if (read < work_size) {
    buffer.FillRange(Range(std::max(read, 0), work_size - std::max(read, 0)));
  }
  for (int64_t o = 0; o < work_size; o += block_size_) {
    const Range block(o, std::min<int64_t>(block_size_, work_size - o));
    if (overlay_blocks.IsRangeMarked(block)) continue;
    if (!underlay_blocks.IsRangeMarked(block)) continue;
    Inner()->Write(
        buffer.memory() + o, Range(range.Begin() + o, block.size()),
        WriteOptions{.expected_truncate_epoch = expected_truncate_epoch}, {});
  }
}

// ---- Transfer of dirty data
// -------------------------------------------------------

void SnapshottedFile::TransferDirtyData(FileIO* previous,
                                        int64_t truncate_size) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetSnapshotMetrics().cache_transfer_latency);
  VN_CHECK(previous->GetGlobalFileId() != Inner()->GetGlobalFileId())
      << Inner()->GetGlobalFileId();
  VN_CHECK(block_size_ > 0);
  // The loop ends at the old version's size once a chunk held no dirty
  // data, also when its reader answers whole chunks for ranges without
  // segments.
  const int64_t old_size =
      previous->GetFileSizeRecord().logical_size_in_bytes();
  BufferView buffer = GetBufferPool()->AllocateView(kTransferChunkSize);
  for (int64_t start = 0;;) {
    BlockMarker marker(kTransferChunkSize, block_size_);
    ReadResultCollector collector(kTransferChunkSize, buffer.memory());
    const int64_t covered = previous->ReadDirtyAndDiscard(
        Range(start, kTransferChunkSize), collector.root_view(), &marker);
    const std::vector<Range> dirty_ranges =
        marker.GetMarkedRanges(Range(0, kTransferChunkSize));
    for (const Range& dirty : dirty_ranges) {
      const int64_t from = start + dirty.Begin();
      int64_t to = from + dirty.size();
      if (truncate_size >= 0) to = std::min(to, truncate_size);
      if (from >= to) continue;
      Inner()->Write(buffer.memory() + dirty.Begin(), Range(from, to - from),
                     WriteOptions(), {});
    }
    if (covered != kTransferChunkSize) break;
    start += covered;
    if (dirty_ranges.empty() && start >= old_size) break;
  }
}

// ---- Sync and flush
// -----------------------------------------------------------------

void SnapshottedFile::Sync(bool data_only) {
  RetryOnFreezeChange(
      [&]() NO_THREAD_SAFETY_ANALYSIS { Inner()->Sync(data_only); });
}

void SnapshottedFile::Flush(bool force_size_update) {
  RetryOnFreezeChange(
      [&]() NO_THREAD_SAFETY_ANALYSIS { Inner()->Flush(force_size_update); });
}

}  // namespace varnelo
