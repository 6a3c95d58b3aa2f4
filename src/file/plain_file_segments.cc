// Copyright the libvarnelo authors.
//
// PlainFile: the block-aligned ranges of implicit locks and the small
// queries of the segment list.

#include "base/exceptions.h"
#include "file/advisory_lock_manager.h"
#include "file/plain_file.h"
#include "io/file_segment.h"

namespace varnelo {

Range PlainFile::GetBlockAlignedRange(int64_t begin, int64_t size) {
  const FileSegmentList::FetchOptions fetch{.allocate = true,
                                            .apply_truncate_epoch = true};
  const FileSegmentList::Lookup first_lookup =
      segments_.GetAndFetch(begin, fetch);
  const Range first = first_lookup.segment->AlignRangeToBlocks(begin, size);
  if (first.End() >= begin + size) return first;
  const FileSegmentList::Lookup last_lookup =
      segments_.GetAndFetch(begin + size, fetch);
  const int64_t last_start = last_lookup.segment->GetSegmentOffset();
  const Range last = last_lookup.segment->AlignRangeToBlocks(
      last_start, begin + size - last_start);
  return Range(first.Begin(), last_start + last.size() - first.Begin());
}

bool PlainFile::CheckIfFirstOrLastSegmentBlockPartiallyLocked(
    const Range& range) {
  if (range.size() <= 0) return false;
  const FileSegmentList::FetchOptions fetch{.allocate = true,
                                            .apply_truncate_epoch = true};
  FileSegment* first = segments_.GetAndFetch(range.Begin(), fetch).segment;
  FileSegment* last = segments_.GetAndFetch(range.End() - 1, fetch).segment;
  if (lock_manager_ == nullptr) return false;
  if (first == last) {
    return lock_manager_->CheckIfBlockIsPartiallyLocked(range,
                                                        first->GetBlockSize());
  }
  const Range in_first(range.Begin(),
                       first->GetSegmentRange().End() - range.Begin());
  if (lock_manager_->CheckIfBlockIsPartiallyLocked(in_first,
                                                   first->GetBlockSize())) {
    return true;
  }
  const Range in_last(last->GetSegmentOffset(),
                      range.End() - last->GetSegmentOffset());
  return lock_manager_->CheckIfBlockIsPartiallyLocked(in_last,
                                                      last->GetBlockSize());
}

void PlainFile::SetFileHasJustBeenCreated() {
  ReadMostlyReaderLock lock(segments_.mutex());
  const FileSegmentList::Segments& list = segments_.segments();
  VN_THROW_UNLESS(list.size() == 1, "The created file "
                                        << global_file_id_ << " has "
                                        << list.size() << " segments");
  for (auto& segment : list)
    segment->base_segment()->SetFileHasJustBeenCreated();
}

size_t PlainFile::GetNumberOfSegments() { return segments_.Count(); }

osd::StorageService* PlainFile::GetLockingOsdClient() {
  ReadMostlyReaderLock lock(segments_.mutex());
  const FileSegmentList::Segments& list = segments_.segments();
  VN_THROW_UNLESS(!list.empty(),
                  "No segment holds the locks of " << global_file_id_);
  return list.front()->base_segment()->GetLockingOsdClientForStripe(0);
}

}  // namespace varnelo
