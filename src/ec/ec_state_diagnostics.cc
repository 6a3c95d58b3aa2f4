// Copyright the libvarnelo authors.
//
// Renderings of an EcStateHolder for logs, exception texts and bug
// reports, the segment's status for the user, and the check that stops
// an operation when more stripes are lost than the code tolerates.

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_configuration.h"
#include "ec/ec_state_holder.h"

namespace varnelo {

namespace {

constexpr int kJsonIndent = 4;

}  // namespace

std::string EcStateHolder::Description() const { return Description(false); }

std::string EcStateHolder::Description(bool with_object_commit_ids) const {
  MutexLock lock(&mutex_);
  return DescriptionUnmutexed(with_object_commit_ids);
}

std::string EcStateHolder::DescriptionUnmutexed(
    bool with_object_commit_ids) const {
  VN_CHECK(initialized_) << "State holder uninitialized";
  nlohmann::ordered_json json;
  json["segment_commit_id"] = current_commit_id_;
  json["segment_size"] = segment_size_;
  json["object_size"] = object_size_;
  json["block_size"] = block_size_;
  json["data_stripes"] = num_data_stripes_;
  json["parity_stripes"] = num_code_stripes_;
  nlohmann::ordered_json stripes = nlohmann::ordered_json::object();
  for (size_t i = 0; i < stripe_states_.size(); ++i) {
    const StripeState& stripe = stripe_states_[i];
    nlohmann::ordered_json entry;
    entry["type"] = static_cast<int>(i) < num_data_stripes_ ? "DATA" : "PARITY";
    entry["dirty"] = stripe.ec_state.dirty();
    entry["ungracefully_closed"] = stripe.ec_state.ungracefully_closed();
    entry["regenerate_truncate_zero"] =
        stripe.ec_state.regenerate_truncate_zero();
    entry["stripe_commit_id"] = stripe.ec_state.commit_id();
    if (with_object_commit_ids) {
      nlohmann::ordered_json ids = nlohmann::ordered_json::array();
      for (const int64_t id : stripe.ec_state.object_commit_ids())
        ids.push_back(id);
      entry["object_commit_ids"] = std::move(ids);
    }
    entry["stripe_health"] = StripeHealthName(stripe.health);
    stripes[std::to_string(i)] = std::move(entry);
  }
  json["stripes"] = std::move(stripes);
  json["summary"] = GetEcStatusUnmutexed();
  return json.dump(kJsonIndent);
}

std::string EcStateHolder::BugReportMessage(const std::string& message) const {
  return "We're sorry you hit a bug! Please contact Varnelo support and "
         "include this message: " +
         file_name_ + " " + message + " " + DescriptionUnmutexed(true);
}

nlohmann::ordered_json EcStateHolder::GetEcStatus() const {
  MutexLock lock(&mutex_);
  return GetEcStatusUnmutexed();
}

nlohmann::ordered_json EcStateHolder::GetEcStatusUnmutexed() const {
  const int32_t healthy = CountHealthyOrUninitializedStripesUnmutexed();
  const int32_t unknown = CountUnknownStripesUnmutexed();
  const int32_t outdated = CountOutdatedOrLostStripesUnmutexed();
  const int32_t lost = CountLostStripesUnmutexed();
  const int32_t total = num_stripes();
  const int32_t k = num_data_stripes_;
  const int32_t m = num_code_stripes_;

  std::string counts = std::to_string(healthy) + " healthy stripes";
  if (unknown > 0) {
    counts +=
        ", " + std::to_string(unknown) + " stripes on unavailable devices";
  }
  if (outdated > 0)
    counts += ", " + std::to_string(outdated) + " outdated stripes";

  const bool uncommitted = NeedsRestoreUnmutexed();
  const bool readable = CanReadUnmutexed();
  const bool writable = CanWriteUnmutexed();
  HealthStatus status;
  std::string details;
  if (healthy == total && !uncommitted) {
    status = HealthStatus::kOk;
  } else if (!uncommitted && healthy + unknown == total && unknown < m) {
    status = HealthStatus::kOk;
    details = "File is accessible, but some devices are unavailable. " + counts;
  } else if (uncommitted && readable) {
    status = HealthStatus::kDegraded;
    details =
        "File has not been committed which can happen if the Varnelo Client "
        "was terminated during the write process. Read it in order to get it "
        "committed. If it cannot be read, or maintenance tasks report it as "
        "lost, it should be deleted. " +
        counts;
  } else if (writable || (readable && unknown + lost < m)) {
    status = HealthStatus::kDegraded;
    details =
        "File is accessible, but its redundancy is reduced. Make sure all "
        "defective devices have been emptied and catch-up tasks are enabled. " +
        counts;
  } else if (readable && unknown + lost == m) {
    status = HealthStatus::kDegraded;
    details =
        "File can be read, but cannot be written due to unavailable devices. "
        "Copy it to make it accessible immediately or make sure all "
        "referenced devices are available and in mode ONLINE or DRAIN. " +
        counts;
  } else if (healthy + unknown < k) {
    status = HealthStatus::kError;
    details =
        "File is permanently unreadable and should be deleted. This could be "
        "because too many of its references devices are in mode REGENERATE "
        "or DECOMMISSIONED, or the Varnelo Client had been terminated during "
        "the write process and the file could not be restored. " +
        counts;
  } else {
    status = HealthStatus::kUnavailable;
    details =
        "File is currently inaccessible due to unavailable devices. " + counts;
  }
  nlohmann::ordered_json result;
  result["status"] = HealthStatusToString(status);
  result["details"] = details;
  result["ec_state"] = ShortDescriptionUnmutexed();
  return result;
}

void EcStateHolder::CheckErroneousStripes(bool for_write) const {
  int32_t lost;
  {
    MutexLock lock(&mutex_);
    lost = CountLostStripesUnmutexed();
  }
  const int32_t tolerance =
      for_write ? num_code_stripes_ - 1 : num_code_stripes_;
  if (lost <= tolerance) return;
  const std::string text =
      "In total " + std::to_string(lost) + " stripes of file " + file_name_ +
      " are erroneous on segment " + std::to_string(segment_no_) + " with " +
      std::to_string(num_data_stripes_) + "+" +
      std::to_string(num_code_stripes_) +
      " code which can only tolerate up to " + std::to_string(tolerance) +
      " failing stripes" + (for_write ? " to write" : "") + ". " +
      ShortDescription() +
      " Please make sure that all devices and services are available.";
  VN_LOG(kLogError) << text;
  throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST, text);
}

}  // namespace varnelo
