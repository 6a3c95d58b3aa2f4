// Copyright the libvarnelo authors.

#include "io/file_segment.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "cache/common/block_marker.h"
#include "cache/common/read_result.h"
#include "io/wait_on_callbacks.h"
#include "rpc/common/secret_replace_printer.h"
#include "threads/trace_log.h"

namespace varnelo {

namespace {

constexpr int64_t kUnboundedLength = std::numeric_limits<int64_t>::max();

LayoutCursor::Geometry CursorGeometry(Range segment_range, int64_t object_size,
                                      const BaseSegment* base_segment) {
  LayoutCursor::Geometry geometry{.begin = segment_range.Begin(),
                                  .length = segment_range.size(),
                                  .object_size = object_size,
                                  .chunk_size = object_size,
                                  .stripe_count = 1};
  if (base_segment != nullptr && base_segment->TakesStripePieces()) {
    geometry.chunk_size = base_segment->chunk_size();
    geometry.stripe_count = base_segment->GetNumStripes();
  }
  return geometry;
}

}  // namespace

int64_t ToSegmentSize(int64_t file_size, int64_t segment_begin,
                      int64_t segment_length) {
  // The end saturates: an unbounded segment's begin + length may not fit.
  const int64_t end = segment_length > kUnboundedLength - segment_begin
                          ? kUnboundedLength
                          : segment_begin + segment_length;
  return std::max<int64_t>(0, std::min(file_size, end) - segment_begin);
}

FileSegment::FileSegment(const std::string& file_id, int64_t segment_start,
                         int64_t segment_length, int64_t object_size,
                         int32_t block_size, BaseSegment* base_segment,
                         FileSizeSinkWithSource* file_sink,
                         LocalFileSizeUpdater local_filesize_updater)
    : file_id_(file_id),
      segment_range_(segment_start, segment_length),
      object_size_(object_size),
      block_size_(block_size),
      base_segment_(base_segment),
      geometry_(CursorGeometry(segment_range_, object_size, base_segment)),
      file_sink_(file_sink),
      local_filesize_updater_(std::move(local_filesize_updater)) {
  VN_CHECK(local_filesize_updater_);
}

FileSegment::~FileSegment() {
  local_filesize_updater_ = nullptr;
  base_segment_.reset();
}

bool FileSegment::MarkDirty() { return file_sink_->MarkDirty(); }

void FileSegment::HandleNewFileSizeRecord(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  if (segment_range_.Begin() != 0 && record.logical_size_in_bytes() == 0)
    return;
  // The size comes from data services: one beyond the segment is a broken
  // answer, dropped rather than taken or fatal.
  if (record.logical_size_in_bytes() > segment_range_.size() ||
      record.logical_size_in_bytes() < 0) {
    VN_LOG(kLogError) << file_id_ << " segment " << segment_range_
                      << " grew above its configured size "
                      << rpc::ToShortTextRedacted(record);
    return;
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord file_record = record;
  file_record.set_logical_size_in_bytes(segment_range_.Begin() +
                                        record.logical_size_in_bytes());
  file_sink_->HandleNewFileSizeRecord(segment_range_.Begin(), file_record);
}

void FileSegment::ForEachPiece(
    Range range, const std::function<void(const LayoutCursor::Piece&)>& visit) {
  LayoutCursor cursor(range, [this](int64_t) {
    LayoutCursor::Place place;
    place.segment = this;
    place.geometry = geometry_;
    return place;
  });
  for (LayoutCursor::Piece piece; cursor.Next(&piece);) visit(piece);
}

int64_t FileSegment::Prefetch(Range range, IoCallback io_callback) {
  VN_CHECK(segment_range_.contains(range))
      << "prefetch range " << range << " not in " << segment_range_;
  VN_CHECK(io_callback);
  std::shared_ptr<WaitOnCallbacks<long>> collector =
      WaitOnCallbacks<long>::Create(
          [io_callback = std::move(io_callback)](std::vector<long> results) {
            long sum = 0;
            for (long result : results) sum += result;
            io_callback(sum);
          });
  if (range.size() <= 0) return 0;
  int64_t object_no = (range.Begin() - segment_range_.Begin()) / object_size_;
  const int64_t end =
      (range.Begin() + range.size() - segment_range_.Begin() - 1) /
          object_size_ +
      1;
  int64_t result = 0;
  while (object_no < end) {
    const int32_t nr_objects_prefetched = base_segment_->Prefetch(
        object_no, [collector](int64_t r) { collector->Add(r); });
    VN_CHECK(nr_objects_prefetched > 0)
        << nr_objects_prefetched << " prefetch range: " << range;
    result += nr_objects_prefetched * object_size_;
    object_no += nr_objects_prefetched;
  }
  return result;
}

int64_t FileSegment::ReadDirtyAndDiscard(Range range, ReadResultView* result,
                                         BlockMarkerView* read_blocks) {
  VN_CHECK(segment_range_.contains(range))
      << file_id_ << " read range " << range << " not in " << segment_range_;
  VN_CHECK(result != nullptr && read_blocks != nullptr);
  int64_t total = 0;
  ForEachPiece(range, [&](const LayoutCursor::Piece& piece) {
    BlockMarkerView marker_view =
        read_blocks->CreateView(Range(piece.position, piece.length));
    ReadResultView sub_view(result, piece.position, piece.length);
    total += base_segment_->ReadDirtyAndDiscard(
        piece.object_no, Range(piece.offset_in_object, piece.length), &sub_view,
        &marker_view);
  });
  return total;
}

void FileSegment::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  const int64_t new_segment_size = ToSegmentSize(new_file_size);
  VN_CHECK(new_segment_size >= 0 && new_segment_size <= segment_range_.size())
      << file_id_ << " new file size " << new_file_size << " -> "
      << new_segment_size << " not in segment " << segment_range_;
  base_segment_->TruncateOnStorage(new_segment_size, truncate_epoch);
}

bool FileSegment::ContainsOffset(int64_t offset) const {
  return segment_range_.Begin() <= offset && offset < segment_range_.End();
}

bool FileSegment::Matches(const pbrpc::Segment& segment) const {
  if (segment.start_offset() != segment_range_.Begin()) return false;
  // An unbounded segment is kept as the largest whole number of objects;
  // a layout segment without a (positive) length describes it. Building
  // it anew would drop its cache with whatever was not written back.
  const int64_t unbounded = kUnboundedLength / object_size_ * object_size_;
  if (segment_range_.size() == kUnboundedLength ||
      segment_range_.size() == unbounded) {
    return !segment.has_length() || segment.length() <= 0 ||
           segment.length() == kUnboundedLength ||
           segment.length() == unbounded;
  }
  return segment.length() == segment_range_.size();
}

int64_t FileSegment::ToSegmentSize(int64_t file_size) const {
  return varnelo::ToSegmentSize(file_size, segment_range_.Begin(),
                                segment_range_.size());
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord FileSegment::GetFileSizeRecord() {
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      base_segment_->GetFileSizeRecord();
  record.set_logical_size_in_bytes(record.logical_size_in_bytes() +
                                   segment_range_.Begin());
  return record;
}

void FileSegment::SetFileSizeRecord(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  pbrpc::UpdateFileSizeRequest_FileSizeRecord segment_record = record;
  segment_record.set_logical_size_in_bytes(
      ToSegmentSize(record.logical_size_in_bytes()));
  base_segment_->SetFileSizeRecord(segment_record);
}

void FileSegment::UpdateLocalFileSize(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  if (segment_range_.Begin() != 0 && record.logical_size_in_bytes() <= 0)
    return;
  pbrpc::UpdateFileSizeRequest_FileSizeRecord file_record = record;
  file_record.set_logical_size_in_bytes(record.logical_size_in_bytes() +
                                        segment_range_.Begin());
  local_filesize_updater_(file_record);
}

void FileSegment::InitializeFileSize(int64_t file_size, int64_t truncate_epoch,
                                     bool force_fix, bool* stripes_wrong,
                                     bool* second_flag) {
  TraceScope trace("FileSegment::InitializeFileSize");
  base_segment_->InitializeFileSize(ToSegmentSize(file_size), truncate_epoch,
                                    force_fix, stripes_wrong, second_flag);
}

void FileSegment::SetStripeFileSizes(int64_t file_size,
                                     int64_t truncate_epoch) {
  base_segment_->SetStripeFileSizes(ToSegmentSize(file_size), truncate_epoch);
}

Range FileSegment::AlignRangeToBlocks(int64_t offset, int64_t length) {
  const Range aligned = base_segment_->AlignRangeToBlocks(
      offset - segment_range_.Begin(), length);
  return Range(aligned.Begin() + segment_range_.Begin(), aligned.size());
}

void FileSegment::GetChangedObjects(const int64_t* inputs, int64_t* results,
                                    uint8_t* bitmap, int64_t bitmap_length) {
  base_segment_->GetChangedObjects(segment_range_.Begin() / object_size_,
                                   inputs, results, bitmap, bitmap_length);
}

}  // namespace varnelo
