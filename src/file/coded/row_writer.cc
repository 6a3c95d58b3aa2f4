// Copyright the libvarnelo authors.

#include "file/coded/row_writer.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/object_cache_io.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "file/coded/row_acquisition.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

namespace {

// The failed attempts after which each retry loop of a flush that a write
// runs itself (to make room for its row, RowAcquisition) gives up in turn:
// as many as a background write-back makes, so that a failure that
// retrying does not heal still ends the write (EIO) instead of keeping it
// waiting.
constexpr int32_t kWriterFlushAttempts = 6;

[[noreturn]] void ThrowInterrupted(const std::string& file_id) {
  throw PosixErrorException(EINTR, "Operation interrupted " + file_id);
}

// A row written again from the bytes this client kept: no caller's
// flags, and no truncate epoch to expect.
const WriteOptions kWriteAgain{.pattern = AccessPattern::kUndecided};

// Whether the write is written back and committed before it returns.
bool DirectOrSync(const WriteOptions& options) {
  return options.direct || options.sync;
}

// The options of a write into the row's stripe caches: the row writer
// writes the row back and commits it itself, so the caches hold the
// bytes as dirty, whatever the caller's write asked for.
WriteOptions IntoRowCache(WriteOptions options) {
  options.sync = false;
  options.direct = false;
  return options;
}

}  // namespace

RowWriter::RowWriter(Segment segment)
    : geometry_(*segment.geometry),
      file_id_(segment.geometry->GetFileId()),
      state_(segment.state),
      lease_(segment.lease),
      rows_(segment.rows),
      data_stripes_(segment.geometry->data_blocks()),
      object_size_(segment.geometry->object_size()),
      chunk_size_(segment.geometry->chunk_size()),
      block_size_(segment.geometry->block_size()),
      block_level_(segment.block_level),
      kept_(segment.kept_bytes),
      segment_(std::move(segment)) {}

// ===== Writes into rows =====================================================

void RowWriter::WriteIntoRow(int64_t object_no, Range range, const char* data,
                             const WriteOptions& options,
                             const std::string& owner_id) {
  CodedMetrics& metrics = GetCodedMetrics();
  const int64_t k = data_stripes_;
  const int64_t row = object_no / k;
  const int64_t row_offset =
      (object_size_ * object_no + range.Begin()) % (object_size_ * k);
  if (IsCurrentOperationInterrupted()) ThrowInterrupted(file_id_);
  // A commit of an earlier write may have taken the lease anew.
  segment_.discard_rows_changed_elsewhere();
  // The whole write lies in one coding row (one segment object): it takes
  // the row once and puts every chunk into it under that one lock, so that
  // the block rows it needs are loaded in one go and a direct write is
  // written back and committed once, not once per chunk.
  CodingRowHolder holder =
      TakeRowForWrite(row, options, owner_id, [&](CodingRowHolder* held) {
        (*held)->PrepareBlockRowsForWrite(segment_.segment_data_size(),
                                          Range(row_offset, range.size()),
                                          options.pattern);
      });
  PutIntoRow(&holder, object_no, range, data, options);
  // Under the row lock: a sync that writes the row again from these bytes
  // holds it too, and sees every write before it and none after.
  kept_.Add(row, object_size_ * object_no + range.Begin(), data, range.size());
  if (DirectOrSync(options)) {
    metrics.direct_or_sync_ec_writes.Increment();
    segment_.retried([&] { segment_.flush_and_commit(&holder); });
    metrics.piggybacked_ec_commits.Increment();
  } else if (segment_.synced()) {
    metrics.direct_or_sync_ec_writes.Increment();
  }
  holder.Release();
}

CodingRowHolder RowWriter::TakeRowForWrite(
    int64_t row, const WriteOptions& options, const std::string& owner_id,
    const std::function<void(CodingRowHolder*)>& prepare) {
  const bool direct_or_sync = DirectOrSync(options);
  CodingRowHolder holder;
  RowAcquisition::Steps steps;
  // A row written back since the last commit is committed before it is
  // written again, and that commit meets what a restart of the data
  // services did to the stripes as much as any other.
  steps.take = [&] {
    segment_.retried([&] {
      MutexLock lock(rows_->read_references_mutex());
      holder = rows_->GetOrCreateLockedCodingRowUnmutexed(
          &lock, row, false, direct_or_sync, options.pattern,
          options.expected_truncate_epoch, owner_id);
    });
    if (!direct_or_sync) holder.MarkForReleaseAsDirty();
  };
  // As a flush does: it catches up or restores the stripes its
  // write-backs need, which no background write-back does. Its failure is
  // the write's.
  steps.flush_for_room = [&] {
    ScopedEcRetryBudget budget(kWriterFlushAttempts);
    segment_.flush_for_room();
  };
  steps.prepare = [&] { prepare(&holder); };
  steps.take_kept_whole = [&](const std::string& failure) {
    return TakeKeptRowWhole(&holder, failure);
  };
  steps.release = [&] { holder.Release(); };
  steps.restore = segment_.restore_rows_to_decode;
  steps.interactive = [] {
    return GetRpcRetryMode() == kRpcRetryModeInteractive;
  };
  steps.describe = [&] {
    return "row " + std::to_string(row) + " of " + file_id_ + " " +
           state_->ShortDescription();
  };
  RowAcquisition::Run(RowAcquisition::Purpose::kWrite, steps);
  return holder;
}

