// Copyright the libvarnelo authors.

#include "file/client_xattrs.h"

#include <exception>
#include <sstream>
#include <string>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"
#include "file/lock_owner_display.h"
#include "rpc/common/secret_replace_printer.h"

namespace varnelo {

namespace {

constexpr char kClientXattrNotAvailable[] = "\"N/A\"";

const char* ClientXattrLockNamespaceName(
    osd::Lock::LockNamespace lock_namespace) {
  switch (lock_namespace) {
    case osd::Lock::POSIX:
      return "POSIX";
    case osd::Lock::IMPLICIT:
      return "IMPLICIT";
    case osd::Lock::SHARE_MODE:
      return "SHARE_MODE";
    case osd::Lock::EC_LEASE:
      return "EC_LEASE";
  }
  return "UNKNOWN";
}

int ClientXattrHealthRank(const std::string& status) {
  if (status == "OK") return 0;
  if (status == "DEGRADED") return 1;
  if (status == "UNAVAILABLE") return 2;
  if (status == "ERROR") return 3;
  throw VarneloException("Unknown health status " + status);
}

void AppendChangedObjectVersions(std::ostringstream* out, const char* key,
                                 const std::vector<int64_t>& versions) {
  *out << "\"" << key << "\" : ";
  for (int64_t version : versions) *out << "\"" << version << "\", ";
  *out << "\n";
}

}  // namespace

std::string FormatEcStateXattr(
    const std::string& global_file_id,
    const pbrpc::FileStorageDescriptor& descriptor,
    const std::vector<std::pair<int64_t, std::string>>& segment_states) {
  std::string object_size = kClientXattrNotAvailable;
  std::string block_size = kClientXattrNotAvailable;
  std::string data_stripes = kClientXattrNotAvailable;
  std::string parity_stripes = kClientXattrNotAvailable;
  if (descriptor.has_on_disk_format() && descriptor.has_distribution()) {
    object_size =
        std::to_string(descriptor.on_disk_format().object_size_bytes());
    block_size = std::to_string(descriptor.on_disk_format().block_size_bytes());
    data_stripes =
        std::to_string(descriptor.distribution().data_stripe_count());
    parity_stripes =
        std::to_string(descriptor.distribution().code_stripe_count());
  }
  std::ostringstream out;
  out << "{\n"
      << "\"global_file_id\" : \"" << global_file_id << "\",\n"
      << "\"global_object_size\" : " << object_size << ",\n"
      << "\"global_block_size\" : " << block_size << ",\n"
      << "\"global_data_stripes\" : " << data_stripes << ",\n"
      << "\"global_parity_stripes\" : " << parity_stripes << ",\n"
      << "\"segments\": {\n";
  for (size_t i = 0; i < segment_states.size(); ++i) {
    const auto& [offset, state] = segment_states[i];
    out << "\"" << offset
        << "\": " << (state == "N/A" ? kClientXattrNotAvailable : state);
    out << (i + 1 < segment_states.size() ? ",\n" : "}\n");
  }
  if (segment_states.empty()) out << "}\n";
  out << "}\n";
  return out.str();
}

int64_t ChangedObjectsCount(int64_t logical_size, int64_t object_size) {
  VN_THROW_UNLESS(object_size > 0,
                  "The storage descriptor names no object size");
  return (logical_size - 1) / object_size + 1;
}

std::string FormatChangedObjectsXattr(const std::vector<int64_t>& file_versions,
                                      const std::vector<int64_t>& base_versions,
                                      int64_t number_of_objects,
                                      const std::vector<uint8_t>& bitmap) {
  std::ostringstream out;
  out << "{\n";
  AppendChangedObjectVersions(&out, "file_version", file_versions);
  AppendChangedObjectVersions(&out, "base_version", base_versions);
  out << "\"number_of_objects\" : " << number_of_objects << ",\n";
  out << "\"changed_objects\" : [";
  bool first = true;
  for (int64_t i = 0; i < number_of_objects; ++i) {
    const size_t byte = static_cast<size_t>(i / 8);
    if (byte >= bitmap.size()) break;
    if ((bitmap[byte] >> (i % 8) & 1) == 0) continue;
    out << (first ? "" : ",") << i;
    first = false;
  }
  out << "]\n}\n";
  return out.str();
}

std::string FormatLocksXattr(const std::vector<osd::Lock>& locks) {
  std::ostringstream out;
  out << "[\n";
  for (size_t i = 0; i < locks.size(); ++i) {
    const osd::Lock& lock = locks[i];
    out << "  {\n"
        << "    \"namespace\" : \""
        << ClientXattrLockNamespaceName(lock.lock_namespace()) << "\",\n"
        << "    \"owner\" : \"" << FormatLockOwnerForDisplay(lock.owner_id())
        << "\",\n"
        << "    \"offset\" : " << lock.offset() << ",\n"
        << "    \"length\" : " << lock.length() << ",\n"
        << "    \"exclusive\" : " << (lock.exclusive() ? "true" : "false")
        << "\n"
        << "  }" << (i + 1 < locks.size() ? "," : "") << "\n";
  }
  out << "]\n";
  return out.str();
}

std::string WorstHealthStatus(const std::vector<std::string>& statuses) {
  std::string worst = "OK";
  for (const std::string& status : statuses) {
    if (ClientXattrHealthRank(status) > ClientXattrHealthRank(worst))
      worst = status;
  }
  return worst;
}

std::string RunEcCatchUpXattr(const std::function<void()>& catch_up) {
  try {
    catch_up();
  } catch (const VarneloException& e) {
    return std::string("FAILED: ") + e.what();
  }
  return "SUCCESS";
}

std::string RunEcRebuildStateXattr(
    const std::string& name,
    const std::function<void(int64_t, jni::EcRebuildState*)>& query) {
  const size_t comma = name.find(',');
  if (comma == std::string::npos) return "FAILED: segment offset expected";
  try {
    const int64_t offset = std::stoll(name.substr(comma + 1));
    jni::EcRebuildState state;
    query(offset, &state);
    return rpc::ToShortTextRedacted(state);
  } catch (const EcErrorException& e) {
    return "FAILED: [errno: " + std::to_string(e.posix_errno()) + "] " +
           e.what();
  } catch (const std::exception& e) {
    return std::string("FAILED: ") + e.what();
  }
}

}  // namespace varnelo
