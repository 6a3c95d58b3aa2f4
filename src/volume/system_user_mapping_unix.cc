// Copyright the libvarnelo authors.

#include "volume/system_user_mapping_unix.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <type_traits>

#include "base/child_process.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "metrics/histogram_metric.h"
#include "metrics/qualified_metrics.h"
#include "metrics/scalar_metrics.h"
#include "threads/operation_context.h"
#include "time/sleep.h"

namespace varnelo {

GlobalConstant<bool> enable_forked_getent(
    "enable-forked-getent", false,
    "Enable glibc-2.12 bug workaround which forks an getent instance to "
    "resolve groups.");
GlobalConstant<int> user_translation_initial_buffer_size(
    "user-translation-initial-buffer-size", -1,
    "Initial buffer size to translate user and group ids into names and vice "
    "versa");
GlobalConstant<unsigned long> check_acl_principal_max_length(
    "check-acl-principal-max-length", 0,
    "Maximum ACL principal length that is allowed");

namespace user_mapping_internal {
namespace {

constexpr unsigned char kGuard[kGuardLength] = {0,   0,   0, 'd', 'e',
                                                'a', 'd', 0, 0,   0};
constexpr int64_t kSystemDefaultBufferSize = 16384;
constexpr float kFirstRetryDelayS = 1.0f;
constexpr float kRetryDelayGrowth = 1.5f;
constexpr float kMaxRetryDelayS = 60.0f;
constexpr int kGetentTimeLimitS = 30;
constexpr uint64_t kUnterminatedLogEvery = 100;

struct Metrics {
  StringSetMetric unmappable_users{
      "/client/unmappable_users", "List of user that are not mappable locally"};
  StringSetMetric unmappable_groups{
      "/client/unmappable_groups",
      "List of groups that are not mappable locally"};
  LatencyHistogramMetric resolve_name_latency{
      "/client/resolve_name_latency",
      "Times required to resolve a username or groupname to a UID or GID",
      LatencyNotes()};
  LatencyHistogramMetric resolve_id_latency{
      "/client/resolve_id_latency",
      "Times required to resolve a UID or GID to a username or groupname",
      LatencyNotes()};
  StringMetric buffer_size_increment_triggers{
      "/client/user_translation_buffer_size_increment_triggers",
      "Shows the expressions that triggered a buffer size increment."};
  CounterMetric wrong_result_pointer{
      "/client/user_translation_wrong_result_pointer",
      "Number of times a library call to resolve uid/gid/user/group wrote the "
      "result pointer without returning succcesfully.",
      {new MetricUpperLimit(kLogWarning, 0)}};
  CounterMetric invalid_result_pointer{
      "/client/user_translation_invalid_result_pointer",
      "Number of times a library call to resolve uid/gid/user/group wrote an "
      "invalid result pointer that is not pointing to the supplied buffer.",
      {new MetricUpperLimit(kLogError, 0)}};
  CounterMetric invalid_result_field{
      "/client/user_translation_invalid_result_field",
      "Number of times a library call to resolve uid/gid/user/group wrote an "
      "invalid result field pointer which points outside of the supplied "
      "buffer",
      {new MetricUpperLimit(kLogError, 0)}};
  CounterMetric unterminated_result_field{
      "/client/user_translation_unterminated_result_field",
      "Number of times a library call to resolve uid/gid/user/group wrote an "
      "result field pointer which was not null-terminated",
      {new MetricUpperLimit(kLogError, 0)}};
  CounterMetric glibc_buffer_overflow{
      "/client/user_translation_glibc_buffer_overflow",
      "Number of times a library call to resolve uid/gid/user/group wrote "
      "beyond the provided buffer bounds.",
      {new MetricUpperLimit(kLogError, 0)}};
  DynamicQualifiedCounterMetric external_getent_errorno{
      "/client/external_getent_errorno",
      "getent error codes encountered during execution of external getent"};

