// Copyright the libvarnelo authors.
//
// PlainFile: segment lookup, fetching segments at the metadata service and
// the per-segment fan-out.

#include <algorithm>
#include <limits>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/credentials_holder.h"
#include "file/advisory_lock_manager.h"
#include "file/file_io_metrics.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/trace_log.h"
#include "time/clock.h"

namespace varnelo {

PlainFile::SegmentLookup PlainFile::FindSegmentUnmutexed(int64_t offset) {
  SegmentLookup lookup;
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

PlainFile::SegmentLookup PlainFile::GetAndFetchSegment(int64_t offset,
                                                       bool allocate_segment,
                                                       bool apply_truncate_epoch,
                                                       bool cache_absent_segments) {
  TraceScope trace("PlainFile::GetAndFetchSegment");
  VN_CHECK(!(allocate_segment && cache_absent_segments));
  {
    ReaderLock segments(&segments_lock_);
    const SegmentLookup lookup = FindSegmentUnmutexed(offset);
    if (lookup.segment != nullptr) return lookup;
    if (cache_absent_segments &&
        Clock::Get()->NowSteadyMillis() <
            layout_time_ms_.load() + GetFileIOMetrics().cached_layout_ttl_ms.Get()) {
      return lookup;
    }
  }
  WriterLock segments(&segments_lock_);
  SegmentLookup lookup = FindSegmentUnmutexed(offset);
  if (lookup.segment != nullptr) return lookup;
  VN_THROW_UNLESS(mrc_service_client_ != nullptr,
                  "No metadata service to fetch the segment of " << global_file_id_);
  pbrpc::GetOrCreateSegmentRequest request;
  if (allocate_segment) request.set_offset(offset);
  pbrpc::GetOrCreateSegmentResponse response;
  RpcControl control;
  CredentialsHolder* credentials = credentials_holder_;
  control.SetPrepareRequestCallback([credentials](google::protobuf::Message* message,
                                                  const std::string&,
                                                  pbrpc::RPCHeader_ErrorResponse*) {
    auto* rq = dynamic_cast<pbrpc::GetOrCreateSegmentRequest*>(message);
    VN_CHECK(rq != nullptr);
    credentials->GetFileAccessCapability(rq->mutable_access_capability());
  });
  mrc_service_client_->get_or_create_segment(&control, &request, &response);
  control.Wait();
  VN_THROW_UNLESS(response.has_file_layout(),
                  "response.has_file_layout() failed: " << rpc::ToShortTextRedacted(request));
  credentials_holder_->UpdateFromSegmentResponse(response);
  ReconfigureUnmutexed(response.file_layout());
  lookup = FindSegmentUnmutexed(offset);
  VN_THROW_UNLESS(!allocate_segment || lookup.segment != nullptr,
                  global_file_id_ << ", offset: " << offset
                                  << ", request: " << rpc::ToShortTextRedacted(request)
                                  << ", response: " << rpc::ToShortTextRedacted(response));
  if (apply_truncate_epoch && allocate_segment && lookup.segment != nullptr &&
      !segments_.empty()) {
    const int64_t epoch = segments_.front()->GetFileSizeRecord().truncate_epoch();
    if (epoch > 0) lookup.segment->Truncate(0, epoch);
  }
  return lookup;
}

int64_t PlainFile::PieceEnd(const SegmentLookup& lookup, const Range& range,
                            int64_t offset) {
  int64_t end = range.End();
  if (lookup.segment != nullptr) {
    end = std::min(end, lookup.segment->GetSegmentRange().End());
  } else if (lookup.next != nullptr) {
    end = std::min(end, lookup.next->GetSegmentOffset());
  }
  return std::max(end, offset);
}

Range PlainFile::GetBlockAlignedRange(int64_t begin, int64_t size) {
  const SegmentLookup first_lookup = GetAndFetchSegment(begin, true, true, false);
  const Range first = first_lookup.segment->AlignRangeToBlocks(begin, size);
  if (first.End() >= begin + size) return first;
  const SegmentLookup last_lookup = GetAndFetchSegment(begin + size, true, true, false);
  const int64_t last_start = last_lookup.segment->GetSegmentOffset();
  const Range last = last_lookup.segment->AlignRangeToBlocks(last_start, begin + size - last_start);
  return Range(first.Begin(), last_start + last.size() - first.Begin());
}

bool PlainFile::CheckIfFirstOrLastSegmentBlockPartiallyLocked(const Range& range) {
  if (range.size() <= 0) return false;
  FileSegment* first = GetAndFetchSegment(range.Begin(), true, true, false).segment;
  FileSegment* last = GetAndFetchSegment(range.End() - 1, true, true, false).segment;
  if (lock_manager_ == nullptr) return false;
  if (first == last) {
    return lock_manager_->CheckIfBlockIsPartiallyLocked(range, first->GetBlockSize());
  }
  const Range in_first(range.Begin(), first->GetSegmentRange().End() - range.Begin());
  if (lock_manager_->CheckIfBlockIsPartiallyLocked(in_first, first->GetBlockSize())) {
    return true;
  }
  const Range in_last(last->GetSegmentOffset(), range.End() - last->GetSegmentOffset());
  return lock_manager_->CheckIfBlockIsPartiallyLocked(in_last, last->GetBlockSize());
}

FileSegment* PlainFile::MaintenanceSegment(int64_t segment_start_offset) {
  return GetAndFetchSegment(segment_start_offset, false, false, false).segment;
}

void PlainFile::ForEachSegmentInParallel(const char* task_name,
                                         const std::function<void(FileSegment*)>& step,
                                         bool only_erasure_coded) {
  TaskGroupWithException group(GetSegmentsThreadPool(), OperationContext::Current());
  for (auto& segment : segments_) {
    if (only_erasure_coded && !segment->IsErasureCoded()) continue;
    FileSegment* s = segment.get();
    group.Add(task_name, [s, &step] { step(s); });
  }
  group.JoinAndRethrow();
}

void PlainFile::SetFileHasJustBeenCreated() {
  ReaderLock segments(&segments_lock_);
  VN_THROW_UNLESS(segments_.size() == 1,
                  "The created file " << global_file_id_ << " has " << segments_.size()
                                      << " segments");
  for (auto& segment : segments_) segment->SetFileHasJustBeenCreated();
}

size_t PlainFile::GetNumberOfSegments() {
  ReaderLock segments(&segments_lock_);
  return segments_.size();
}

osd::StorageService* PlainFile::GetLockingOsdClient() {
  ReaderLock segments(&segments_lock_);
  VN_THROW_UNLESS(!segments_.empty(), "No segment holds the locks of " << global_file_id_);
  return segments_.front()->GetLockingOsdClientForStripe(0);
}

}  // namespace varnelo
