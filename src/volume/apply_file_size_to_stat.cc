// Copyright the libvarnelo authors.

#include "volume/apply_file_size_to_stat.h"

#include "base/exceptions.h"
#include "rpc/common/secret_replace_printer.h"

namespace varnelo {

void ApplyFileSizeToStat(const pbrpc::OSDWriteResponse& response,
                         int64_t mtime_ns, const std::string& volume_uuid,
                         pbrpc::Stat* stat) {
  VN_THROW_UNLESS(stat->has_posix_attrs() && stat->has_system_attrs(),
                  "stat is missing attributes, volume_uuid: "
                      << volume_uuid
                      << " stat: " << rpc::ToShortTextRedacted(*stat));
  if (response.has_size_in_bytes() && response.has_truncate_epoch()) {
    int64_t epoch = stat->system_attrs().truncate_epoch();
    bool newer = response.truncate_epoch() > epoch ||
                 (response.truncate_epoch() == epoch &&
                  response.size_in_bytes() >= stat->posix_attrs().size());
    if (newer) {
      stat->mutable_posix_attrs()->set_size(response.size_in_bytes());
      stat->mutable_system_attrs()->set_truncate_epoch(
          response.truncate_epoch());
      if (response.has_allocated_size_in_bytes()) {
        stat->mutable_posix_attrs()->set_allocated_bytes(
            response.allocated_size_in_bytes());
      }
    }
  }
  if (mtime_ns > 0)
    stat->mutable_posix_attrs()->set_mtime_s(mtime_ns / 1000000000);
}

}  // namespace varnelo