  static NoteFilters LatencyNotes() {
    return {new MetricUpperLimit(kLogInfo, 500000000),
            new MetricUpperLimit(kLogWarning, 2000000000),
            new MetricUpperLimit(kLogError, 10000000000)};
  }
};

// Made on first use and never destroyed: lookups may run while the
// process exits.
Metrics& GetMetrics() {
  static NoDestructor<Metrics> metrics;
  return *metrics;
}

// The metrics pages and pushes know the metrics before the first lookup.
[[maybe_unused]] const bool kUserMappingMetricsRegisteredAtLoad =
    (GetMetrics(), true);

std::atomic<int64_t> shared_sizes[2] = {0, 0};
std::atomic<uint64_t> unterminated_names{0};
std::atomic<void (*)(int64_t)> retry_sleep{nullptr};

std::string& GetentPath() {
  static NoDestructor<std::string> path("/usr/bin/getent");
  return *path;
}

int64_t ClampBufferSize(int64_t size) {
  return std::clamp<int64_t>(size, kMinBufferSize, kMaxBufferSize);
}

int64_t InitialBufferSize(bool group_family) {
  const int configured = user_translation_initial_buffer_size.Get();
  if (configured != -1) return ClampBufferSize(configured);
  const long system =
      ::sysconf(group_family ? _SC_GETGR_R_SIZE_MAX : _SC_GETPW_R_SIZE_MAX);
  return ClampBufferSize(system == -1 ? kSystemDefaultBufferSize : system);
}

std::string KeyText(uint32_t id) { return std::to_string(id); }
std::string KeyText(const char* name) { return name; }

void SleepBeforeRetry(int64_t milliseconds) {
  if (auto* sleep = retry_sleep.load()) {
    sleep(milliseconds);
  } else {
    SleepForMilliseconds(milliseconds);
  }
}

template <typename Key, typename Entry>
void CheckResultPointer(const char* call_name, Key key, Entry* entry,
                        Entry** result, int* error) {
  if (*result == nullptr) return;
  if (*error != 0) {
    VN_LOG(kLogWarning) << call_name
                        << " from the system library falsely set the result "
                        << "with an error present. Resolved " << KeyText(key)
                        << ", error: " << ErrnoToString(*error) << "(" << *error
                        << "). Resetting result and maybe trying again.";
    *result = nullptr;
    GetMetrics().wrong_result_pointer.Increment();
    return;
  }
  if (*result != entry) {
    VN_LOG(kLogWarning) << call_name
                        << " from the system library falsely set the result "
                        << "pointer to an invalid buffer. "
                        << "Resolved " << KeyText(key)
                        << " without an error. Result buffer is "
                        << static_cast<const void*>(entry)
                        << ", result pointer is "
                        << static_cast<const void*>(*result) << ".";
    GetMetrics().invalid_result_pointer.Increment();
    *error = EIO;
    *result = nullptr;
  }
}

PosixErrorException NoMapping(const char* kind, uint32_t id) {
  return PosixErrorException(
      EPERM, std::string("no mapping for ") + kind + " " + std::to_string(id));
}

}  // namespace

std::atomic<int64_t>* SharedBufferSize(bool group_family) {
  std::atomic<int64_t>* shared = &shared_sizes[group_family ? 1 : 0];
  if (shared->load() == 0) {
    int64_t expected = 0;
    shared->compare_exchange_strong(expected, InitialBufferSize(group_family));
  }
  return shared;
}

void ResetSharedBufferSizesForTesting() {
  shared_sizes[0] = 0;
  shared_sizes[1] = 0;
}

void SetRetrySleepForTesting(void (*sleep)(int64_t milliseconds)) {
  retry_sleep = sleep;
}

void SetGetentPathForTesting(const std::string& path) { GetentPath() = path; }

int64_t GrowSharedBufferSize(std::atomic<int64_t>* shared, int64_t current,
                             const std::string& trigger) {
  int64_t seen = shared->load();
  const int64_t grown = std::min<int64_t>(current * 2, kMaxBufferSize);
  if (seen <= current && grown > seen &&
      shared->compare_exchange_strong(seen, grown)) {
    GetMetrics().buffer_size_increment_triggers.Append(
        trigger + "->" + std::to_string(grown) + " ");
  }
  return shared->load();
}

template <typename Key, typename Entry>
bool GuardedResolve(LookupCall<Key, Entry> call, const char* call_name, Key key,
                    Entry* entry, std::unique_ptr<char[]>* buffer,
                    size_t* length, bool fail_fast) {
  constexpr bool kGroupFamily = std::is_same_v<Entry, struct group>;
  std::atomic<int64_t>* shared = SharedBufferSize(kGroupFamily);
  int64_t size = ClampBufferSize(shared->load());
  int attempts_left = kMaxAttempts;
  float delay_s = kFirstRetryDelayS;
  for (;;) {
    const size_t usable = static_cast<size_t>(size) - kGuardLength;
    // Value-initialised: the usable part starts zeroed.
    *buffer = std::make_unique<char[]>(static_cast<size_t>(size));
    *length = usable;
    std::memcpy(buffer->get() + usable, kGuard, kGuardLength);
    Entry* result = nullptr;
    int error = call(key, entry, buffer->get(), usable, &result);
    CheckResultPointer(call_name, key, entry, &result, &error);
    if (std::memcmp(buffer->get() + usable, kGuard, kGuardLength) != 0) {
      GetMetrics().glibc_buffer_overflow.Increment();
      throw VarneloException(std::string(call_name) +
                             " wrote outside the provided buffer of size " +
                             std::to_string(usable) +
                             ". This is a severe bug in glibc. Called " +
                             call_name + "(" + KeyText(key) + ", buffer, " +
                             std::to_string(usable) +
                             ", &result). Passing IO error to application.");
    }
    switch (error) {
      case 0:
        return result != nullptr;
      case EINTR:
        break;
      case ERANGE:
        size = ClampBufferSize(GrowSharedBufferSize(
            shared, size, std::string(call_name) + " " + KeyText(key)));
        break;
      case EIO:
        if (fail_fast) {
          throw VarneloException(std::string(call_name) +
                                 " failed to resolve " + KeyText(key) +
                                 " with an EIO, aborting immediately");
        }
        SleepBeforeRetry(static_cast<int64_t>(delay_s * 1000));
        delay_s = std::min(delay_s * kRetryDelayGrowth, kMaxRetryDelayS);
        break;
      case ENOMEM:
        throw PosixErrorException(ENOMEM, std::string(call_name) + " of " +
                                              KeyText(key) + ": out of memory");
      case ENFILE:
      case EMFILE:
        throw PosixErrorException(EAGAIN,
                                  "Failure in uid/gid/user/group resolution");
      default:
        return false;  // not found
    }
    if (--attempts_left == 0) {
      throw VarneloException(std::string(call_name) + " failed to resolve " +
                             KeyText(key) + ", tried " +
                             std::to_string(kMaxAttempts) +
                             " times, last error was " + ErrnoToString(error) +
                             "(" + std::to_string(error) + ")");
    }
  }
}

template bool GuardedResolve<uid_t, struct passwd>(
    LookupCall<uid_t, struct passwd>, const char*, uid_t, struct passwd*,
    std::unique_ptr<char[]>*, size_t*, bool);
template bool GuardedResolve<const char*, struct passwd>(
    LookupCall<const char*, struct passwd>, const char*, const char*,
    struct passwd*, std::unique_ptr<char[]>*, size_t*, bool);
template bool GuardedResolve<gid_t, struct group>(
    LookupCall<gid_t, struct group>, const char*, gid_t, struct group*,
    std::unique_ptr<char[]>*, size_t*, bool);
template bool GuardedResolve<const char*, struct group>(
    LookupCall<const char*, struct group>, const char*, const char*,
    struct group*, std::unique_ptr<char[]>*, size_t*, bool);

void CheckResolvedName(const char* kind, uint32_t id, const char* name,
                       const char* buffer, size_t length) {
  const std::string what = std::string(kind) + " " + std::to_string(id);
  if (name == nullptr) {
    GetMetrics().invalid_result_field.Increment();
    throw VarneloException(
        what + " was resolved into a nullptr by the system library");
  }
  const auto address = reinterpret_cast<uintptr_t>(name);
  const auto begin = reinterpret_cast<uintptr_t>(buffer);
  if (address < begin || address >= begin + length) {
    GetMetrics().invalid_result_field.Increment();
    std::ostringstream message;
    message << what
            << " was resolved but was put outside of the available buffer by "
            << "the system library: " << static_cast<const void*>(buffer) << "+"
            << length << ", access at " << static_cast<const void*>(name);
    throw VarneloException(message.str());
  }
  const size_t available = begin + length - address;
  if (std::memchr(name, 0, available) != nullptr) return;
  GetMetrics().unterminated_result_field.Increment();
  if (unterminated_names.fetch_add(1) % kUnterminatedLogEvery == 0) {
    VN_LOG(kLogError) << what
                      << " was resolved by the system library but the result "
                      << "string was not"
                      << " null-terminated. The resolved entry up to "
                      << "the buffer limit is: "
                      << std::string(name, available);
    unterminated_names.fetch_add(1);
  }
}

uint32_t ParseNumericId(const std::string& text) {
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return kUnmappedId;
  }
  // More digits than any 32-bit value has cannot fit.
  if (text.size() > 10) return kUnmappedId;
  const uint64_t value = std::stoull(text);
  return value > std::numeric_limits<uint32_t>::max()
             ? kUnmappedId
             : static_cast<uint32_t>(value);
}

GetentGroupResult GetentGroup(const std::string& query) {
  // By absolute path and after "--": neither the search path nor a query
  // that begins with "-" can change what runs or how it reads its input.
  const ExecResult run =
      ExecAndGetOutput({GetentPath(), "group", "--", query}, kGetentTimeLimitS);
  GetentGroupResult result;
  if (run.code != 0) {
    GetMetrics().external_getent_errorno.IncrementBy(
        "errno=" + std::to_string(run.code), 1);
    VN_LOG(kLogWarning) << "getent group " << query
                        << " reported system error: " << ErrnoToString(run.code)
                        << ", " << run.error_output;
    result.error = run.code;
    return result;
  }
  if (!run.error_output.empty()) {
    VN_LOG(kLogWarning) << "getent group " << query
                        << " reported: " << run.error_output;
  }
  const std::vector<std::string> parts =
      SplitString(run.output, ":", /*skip_empty=*/false);
  if (parts.size() == 4) {
    result.name = parts[0];
    result.gid = ParseNumericId(parts[2]);
    return result;
  }
  VN_LOG(kLogWarning) << "Did not get a correct group line for group " << query
                      << ": " << run.output;
  return result;
}

void ReadGroupsFromProcStatus(uint32_t primary_gid, int32_t pid,
                              std::vector<gid_t>* groups,
                              const std::string& root) {
  const std::string path = root + "/proc/" + std::to_string(pid) + "/task/" +
                           std::to_string(pid) + "/status";
  std::ifstream status(path);
  if (!status.is_open()) return;
  constexpr std::string_view kPrefix = "Groups:\t";
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() < kPrefix.size() || !line.starts_with(kPrefix)) continue;
    // The kernel ends the list with a blank.
    std::string list = line.substr(kPrefix.size());
    if (!list.empty()) list.pop_back();
    for (const std::string& part :
         SplitString(list, " ", /*skip_empty=*/false)) {
      const uint32_t gid = ParseNumericId(part);
      if (gid != primary_gid) groups->push_back(gid);
    }
    return;
  }
}

}  // namespace user_mapping_internal

