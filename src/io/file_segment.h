// Copyright the libvarnelo authors.
//
// FileSegment: the file's front object of one segment of its layout. It
// knows the segment's range in the file, checks that every request lies
// inside it, describes itself to the file's layout cursor (Geometry) and
// hands each piece the cursor cut to the segment object behind it, one
// after another on the caller's thread. It keeps the operations that take
// or give file offsets and sizes (they become segment-relative on the way
// down, file-relative on the way up); every other operation is the
// segment object's own, reached through base_segment().
//
// Thread-safety: no lock of its own. Operations run on the caller's
// thread; the file orders layout changes against data operations.
// Completions of asynchronous pieces may arrive on any thread and meet in
// a WaitOnCallbacks<long>.

#ifndef VARNELO_IO_FILE_SEGMENT_H_
#define VARNELO_IO_FILE_SEGMENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/common/file_size_sink.h"
#include "cache/common/io_options.h"
#include "cache/common/prefetch_operation.h"
#include "cache/file_size_sink_with_source.h"
#include "io/base_segment.h"
#include "io/layout_cursor.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace varnelo {

// max(0, min(file_size, begin + length) - begin).
int64_t ToSegmentSize(int64_t file_size, int64_t segment_begin,
                      int64_t segment_length);

class FileSegment : public FileSizeSink {
 public:
  using IoCallback = std::function<void(int64_t)>;
  using LocalFileSizeUpdater =
      std::function<void(const pbrpc::UpdateFileSizeRequest_FileSizeRecord&)>;

  // Takes ownership of `base_segment`; `file_sink` (the file) outlives the
  // segment; `local_filesize_updater` must be set (internal check). The
  // file then registers this object as the segment's sink
  // (BaseSegment::file_size_sink) and UpdateLocalFileSize as its record
  // callback.
  FileSegment(const std::string& file_id, int64_t segment_start,
              int64_t segment_length, int64_t object_size, int32_t block_size,
              BaseSegment* base_segment, FileSizeSinkWithSource* file_sink,
              LocalFileSizeUpdater local_filesize_updater);
  ~FileSegment() override;

  FileSegment(const FileSegment&) = delete;
  FileSegment& operator=(const FileSegment&) = delete;

  // --- FileSizeSink ---
  bool MarkDirty() override;
  // A segment-relative record of the segment, passed to the file in file
  // terms (a size of 0 says nothing unless the segment starts the file).
  void HandleNewFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) override;

  // --- Data operations on file ranges inside the segment ---
  // One piece of this segment as the file's layout cursor cut it (with
  // Geometry), read into `window` (the piece's part of the caller's view)
  // or written from `data`; the counts and callbacks of BaseSegment's
  // ReadPiece and WritePiece.
  int64_t ReadPiece(const LayoutCursor::Piece& piece, ReadResultView* window,
                    const ReadOptions& options, IoCallback io_callback) {
    return base_segment_->ReadPiece(piece, window, options,
                                    std::move(io_callback));
  }
  void WritePiece(const LayoutCursor::Piece& piece, const char* data,
                  const WriteOptions& options, IoCallback io_callback) {
    base_segment_->WritePiece(piece, data, options, std::move(io_callback));
  }
  // The segment as the layout cursor cuts it: at chunks and stripes when
  // its segment object takes stripe pieces, else at objects.
  const LayoutCursor::Geometry& Geometry() const { return geometry_; }
  // Bytes the prefetch covers (whole objects); `io_callback` is required.
  int64_t Prefetch(Range range, IoCallback io_callback);
  int64_t ReadDirtyAndDiscard(Range range, ReadResultView* result,
                              BlockMarkerView* read_blocks);
  void Truncate(int64_t new_file_size, int64_t truncate_epoch);

  // --- Queries ---
  bool ContainsOffset(int64_t offset) const;
  // Whether `segment` of a new layout describes this very segment.
  bool Matches(const pbrpc::Segment& segment) const;
  int64_t GetSegmentOffset() const { return segment_range_.Begin(); }
  Range GetSegmentRange() const { return segment_range_; }
  int64_t GetObjectSize() const { return object_size_; }
  int32_t GetBlockSize() const { return block_size_; }
  int64_t ToSegmentSize(int64_t file_size) const;
  // The segment's record with the segment start added to its size.
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetFileSizeRecord();
  // A file-level record given to the segment in segment terms.
  void SetFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record);
  // The segment's record callback that the file installs.
  void UpdateLocalFileSize(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record);
  // The segment object behind: every other operation of the segment is
  // its own (and segment-relative).
  BaseSegment* base_segment() const { return base_segment_.get(); }

  // --- Operations in file terms ---
  void InitializeFileSize(int64_t file_size, int64_t truncate_epoch,
                          bool force_fix, bool* stripes_wrong,
                          bool* second_flag);
  void SetStripeFileSizes(int64_t file_size, int64_t truncate_epoch);
  // For a client that takes the file's lock after another client may have
  // written it: the coded segment's state is read again from the data
  // services, even if this client created the file and never asked them.
  // Without that, the state stayed the empty one of the creation, no row
  // counted as changed elsewhere, and reads ended at the creation's size.
  void UpdateEcStateAfterOtherWriters() {
    base_segment_->ForgetJustCreated();
    base_segment_->UpdateEcStateAfterOtherWriters();
  }
  // File offsets in, file offsets out.
  Range AlignRangeToBlocks(int64_t offset, int64_t length);
  void GetChangedObjects(const int64_t* inputs, int64_t* results,
                         uint8_t* bitmap, int64_t bitmap_length);

 private:
  // `visit` for the pieces of `range` (inside the segment).
  void ForEachPiece(
      Range range,
      const std::function<void(const LayoutCursor::Piece&)>& visit);

  const std::string file_id_;
  const Range segment_range_;
  const int64_t object_size_;
  const int32_t block_size_;
  std::unique_ptr<BaseSegment> base_segment_;
  const LayoutCursor::Geometry geometry_;
  FileSizeSinkWithSource* const file_sink_;
  LocalFileSizeUpdater local_filesize_updater_;
};

}  // namespace varnelo

#endif  // VARNELO_IO_FILE_SEGMENT_H_
