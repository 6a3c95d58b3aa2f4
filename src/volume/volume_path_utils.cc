// Copyright the libvarnelo authors.

#include "volume/volume_path_utils.h"

#include <cerrno>

#include "base/exceptions.h"
#include "base/log.h"
#include "rpc/common/secret_replace_printer.h"

namespace varnelo {

std::string GetDirname(const std::string& path) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return path;
  if (path == "/" || last == 0) return "/";
  return path.substr(0, last);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (name == ".") return directory;
  if (name == "..") {
    if (directory == "/") return "/";
    const size_t last = directory.rfind('/');
    return last == std::string::npos ? directory : directory.substr(0, last);
  }
  if (directory == "/" || directory.empty()) return "/" + name;
  return directory + "/" + name;
}

std::string GetBasename(const std::string& path) {
  if (path == "/") return "/";
  if (path.empty() || path.back() == '/') {
    throw VarneloException("No basename of path '" + path + "'");
  }
  const size_t last = path.rfind('/');
  return last == std::string::npos ? path : path.substr(last + 1);
}

bool IsSystemXattrName(const std::string& name) {
  return name.rfind("system.", 0) == 0 || name == "com.apple.system.Security";
}

bool IsVarneloXattrName(const std::string& name) {
  return name.rfind("varnelo.", 0) == 0 || name.rfind("user.varnelo.", 0) == 0;
}

std::string StripUserNamespace(const std::string& name) {
  return name.rfind("user.", 0) == 0 ? name.substr(5) : name;
}

ParsedGlobalFileId ExtractGlobalFileId(const std::string& global_file_id) {
  const size_t colon = global_file_id.find(':');
  const auto invalid = [&] {
    return VarneloException("Not a valid global file id: " + global_file_id);
  };
  if (colon == std::string::npos ||
      global_file_id.find(':', colon + 1) != std::string::npos) {
    throw invalid();
  }
  size_t position = colon + 1;
  while (
      position < global_file_id.size() &&
      (global_file_id[position] == ' ' || global_file_id[position] == '\t')) {
    ++position;
  }
  uint64_t value = 0;
  bool digits = false;
  for (; position < global_file_id.size(); ++position) {
    const char c = global_file_id[position];
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) throw invalid();
    value = value * 10 + digit;
    digits = true;
  }
  if (!digits) throw invalid();
  return {global_file_id.substr(0, colon), value};
}

uint64_t ExtractFileIdFromCapability(
    const pbrpc::FileAccessCapability& capability) {
  return ExtractGlobalFileId(capability.global_file_id()).file_id;
}

void CheckFileStorageDescriptor(const pbrpc::FileStorageDescriptor& descriptor,
                                bool allow_incomplete_mirror) {
  if (!allow_incomplete_mirror && !descriptor.has_file_layout()) {
    VN_LOG(kLogInfo) << "Refused to open file "
                     << (descriptor.has_access_capability()
                             ? descriptor.access_capability().global_file_id()
                             : std::string("UNKOWN_FILE"))
                     << " that was not completely mirrored yet.";
    throw PosixErrorException(EIO, "File is not completely mirrored.");
  }
  const pbrpc::FileAccessCapability& capability =
      descriptor.access_capability();
  bool complete = capability.has_global_file_id() &&
                  capability.has_signature() &&
                  capability.has_global_expiration_timestamp_ms() &&
                  capability.has_access_mode() &&
                  descriptor.file_layout().segment_size() > 0;
  for (const pbrpc::Segment& segment : descriptor.file_layout().segment()) {
    if (segment.stripe_size() == 0) complete = false;
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
      if (stripe.device_id_size() == 0) complete = false;
    }
  }
  if (complete) return;
  // The descriptor carries the capability's signature: printed redacted.
  VN_LOG(kLogError) << "FileStorageDescriptor is missing necessary fields: "
                    << rpc::ToShortTextRedacted(descriptor);
  throw VarneloException("Incomplete open file format");
}

void FillDefaultStat(pbrpc::Stat* stat) {
  stat->set_file_id(0);
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_owner("");
  posix->set_group("");
  posix->set_mode(0);
  posix->set_nlinks(1);
  posix->set_size(0);
  posix->set_atime_s(0);
  posix->set_ctime_s(0);
  posix->set_mtime_s(0);
  posix->set_block_size(0);
  stat->mutable_system_attrs()->set_truncate_epoch(0);
  stat->mutable_acl();
}

}  // namespace varnelo
