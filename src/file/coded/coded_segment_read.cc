// Copyright the libvarnelo authors.
//
// CodedSegment: BaseSegment's reads and prefetches, over the segment's
// reader (SegmentReader), and the count of the stripes that are away which
// the reads and the flushes share.

#include <algorithm>
#include <utility>
#include <vector>

#include "file/coded/coded_segment.h"
#include "file/coded/segment_reader.h"

namespace varnelo {

// ===== Read =================================================================

int64_t CodedSegment::Read(int64_t object_no, Range range,
                           ReadResultView* result, const ReadOptions& options,
                           IoCallback io_callback) {
  return reader_->Read(object_no, range, result, options,
                       std::move(io_callback));
}

int32_t CodedSegment::Prefetch(int64_t object_no, IoCallback io_callback) {
  return reader_->Prefetch(object_no, std::move(io_callback));
}

void CodedSegment::Prefetch(PrefetchOperation::Range range) {
  reader_->Prefetch(std::move(range));
}

void CodedSegment::ResetEcStateForReading() {
  reader_->SwitchToEmergencyReading();
}

// ===== Stripes away =========================================================

int32_t CodedSegment::CountStripesGoneForGood() {
  const std::vector<int> behind = ec_lease_holder_.GetRelockedStripesThatLag();
  int32_t gone = 0;
  for (int stripe = 0; stripe < static_cast<int>(stripes_.size()); ++stripe) {
    if (ec_state_holder_.IsStripeLost(stripe)) {
      ++gone;
    } else if (ec_state_holder_.IsStripeOutdated(stripe) &&
               !ec_lease_holder_.AsksLockAgain(stripe) &&
               std::find(behind.begin(), behind.end(), stripe) ==
                   behind.end()) {
      ++gone;
    }
  }
  return gone;
}

bool CodedSegment::MayWaitForStripesAway(int32_t gone_for_good,
                                         int32_t* passes) {
  return gone_for_good <= coding_blocks_ &&
         (*passes)++ < kPassesWhileStripesAway;
}

}  // namespace varnelo
