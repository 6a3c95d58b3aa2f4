// Copyright the libvarnelo authors.
//
// Volume queries of HighlevelAdapter by name, UUID and tenant, and the
// forwards to an open handle, for programs that hold the adapter itself.
// Each runs in the one error mapping; an unknown volume is -ENOENT.

#include <cstdint>
#include <string>

#include "base/range.h"
#include "file/file_handle.h"
#include "posix/adapter_error_mapping.h"
#include "posix/highlevel_adapter.h"
#include "volume/client_implementation.h"

namespace varnelo {

int HighlevelAdapter::resolve_volume_name(const std::string& tenant_domain,
                                          const std::string& volume,
                                          std::string* name) {
  return RunWithErrorMapping("resolve_volume_name", [&] {
    ThrowUnlessStarted();
    *name = client_->GetVolumeName(tenant_domain, volume);
    return 0;
  });
}

int HighlevelAdapter::resolve_volume_uuid(const std::string& tenant_domain,
                                          const std::string& volume,
                                          std::string* uuid) {
  return RunWithErrorMapping("resolve_volume_uuid", [&] {
    ThrowUnlessStarted();
    *uuid = client_->GetVolumeUuid(tenant_domain, volume);
    return 0;
  });
}

int HighlevelAdapter::resolve_volume_tenant(const std::string& volume_uuid,
                                            std::string* tenant_domain) {
  return RunWithErrorMapping("resolve_volume_tenant", [&] {
    ThrowUnlessStarted();
    *tenant_domain = client_->GetVolumeTenant(volume_uuid);
    return 0;
  });
}

int HighlevelAdapter::merge(FileHandle* handle, uint64_t begin, uint64_t size,
                            uint64_t merge_argument) {
  return RunWithErrorMapping("merge", [&] {
    CheckedHandle(handle, "merge")
        ->Merge(Range(static_cast<int64_t>(begin), static_cast<int64_t>(size)),
                static_cast<int64_t>(merge_argument));
    return 0;
  });
}

int64_t HighlevelAdapter::MaybePushFileSizeToMetadata(FileHandle* handle) {
  return RunWithErrorMapping("MaybePushFileSizeToMetadata", [&]() -> int64_t {
    return CheckedHandle(handle, "MaybePushFileSizeToMetadata")
        ->PushFileSizeToMetadata();
  });
}

}  // namespace varnelo
