// Copyright the libvarnelo authors.

#include "file/file_size_records.h"

#include <algorithm>

#include "time/clock.h"

namespace varnelo {

namespace {

constexpr int32_t kSyntheticDirectoryMode = 040777;

void SetSyntheticDirectory(pbrpc::Stat* stat, const char* owner) {
  pbrpc::PosixAttributes* attributes = stat->mutable_posix_attrs();
  attributes->set_mode(kSyntheticDirectoryMode);
  attributes->set_nlinks(1);
  attributes->set_owner(owner);
  attributes->set_group("nobody");
}

}  // namespace

void MakeFileSizeRecord(pbrpc::UpdateFileSizeRequest_FileSizeRecord* record,
                        const pbrpc::Stat& stat) {
  record->set_logical_size_in_bytes(
      stat.has_posix_attrs() ? stat.posix_attrs().size() : 0);
  record->set_truncate_epoch(
      stat.has_system_attrs() ? stat.system_attrs().truncate_epoch() : 0);
}

void ApplyReadThroughLimit(pbrpc::Stat* stat) {
  if (!stat->has_system_attrs() ||
      !stat->system_attrs().has_read_through_limit())
    return;
  pbrpc::PosixAttributes* attributes = stat->mutable_posix_attrs();
  attributes->set_size(
      std::max(attributes->size(), stat->system_attrs().read_through_limit()));
}

void SetVirtualRootStat(pbrpc::Stat* stat) {
  SetSyntheticDirectory(stat, "varnelo");
  stat->set_file_id(1);
  const int64_t now_s = Clock::Get()->NowRealtimeSeconds();
  stat->mutable_posix_attrs()->set_ctime_s(now_s);
  stat->mutable_posix_attrs()->set_mtime_s(now_s);
}

void SetVirtualDirectoryStat(pbrpc::Stat* stat) {
  SetSyntheticDirectory(stat, "varnelo");
}

void SetNobodyDirectoryStat(pbrpc::Stat* stat) {
  SetSyntheticDirectory(stat, "nobody");
}

}  // namespace varnelo
