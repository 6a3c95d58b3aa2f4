// Copyright the libvarnelo authors.
//
// The file's road through one segment, for tests and benchmarks of the
// layers below the file: a range cut by the layout cursor into the pieces
// the segment takes (FileSegment::ReadPiece, WritePiece), their results
// joined by one TransferJoin, as the file's read and write do.
//
// Thread-safety: a call belongs to the caller's thread; piece callbacks
// may run on any thread.

#ifndef VARNELO_IO_CURSOR_TRANSFERS_FOR_TESTING_H_
#define VARNELO_IO_CURSOR_TRANSFERS_FOR_TESTING_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "base/range.h"
#include "cache/common/block_marker.h"
#include "cache/common/io_options.h"
#include "cache/common/read_result.h"
#include "io/file_segment.h"
#include "io/layout_cursor.h"
#include "io/transfer_join.h"

namespace varnelo::testing_segments {

// The segment as the only place of the file the cursor meets.
inline LayoutCursor::Place SegmentPlace(FileSegment* segment) {
  LayoutCursor::Place place;
  place.segment = segment;
  place.geometry = segment->Geometry();
  return place;
}

// `range` (inside the segment) read through `segment` the way the file
// reads: the layout cursor's pieces, each into its window of `result` and
// of the options' markers, joined by one TransferJoin. The sum of what the
// pieces delivered, or through `io_callback` once; with `file_size`, of
// what they count as the file counts them (ShortPieceCount) against the
// size it gives when the piece reports.
inline int64_t ReadPieces(FileSegment* segment, Range range,
                          ReadResultView* result, const ReadOptions& options,
                          FileSegment::IoCallback io_callback,
                          std::function<int64_t()> file_size = nullptr) {
  TransferJoin join(std::move(io_callback));
  int64_t total = 0;
  try {
    LayoutCursor cursor(range,
                        [segment](int64_t) { return SegmentPlace(segment); });
    for (LayoutCursor::Piece piece; cursor.Next(&piece);) {
      std::optional<BlockMarkerView> markers;
      ReadOptions piece_options = options;
      if (options.markers != nullptr) {
        markers =
            options.markers->CreateView(Range(piece.position, piece.length));
        piece_options.markers = &*markers;
      }
      ReadResultView window(result, piece.position, piece.length);
      FileSegment::IoCallback piece_callback = join.PieceCallback();
      if (piece_callback && file_size) {
        piece_callback = [add = std::move(piece_callback), piece,
                          file_size](int64_t delivered) {
          add(ShortPieceCount(piece, delivered, file_size()));
        };
      }
      const int64_t delivered = segment->ReadPiece(
          piece, &window, piece_options, std::move(piece_callback));
      total += file_size && !join.asynchronous()
                   ? ShortPieceCount(piece, delivered, file_size())
                   : delivered;
    }
  } catch (const std::exception& e) {
    if (join.Failed(e, "segment test")) throw;
  }
  return total;
}

// The same for a write of `range` from `data`.
inline void WritePieces(FileSegment* segment, Range range, const char* data,
                        const WriteOptions& options,
                        FileSegment::IoCallback io_callback) {
  TransferJoin join(std::move(io_callback));
  try {
    LayoutCursor cursor(range,
                        [segment](int64_t) { return SegmentPlace(segment); });
    for (LayoutCursor::Piece piece; cursor.Next(&piece);) {
      segment->WritePiece(piece, WriteSourceAt(data, piece.position), options,
                          join.PieceCallback());
    }
  } catch (const std::exception& e) {
    if (join.Failed(e, "segment test")) throw;
  }
}

}  // namespace varnelo::testing_segments

#endif  // VARNELO_IO_CURSOR_TRANSFERS_FOR_TESTING_H_
