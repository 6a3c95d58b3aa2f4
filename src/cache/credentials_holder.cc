// Copyright the libvarnelo authors.

#include "cache/credentials_holder.h"

#include <set>
#include <sstream>
#include <utility>

#include <google/protobuf/util/message_differencer.h>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/scalar_metrics.h"
#include "rpc/common/secret_replace_printer.h"
#include "time/clock.h"
#include "time/sync/time_sync.h"
#include "util/oft/open_file_info.h"

namespace varnelo {

namespace {

// A capability with less validity left than this is renewed at open and
// accepted with a warning.
constexpr int64_t kRenewBeforeExpiryMs = 60000;

struct CredentialsMetrics {
  CounterMetric dropped_invalid_capability{
      "/client/file/dropped_invalid_capabilty",
      "Nr of times the client dropped an invalid capability update",
      {}};
  CounterMetric dropped_outdated_capability{
      "/client/file/dropped_outdated_capabilty",
      "Nr of times the client dropped an outdated capability update",
      {}};
  GaugeMetric dropped_outdated_capability_timestamp{
      "/client/file/dropped_outdated_capabilty_timestamp",
      "Timestamp of last occurrence when client dropped an outdated "
      "capability update",
      {}};
  CounterMetric dropped_outdated_file_layout{
      "/client/file/dropped_outdated_file_layout",
      "Nr of times the client dropped an outdated file layout update",
      {}};
  GaugeMetric dropped_outdated_file_layout_timestamp{
      "/client/file/dropped_outdated_file_layout_timestamp",
      "Timestamp of last occurrence when client dropped an outdated file "
      "layout update",
      {}};
};

CredentialsMetrics& GetCredentialsMetrics() {
  static NoDestructor<CredentialsMetrics> metrics;
  return *metrics;
}

[[maybe_unused]] const bool kCredentialsHolderRegisteredAtLoad =
    (GetCredentialsMetrics(), true);

int64_t GlobalNowMs() { return TimeSync::Get()->GetGlobalTimeMs(); }

std::string Short(const google::protobuf::Message& message) {
  return rpc::ToShortTextRedacted(message);
}

std::string Long(const google::protobuf::Message& message) {
  return rpc::ToTextRedacted(message);
}

// The four messages of a capability/layout mismatch, each on its own lines.
std::string Blocks(const pbrpc::FileAccessCapability& effective_capability,
                   const pbrpc::FileLayout& effective_layout,
                   const pbrpc::FileAccessCapability& received_capability,
                   const pbrpc::FileLayout& received_layout) {
  std::ostringstream text;
  text << "\nEffective capability: \n"
       << Long(effective_capability) << "\nEffective layout: \n"
       << Long(effective_layout) << "\nLast received capability: \n"
       << Long(received_capability) << "\nLast received layout: \n"
       << Long(received_layout);
  return text.str();
}

std::set<int64_t> DevicesOf(const pbrpc::ReplicaSet& replica_set) {
  return std::set<int64_t>(replica_set.device_id().begin(),
                           replica_set.device_id().end());
}

// Empty when both layouts have the same segments, stripes per segment and
// devices per stripe (as sets); else what differs first.
std::string ShapeDifference(const pbrpc::FileLayout& held,
                            const pbrpc::FileLayout& update) {
  if (held.segment_size() != update.segment_size()) {
    return std::to_string(update.segment_size()) + " segments instead of " +
           std::to_string(held.segment_size());
  }
  for (int segment_no = 0; segment_no < held.segment_size(); ++segment_no) {
    const pbrpc::Segment& held_segment = held.segment(segment_no);
    const pbrpc::Segment& updated = update.segment(segment_no);
    if (held_segment.stripe_size() != updated.stripe_size()) {
      return std::to_string(updated.stripe_size()) + " stripes instead of " +
             std::to_string(held_segment.stripe_size()) + " in segment " +
             std::to_string(segment_no);
    }
    for (int stripe_no = 0; stripe_no < held_segment.stripe_size();
         ++stripe_no) {
      if (DevicesOf(held_segment.stripe(stripe_no)) !=
              DevicesOf(updated.stripe(stripe_no)) ||
          held_segment.stripe(stripe_no).device_id_size() !=
              updated.stripe(stripe_no).device_id_size()) {
        return "other devices for stripe " + std::to_string(stripe_no) +
               " of segment " + std::to_string(segment_no);
      }
    }
  }
  return std::string();
}

}  // namespace

CredentialsHolder::CredentialsHolder(TriggerRenewalCallback trigger_new_cb)
    : trigger_new_cb_(std::move(trigger_new_cb)) {}

CredentialsHolder::~CredentialsHolder() {
  renewals_in_flight_.WaitForNoReferences();
}

void CredentialsHolder::SetOpenFileInfo(
    std::shared_ptr<OpenFileInfo> open_file_info) {
  open_file_info_ = std::move(open_file_info);
}

const std::shared_ptr<OpenFileInfo>& CredentialsHolder::GetOpenFileInfo()
    const {
  return open_file_info_;
}

void CredentialsHolder::SetLayoutChangedCallback(LayoutChangedCallback cb) {
  MutexLock lock(&callback_mutex_);
  std::swap(layout_changed_cb_, cb);
}

void CredentialsHolder::StopRenewals() {
  renewal_stopped_.exchange(true);
  renewals_in_flight_.WaitForNoReferences();
  trigger_new_cb_ = nullptr;
}

void CredentialsHolder::ValidateOpenResponse(
    const pbrpc::openResponse& open_response) {
  VN_THROW_UNLESS(open_response.has_file_storage_descriptor(),
                  "Open response is missing file storage descriptor");
  const pbrpc::FileStorageDescriptor& file_storage_descriptor =
      open_response.file_storage_descriptor();
  VN_THROW_UNLESS(file_storage_descriptor.has_access_capability(),
                  "File storage descriptor is missing access capability");
  VN_THROW_UNLESS(file_storage_descriptor.access_capability().has_access_mode(),
                  "File access capability is missing a access mode");
  if (open_response.has_external_location()) return;
  VN_THROW_UNLESS(file_storage_descriptor.has_file_layout(),
                  "File storage descriptor is missing file layout");
  VN_THROW_UNLESS(file_storage_descriptor.file_layout().has_version(),
                  "File storage descriptor is missing file layout version");
}

void CredentialsHolder::UpdateFromOpenResponse(
    const pbrpc::openResponse& open_response) {
  {
    WriterLock lock(&mutex_);
    ApplyOpenResponseUnmutexed(open_response);
  }
  RenewIfExpiringSoon(
      open_response.file_storage_descriptor().access_capability());
}

void CredentialsHolder::ResetFromOpenResponse(
    const pbrpc::openResponse& open_response) {
  {
    WriterLock lock(&mutex_);
    layout_.Clear();
    ApplyOpenResponseUnmutexed(open_response);
  }
  RenewIfExpiringSoon(
      open_response.file_storage_descriptor().access_capability());
}

bool CredentialsHolder::UpgradeFromOpenResponse(
    const pbrpc::openResponse& open_response) {
  ValidateOpenResponse(open_response);
  WriterLock lock(&mutex_);
  return UpgradeFromOpenResponseUnmutexed(open_response);
}

bool CredentialsHolder::ReplaceFromOpenResponse(
    const pbrpc::openResponse& open_response) {
  ValidateOpenResponse(open_response);
  WriterLock lock(&mutex_);
  capability_.Clear();
  return UpgradeFromOpenResponseUnmutexed(open_response);
}

void CredentialsHolder::UpdateFromSegmentResponse(
    const pbrpc::GetOrCreateSegmentResponse& response) {
  WriterLock lock(&mutex_);
  if (response.has_file_layout()) {
    MaybeUpdateFileLayout(response.file_layout(), /*log_outdated=*/false);
  }
  // A response without a capability counts as an incomplete update.
  UpdateCapabilityUnmutexed(response.access_capability());
}

void CredentialsHolder::UpdateFromRenewal(
    const pbrpc::FileAccessCapability& capability,
    const pbrpc::FileLayout& layout, bool triggered) {
  bool changed = false;
  {
    WriterLock lock(&mutex_);
    if (layout.version() > 0) {
      try {
        changed = MaybeUpdateFileLayout(layout, /*log_outdated=*/triggered);
      } catch (const VarneloException& e) {
        // No call waits for a renewal's answer: its layout is skipped, its
        // capability still taken, so that the file's requests go on.
        VN_LOG(kLogError) << "Ignoring the layout of a renewal answer: "
                          << e.what();
      }
    }
    UpdateCapabilityUnmutexed(capability);
    CheckCapabilityAgainstLayout(capability, layout);
  }
  if (triggered) RenewalFinished();
  if (changed) {
    MutexLock lock(&callback_mutex_);
    if (layout_changed_cb_) layout_changed_cb_(layout);
  }
}

void CredentialsHolder::RenewalFinished() { renewals_in_flight_.Decrease(); }

void CredentialsHolder::SetPermanentError(int32_t error) {
  WriterLock lock(&mutex_);
  permanent_error_ = error;
}

void CredentialsHolder::MarkVolumeDeleted() {
  WriterLock lock(&mutex_);
  volume_deleted_ = true;
}

void CredentialsHolder::SetExternalUrl(const std::string& url,
                                       int64_t expiration_ms) {
  WriterLock lock(&mutex_);
  external_url_ = url;
  external_url_expiration_ms_ = expiration_ms;
  ReportToOpenFileTable();
}

void CredentialsHolder::GetFileAccessCapability(
    pbrpc::FileAccessCapability* capability) {
  ReaderLock lock(&mutex_);
  GetFileAccessCapabilityUnmutexed(capability);
}

void CredentialsHolder::GetFileAccessCapabilityUnmutexed(
    pbrpc::FileAccessCapability* capability) {
  VN_CHECK(capability_.IsInitialized());
  capability->CopyFrom(capability_);
}

pbrpc::FileAccessCapability::Mode CredentialsHolder::GetAccessMode() {
  ReaderLock lock(&mutex_);
  return capability_.access_mode();
}

void CredentialsHolder::GetReplicaSet(int64_t segment_start_offset,
                                      int stripe_no,
                                      pbrpc::ReplicaSet* replica_set) {
  ReaderLock lock(&mutex_);
  GetReplicaSetUnmutexed(segment_start_offset, stripe_no, replica_set);
}

bool CredentialsHolder::FindReplicaSet(int64_t segment_start_offset,
                                       int stripe_no,
                                       pbrpc::ReplicaSet* replica_set) {
  ReaderLock lock(&mutex_);
  if (!LayoutHoldsStripeUnmutexed(segment_start_offset, stripe_no))
    return false;
  GetReplicaSetUnmutexed(segment_start_offset, stripe_no, replica_set);
  return true;
}

void CredentialsHolder::GetReplicaSetUnmutexed(int64_t segment_start_offset,
                                               int stripe_no,
                                               pbrpc::ReplicaSet* replica_set) {
  VN_CHECK(replica_set != nullptr);
  // The layout is the metadata service's: a newer one may have dropped the
  // stripe a caller was built for. That caller's call fails, not the
  // process.
  for (const pbrpc::Segment& segment : layout_.segment()) {
    if (segment.start_offset() != segment_start_offset) continue;
    VN_THROW_UNLESS(stripe_no >= 0 && segment.stripe_size() > stripe_no,
                    "Cannot handle request for stripe no "
                        << stripe_no << " in segment with offset "
                        << segment_start_offset
                        << " which is not present in the current file layout: "
                        << Short(layout_));
    replica_set->CopyFrom(segment.stripe(stripe_no));
    return;
  }
  VN_THROW_UNLESS(false, "The current file layout has no segment at offset "
                             << segment_start_offset << ": " << Short(layout_));
}

void CredentialsHolder::GetCapabilityAndLayout(
    pbrpc::FileAccessCapability* capability, pbrpc::FileLayout* layout) {
  ReaderLock lock(&mutex_);
  capability->CopyFrom(capability_);
  layout->CopyFrom(layout_);
}

bool CredentialsHolder::GetRequestCredentials(
    int64_t segment_start_offset, int stripe_no,
    pbrpc::FileAccessCapability* capability, pbrpc::ReplicaSet* replica_set,
    pbrpc::RPCHeader_ErrorResponse* error) {
  ReaderLock lock(&mutex_);
  if (volume_deleted_) {
    error->set_error_type(pbrpc::ENTITY_NOT_FOUND);
    error->set_error_message("Failing IO to " + capability_.global_file_id() +
                             " as volume has been deleted.");
    return false;
  }
  if (permanent_error_ == pbrpc::INVALID_GLOBAL_FILE_ID ||
      permanent_error_ == pbrpc::DELETED_FILE) {
    error->set_error_type(pbrpc::ERRNO);
    error->set_posix_errno(pbrpc::POSIX_ERROR_ENOENT);
    error->set_error_message("File unknown " + capability_.global_file_id());
    return false;
  }
  if (!LayoutHoldsStripeUnmutexed(segment_start_offset, stripe_no)) {
    // The metadata service replaced the layout while a request of a
    // segment built from the old one was still to go out (an asynchronous
    // flush): that request fails, not the process, and for good: the
    // stripe is no longer the file's, waiting for it would never end.
    error->set_error_type(pbrpc::ENTITY_NOT_FOUND);
    error->set_error_message("The layout of " + capability_.global_file_id() +
                             " (version " + std::to_string(layout_.version()) +
                             ") holds no stripe " + std::to_string(stripe_no) +
                             " of a segment at offset " +
                             std::to_string(segment_start_offset));
    return false;
  }
  GetFileAccessCapabilityUnmutexed(capability);
  GetReplicaSetUnmutexed(segment_start_offset, stripe_no, replica_set);
  return true;
}

bool CredentialsHolder::LayoutHoldsStripeUnmutexed(int64_t segment_start_offset,
                                                   int stripe_no) const {
  for (const pbrpc::Segment& segment : layout_.segment()) {
    if (segment.start_offset() == segment_start_offset) {
      return stripe_no >= 0 && stripe_no < segment.stripe_size();
    }
  }
  return false;
}

bool CredentialsHolder::IsFileGone() {
  ReaderLock lock(&mutex_);
  return permanent_error_ != 0 || volume_deleted_;
}

int64_t CredentialsHolder::GetFileLayoutVersion() {
  ReaderLock lock(&mutex_);
  return layout_.version();
}

std::string CredentialsHolder::GetExternalUrl() {
  ReaderLock lock(&mutex_);
  return external_url_;
}

std::string CredentialsHolder::GetGlobalFileId() {
  ReaderLock lock(&mutex_);
  return capability_.global_file_id();
}

int CredentialsHolder::AccessModeToValue(
    const pbrpc::FileAccessCapability& capability) {
  VN_THROW_UNLESS(capability.has_access_mode(),
                  "File access capability is missing access mode.");
  switch (capability.access_mode()) {
    case pbrpc::FileAccessCapability::READ_ONLY:
      return 1;
    case pbrpc::FileAccessCapability::READ_WRITE:
    case pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND:
      return 2;
    case pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE:
      return 3;
    case pbrpc::FileAccessCapability::READ_ONLY_FROZEN:
      return 4;
  }
  // Proto2 enums never parse to values outside the declared ones.
  VN_CHECK(false) << "Unknown file access mode: "
                  << pbrpc::FileAccessCapability::Mode_Name(
                         capability.access_mode());
  return 0;
}

int CredentialsHolder::CompareAccessMode(const pbrpc::FileAccessCapability& a,
                                         const pbrpc::FileAccessCapability& b) {
  const int value_a = AccessModeToValue(a);
  const int value_b = AccessModeToValue(b);
  if (value_a == value_b) return 0;
  return value_a > value_b ? 1 : -1;
}

void CredentialsHolder::TriggerRenewal(pbrpc::ErrorType error_type,
                                       int64_t segment_start_offset,
                                       int stripe_no,
                                       int64_t request_replica_set_version) {
  if (renewals_in_flight_.Increase() > 1) {
    VN_LOG(kLogInfo) << "Not triggering renewal as renew is already in flight. "
                     << "start_offset " << segment_start_offset << " stripe "
                     << stripe_no;
    renewals_in_flight_.Decrease();
    return;
  }
  WriterLock lock(&mutex_);
  if (!LayoutHoldsStripeUnmutexed(segment_start_offset, stripe_no)) {
    // A newer layout dropped the stripe while the refused request was on
    // its way: a renewal cannot bring it back, and the retry fails in
    // GetRequestCredentials.
    renewals_in_flight_.Decrease();
    VN_LOG(kLogInfo) << "Stripe " << stripe_no << " of the segment at offset "
                     << segment_start_offset << " of file "
                     << capability_.global_file_id()
                     << " is no longer in layout version " << layout_.version()
                     << ", no update triggered";
    return;
  }
  pbrpc::ReplicaSet held;
  GetReplicaSetUnmutexed(segment_start_offset, stripe_no, &held);
  if (request_replica_set_version != held.version()) {
    renewals_in_flight_.Decrease();
    VN_LOG(kLogInfo) << "Outdated replica set version "
                     << request_replica_set_version
                     << " does not match local one " << held.version()
                     << " no update triggered";
    return;
  }
  if (renewal_stopped_.load()) {
    renewals_in_flight_.Decrease();
    return;
  }
  VN_LOG(kLogInfo) << "File access capability with replica set (version "
                   << held.version() << ") for file "
                   << capability_.global_file_id() << " is outdated "
                   << "(expired "
                   << capability_.global_expiration_timestamp_ms() << ")"
                   << ". Trigger renew";
  if (error_type == pbrpc::REPLICA_SET_OUTDATED && capability_.file_deleted()) {
    VN_LOG(kLogWarning) << "File " << capability_.global_file_id()
                        << " was deleted"
                        << " and replicas have been moved. Unable to proceed";
    permanent_error_ = pbrpc::DELETED_FILE;
  }
  VN_CHECK(trigger_new_cb_);
  trigger_new_cb_(capability_);
}

void CredentialsHolder::ApplyOpenResponseUnmutexed(
    const pbrpc::openResponse& open_response) {
  const pbrpc::FileStorageDescriptor& descriptor =
      open_response.file_storage_descriptor();
  capability_.CopyFrom(descriptor.access_capability());
  if (open_response.has_external_location()) {
    external_url_ = open_response.external_location().object_url();
    external_url_expiration_ms_ =
        open_response.external_location().expiration_timestamp_ms();
  } else {
    CheckCapabilityAgainstLayout(descriptor.access_capability(),
                                 descriptor.file_layout());
    layout_.CopyFrom(descriptor.file_layout());
  }
  ReportToOpenFileTable();
}

bool CredentialsHolder::UpgradeFromOpenResponseUnmutexed(
    const pbrpc::openResponse& open_response) {
  if (open_response.has_external_location()) return false;
  const pbrpc::FileStorageDescriptor& descriptor =
      open_response.file_storage_descriptor();
  bool result = false;
  try {
    result = UpdateCapabilityUnmutexed(descriptor.access_capability());
  } catch (const VarneloException& e) {
    throw VarneloException(
        std::string(e.what()) +
        " local file access capability: " + Short(capability_));
  }
  if (descriptor.file_layout().version() > layout_.version()) {
    layout_.CopyFrom(descriptor.file_layout());
  }
  return result;
}

void CredentialsHolder::RenewIfExpiringSoon(
    const pbrpc::FileAccessCapability& capability) {
  if (capability.global_expiration_timestamp_ms() >
      GlobalNowMs() + kRenewBeforeExpiryMs - 1) {
    return;
  }
  // Counted before renewal_stopped_ is read, so StopRenewals (which sets
  // the flag before it waits for the count) either sees this renewal or
  // this call sees the flag: the trigger is never used after it is gone.
  renewals_in_flight_.Increase();
  if (renewal_stopped_.load() || !trigger_new_cb_) {
    renewals_in_flight_.Decrease();
    return;
  }
  trigger_new_cb_(capability);
  renewals_in_flight_.WaitForNoReferences();
}

bool CredentialsHolder::UpdateCapabilityUnmutexed(
    const pbrpc::FileAccessCapability& update) {
  if (update.allowed_device_id_size() == 0) {
    VN_LOG(kLogWarning) << "Ignoring incomplete file access capability update: "
                        << Short(update)
                        << ", current capability: " << Short(capability_);
    GetCredentialsMetrics().dropped_invalid_capability.Increment();
    return false;
  }
  bool result = true;
  if (capability_.has_access_mode()) {
    const int rank_update = AccessModeToValue(update);
    const int rank_held = AccessModeToValue(capability_);
    bool drop = false;
    if (rank_update == rank_held) {
      drop =
          capability_.file_layout_version() >= update.file_layout_version() &&
          capability_.global_expiration_timestamp_ms() >=
              update.global_expiration_timestamp_ms();
      result = false;
    } else if (rank_update < rank_held) {
      drop = true;
    }
    if (drop) {
      if (google::protobuf::util::MessageDifferencer::Equals(update,
                                                             capability_)) {
        return false;
      }
      GetCredentialsMetrics().dropped_outdated_capability.Increment();
      GetCredentialsMetrics().dropped_outdated_capability_timestamp.Set(
          Clock::Get()->NowRealtimeSeconds());
      return false;
    }
  }
  if (update.global_expiration_timestamp_ms() - GlobalNowMs() <=
      kRenewBeforeExpiryMs) {
    VN_LOG(kLogWarning)
        << "Received capability that expires soon! Accepting anyway "
        << Short(update);
  }
  capability_.CopyFrom(update);
  ReportToOpenFileTable();
  return result;
}

bool CredentialsHolder::MaybeUpdateFileLayout(const pbrpc::FileLayout& update,
                                              bool log_outdated) {
  if (update.version() > layout_.version()) {
    if (IsLogLevelEnabled(kLogInfo) &&
        update.segment_size() == layout_.segment_size()) {
      std::ostringstream description;
      description << "v:" << update.version() << " ";
      for (const pbrpc::Segment& segment : update.segment()) {
        description << "[";
        for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
          description << "[v:" << stripe.version() << ";";
          for (int i = 0; i < stripe.device_id_size(); ++i) {
            if (i > 0) description << ",";
            description << stripe.device_id(i);
          }
          description << "]";
        }
        description << "]";
      }
      VN_LOG(kLogInfo) << "Learned new replica set for file "
                       << capability_.global_file_id() << " "
                       << description.str();
    }
    layout_.CopyFrom(update);
    return true;
  }
  if (update.version() < layout_.version()) {
    if (log_outdated) {
      VN_LOG(kLogInfo) << "Renewed file layout version (" << update.version()
                       << ") for file " << capability_.global_file_id()
                       << " is not newer than locally known version ("
                       << layout_.version() << ")";
    }
    GetCredentialsMetrics().dropped_outdated_file_layout.Increment();
    GetCredentialsMetrics().dropped_outdated_file_layout_timestamp.Set(
        Clock::Get()->NowRealtimeSeconds());
    return false;
  }
  // Same version: the metadata service promises the same layout. A
  // different shape is a broken answer; it is refused, and the held layout
  // (which the file's stripes were built from) stays.
  const std::string difference = ShapeDifference(layout_, update);
  if (!difference.empty()) {
    throw VarneloException(
        "Layout update for file " + capability_.global_file_id() +
        " has the held version " + std::to_string(layout_.version()) + " but " +
        difference + ": " + Short(layout_) + ", update: " + Short(update));
  }
  return false;
}

