// Copyright the libvarnelo authors.
//
// LayoutCursor: cuts a byte range of a file into the pieces its layout
// stores it as, in one pass. A piece ends at the first of: the end of the
// range, the end of its segment (or of the hole it lies in), the end of
// its segment object and the end of its chunk (segment_striping.h). Each
// piece carries its segment, its segment object and offset in it, its
// stripe, its range inside that stripe's object, and its position in the
// caller's range, so that the layers below the file take a piece as it is
// instead of cutting the range again.
//
//   LayoutCursor cursor(range, [&](int64_t offset) { return Find(offset); });
//   for (LayoutCursor::Piece piece; cursor.Next(&piece);) {
//     if (piece.hole()) ... zeros for piece.length bytes at piece.position
//     else piece.segment->ReadPiece(piece, ...);
//   }
//
// A segment that places its objects on stripes itself (the erasure-coded
// kind: rows of data and parity) describes itself with one stripe and a
// chunk of a whole object; its pieces are then its objects' parts.
//
// `locate` runs once for every segment or hole the range enters, in order;
// the place it returns must hold the offset it was given. An empty range
// yields no piece and never locates.
//
// Thread-safety: a cursor belongs to one thread.

#ifndef VARNELO_IO_LAYOUT_CURSOR_H_
#define VARNELO_IO_LAYOUT_CURSOR_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "base/range.h"

namespace varnelo {

class FileSegment;

class LayoutCursor {
 public:
  // A hole without a segment after it reaches this far.
  static constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

  // What the cursor needs of a segment: its range in the file, its object
  // size, the unit its stripes take turns at (the object size, or the
  // block size with block-level striping) and its number of stripes.
  struct Geometry {
    int64_t begin = 0;
    int64_t length = 0;
    int64_t object_size = 0;
    int64_t chunk_size = 0;
    int64_t stripe_count = 1;
  };

  // Where an offset lies: in `segment` of `geometry`, or (no geometry) in
  // a hole that ends at `hole_end`.
  struct Place {
    FileSegment* segment = nullptr;
    std::optional<Geometry> geometry;
    int64_t hole_end = kNoEnd;
  };
  using Locate = std::function<Place(int64_t offset)>;

  struct Piece {
    // Null with a hole, and wherever the locating caller gave none.
    FileSegment* segment = nullptr;
    bool in_segment = false;
    // The piece in the file and its position in the caller's range.
    int64_t file_offset = 0;
    int64_t length = 0;
    int64_t position = 0;
    // The segment object and the piece's offset in it (0 in a hole).
    int64_t object_no = 0;
    int64_t offset_in_object = 0;
    // The stripe and the piece inside stripe object `stripe_object_no`.
    int stripe_no = 0;
    int64_t stripe_object_no = 0;
    Range range_in_stripe_object;

    bool hole() const { return !in_segment; }
    Range file_range() const { return Range(file_offset, length); }
  };

  // A geometry no segment can have (sizes not positive, a chunk that does
  // not divide the object, no stripe) is an internal check when located.
  LayoutCursor(Range range, Locate locate);

  LayoutCursor(const LayoutCursor&) = delete;
  LayoutCursor& operator=(const LayoutCursor&) = delete;

  // The next piece into `*piece`; false once the range is used up.
  bool Next(Piece* piece);

 private:
  const Range range_;
  const Locate locate_;
  int64_t offset_;
  // The place of the offset, valid while offset_ < place_end_.
  Place place_;
  int64_t place_end_ = 0;
};

// What a read's piece counts: `delivered` bytes of the piece came back,
// and the reader knows the file to be `file_size` bytes long. A piece that
// came back short (0 <= delivered < length) counts at least as far as the
// file size reaches into it: the part below the size that was not
// delivered lies inside the file and reads as zeros. A full piece and a
// failure (negative) count as they came. The one rule for every piece of
// a read, whatever segment delivered it.
int64_t ShortPieceCount(const LayoutCursor::Piece& piece, int64_t delivered,
                        int64_t file_size);

}  // namespace varnelo

#endif  // VARNELO_IO_LAYOUT_CURSOR_H_
