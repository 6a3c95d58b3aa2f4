// Copyright the libvarnelo authors.
//
// SegmentSizes: a coded segment's size record and its stripes' sizes. The
// record (BaseSegment's) is the segment's logical size, truncate epoch and
// allocated bytes; each stripe's cache keeps its share of that size (what
// its storage file holds for it). The sizes come from the metadata
// service (GetLatestFileSize), from the stripes' answers to a lease
// acquisition (ApplyFileSizeUpdates: the healthy stripes vote when all
// answered, else the metadata service decides), or from the file at open;
// a newer record is handed down to every stripe's cache.
//
// What it needs of the segment: its size record and geometry (the
// BaseSegment), its stripes, state holder, lease holder, the per-stripe
// requests (to tell a truncation the stripes have not taken yet), the
// segment's mutex, and the metadata service's answer (the retriever).
//
//   segment mutex held, the stripes' sizes read with the lease:
//   sizes.ApplyFileSizeUpdates(stripe_sizes);
//
// Thread-safety: size_fetched_for_lease_ is under the segment's mutex (the
// first in the segment's lock order), which ApplyFileSizeUpdates' caller
// holds: clang cannot tie the mutex its caller holds to the pointer kept
// here, so the method asserts it (Mutex::AssertHeld) and the rest of its
// body is checked against that. The other methods
// need no lock of the segment: the record has the base's own mutex, the
// stripes' caches theirs (both innermost).

#ifndef VARNELO_FILE_CODED_SEGMENT_SIZES_H_
#define VARNELO_FILE_CODED_SEGMENT_SIZES_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "base/thread_annotations.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/stripe_requests.h"
#include "io/base_segment.h"
#include "io/file_stripe.h"
#include "threads/mutex.h"

namespace varnelo {

class SegmentSizes {
 public:
  using StripeSizes = StripeRequests::StripeSizes;
  // Fills the response with the file's size and truncate epoch as the
  // metadata service knows them; throws PosixErrorException or
  // VarneloException when it cannot.
  using FileSizeRetriever = std::function<void(pbrpc::OSDWriteResponse*)>;

  struct Segment {
    // File id, size record, geometry and the stripes' caches.
    BaseSegment* geometry = nullptr;
    const std::vector<FileStripe*>* stripes = nullptr;
    EcStateHolder* state = nullptr;
    EcLeaseHolder* lease = nullptr;
    StripeRequests* requests = nullptr;
    int64_t segment_max_length = 0;
    // The segment's mutex.
    Mutex* mutex = nullptr;
    // May be empty: the metadata service is not asked (GetLatestFileSize
    // must not be called then).
    FileSizeRetriever retriever;
  };

  explicit SegmentSizes(Segment segment);

  SegmentSizes(const SegmentSizes&) = delete;
  SegmentSizes& operator=(const SegmentSizes&) = delete;

  // The open-time size: every stripe's cache takes its share of
  // `segment_size` with `truncate_epoch`, the record the size (when it
  // orders above the record's), and the record is published.
  void InitializeFromFile(int64_t segment_size, int64_t truncate_epoch);
  // Every stripe UNUSED with an empty state; the stripes' caches hold
  // nothing.
  void InitializeAsEmpty();
  // Whether the metadata service can be asked.
  bool CanAskMetadataService() const { return static_cast<bool>(retriever_); }
  // The metadata service's size of the file, cut to the segment; the
  // record's own when that orders above it. Throws PosixErrorException
  // (EAGAIN for a transient failure; the errno of a PosixErrorException
  // of the retriever, which counts error_on_getfile_size, otherwise).
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetLatestFileSize();
  // The stripes' size answers of a lease acquisition (one per stripe;
  // internal checks: as many as stripes, the state loaded). The allocated
  // bytes of each healthy stripe that answered count. When every stripe is
  // healthy, those that answered vote: the newest truncate epoch wins (a
  // stripe of an older one is reset to OUTDATED) and the largest size a
  // data stripe implies; the stripes that are not healthy then hold
  // nothing in their caches. Otherwise the metadata service's size counts,
  // asked once per lease, unless the stripes show a truncation it has not
  // taken yet: until that cut, what the healthy stripes hold stands
  // (PropagateWhatHealthyStripesHold). The record is published either way.
  // The caller holds the segment's mutex.
  void ApplyFileSizeUpdates(const StripeSizes& file_size_updates);
  // Stores `record` when it orders above the segment's; then every stripe's
  // cache takes its share of it.
  void PropagateFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record);

 private:
  // Every stripe's cache takes its share of a segment of `segment_size`
  // bytes at `truncate_epoch`.
  void CutStripeCaches(int64_t segment_size, int64_t truncate_epoch);
  // A truncation announced but not made yet: the stripes hold what came
  // before it, which the segment's record may not know (a truncating open
  // starts without it). The healthy stripes that answered with the newest
  // epoch among them give their caches their own sizes and the record the
  // largest size a data stripe implies: the least the segment holds, since
  // a data stripe away may hold its last block.
  void PropagateWhatHealthyStripesHold(const StripeSizes& file_size_updates);
  // `update` of stripe `stripe` as a size record of the segment.
  pbrpc::UpdateFileSizeRequest_FileSizeRecord AsRecord(
      int stripe, const pbrpc::OSDWriteResponse& update) const;

  BaseSegment& geometry_;
  const std::vector<FileStripe*>& stripes_;
  EcStateHolder* const state_;
  EcLeaseHolder* const lease_;
  StripeRequests* const requests_;
  const int64_t segment_max_length_;
  Mutex* const mutex_;
  const FileSizeRetriever retriever_;
  // The lease (EcLeaseHolder::GetCurrentLease) under which the metadata
  // service's size was last fetched; 0 for none.
  uint64_t size_fetched_for_lease_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_SEGMENT_SIZES_H_
