// Copyright the libvarnelo authors.
//
// StripedSegment: a segment whose stripes hold plain (replicated) data.
// A read or write takes the pieces a layout cursor cut (at object and
// chunk boundaries); each piece goes, one after another on the caller's
// thread, to the object cache of the stripe that holds it. Sync, flush,
// truncation and the size refresh fan out over the stripes on the pool
// "stripes" and are joined before they return. Erasure-coding operations
// are refused.
//
// Thread-safety: as BaseSegment; the stripe caches lock for themselves.

#ifndef VARNELO_IO_STRIPED_SEGMENT_H_
#define VARNELO_IO_STRIPED_SEGMENT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/base_segment.h"

namespace varnelo {

class StripedSegment : public BaseSegment {
 public:
  // Told the segment object number of an object a stripe cache evicted.
  using EvictionCallback = std::function<void(int64_t segment_object_no)>;
  // (segment object number, data, range in the object).
  using SegmentPagecacheCallback = std::function<void(
      int64_t segment_object_no, const char* data, Range range)>;

  StripedSegment(const BaseFileFactory& base_file_factory,
                 const std::string& file_id, int64_t segment_start_offset,
                 int64_t segment_length, int64_t object_size,
                 int32_t block_size, int32_t replication_factor,
                 const pbrpc::DistributionSchema& schema, bool writeable,
                 EvictionCallback eviction_callback,
                 SegmentPagecacheCallback pagecache_callback);
  ~StripedSegment() override;

  void UpdateCurrentFileSizeFromStorage() override;
  // Joins the prefetch tasks, then closes every stripe's cache in order.
  void Close() override;
  int64_t ReadPiece(const LayoutCursor::Piece& piece, ReadResultView* result,
                    const ReadOptions& options,
                    IoCallback io_callback) override;
  void WritePiece(const LayoutCursor::Piece& piece, const char* data,
                  const WriteOptions& options, IoCallback io_callback) override;
  bool TakesStripePieces() const override { return true; }
  int64_t ReadDirtyAndDiscard(int64_t object_no, Range range,
                              ReadResultView* result,
                              BlockMarkerView* read_blocks) override;
  int32_t Prefetch(int64_t object_no, IoCallback io_callback) override;
  void Prefetch(PrefetchOperation::Range range) override;
  void Sync() override;
  void Flush() override;
  void Freeze() override;
  void TruncateOnStorage(int64_t new_segment_size,
                         int64_t truncate_epoch) override;
  void CatchUp(const std::vector<int>& stripes) override;
  void GetRebuildState(jni::EcRebuildState* state) override;
  void RebuildObject(int64_t row, const std::vector<int>& stripes) override;
  void RebuildStripes(const std::vector<int>& stripes) override;
  bool ConvertEcEncryption() override;
  void CheckConsistencyAndRepair(
      int64_t timestamp_s,
      const std::vector<int64_t>& stripe_replica_set_version) override;
  void UpdateEcState() override {}
  void UpdateEcStateAfterOtherWriters() override {}
  void ResetEcStateForReading() override;
  void DiscardUnwrittenData() override;
  std::string GetEcStateString() override { return "N/A"; }
  nlohmann::json GetRedundancyStatus() override;
  Range AlignRangeToBlocks(int64_t offset, int64_t length) override;
  bool SupportsEcOperations() override { return false; }
  void ValidateFileSize() override {}

 private:
  [[noreturn]] void Refuse(const char* operation) const;
  // The segment as the layout cursor sees it, in segment offsets.
  LayoutCursor::Geometry SegmentGeometry() const;
  // `visit` for the pieces of `range` of segment object `object_no`, in
  // segment offsets (positions count from the range's begin).
  void ForEachPieceOfObject(
      int64_t object_no, Range range,
      const std::function<void(const LayoutCursor::Piece&)>& visit) const;
};

}  // namespace varnelo

#endif  // VARNELO_IO_STRIPED_SEGMENT_H_
