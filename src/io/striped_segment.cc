// Copyright the libvarnelo authors.

#include "io/striped_segment.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "async_io/async_io_response_collector.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/block_marker.h"
#include "cache/common/read_result.h"
#include "cache/object_cache_io.h"
#include "io/file_stripe.h"
#include "tasks/task_group.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/trace_log.h"

namespace varnelo {

StripedSegment::StripedSegment(const BaseFileFactory& base_file_factory,
                               const std::string& file_id,
                               int64_t segment_start_offset,
                               int64_t segment_length, int64_t object_size,
                               int32_t block_size, int32_t replication_factor,
                               const pbrpc::DistributionSchema& schema,
                               bool writeable,
                               EvictionCallback eviction_callback,
                               SegmentPagecacheCallback pagecache_callback)
    : BaseSegment(base_file_factory, file_id, segment_start_offset,
                  segment_length, object_size, block_size, replication_factor,
                  schema, writeable,
                  eviction_callback
                      ? StripeValueCallback(
                            [eviction_callback,
                             stripes = int64_t{schema.data_stripe_count()} +
                                       schema.code_stripe_count()](
                                int stripe, int64_t object_no) {
                              eviction_callback(object_no * stripes + stripe);
                            })
                      : StripeValueCallback(),
                  pagecache_callback
                      ? PagecacheStoreCallback(
                            [pagecache_callback,
                             stripes = int64_t{schema.data_stripe_count()} +
                                       schema.code_stripe_count()](
                                int64_t object_no, int stripe, const char* data,
                                Range range) {
                              pagecache_callback(object_no * stripes + stripe,
                                                 data, range);
                            })
                      : PagecacheStoreCallback(),
                  StorageRequestHook()) {}

StripedSegment::~StripedSegment() = default;

[[noreturn]] void StripedSegment::Refuse(const char* operation) const {
  throw VarneloException(std::string("Calling ") + operation +
                         " on a file that does not support it:" + file_id_);
}

void StripedSegment::CatchUp(const std::vector<int>&) { Refuse("CatchUp"); }
void StripedSegment::GetRebuildState(jni::EcRebuildState*) {
  Refuse("GetRebuildState");
}
void StripedSegment::RebuildObject(int64_t, const std::vector<int>&) {
  Refuse("RebuildObject");
}
void StripedSegment::RebuildStripes(const std::vector<int>&) {
  Refuse("RebuildStripes");
}
bool StripedSegment::ConvertEcEncryption() { Refuse("ConvertEcEncryption"); }
void StripedSegment::CheckConsistencyAndRepair(int64_t,
                                               const std::vector<int64_t>&) {
  Refuse("CheckConsistencyAndRepair");
}
void StripedSegment::ResetEcStateForReading() {
  Refuse("ResetEcStateForReading");
}

void StripedSegment::Close() {
  prefetch_tasks_.Join();
  for (auto& stripe : stripes_) stripe->GetObjectCacheIO()->Close();
}

void StripedSegment::Freeze() {
  for (auto& stripe : stripes_) stripe->GetObjectCacheIO()->FreezeFile(0);
}

void StripedSegment::DiscardUnwrittenData() {
  for (auto& stripe : stripes_) stripe->GetObjectCacheIO()->DiscardAllObjects();
}

nlohmann::json StripedSegment::GetRedundancyStatus() {
  return nlohmann::json{{"redundancy", "Replicated"},
                        {"segment_start_offset", segment_start_offset_},
                        {"segment_length", segment_length_},
                        {"status", "OK"},
                        {"details", ""}};
}

Range StripedSegment::AlignRangeToBlocks(int64_t offset, int64_t length) {
  const int64_t begin = offset / block_size_ * block_size_;
  const int64_t aligned_length =
      (length + block_size_ - 1) / block_size_ * block_size_;
  return Range(begin, std::min(aligned_length, segment_length_ - begin));
}

LayoutCursor::Geometry StripedSegment::SegmentGeometry() const {
  return {.begin = 0,
          .length = segment_length_,
          .object_size = object_size_,
          .chunk_size = chunk_size_,
          .stripe_count = GetNumStripes()};
}

void StripedSegment::ForEachPieceOfObject(
    int64_t object_no, Range range,
    const std::function<void(const LayoutCursor::Piece&)>& visit) const {
  const LayoutCursor::Geometry geometry = SegmentGeometry();
  LayoutCursor cursor(
      Range(object_no * object_size_ + range.Begin(), range.size()),
      [&geometry](int64_t) {
        LayoutCursor::Place place;
        place.geometry = geometry;
        return place;
      });
  for (LayoutCursor::Piece piece; cursor.Next(&piece);) visit(piece);
}

int64_t StripedSegment::ReadPiece(const LayoutCursor::Piece& piece,
                                  ReadResultView* result,
                                  const ReadOptions& options,
                                  IoCallback io_callback) {
  ObjectCacheIO* cache = stripes_[piece.stripe_no]->GetObjectCacheIO();
  if (!io_callback) {
    return cache->Read(piece.stripe_object_no, piece.range_in_stripe_object,
                       result, options, 0, nullptr);
  }
  // The cache keeps the piece's views until the piece has completed: they
  // live as long as its callback.
  struct PieceViews {
    std::optional<ReadResultView> result;
    std::optional<BlockMarkerView> markers;
  };
  auto views = std::make_shared<PieceViews>();
  if (result != nullptr) views->result.emplace(*result);
  if (options.markers != nullptr) views->markers.emplace(*options.markers);
  ReadOptions piece_options = options;
  piece_options.markers = views->markers ? &*views->markers : nullptr;
  return cache->Read(
      piece.stripe_object_no, piece.range_in_stripe_object,
      views->result ? &*views->result : nullptr, piece_options, 0,
      [views, io_callback = std::move(io_callback)](int64_t value) {
        io_callback(value);
      });
}

void StripedSegment::WritePiece(const LayoutCursor::Piece& piece,
                                const char* data, const WriteOptions& options,
                                IoCallback io_callback) {
  FileStripe* stripe = stripes_[piece.stripe_no].get();
  if (io_callback) stripe->GetBaseFile()->TakeJustCreated();
  stripe->GetObjectCacheIO()->Write(piece.stripe_object_no,
                                    piece.range_in_stripe_object, data, options,
                                    std::move(io_callback));
}

int64_t StripedSegment::ReadDirtyAndDiscard(int64_t object_no, Range range,
                                            ReadResultView* result,
                                            BlockMarkerView* read_blocks) {
  VN_CHECK(result != nullptr);
  VN_CHECK(read_blocks != nullptr);
  if (range.size() <= 0) return 0;
  int64_t total = 0;
  ForEachPieceOfObject(object_no, range, [&](const LayoutCursor::Piece& piece) {
    BlockMarkerView marker_view =
        read_blocks->CreateView(Range(piece.position, piece.length));
    ReadResultView sub_view(result, piece.position, piece.length);
    int64_t bytes =
        stripes_[piece.stripe_no]->GetObjectCacheIO()->ReadDirtyAndDiscard(
            piece.stripe_object_no, piece.range_in_stripe_object, &sub_view,
            &marker_view);
    if (bytes < piece.length) {
      bytes = GetReadableBytes(piece.object_no, piece.offset_in_object,
                               piece.length);
    }
    total += bytes;
  });
  return total;
}

int32_t StripedSegment::Prefetch(int64_t object_no, IoCallback io_callback) {
  TraceScope trace("StripedSegment::Prefetch");
  AsyncIoResponseCollector* collector =
      AsyncIoResponseCollector::Create(std::move(io_callback));
  const int64_t stripe_count = GetNumStripes();
  const int64_t stripe_object = object_no / stripe_count;
  if (PrefetchesByRows()) {
    collector->set_operations_in_flight(stripe_count);
    for (int i = 0; i < stripe_count; ++i) {
      AsyncPrefetch(i, stripe_object, collector->GetPieceCallback());
    }
    return static_cast<int32_t>(stripe_count - object_no % stripe_count);
  }
  collector->set_operations_in_flight(1);
  AsyncPrefetch(static_cast<int>(object_no % stripe_count), stripe_object,
                collector->GetPieceCallback());
  return 1;
}

void StripedSegment::Prefetch(PrefetchOperation::Range range) {
  const int64_t unit =
      PrefetchesByRows() ? object_size_ * data_blocks_ : object_size_;
  if (!range.AlignToBlocks(unit)) {
    range.Fail("Failed to align prefetch range to " + std::to_string(unit));
    return;
  }
  const Range relative = range.GetRelativeRange();
  const int64_t e = relative.Begin();
  const int64_t length = relative.size();
  const int64_t s = object_size_;
  const int64_t d = data_blocks_;
  const int64_t row = s * d;
  const int64_t first = (e % row) / s;
  const int64_t end_row = row * ((e + length + row - 1) / row);
  const int64_t trailing = (end_row - e - length) / s;
  const int64_t row_begin = row * (e / row);
  const int64_t stripe_begin = row_begin / d;
  const int64_t stripe_end = (end_row - row_begin) / d + stripe_begin;
  for (int64_t i = 0; i < d; ++i) {
    const int64_t begin = i < first ? stripe_begin + s : stripe_begin;
    const int64_t end = i >= d - trailing ? stripe_end - s : stripe_end;
    if (end <= begin) continue;
    Expected<PrefetchOperation::Range> sub_range =
        range.CreateSubRange(begin, end - begin);
    if (!sub_range.has_value()) {
      range.Fail(sub_range.error());
      return;
    }
    std::shared_ptr<ObjectCacheIO> cache =
        stripes_[i]->GetObjectCacheIOShared();
    cache->QueuePrefetchRange(*sub_range);
  }
}

void StripedSegment::Sync() {
  TaskGroupWithException group(GetStripesThreadPool(),
                               OperationContext::Current());
  for (auto& stripe : stripes_) {
    ObjectCacheIO* cache = stripe->GetObjectCacheIO();
    group.Add("ObjectCacheIO::Sync", [cache] { cache->Sync(); });
  }
  group.JoinAndRethrow();
}

void StripedSegment::Flush() {
  TaskGroupWithException group(GetStripesThreadPool(),
                               OperationContext::Current());
  for (auto& stripe : stripes_) {
    ObjectCacheIO* cache = stripe->GetObjectCacheIO();
    group.Add("ObjectCacheIO::Flush", [cache] { cache->Flush(); });
  }
  group.JoinAndRethrow();
}

void StripedSegment::TruncateOnStorage(int64_t new_segment_size,
                                       int64_t truncate_epoch) {
  const int64_t stripe_count = GetNumStripes();
  const int64_t last_stripe =
      new_segment_size == 0
          ? 0
          : ((new_segment_size - 1) / chunk_size_) % stripe_count;
  // The stripe that holds the new end first: the others only follow once
  // the size is settled there.
  stripes_[last_stripe]->GetObjectCacheIO()->Truncate(
      stripes_[last_stripe]->GetStripeSizeForSegmentSize(new_segment_size),
      truncate_epoch);
  TaskGroupWithException group(GetStripesThreadPool(),
                               OperationContext::Current());
  for (int64_t i = 0; i < stripe_count; ++i) {
    if (i == last_stripe) continue;
    FileStripe* stripe = stripes_[i].get();
    group.Add("ObjectCacheIO::Truncate",
              [stripe, new_segment_size, truncate_epoch] {
                stripe->GetObjectCacheIO()->Truncate(
                    stripe->GetStripeSizeForSegmentSize(new_segment_size),
                    truncate_epoch);
              });
  }
  group.JoinAndRethrow();
}

void StripedSegment::UpdateCurrentFileSizeFromStorage() {
  if (stripes_.size() == 1) {
    stripes_[0]->GetBaseFile()->UpdateCurrentFileSizeFromStorage();
    return;
  }
  TaskGroupWithException group(GetStripesThreadPool(),
                               OperationContext::Current());
  for (auto& stripe : stripes_) {
    BaseFile* file = stripe->GetBaseFile();
    group.Add("BaseFile::UpdateCurrentFileSizeFromStorage",
              [file] { file->UpdateCurrentFileSizeFromStorage(); });
  }
  group.JoinAndRethrow();
}

}  // namespace varnelo