void RowWriter::PutIntoRow(CodingRowHolder* holder, int64_t object_no,
                           Range range, const char* data,
                           const WriteOptions& options) {
  const WriteOptions cache_options = IntoRowCache(options);
  const int64_t k = data_stripes_;
  const int64_t row = object_no / k;
  int64_t done = 0;
  while (done < range.size()) {
    int stripe = 0;
    Range op;
    geometry_.CalculateOperationParameters(object_no, range, done, &stripe, &op,
                                           k);
    VN_CHECK(op.size() <= chunk_size_)
        << " write_op.size() <= chunk_size_: " << op.size() << " "
        << chunk_size_;
    geometry_.GetObjectCacheIO(stripe)->Write(
        row, op, WriteSourceAt(data, done), cache_options,
        BaseSegment::IoCallback());
    const int32_t first = static_cast<int32_t>(op.Begin() / block_size_);
    const int32_t last = static_cast<int32_t>(op.End() / block_size_) -
                         (op.End() % block_size_ == 0 ? 1 : 0);
    if (block_level_) {
      VN_CHECK(first == last)
          << " first_dirty_row == last_dirty_row "
          << "Your EC configuration may be wrong, please check and "
             "contact the support."
          << " object_size " << object_size_ << " data_blocks " << data_stripes_
          << " chunk_size " << chunk_size_ << " block_size " << block_size_
          << " requested range " << range.Begin() << "," << range.size()
          << " object_no " << object_no << " start_offset "
          << geometry_.segment_start_offset() << " calculated write op "
          << op.Begin() << "," << op.size();
    }
    (*holder)->MarkWritten(stripe, first, last, op.End() % block_size_ == 0);
    done += op.size();
  }
}

// ===== Rows written again from what this client kept ======================

bool RowWriter::OthersWroteSinceKept(int64_t row) const {
  return state_->WasCommittedElsewhere() || state_->RowChangedByOthers(row);
}

bool RowWriter::SendLostWriteBacksAgain(const std::set<int64_t>& rows) {
  std::set<int64_t> again;
  for (const int64_t row : rows) {
    if (!OthersWroteSinceKept(row) && kept_.Holds(row)) {
      again.insert(row);
    }
  }
  if (again.size() != rows.size()) {
    VN_LOG(kLogError) << "The data services lost write-backs of rows "
                      << JoinNumbers(rows) << " of " << file_id_
                      << " before a sync; " << again.size()
                      << " of them can be written again "
                      << state_->ShortDescription();
  }
  if (again.empty()) return false;
  VN_LOG(kLogWarning) << "The data services lost write-backs of rows "
                      << JoinNumbers(again) << " of " << file_id_
                      << " before a sync; writing them again "
                      << state_->ShortDescription();
  EcLeaseReference reference = segment_.ensure_writeable();
  const std::string owner_id = lease_->GetLeaseOwnerId();
  for (const int64_t row : again) WriteRowAgain(row, owner_id);
  return again.size() == rows.size();
}

void RowWriter::WriteRowAgain(int64_t row, const std::string& owner_id) {
  segment_.discard_rows_changed_elsewhere();
  // Taken with the row held, so that no write of the application comes
  // between them and the bytes put back.
  std::vector<UnsyncedRowWrites::Piece> pieces;
  CodingRowHolder holder =
      TakeRowForWrite(row, kWriteAgain, owner_id, [&](CodingRowHolder* held) {
        pieces = kept_.Pieces(row);
        const int64_t row_start = row * data_stripes_ * object_size_;
        for (const UnsyncedRowWrites::Piece& piece : pieces) {
          (*held)->PrepareBlockRowsForWrite(
              segment_.segment_data_size(),
              Range(piece.offset - row_start,
                    static_cast<int64_t>(piece.bytes.size())));
        }
      });
  PutKeptPiecesIntoRow(&holder, pieces);
  holder.Release();
}

void RowWriter::PutKeptPiecesIntoRow(
    CodingRowHolder* held,
    const std::vector<UnsyncedRowWrites::Piece>& pieces) {
  for (const UnsyncedRowWrites::Piece& piece : pieces) {
    const int64_t end = piece.offset + static_cast<int64_t>(piece.bytes.size());
    for (int64_t at = piece.offset; at < end;) {
      const int64_t object_no = at / object_size_;
      const int64_t in_object = at % object_size_;
      const int64_t size = std::min(end - at, object_size_ - in_object);
      PutIntoRow(held, object_no, Range(in_object, size),
                 piece.bytes.data() + (at - piece.offset), kWriteAgain);
      at += size;
    }
  }
}

bool RowWriter::TakeKeptRowWhole(CodingRowHolder* held,
                                 const std::string& failure) {
  const int64_t row = (*held)->row();
  if (OthersWroteSinceKept(row)) return false;
  const int64_t row_bytes = int64_t{data_stripes_} * object_size_;
  const int64_t start = row * row_bytes;
  const int64_t end = std::min(start + row_bytes, segment_.segment_data_size());
  // A truncation since the last sync left no row held; a byte of the row
  // that this client did not write since is known only to the stripes.
  if (!kept_.Covers(row, start, end)) return false;
  const std::vector<UnsyncedRowWrites::Piece> pieces = kept_.Pieces(row);
  VN_LOG(kLogWarning) << "Row " << row << " of " << file_id_
                      << " cannot be loaded (" << failure
                      << "); this client wrote all of it since its last "
                         "sync and writes it back whole from its copy "
                      << state_->ShortDescription();
  (*held)->MarkLoadedForWholeRewrite();
  PutKeptPiecesIntoRow(held, pieces);
  return true;
}

}  // namespace varnelo
