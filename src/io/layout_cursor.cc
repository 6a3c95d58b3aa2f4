// Copyright the libvarnelo authors.

#include "io/layout_cursor.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "io/segment_striping.h"

namespace varnelo {

namespace {

// begin + length, saturated: an unbounded segment's end may not fit.
int64_t SaturatedEnd(int64_t begin, int64_t length) {
  return length > LayoutCursor::kNoEnd - begin ? LayoutCursor::kNoEnd
                                               : begin + length;
}

}  // namespace

LayoutCursor::LayoutCursor(Range range, Locate locate)
    : range_(range), locate_(std::move(locate)), offset_(range.Begin()) {}

bool LayoutCursor::Next(Piece* piece) {
  VN_CHECK(piece != nullptr);
  if (offset_ >= range_.End()) return false;
  if (offset_ >= place_end_) {
    place_ = locate_(offset_);
    if (place_.geometry) {
      const Geometry& g = *place_.geometry;
      VN_CHECK(g.object_size > 0 && g.chunk_size > 0 &&
               g.object_size % g.chunk_size == 0 && g.stripe_count > 0)
          << "object size " << g.object_size << " chunk size " << g.chunk_size
          << " stripes " << g.stripe_count;
      place_end_ = SaturatedEnd(g.begin, g.length);
      VN_CHECK(g.begin <= offset_ && offset_ < place_end_)
          << "offset " << offset_ << " not in segment "
          << Range(g.begin, g.length);
    } else {
      place_end_ = place_.hole_end;
      VN_CHECK(offset_ < place_end_)
          << "hole ending at " << place_end_ << " for offset " << offset_;
    }
  }
  *piece = Piece();
  piece->segment = place_.segment;
  piece->file_offset = offset_;
  piece->position = offset_ - range_.Begin();
  int64_t end = std::min(range_.End(), place_end_);
  if (place_.geometry) {
    const Geometry& g = *place_.geometry;
    const int64_t in_segment = offset_ - g.begin;
    piece->in_segment = true;
    piece->object_no = in_segment / g.object_size;
    piece->offset_in_object = in_segment % g.object_size;
    const int64_t to_chunk_end = g.chunk_size - in_segment % g.chunk_size;
    // The chunk ends no later than the object (the chunk divides it).
    if (to_chunk_end < end - offset_) end = offset_ + to_chunk_end;
    piece->length = end - offset_;
    CalculateStripePiece(g.object_size, g.chunk_size, piece->object_no,
                         piece->offset_in_object, piece->length, 0,
                         g.stripe_count, &piece->stripe_no,
                         &piece->range_in_stripe_object);
    piece->stripe_object_no = piece->object_no / g.stripe_count;
  } else {
    piece->length = end - offset_;
  }
  offset_ = end;
  return true;
}

int64_t ShortPieceCount(const LayoutCursor::Piece& piece, int64_t delivered,
                        int64_t file_size) {
  if (delivered < 0 || delivered >= piece.length) return delivered;
  const int64_t end = SaturatedEnd(piece.file_offset, piece.length);
  return std::max(delivered, std::min(file_size, end) - piece.file_offset);
}

}  // namespace varnelo
