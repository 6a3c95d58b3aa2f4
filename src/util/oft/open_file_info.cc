// Copyright the libvarnelo authors.

#include "util/oft/open_file_info.h"

#include <nlohmann/json.hpp>

#include "base/string_utils.h"
#include "base/time_format.h"
#include "metadata/GlobalTypes.pb.h"
#include "time/clock.h"
#include "util/oft/open_file_table.h"

namespace varnelo {
namespace {

constexpr int32_t kOpenFlagSync = pbrpc::SYSTEM_V_FCNTL_H_O_SYNC;
constexpr int32_t kOpenFlagDirect = pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT;

std::string EnumName(const google::protobuf::EnumDescriptor* descriptor,
                     int value) {
  const google::protobuf::EnumValueDescriptor* v =
      descriptor->FindValueByNumber(value);
  return v == nullptr ? std::string() : v->name();
}

const char* PatternName(int32_t pattern) {
  switch (pattern) {
    case 0:
      return "Undecided";
    case 1:
      return "Random";
    case 2:
      return "ExpectingSequential";
    case 3:
      return "Sequential";
    default:
      return "Invalid AccessPattern";
  }
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string IoPolicyText(const pbrpc::IoPolicy& policy) {
  std::string text = "O_DIRECT: ";
  text += EnumName(pbrpc::ModeOverride_descriptor(), policy.direct_io());
  text += ", O_SYNC: ";
  text += EnumName(pbrpc::ModeOverride_descriptor(), policy.sync_writes());
  text += ", <br>Implicit locking: ";
  int locking = policy.obsolete_implicit_locking()
                    ? static_cast<int>(pbrpc::FILE_NON_BLOCKING)
                    : static_cast<int>(policy.implicit_locking_mode());
  text += EnumName(pbrpc::ImplicitLockingMode_descriptor(), locking);
  text += ", <br>Invalidate page cache on open: ";
  if (policy.has_keep_page_cache_mode()) {
    text += EnumName(pbrpc::PageCacheMode_descriptor(),
                     policy.keep_page_cache_mode());
  } else {
    text += policy.obsolete_keep_page_cache() ? "no" : "yes";
  }
  return text;
}
#pragma GCC diagnostic pop

OpenFileInfo::OpenFileInfo(OpenFileTableStatusPage* table,
                           const std::string& name, const std::string& file_id,
                           std::shared_ptr<HierarchicalCounter> parent,
                           const std::vector<std::string>& cluster, int64_t now)
    : HierarchicalCounter(kFile, name, 0, std::move(parent), now),
      table_(table),
      cluster_(cluster),
      opened_at_(Clock::Get()->NowRealtimeMillis()),
      file_id_(file_id) {}

OpenFileInfo::~OpenFileInfo() = default;

void OpenFileInfo::Close() {
  table_->RecordClose(Age(Clock::Get()->NowSteadyMillis()), HasIo());
  std::string file_id = GetFileId();
  table_->Deregister(file_id);
}

void OpenFileInfo::SetIoPolicy(const pbrpc::IoPolicy& policy,
                               int32_t open_flags) {
  std::string text = IoPolicyText(policy);
  MutexLock lock(&mu_);
  io_settings_ = std::move(text);
  open_flags_ = open_flags;
}

void OpenFileInfo::SetCapability(int64_t expires_at_ms, int32_t access_mode,
                                 const pbrpc::FileLayout& layout,
                                 const std::string& external_location,
                                 int64_t external_location_expires_at_ms) {
  MutexLock lock(&mu_);
  capability_updated_at_ = Clock::Get()->NowSteadyMillis();
  access_mode_ = access_mode == 1 ? "R/O" : "R/W";
  capability_expires_at_ = expires_at_ms;
  layout_.CopyFrom(layout);
  update_error_.clear();
  external_location_ = external_location;
  external_location_expires_at_ = external_location_expires_at_ms;
}

void OpenFileInfo::SetUpdateError(const std::string& error) {
  MutexLock lock(&mu_);
  update_error_ = error;
}

void OpenFileInfo::SetEcState(int segment, const std::string& text) {
  MutexLock lock(&mu_);
  ec_states_[segment] = text;
}

void OpenFileInfo::SetEcLease(int segment, const std::string& text) {
  MutexLock lock(&mu_);
  ec_leases_[segment] = text;
}

void OpenFileInfo::SetAccessPattern(int stream_index, int32_t pattern,
                                    int32_t horizon) {
  MutexLock lock(&mu_);
  size_t index = static_cast<size_t>(stream_index);
  if (index >= access_patterns_.size()) {
    access_patterns_.resize(index + 1, 0);
    prefetch_horizons_.resize(index + 1, 0);
  }
  if (access_patterns_[index] != pattern) {
    access_patterns_[index] = pattern;
    access_pattern_changes_.fetch_add(1);
  }
  prefetch_horizons_[index] = horizon;
}

void OpenFileInfo::SetEncryptionContext(
    const pbrpc::FileEncryptionContext& context) {
  MutexLock lock(&mu_);
  encryption_context_.CopyFrom(context);
}

void OpenFileInfo::SetLocks(
    const google::protobuf::RepeatedPtrField<osd::Lock>& locks,
    int64_t timeout_ms) {
  std::vector<osd::Lock> copies(locks.begin(), locks.end());
  {
    MutexLock lock(&mu_);
    locks_.swap(copies);
    if (timeout_ms > 0) lock_timeout_at_ = timeout_ms;
  }
  // The replaced locks are destroyed here, outside the mutex.
}

void OpenFileInfo::SetLockTimeout(int64_t timeout_ms) {
  MutexLock lock(&mu_);
  if (timeout_ms > 0) lock_timeout_at_ = timeout_ms;
}

void OpenFileInfo::SetFileId(const std::string& file_id) {
  MutexLock lock(&mu_);
  file_id_ = file_id;
}

void OpenFileInfo::SetUnderlayFileId(const std::string& file_id) {
  MutexLock lock(&mu_);
  underlay_file_id_ = file_id;
}

std::string OpenFileInfo::GetFileId() {
  MutexLock lock(&mu_);
  return file_id_;
}

std::string OpenFileInfo::GetEcState(int segment) {
  MutexLock lock(&mu_);
  auto it = ec_states_.find(segment);
  return it == ec_states_.end() ? std::string() : it->second;
}

std::string OpenFileInfo::GetEcLease(int segment) {
  MutexLock lock(&mu_);
  auto it = ec_leases_.find(segment);
  return it == ec_leases_.end() ? std::string() : it->second;
}

bool OpenFileInfo::HasEcState() {
  MutexLock lock(&mu_);
  return !ec_states_.empty();
}

size_t OpenFileInfo::EcLeaseCount() {
  MutexLock lock(&mu_);
  return ec_leases_.size();
}

std::string OpenFileInfo::access_mode() {
  MutexLock lock(&mu_);
  return access_mode_;
}

std::string OpenFileInfo::io_settings() {
  MutexLock lock(&mu_);
  return io_settings_;
}

int32_t OpenFileInfo::open_flags() {
  MutexLock lock(&mu_);
  return open_flags_;
}

std::string OpenFileInfo::update_error() {
  MutexLock lock(&mu_);
  return update_error_;
}

std::string OpenFileInfo::underlay_file_id() {
  MutexLock lock(&mu_);
  return underlay_file_id_;
}

std::vector<int32_t> OpenFileInfo::access_patterns() {
  MutexLock lock(&mu_);
  return access_patterns_;
}

std::vector<int32_t> OpenFileInfo::prefetch_horizons() {
  MutexLock lock(&mu_);
  return prefetch_horizons_;
}

std::string OpenFileInfo::ToJsonUnmutexed() {
  nlohmann::json flags = nlohmann::json::array();
  if (open_flags_ & kOpenFlagDirect) flags.push_back("O_DIRECT");
  if (open_flags_ & kOpenFlagSync) flags.push_back("O_SYNC");
  nlohmann::json locks = nlohmann::json::array();
  for (const osd::Lock& l : locks_) {
    locks.push_back({
        {"exclusive", l.exclusive()},
        {"length", l.length()},
        {"namespace",
         EnumName(osd::Lock_LockNamespace_descriptor(), l.lock_namespace())},
        {"offset", l.offset()},
        {"owner", l.owner_id()},
    });
  }
  std::shared_ptr<HierarchicalCounter> dir = parent();
  nlohmann::json file = {
      {"access", {{"mode", access_mode_}}},
      {"effective_io_flags", flags},
      {"file_id", file_id_},
      {"locks", locks},
      {"name", name()},
      {"path", dir ? nlohmann::json(dir->name()) : nlohmann::json(nullptr)},
      {"statistics",
       {{"in_flight",
         {{"max_operations", max_in_flight()}, {"operations", in_flight()}}},
        {"rate",
         {{"bytes", GetRate(kBytes)}, {"operations", GetRate(kIoOperations)}}},
        {"total",
         {{"bytes", GetTotal(kBytes)},
          {"operations", GetTotal(kIoOperations)}}}}},
  };
  if (!access_patterns_.empty()) {
    nlohmann::json patterns = nlohmann::json::array();
    for (size_t i = 0; i < access_patterns_.size(); ++i) {
      static const char* const kNames[] = {
          "undecided", "random", "expecting-sequential", "sequential"};
      int32_t p = access_patterns_[i];
      if (p < 0 || p > 3) {
        patterns.push_back(nullptr);
        continue;
      }
      int32_t horizon = p >= 2 ? prefetch_horizons_[i] : 0;
      patterns.push_back(
          {{"pattern", kNames[p]}, {"prefetch_horizon_objects", horizon}});
    }
    file["access"]["pattern"] = patterns;
  }
  // File names and lock owners come from applications and need not be
  // UTF-8.
  return file.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string OpenFileInfo::RenderAccessPatternHistoryUnmutexed() {
  std::string out = "[ ";
  for (size_t i = 0; i < access_patterns_.size(); ++i) {
    if (i > 0) out += ", ";
    int32_t p = access_patterns_[i];
    if (p >= 0 && p <= 2) {
      out += PatternName(p);
    } else if (p == 3) {
      out +=
          "sequential(horizon: " + std::to_string(prefetch_horizons_[i]) + ")";
    }
  }
  out += " ]";
  return out;
}

std::string OpenFileInfo::RenderLocksUnmutexed() {
  if (locks_.empty()) return "none";
  std::string out =
      "<br />Timeout: " + FormatTimestampMillis(lock_timeout_at_) + "<br />";
  for (const osd::Lock& l : locks_) {
    out += "[ <br />&nbsp; namespace: " +
           EnumName(osd::Lock_LockNamespace_descriptor(), l.lock_namespace()) +
           "<br />&nbsp; owner: " + HtmlEscape(l.owner_id()) +
           "<br />&nbsp; offset: " + std::to_string(l.offset()) +
           "<br />&nbsp; length: " + std::to_string(l.length()) +
           "<br />&nbsp; exclusive: " + (l.exclusive() ? "true" : "false") +
           "<br /> ] <br />";
  }
  return out;
}

std::string OpenFileInfo::RenderEncryptionUnmutexed() {
  if (!encryption_context_.has_file_encryption_method()) {
    return "Not encrypted";
  }
  return EnumName(pbrpc::FileEncryptionMethod_descriptor(),
                  encryption_context_.file_encryption_method()) +
         ", " +
         EnumName(pbrpc::FileEncryptionContext_FileKeyOwner_descriptor(),
                  encryption_context_.key_owner()) +
         " keys";
}

std::string OpenFileInfo::RenderRowUnmutexed(int64_t now_realtime_ms,
                                             int64_t now_steady_ms) {
  int64_t expiry = external_location_expires_at_ > 0
                       ? external_location_expires_at_
                       : capability_expires_at_;
  std::string expiry_text =
      expiry < now_realtime_ms
          ? "EXPIRED"
          : FormatDurationSeconds((expiry - now_realtime_ms) / 1000);
  std::string age_text =
      FormatDurationSeconds((now_steady_ms - capability_updated_at_) / 1000) +
      " ago";
  std::shared_ptr<HierarchicalCounter> dir = parent();

  std::string row = "<tr class=\"mainTable\">";
  // Identity, layout, locks and encryption.
  row += "<td><p style='font-size: 1.2em'>" + HtmlEscape(file_id_) + "</p>";
  std::string cluster;
  for (size_t i = 0; i < cluster_.size(); ++i) {
    if (i > 0) cluster += ",";
    cluster += cluster_[i];
  }
  row += "<br>Cluster: " + HtmlEscape(cluster);
  row += "<br>Filename: " + HtmlEscape(name());
  row += "<br>Opened at: " + FormatTimestampMillis(opened_at_);
  row += "<br>Relative path: " + HtmlEscape(dir ? dir->name() : std::string());
  if (!external_location_.empty()) {
    row += "<br>External location: " + HtmlEscape(external_location_);
  }
  row += "<br>Layout: <br>";
  for (int i = 0; i < layout_.segment_size(); ++i) {
    row += std::to_string(i) + ": ";
    for (const pbrpc::ReplicaSet& stripe : layout_.segment(i).stripe()) {
      row += "[";
      for (int d = 0; d < stripe.device_id_size(); ++d) {
        if (d > 0) row += ", ";
        row += std::to_string(stripe.device_id(d));
      }
      row += "]";
    }
    row += "<br>";
    if (!ec_states_.empty()) {
      if (i == 0) row += "EC State<br>";
      auto state = ec_states_.find(i);
      row += "&nbsp;&nbsp;&nbsp;" +
             (state == ec_states_.end() ? std::string()
                                        : HtmlEscape(state->second)) +
             "<br>";
      if (i == 0) row += "EC Lease<br>";
      auto lease = ec_leases_.find(i);
      row += "&nbsp;&nbsp;&nbsp;" +
             (lease == ec_leases_.end() || lease->second.empty()
                  ? std::string("No lease information")
                  : HtmlEscape(lease->second)) +
             "<br>";
    }
  }
  row += "<br>Locks: " + RenderLocksUnmutexed();
  row += "<br>Encryption: " + RenderEncryptionUnmutexed();
  if (!underlay_file_id_.empty()) {
    row += "<br>Underlay file ID: " + HtmlEscape(underlay_file_id_);
  }
  row += "</td>";
  // Application mode.
  row += "<td>" + HtmlEscape(access_mode_);
  if (open_flags_ & kOpenFlagDirect) row += ", O_DIRECT";
  if (open_flags_ & kOpenFlagSync) row += ", O_SYNC";
  row += "</td>";
  // Effective I/O settings: built from enum names only.
  row += "<td>" + io_settings_ + "</td>";
  // I/O.
  row += "<td>" + PrintByteSize(GetTotal(kBytes), 2) + " (" +
         PrintByteSize(GetRate(kBytes), 2) + "/s, " +
         std::to_string(GetRate(kIoOperations)) + " IOPS)<br>" +
         std::to_string(in_flight()) +
         " IO operations in flight (max: " + std::to_string(max_in_flight()) +
         ")<br>";
  if (GetOpenCount() <= 0) row += "(closed)";
  row += "</td>";
  // Access capability.
  row += "<td>expires in " + expiry_text + ", last update " + age_text;
  if (!update_error_.empty()) {
    row += "<br>Last update error: " + HtmlEscape(update_error_);
  }
  row += "</td>";
  // Workload pattern.
  row += "<td>Access pattern: " + RenderAccessPatternHistoryUnmutexed() +
         "<br>Access pattern changes: " +
         std::to_string(access_pattern_changes_.load()) + "</td>";
  row += "</tr>\n";
  return row;
}

}  // namespace varnelo