using user_mapping_internal::GetMetrics;
using user_mapping_internal::GuardedResolve;
using user_mapping_internal::NoMapping;
using user_mapping_internal::ParseNumericId;

namespace {

const OperationContext* Impersonating() {
  const OperationContext* context = OperationContext::Current();
  return context != nullptr && context->IsImpersonating() ? context : nullptr;
}

}  // namespace

bool IsStrictMapping(const pbrpc::VolumeSecurityConfiguration& configuration) {
  return !(configuration.has_user_and_group_mapping_policy() &&
           configuration.user_and_group_mapping_policy() ==
               pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
}

std::string UidToUsername(uint32_t uid, bool strict, gid_t* passwd_gid_out) {
  if (const OperationContext* context = Impersonating()) {
    return context->impersonated_user();
  }
  if (uid == kNoId) return "-1";
  struct passwd entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  bool found;
  {
    LatencyHistogramMetric::ScopeTimer timer(&GetMetrics().resolve_id_latency);
    found = GuardedResolve<uid_t, struct passwd>(
        ::getpwuid_r, "getpwuid_r", uid, &entry, &buffer, &length, strict);
  }
  if (found) {
    if (passwd_gid_out != nullptr) *passwd_gid_out = entry.pw_gid;
    user_mapping_internal::CheckResolvedName("UID", uid, entry.pw_name,
                                             buffer.get(), length);
    return std::string(
        entry.pw_name,
        ::strnlen(entry.pw_name, buffer.get() + length - entry.pw_name));
  }
  if (strict) throw NoMapping("uid", uid);
  return std::to_string(uid);
}

std::string UidToUsername(
    uint32_t uid, const pbrpc::VolumeSecurityConfiguration& configuration) {
  return UidToUsername(uid, IsStrictMapping(configuration));
}

uint32_t UsernameToUID(const std::string& name) {
  if (const OperationContext* context = Impersonating()) {
    return name == context->impersonated_user() ? context->uid() : kUnmappedId;
  }
  struct passwd entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  bool found;
  {
    LatencyHistogramMetric::ScopeTimer timer(
        &GetMetrics().resolve_name_latency);
    found = GuardedResolve<const char*, struct passwd>(
        ::getpwnam_r, "getpwnam_r", name.c_str(), &entry, &buffer, &length,
        false);
  }
  if (found) return entry.pw_uid;
  GetMetrics().unmappable_users.Insert(name);
  return ParseNumericId(name);
}

std::string GidToGroupname(uint32_t gid, bool strict) {
  if (const OperationContext* context = Impersonating()) {
    return context->impersonated_group();
  }
  if (gid == kNoId) return "-1";
  std::string name;
  if (enable_forked_getent.Get()) {
    const user_mapping_internal::GetentGroupResult result =
        user_mapping_internal::GetentGroup(std::to_string(gid));
    name = result.name;
    if (result.error != 0) {
      VN_LOG(kLogError)
          << "Failed to retrieve group entry using getent for gid " << gid;
    }
  } else {
    struct group entry;
    std::unique_ptr<char[]> buffer;
    size_t length = 0;
    bool found;
    {
      LatencyHistogramMetric::ScopeTimer timer(
          &GetMetrics().resolve_id_latency);
      found = GuardedResolve<gid_t, struct group>(
          ::getgrgid_r, "getgrgid_r", gid, &entry, &buffer, &length, strict);
    }
    if (found) {
      user_mapping_internal::CheckResolvedName("GID", gid, entry.gr_name,
                                               buffer.get(), length);
      name.assign(
          entry.gr_name,
          ::strnlen(entry.gr_name, buffer.get() + length - entry.gr_name));
    }
  }
  if (!name.empty()) return name;
  if (strict) throw NoMapping("gid", gid);
  return std::to_string(gid);
}

std::string GidToGroupname(
    uint32_t gid, const pbrpc::VolumeSecurityConfiguration& configuration) {
  return GidToGroupname(gid, IsStrictMapping(configuration));
}

uint32_t GroupnameToGID(const std::string& name) {
  if (const OperationContext* context = Impersonating()) {
    return name == context->impersonated_group() ? context->gid() : kUnmappedId;
  }
  if (name == "-1") return kUnmappedId;
  if (enable_forked_getent.Get()) {
    const user_mapping_internal::GetentGroupResult result =
        user_mapping_internal::GetentGroup(name);
    if (result.error == 0) return result.gid;
    GetMetrics().unmappable_groups.Insert(name);
    return ParseNumericId(name);
  }
  struct group entry;
  std::unique_ptr<char[]> buffer;
  size_t length = 0;
  bool found;
  {
    LatencyHistogramMetric::ScopeTimer timer(
        &GetMetrics().resolve_name_latency);
    found = GuardedResolve<const char*, struct group>(
        ::getgrnam_r, "getgrnam_r", name.c_str(), &entry, &buffer, &length,
        false);
  }
  if (found) return entry.gr_gid;
  GetMetrics().unmappable_groups.Insert(name);
  return ParseNumericId(name);
}

void GetGroups(uint32_t uid, uint32_t gid, int32_t pid,
               std::vector<gid_t>* groups) {
  groups->push_back(gid);
  gid_t passwd_gid = kNoId;
  std::string user;
  try {
    user = UidToUsername(uid, /*strict=*/true, &passwd_gid);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() != EPERM) throw;
    user_mapping_internal::ReadGroupsFromProcStatus(gid, pid, groups);
    return;
  }
  if (passwd_gid != gid) {
    user_mapping_internal::ReadGroupsFromProcStatus(gid, pid, groups);
    return;
  }
  int room = user_mapping_internal::kInitialGroupListRoom;
  std::vector<gid_t> list;
  for (;;) {
    list.resize(static_cast<size_t>(room));
    int count = room;
    if (::getgrouplist(user.c_str(), gid, list.data(), &count) != -1) {
      list.resize(static_cast<size_t>(count));
      break;
    }
    // The library says how many it needs; past the bound the user's list
    // is taken from the kernel's view of the process instead.
    const int needed = std::max(count, room * 2);
    if (needed > user_mapping_internal::kMaxGroupListRoom) {
      VN_LOG(kLogWarning) << "User " << user << " is in more than "
                          << user_mapping_internal::kMaxGroupListRoom
                          << " groups; reading the groups of process " << pid;
      user_mapping_internal::ReadGroupsFromProcStatus(gid, pid, groups);
      return;
    }
    room *= 2;
  }
  for (gid_t member : list) {
    if (member != gid) groups->push_back(member);
  }
}

namespace checks {

bool IsValidAclPrincipal(const std::string& name) {
  const unsigned long limit = check_acl_principal_max_length.Get();
  return limit == 0 || name.size() <= limit;
}

}  // namespace checks

}  // namespace varnelo
