// Copyright the libvarnelo authors.
//
// CodedSegment: the segment's size record and the stripes' sizes.

#include "file/coded/coded_segment.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "io/file_size_updater.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "time/sleep.h"

namespace varnelo {

// ===== File sizes ===========================================================

void CodedSegment::InitializeFileSize(int64_t segment_size,
                                      int64_t truncate_epoch, bool,
                                      bool* stripes_wrong, bool* second_flag) {
  TraceScope trace("CodedSegment::InitializeFileSize::begin",
                   "CodedSegment::InitializeFileSize::end");
  MutexLock lock(&mutex_);
  for (auto& stripe : stripes_) {
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(
        stripe->GetStripeSizeForSegmentSize(segment_size));
    response.set_truncate_epoch(truncate_epoch);
    stripe->GetObjectCacheIO()->UpdateFileSizeFromTruncate(response);
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record = GetFileSizeRecord();
  record.set_logical_size_in_bytes(segment_size);
  record.set_truncate_epoch(truncate_epoch);
  PropagateFileSizeRecord(record);
  // The size the file already knows goes back to it: the callback only
  // publishes the record, it does not mark the file modified.
  NotifyFileSizeRecord();
  if (stripes_wrong != nullptr) *stripes_wrong = false;
  if (second_flag != nullptr) *second_flag = false;
}

void CodedSegment::InitializeAsEmpty() {
  std::vector<StripeState> states(stripes_.size());
  for (StripeState& state : states) {
    state.health = StripeHealth::UNUSED;
    state.ec_state.set_commit_id(0);
    state.ec_state.set_dirty(false);
  }
  ec_state_holder_.Update(std::move(states));
  for (auto& stripe : stripes_) {
    stripe->GetObjectCacheIO()->InitializeEmptyFileSize();
  }
}

void CodedSegment::InitializeNewSegment() { InitializeAsEmpty(); }

void CodedSegment::UpdateCurrentFileSizeFromStorage() {}

void CodedSegment::SetFileHasJustBeenCreated() {
  InitializeAsEmpty();
  BaseSegment::SetFileHasJustBeenCreated();
}

void CodedSegment::PropagateFileSizeRecord(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  if (!MaybeUpdateFileSizeRecord(record)) return;
  for (auto& stripe : stripes_) {
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(
        stripe->GetStripeSizeForSegmentSize(record.logical_size_in_bytes()));
    response.set_truncate_epoch(record.truncate_epoch());
    stripe->GetObjectCacheIO()->UpdateFileSizeFromTruncate(response);
  }
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord CodedSegment::GetLatestFileSize() {
  VN_CHECK(file_size_retriever_) << " file_size_retriever_";
  pbrpc::OSDWriteResponse response;
  try {
    file_size_retriever_(&response);
  } catch (const PosixErrorException& e) {
    GetCodedMetrics().error_on_getfile_size.Increment();
    VN_LOG(kLogError) << "Cannot retrieve file size of " << file_id_
                      << " from metadata service: " << e.what();
    throw;
  } catch (const VarneloException& e) {
    throw PosixErrorException(EAGAIN,
                              "Cannot get file size of " + file_id_ +
                                  " due to transient error: " + e.what());
  }
  const int64_t segment_end = segment_start_offset_ + segment_max_length_;
  const int64_t size =
      std::max<int64_t>(0, std::min(response.size_in_bytes(), segment_end) -
                               segment_start_offset_);
  pbrpc::UpdateFileSizeRequest_FileSizeRecord fetched;
  fetched.set_logical_size_in_bytes(size);
  fetched.set_truncate_epoch(response.truncate_epoch());
  pbrpc::UpdateFileSizeRequest_FileSizeRecord own = GetFileSizeRecord();
  if (CompareFileSizeRecords(&fetched, &own) <= 0) return own;
  if (fetched.allocated_size_record_size() == 0) {
    *fetched.mutable_allocated_size_record() = own.allocated_size_record();
  }
  return fetched;
}

void CodedSegment::ApplyFileSizeUpdates(const StripeSizes& file_size_updates) {
  VN_CHECK(file_size_updates.size() == stripes_.size())
      << " file_size_updates.size() == stripes_.size()";
  VN_CHECK(ec_state_holder_.IsInitialized())
      << " ec_state_holder_.IsInitialized()";
  const int num_stripes = static_cast<int>(stripes_.size());
  auto as_record = [this](int stripe, const pbrpc::OSDWriteResponse& update) {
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
  };
  for (int i = 0; i < num_stripes; ++i) {
    if (file_size_updates[i].has_value() &&
        ec_state_holder_.IsStripeHealthyOrUnused(i)) {
      AbsorbStripeAllocatedBytes(i, as_record(i, *file_size_updates[i]));
    }
  }

  if (ec_state_holder_.CountHealthyOrUninitializedStripes() != num_stripes) {
    // Stripes that lag behind cannot vote; the metadata service knows the
    // size, once per lease.
    const uint64_t lease = ec_lease_holder_.GetCurrentLease();
    if (size_fetched_for_lease_ == 0 || size_fetched_for_lease_ != lease) {
      size_fetched_for_lease_ = lease;
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord latest =
          GetLatestFileSize();
      if (!stripe_requests_.IsTruncateAheadOfStripes(file_size_updates,
                                                     latest.truncate_epoch())) {
        PropagateFileSizeRecord(latest);
      }
    }
    NotifyFileSizeRecord();
    return;
  }

  // The HEALTHY stripes that answered vote: the newest truncate epoch, and
  // the largest size a data stripe implies (parity stripes carry no size of
  // their own).
  int64_t epoch = 0;
  int64_t size = 0;
  std::vector<int> voters;
  for (const int i : ec_state_holder_.GetCurrentHealthyStripes()) {
    if (!file_size_updates[i].has_value()) continue;
    voters.push_back(i);
    epoch = std::max(epoch, file_size_updates[i]->truncate_epoch());
  }
  for (const int i : voters) {
    const pbrpc::OSDWriteResponse& update = *file_size_updates[i];
    if (update.truncate_epoch() != epoch) {
      VN_LOG(kLogError) << "Stripe " << i << " of file " << file_id_
                        << " has outdated truncate epoch "
                        << update.truncate_epoch() << " (expected: " << epoch
                        << "). "
                        << "Marked as empty and outdated. Scrub/Catchup "
                           "required.";
      ec_state_holder_.ResetStripeToOutdated(i);
      continue;
    }
    if (i < data_blocks_) {
      size =
          std::max(size, stripes_[i]->GetSegmentSize(update.size_in_bytes()));
    }
    stripes_[i]->GetObjectCacheIO()->UpdateFileSizeFromTruncate(update);
    AbsorbStripeAllocatedBytes(i, as_record(i, update));
  }
  const std::vector<int> healthy = ec_state_holder_.GetCurrentHealthyStripes();
  for (int i = 0; i < num_stripes; ++i) {
    if (std::find(healthy.begin(), healthy.end(), i) == healthy.end()) {
      stripes_[i]->GetObjectCacheIO()->InitializeEmptyFileSize();
    }
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record = GetFileSizeRecord();
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  PropagateFileSizeRecord(record);
  NotifyFileSizeRecord();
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