void CredentialsHolder::CheckCapabilityAgainstLayout(
    const pbrpc::FileAccessCapability& capability,
    const pbrpc::FileLayout& layout) {
  const std::string& file_id = capability_.global_file_id();
  if (layout.has_version()) {
    const std::set<int64_t> allowed(capability_.allowed_device_id().begin(),
                                    capability_.allowed_device_id().end());
    std::set<int64_t> in_layout;
    bool mismatch = false;
    for (const pbrpc::Segment& segment : layout_.segment()) {
      for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
        for (int64_t device : stripe.device_id()) {
          in_layout.insert(device);
          if (allowed.count(device) == 0) {
            mismatch = true;
            break;
          }
        }
      }
    }
    if (layout_.has_version() && capability_.has_file_layout_version() &&
        layout_.version() == capability_.file_layout_version() &&
        allowed != in_layout) {
      VN_LOG(kLogError) << "Devices in layout and capability for file "
                        << file_id << " differ despite same "
                        << "layout version: "
                        << Blocks(capability_, layout_, capability, layout);
    } else if (mismatch) {
      VN_LOG(kLogError) << "File access capability and layout do not match for "
                        << file_id << ": "
                        << Blocks(capability_, layout_, capability, layout);
    }
    return;
  }
  if (layout_.version() < capability.file_layout_version()) {
    VN_LOG(kLogError) << "Received capability for file " << file_id
                      << " with layout version"
                      << capability.file_layout_version()
                      << " which is newer than "
                      << "version " << layout_.version()
                      << " of the layout known locally. "
                      << "Yet, we did not receive a new file layout";
  }
}

void CredentialsHolder::ReportToOpenFileTable() {
  if (!open_file_info_) return;
  const std::string url = external_url_.substr(0, external_url_.find('?'));
  open_file_info_->SetCapability(capability_.global_expiration_timestamp_ms(),
                                 capability_.access_mode(), layout_, url,
                                 external_url_expiration_ms_);
}

}  // namespace varnelo
