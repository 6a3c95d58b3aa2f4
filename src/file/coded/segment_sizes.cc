// Copyright the libvarnelo authors.

#include "file/coded/segment_sizes.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/file_size_holder.h"
#include "cache/object_cache_io.h"
#include "file/coded/coded_metrics.h"

namespace varnelo {

SegmentSizes::SegmentSizes(Segment segment)
    : geometry_(*segment.geometry),
      stripes_(*segment.stripes),
      state_(segment.state),
      lease_(segment.lease),
      requests_(segment.requests),
      segment_max_length_(segment.segment_max_length),
      mutex_(segment.mutex),
      retriever_(std::move(segment.retriever)) {}

void SegmentSizes::CutStripeCaches(int64_t segment_size,
                                   int64_t truncate_epoch) {
  for (FileStripe* stripe : stripes_) {
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(
        stripe->GetStripeSizeForSegmentSize(segment_size));
    response.set_truncate_epoch(truncate_epoch);
    stripe->GetObjectCacheIO()->UpdateFileSizeFromTruncate(response);
  }
}

void SegmentSizes::InitializeFromFile(int64_t segment_size,
                                      int64_t truncate_epoch) {
  CutStripeCaches(segment_size, truncate_epoch);
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      geometry_.GetFileSizeRecord();
  record.set_logical_size_in_bytes(segment_size);
  record.set_truncate_epoch(truncate_epoch);
  PropagateFileSizeRecord(record);
  // The size the file already knows goes back to it: the callback only
  // publishes the record, it does not mark the file modified.
  geometry_.NotifyFileSizeRecord();
}

void SegmentSizes::InitializeAsEmpty() {
  std::vector<StripeState> states(stripes_.size());
  for (StripeState& state : states) {
    state.health = StripeHealth::UNUSED;
    state.ec_state.set_commit_id(0);
    state.ec_state.set_dirty(false);
  }
  state_->Update(std::move(states));
  for (FileStripe* stripe : stripes_) {
    stripe->GetObjectCacheIO()->InitializeEmptyFileSize();
  }
}

void SegmentSizes::PropagateFileSizeRecord(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  if (!geometry_.MaybeUpdateFileSizeRecord(record)) return;
  CutStripeCaches(record.logical_size_in_bytes(), record.truncate_epoch());
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord SegmentSizes::GetLatestFileSize() {
  const std::string file_id = geometry_.GetFileId();
  VN_CHECK(retriever_) << " file_size_retriever_";
  pbrpc::OSDWriteResponse response;
  try {
    retriever_(&response);
  } catch (const PosixErrorException& e) {
    GetCodedMetrics().error_on_getfile_size.Increment();
    VN_LOG(kLogError) << "Cannot retrieve file size of " << file_id
                      << " from metadata service: " << e.what();
    throw;
  } catch (const VarneloException& e) {
    throw PosixErrorException(EAGAIN,
                              "Cannot get file size of " + file_id +
                                  " due to transient error: " + e.what());
  }
  const int64_t start = geometry_.segment_start_offset();
  const int64_t segment_end = start + segment_max_length_;
  const int64_t size = std::max<int64_t>(
      0, std::min(response.size_in_bytes(), segment_end) - start);
  pbrpc::UpdateFileSizeRequest_FileSizeRecord fetched;
  fetched.set_logical_size_in_bytes(size);
  fetched.set_truncate_epoch(response.truncate_epoch());
  pbrpc::UpdateFileSizeRequest_FileSizeRecord own =
      geometry_.GetFileSizeRecord();
  if (CompareFileSizeRecords(&fetched, &own) <= 0) return own;
  if (fetched.allocated_size_record_size() == 0) {
    *fetched.mutable_allocated_size_record() = own.allocated_size_record();
  }
  return fetched;
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord SegmentSizes::AsRecord(
    int stripe, const pbrpc::OSDWriteResponse& update) const {
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  // Only a data stripe's size says something about the segment's.
  if (!stripes_[stripe]->is_coding_stripe()) {
    record.set_logical_size_in_bytes(
        stripes_[stripe]->GetSegmentSize(update.size_in_bytes()));
  }
  record.set_truncate_epoch(update.truncate_epoch());
  if (update.has_allocated_size_in_bytes()) {
    pbrpc::AllocatedSizeRecord* entry = record.add_allocated_size_record();
    entry->set_device_class(static_cast<decltype(entry->device_class())>(
        static_cast<int>(update.device_class())));
    entry->set_allocated_size_in_bytes(update.allocated_size_in_bytes());
  }
  return record;
}

void SegmentSizes::PropagateWhatHealthyStripesHold(
    const StripeSizes& file_size_updates) {
  int64_t epoch = 0;
  for (const int i : state_->GetCurrentHealthyStripes()) {
    if (file_size_updates[i].has_value()) {
      epoch = std::max(epoch, file_size_updates[i]->truncate_epoch());
    }
  }
  int64_t size = 0;
  for (const int i : state_->GetCurrentHealthyStripes()) {
    if (!file_size_updates[i].has_value()) continue;
    const pbrpc::OSDWriteResponse& update = *file_size_updates[i];
    if (update.truncate_epoch() != epoch) continue;
    if (i < geometry_.data_blocks()) {
      size =
          std::max(size, stripes_[i]->GetSegmentSize(update.size_in_bytes()));
    }
    stripes_[i]->GetObjectCacheIO()->UpdateFileSizeFromTruncate(update);
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      geometry_.GetFileSizeRecord();
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  PropagateFileSizeRecord(record);
}

void SegmentSizes::ApplyFileSizeUpdates(const StripeSizes& file_size_updates) {
  mutex_->AssertHeld();
  VN_CHECK(file_size_updates.size() == stripes_.size())
      << " file_size_updates.size() == stripes_.size()";
  VN_CHECK(state_->IsInitialized()) << " ec_state_holder_.IsInitialized()";
  const int num_stripes = static_cast<int>(stripes_.size());
  for (int i = 0; i < num_stripes; ++i) {
    if (file_size_updates[i].has_value() &&
        state_->IsStripeHealthyOrUnused(i)) {
      geometry_.AbsorbStripeAllocatedBytes(i,
                                           AsRecord(i, *file_size_updates[i]));
    }
  }

  if (state_->CountHealthyOrUninitializedStripes() != num_stripes) {
    // Stripes that lag behind cannot vote; the metadata service knows the
    // size, once per lease.
    const uint64_t lease = lease_->GetCurrentLease();
    if (size_fetched_for_lease_ == 0 || size_fetched_for_lease_ != lease) {
      size_fetched_for_lease_ = lease;
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord latest =
          GetLatestFileSize();
      if (!requests_->IsTruncateAheadOfStripes(file_size_updates,
                                               latest.truncate_epoch())) {
        PropagateFileSizeRecord(latest);
      } else {
        PropagateWhatHealthyStripesHold(file_size_updates);
      }
    }
    geometry_.NotifyFileSizeRecord();
    return;
  }

  // The HEALTHY stripes that answered vote: the newest truncate epoch, and
  // the largest size a data stripe implies (parity stripes carry no size of
  // their own).
  int64_t epoch = 0;
  int64_t size = 0;
  std::vector<int> voters;
  for (const int i : state_->GetCurrentHealthyStripes()) {
    if (!file_size_updates[i].has_value()) continue;
    voters.push_back(i);
    epoch = std::max(epoch, file_size_updates[i]->truncate_epoch());
  }
  for (const int i : voters) {
    const pbrpc::OSDWriteResponse& update = *file_size_updates[i];
    if (update.truncate_epoch() != epoch) {
      VN_LOG(kLogError) << "Stripe " << i << " of file "
                        << geometry_.GetFileId()
                        << " has outdated truncate epoch "
                        << update.truncate_epoch() << " (expected: " << epoch
                        << "). "
                        << "Marked as empty and outdated. Scrub/Catchup "
                           "required.";
      state_->ResetStripeToOutdated(i);
      continue;
    }
    if (i < geometry_.data_blocks()) {
      size =
          std::max(size, stripes_[i]->GetSegmentSize(update.size_in_bytes()));
    }
    stripes_[i]->GetObjectCacheIO()->UpdateFileSizeFromTruncate(update);
    geometry_.AbsorbStripeAllocatedBytes(i, AsRecord(i, update));
  }
  const std::vector<int> healthy = state_->GetCurrentHealthyStripes();
  for (int i = 0; i < num_stripes; ++i) {
    if (std::find(healthy.begin(), healthy.end(), i) == healthy.end()) {
      stripes_[i]->GetObjectCacheIO()->InitializeEmptyFileSize();
    }
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      geometry_.GetFileSizeRecord();
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  PropagateFileSizeRecord(record);
  geometry_.NotifyFileSizeRecord();
}

}  // namespace varnelo
