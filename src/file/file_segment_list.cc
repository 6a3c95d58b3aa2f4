// Copyright the libvarnelo authors.

#include "file/file_segment_list.h"

#include <algorithm>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/credentials_holder.h"
#include "file/file_io_metrics.h"
#include "file/layout_answer_bounds.h"
#include "file/plain_file_layout.h"
#include "io/file_segment.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/trace_log.h"
#include "time/clock.h"
#include "time/sleep.h"

namespace varnelo {

namespace {

constexpr int64_t kApplyLayoutIfFreeTimeoutS = 5;
constexpr int kApplyLayoutIfFreeRetrySleepUs = 500;

}  // namespace

FileSegmentList::FileSegmentList(Source source) : source_(std::move(source)) {}

FileSegmentList::~FileSegmentList() = default;

size_t FileSegmentList::Count() {
  ReadMostlyReaderLock lock(&lock_);
  return segments_.size();
}

// ===== Lookup
// ==================================================================

FileSegmentList::Lookup FileSegmentList::FindUnmutexed(int64_t offset) const {
  Lookup lookup;
  // segments_ is ordered by start and its ranges do not overlap.
  auto after = std::upper_bound(
      segments_.begin(), segments_.end(), offset,
      [](int64_t value, const std::unique_ptr<FileSegment>& segment) {
        return value < segment->GetSegmentOffset();
      });
  if (after != segments_.end()) lookup.next = after->get();
  if (after != segments_.begin() && (*(after - 1))->ContainsOffset(offset)) {
    lookup.segment = (after - 1)->get();
  }
  return lookup;
}

FileSegmentList::Lookup FileSegmentList::GetAndFetch(
    int64_t offset, const FetchOptions& options) {
  TraceScope trace("PlainFile::GetAndFetchSegment");
  VN_CHECK(!(options.allocate && options.cache_absent));
  {
    ReadMostlyReaderLock lock(&lock_);
    const Lookup lookup = FindUnmutexed(offset);
    if (lookup.segment != nullptr) return lookup;
    if (options.cache_absent &&
        Clock::Get()->NowSteadyMillis() <
            layout_time_ms_.load() +
                GetFileIOMetrics().cached_layout_ttl_ms.Get()) {
      return lookup;
    }
  }
  ReadMostlyWriterLock lock(&lock_);
  const Lookup lookup = FindUnmutexed(offset);
  if (lookup.segment != nullptr) return lookup;
  return FetchUnmutexed(offset, options);
}

FileSegmentList::Lookup FileSegmentList::FetchUnmutexed(
    int64_t offset, const FetchOptions& options) {
  const std::string& file_id = *source_.file_id;
  VN_THROW_UNLESS(source_.mrc_service != nullptr,
                  "No metadata service to fetch the segment of " << file_id);
  pbrpc::GetOrCreateSegmentRequest request;
  if (options.allocate) request.set_offset(offset);
  pbrpc::GetOrCreateSegmentResponse response;
  RpcControl control;
  CredentialsHolder* credentials = source_.credentials;
  control.SetPrepareRequestCallback(
      [credentials](google::protobuf::Message* message, const std::string&,
                    pbrpc::RPCHeader_ErrorResponse*) {
        auto* rq = dynamic_cast<pbrpc::GetOrCreateSegmentRequest*>(message);
        VN_CHECK(rq != nullptr);
        credentials->GetFileAccessCapability(rq->mutable_access_capability());
      });
  BoundSegmentAnswerLayout(&control);
  source_.mrc_service->get_or_create_segment(&control, &request, &response);
  control.Wait();
  VN_THROW_UNLESS(response.has_file_layout(),
                  "response.has_file_layout() failed: "
                      << rpc::ToShortTextRedacted(request));
  credentials->UpdateFromSegmentResponse(response);
  ApplyLayoutUnmutexed(response.file_layout());
  const Lookup lookup = FindUnmutexed(offset);
  VN_THROW_UNLESS(!options.allocate || lookup.segment != nullptr,
                  file_id << ", offset: " << offset << ", request: "
                          << rpc::ToShortTextRedacted(request) << ", response: "
                          << rpc::ToShortTextRedacted(response));
  if (options.apply_truncate_epoch && options.allocate &&
      lookup.segment != nullptr && !segments_.empty()) {
    const int64_t epoch =
        segments_.front()->GetFileSizeRecord().truncate_epoch();
    if (epoch > 0) lookup.segment->Truncate(0, epoch);
  }
  return lookup;
}

FileSegment* FileSegmentList::MaintenanceSegment(int64_t segment_start_offset) {
  return GetAndFetch(segment_start_offset, {}).segment;
}

int64_t FileSegmentList::PieceEnd(const Lookup& lookup, const Range& range,
                                  int64_t offset) {
  int64_t end = range.End();
  if (lookup.segment != nullptr) {
    end = std::min(end, lookup.segment->GetSegmentRange().End());
  } else if (lookup.next != nullptr) {
    end = std::min(end, lookup.next->GetSegmentOffset());
  }
  return std::max(end, offset);
}

void FileSegmentList::ForEachPiece(
    const Range& range, const FetchOptions& options,
    const std::function<void(const Piece&)>& visit) {
  for (int64_t done = 0; done < range.size();) {
    Piece piece;
    piece.offset = range.Begin() + done;
    piece.lookup = GetAndFetch(piece.offset, options);
    piece.length = PieceEnd(piece.lookup, range, piece.offset) - piece.offset;
    visit(piece);
    done += piece.length;
  }
}

LayoutCursor::Place FileSegmentList::Locate(int64_t offset,
                                            const FetchOptions& options) {
  const Lookup lookup = GetAndFetch(offset, options);
  LayoutCursor::Place place;
  if (lookup.segment != nullptr) {
    place.segment = lookup.segment;
    place.geometry = lookup.segment->Geometry();
  } else if (lookup.next != nullptr) {
    place.hole_end = lookup.next->GetSegmentOffset();
  }
  return place;
}

// ===== Fan-out
// =================================================================

void FileSegmentList::ForEach(const std::function<void(FileSegment*)>& step) {
  ReadMostlyReaderLock lock(&lock_);
  for (const std::unique_ptr<FileSegment>& segment : segments_)
    step(segment.get());
}

void FileSegmentList::ForEachInParallel(
    const char* task_name, const std::function<void(FileSegment*)>& step) {
  ReadMostlyReaderLock lock(&lock_);
  ForEachInParallelUnmutexed(task_name, step);
}

void FileSegmentList::ForEachInParallelUnmutexed(
    const char* task_name, const std::function<void(FileSegment*)>& step,
    Which which) const {
  TaskGroupWithException group(GetSegmentsThreadPool(),
                               OperationContext::Current());
  for (const std::unique_ptr<FileSegment>& segment : segments_) {
    if (which == Which::kErasureCoded &&
        !segment->base_segment()->SupportsEcOperations())
      continue;
    FileSegment* s = segment.get();
    group.Add(task_name, [s, &step] { step(s); });
  }
  group.JoinAndRethrow();
}

// ===== Layouts
// =================================================================

void FileSegmentList::ApplyLayoutUnmutexed(const pbrpc::FileLayout& layout) {
  const std::string& file_id = *source_.file_id;
  const pbrpc::FileStorageDescriptor& descriptor = *source_.descriptor;
  layout_time_ms_.store(Clock::Get()->NowSteadyMillis());
  if (layout.version() != 0 &&
      layout.version() <= applied_layout_version_.load())
    return;
  VN_THROW_UNLESS(
      static_cast<size_t>(layout.segment_size()) >= segments_.size(),
      "Shrinking segments list are currently unsupported: "
          << applied_layout_version_.load()
          << " new: " << rpc::ToShortTextRedacted(layout));
  VN_THROW_UNLESS(layout.segment_size() <= kMaxSegmentsPerLayout,
                  "The layout of " << file_id << " has "
                                   << layout.segment_size() << " segments");
  const bool had_segments = !segments_.empty();
  const pbrpc::DistributionSchema* first_distribution = nullptr;
  for (int i = 0; i < layout.segment_size(); ++i) {
    const pbrpc::Segment& segment = layout.segment(i);
    const pbrpc::OnDiskFormat& format =
        GetEffectiveOnDiskFormat(descriptor, segment);
    const pbrpc::DistributionSchema& distribution =
        GetEffectiveDistribution(descriptor, segment);
    if (first_distribution != nullptr) {
      VN_THROW_UNLESS(first_distribution->has_data_stripe_count(),
                      "invalid distribution_schema: "
                          << rpc::ToShortTextRedacted(*first_distribution));
      if (!mixed_layout_.load() && first_distribution->SerializeAsString() !=
                                       distribution.SerializeAsString()) {
        mixed_layout_.store(true);
      }
    } else {
      first_distribution = &distribution;
    }
    if (static_cast<size_t>(i) < segments_.size() &&
        segments_[i]->Matches(segment)) {
      continue;
    }
    // A new segment goes in at its place: before the first held one that
    // starts after it, never over one (the lookup's search relies on
    // ordered ranges that do not overlap).
    const Range new_range =
        SegmentRangeInFile(segment, format.object_size_bytes());
    const bool fits = (static_cast<size_t>(i) >= segments_.size() ||
                       new_range.End() <= segments_[i]->GetSegmentOffset()) &&
                      (i == 0 || segments_[i - 1]->GetSegmentRange().End() <=
                                     new_range.Begin());
    VN_THROW_UNLESS(fits, "The layout of " << file_id << " changes segment "
                                           << i << ": "
                                           << rpc::ToShortTextRedacted(layout));
    std::unique_ptr<FileSegment> built =
        source_.build(layout, i, format, distribution, had_segments);
    segments_.insert(segments_.begin() + i, std::move(built));
  }
  applied_layout_version_.store(layout.version());
}

void FileSegmentList::ApplyLayoutIfFree(const pbrpc::FileLayout& layout) {
  const int64_t deadline_s =
      Clock::Get()->NowSteadySeconds() + kApplyLayoutIfFreeTimeoutS;
  while (true) {
    if (applied_layout_version_.load() >= layout.version()) return;
    if (lock_.TryLockShared()) {
      const size_t count = segments_.size();
      lock_.UnlockShared();
      if (static_cast<size_t>(layout.segment_size()) == count) {
        applied_layout_version_.store(layout.version());
        return;
      }
      if (static_cast<size_t>(layout.segment_size()) < count &&
          layout.version() == 0)
        return;
      if (lock_.TryLock()) {
        try {
          ApplyLayoutUnmutexed(layout);
        } catch (...) {
          lock_.Unlock();
          throw;
        }
        lock_.Unlock();
        return;
      }
    }
    SleepForMicroseconds(kApplyLayoutIfFreeRetrySleepUs);
    if (Clock::Get()->NowSteadySeconds() >= deadline_s) {
      VN_LOG(kLogInfo)
          << "A new segment was discovered for file " << *source_.file_id
          << " but IO stack is too busy to be reconfigured. File will be "
             "reconfigured automatically with first IO to new segment.";
      return;
    }
  }
}

}  // namespace varnelo
