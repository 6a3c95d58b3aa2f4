// Copyright the libvarnelo authors.

#include "capability_check.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "data_service.h"
#include "file_capability.h"

namespace varnelo::cluster {
namespace {

bool ChangesData(uint32_t proc_id) {
  switch (proc_id) {
    case kStorageWriteProcId:
    case kStorageTruncateProcId:
    case kStorageCommitEcStateProcId:
    case kStorageResetFileForEcRebuildProcId:
    case kStorageUpdateEcObjectCommitIdProcId:
      return true;
    default:
      return false;
  }
}

}  // namespace

CapabilityCheck::CapabilityCheck(std::string key,
                                 std::function<int64_t()> global_time_ms)
    : mac_(key), global_time_ms_(std::move(global_time_ms)) {}

std::string CapabilityCheck::Refusal(
    uint32_t proc_id, const osd::StorageServiceRequest& request) const {
  const pbrpc::FileAccessCapability& cap = request.access_capability();
  const int64_t now =
      global_time_ms_ ? global_time_ms_()
                      : std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const bool deleting =
      proc_id == kStorageDeleteFileProcId && cap.file_deleted();
  std::string refusal =
      CapabilityRefusal(mac_, cap, request.storage_file_id(), now,
                        ChangesData(proc_id) ||
                            (proc_id == kStorageDeleteFileProcId && !deleting));
  if (!refusal.empty()) {
    return refusal;
  }
  if (cap.file_deleted() && !deleting) {
    return "the capability is of a deleted file";
  }
  if (cap.allowed_device_id_size() > 0 && request.has_device_id() &&
      std::find(cap.allowed_device_id().begin(), cap.allowed_device_id().end(),
                request.device_id()) == cap.allowed_device_id().end()) {
    return "the capability does not allow device " +
           std::to_string(request.device_id());
  }
  return "";
}

}  // namespace varnelo::cluster
