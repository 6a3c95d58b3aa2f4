// Copyright the libvarnelo authors.
//
// CodedSegment: BaseSegment's size operations, over the segment's sizes
// (SegmentSizes).

#include "file/coded/coded_segment.h"

#include "base/exceptions.h"
#include "base/log.h"
#include "file/coded/segment_sizes.h"
#include "threads/trace_log.h"

namespace varnelo {

// ===== File sizes ===========================================================

void CodedSegment::InitializeFileSize(int64_t segment_size,
                                      int64_t truncate_epoch, bool,
                                      bool* stripes_wrong, bool* second_flag) {
  TraceScope trace("CodedSegment::InitializeFileSize::begin",
                   "CodedSegment::InitializeFileSize::end");
  MutexLock lock(&mutex_);
  sizes_.InitializeFromFile(segment_size, truncate_epoch);
  if (stripes_wrong != nullptr) *stripes_wrong = false;
  if (second_flag != nullptr) *second_flag = false;
}

void CodedSegment::InitializeNewSegment() { sizes_.InitializeAsEmpty(); }

void CodedSegment::UpdateCurrentFileSizeFromStorage() {}

void CodedSegment::SetFileHasJustBeenCreated() {
  sizes_.InitializeAsEmpty();
  BaseSegment::SetFileHasJustBeenCreated();
}

void CodedSegment::ValidateFileSize() {
  try {
    EcLeaseReference reference = EnsureRepairable();
    if (ec_state_holder_.CountHealthyOrUninitializedStripes() !=
        static_cast<int32_t>(stripes_.size())) {
      VN_LOG(kLogInfo) << "Cannot validate file size for " << file_id_
                       << " because not all stripes are healthy and "
                          "available: "
                       << ec_state_holder_.ShortDescription();
    }
    if (file_size_sink_ != nullptr) {
      file_size_sink_->HandleNewFileSizeRecord(GetFileSizeRecord());
    }
  } catch (const EcErrorException& e) {
    if (e.ec_error() != EcErrorException::LEASE_LOCKED) throw;
  }
}

bool CodedSegment::MarkDirty() {
  if (ec_file_restored_.load()) return true;
  return BaseSegment::MarkDirty();
}

}  // namespace varnelo
