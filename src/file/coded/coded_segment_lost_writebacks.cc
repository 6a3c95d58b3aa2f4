// Copyright the libvarnelo authors.
//
// Write-backs that the data services answered and then lost before a sync
// vouched for them (a restart drops unsynced writes): the rows are written
// again from the bytes this client put into them since the last durable
// sync, when it holds all of them and no other writer changed the rows.
// A row that fewer than k stripes agree on (more of them behind than
// there are parities) is no stored state any decode gives back; when
// those bytes cover all of it, they are put into it whole instead.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/join_numbers.h"
#include "base/log.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coding_row.h"

namespace varnelo {

bool CodedSegment::OthersWroteSinceKept(int64_t row) const {
  return ec_state_holder_.WasCommittedElsewhere() ||
         ec_state_holder_.RowChangedByOthers(row);
}

bool CodedSegment::SendLostWriteBacksAgain(const std::set<int64_t>& rows) {
  std::set<int64_t> again;
  for (const int64_t row : rows) {
    if (!OthersWroteSinceKept(row) && unsynced_writes_.Holds(row)) {
      again.insert(row);
    }
  }
  if (again.size() != rows.size()) {
    VN_LOG(kLogError) << "The data services lost write-backs of rows "
                      << JoinNumbers(rows) << " of " << file_id_
                      << " before a sync; " << again.size()
                      << " of them can be written again "
                      << ec_state_holder_.ShortDescription();
  }
  if (again.empty()) return false;
  VN_LOG(kLogWarning) << "The data services lost write-backs of rows "
                      << JoinNumbers(again) << " of " << file_id_
                      << " before a sync; writing them again "
                      << ec_state_holder_.ShortDescription();
  EcLeaseReference reference;
  {
    MutexLock lock(&mutex_);
    reference = EnsureWriteableUnmutexed();
  }
  const std::string owner_id = ec_lease_holder_.GetLeaseOwnerId();
  for (const int64_t row : again) WriteRowAgain(row, owner_id);
  return again.size() == rows.size();
}

void CodedSegment::WriteRowAgain(int64_t row, const std::string& owner_id) {
  DiscardRowsChangedElsewhere();
  // Taken with the row held, so that no write of the application comes
  // between them and the bytes put back.
  std::vector<UnsyncedRowWrites::Piece> pieces;
  CodingRowHolder holder = TakeRowForWrite(
      row, false, AccessPattern::kUndecided, std::nullopt, owner_id,
      [&](CodingRowHolder* held) {
        pieces = unsynced_writes_.Pieces(row);
        const int64_t row_start = row * data_blocks_ * object_size_;
        for (const UnsyncedRowWrites::Piece& piece : pieces) {
          (*held)->PrepareBlockRowsForWrite(
              GetSegmentDataSize(),
              Range(piece.offset - row_start,
                    static_cast<int64_t>(piece.bytes.size())));
        }
      });
  PutKeptPiecesIntoRow(&holder, pieces);
  holder.Release();
}

void CodedSegment::PutKeptPiecesIntoRow(
    CodingRowHolder* held,
    const std::vector<UnsyncedRowWrites::Piece>& pieces) {
  for (const UnsyncedRowWrites::Piece& piece : pieces) {
    const int64_t end = piece.offset + static_cast<int64_t>(piece.bytes.size());
    for (int64_t at = piece.offset; at < end;) {
      const int64_t object_no = at / object_size_;
      const int64_t in_object = at % object_size_;
      const int64_t size = std::min(end - at, object_size_ - in_object);
      PutIntoRow(held, object_no, Range(in_object, size),
                 piece.bytes.data() + (at - piece.offset), std::nullopt,
                 AccessPattern::kUndecided);
      at += size;
    }
  }
}

bool CodedSegment::TakeKeptRowWhole(CodingRowHolder* held,
                                    const std::string& failure) {
  const int64_t row = (*held)->row();
  if (OthersWroteSinceKept(row)) return false;
  const int64_t row_bytes = int64_t{data_blocks_} * object_size_;
  const int64_t start = row * row_bytes;
  const int64_t end = std::min(start + row_bytes, GetSegmentDataSize());
  // A truncation since the last sync left no row held; a byte of the row
  // that this client did not write since is known only to the stripes.
  if (!unsynced_writes_.Covers(row, start, end)) return false;
  const std::vector<UnsyncedRowWrites::Piece> pieces =
      unsynced_writes_.Pieces(row);
  VN_LOG(kLogWarning) << "Row " << row << " of " << file_id_
                      << " cannot be loaded (" << failure
                      << "); this client wrote all of it since its last "
                         "sync and writes it back whole from its copy "
                      << ec_state_holder_.ShortDescription();
  (*held)->MarkLoadedForWholeRewrite();
  PutKeptPiecesIntoRow(held, pieces);
  return true;
}

}  // namespace varnelo
