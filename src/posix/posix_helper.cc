// Copyright the libvarnelo authors.

#include "posix/posix_helper.h"

#include <fcntl.h>

#include <algorithm>

#include "base/exceptions.h"
#include "time/sync/time_sync.h"
#include "volume/credentials_cache.h"

// The service still reads the deprecated fields of a setattr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace varnelo {
namespace {

constexpr uint64_t kSetattrLargestSeconds = 18446744073;

// The deprecated nanosecond field of a time in seconds, taken as unsigned.
uint64_t SetattrObsoleteNanos(int64_t seconds) {
  return std::min(static_cast<uint64_t>(seconds), kSetattrLargestSeconds) *
         static_cast<uint64_t>(1000000000);
}

void SetattrAccessTime(int64_t seconds, pbrpc::Stat* stat) {
  stat->set_obsolete_atime_ns(SetattrObsoleteNanos(seconds));
  stat->mutable_posix_attrs()->set_atime_s(seconds);
}

void SetattrModificationTime(int64_t seconds, pbrpc::Stat* stat) {
  stat->set_obsolete_mtime_ns(SetattrObsoleteNanos(seconds));
  stat->mutable_posix_attrs()->set_mtime_s(seconds);
}

// (bytes + 511) / 512 with the quotient truncated toward zero, for every
// value a service may send: the sum would overflow within 511 of the
// largest size, so non-negative counts round up without it.
int64_t BlocksOfBytes(int64_t bytes) {
  if (bytes < 0) return (bytes + 511) / 512;
  return bytes / 512 + (bytes % 512 != 0 ? 1 : 0);
}

}  // namespace

void ConvertVarneloStatToUnix(CredentialsCache* cache, const pbrpc::Stat& stat,
                              struct stat* out) {
  VN_THROW_UNLESS(stat.has_posix_attrs(),
                  "the service sent a stat without attributes");
  VN_THROW_UNLESS(stat.has_file_id(),
                  "the service sent a stat without file id");
  const pbrpc::PosixAttributes& attrs = stat.posix_attrs();
  out->st_ino = static_cast<ino_t>(stat.file_id());
  out->st_nlink = static_cast<nlink_t>(static_cast<int64_t>(attrs.nlinks()));
  out->st_mode = static_cast<mode_t>(attrs.mode());
  if (cache != nullptr) {
    out->st_uid = cache->UsernameToUID(attrs.owner());
    out->st_gid = cache->GroupnameToGID(attrs.group());
  }
  out->st_rdev = static_cast<dev_t>(attrs.rdev());
  const int64_t stub_size = stat.system_attrs().remote_file_stub_size();
  const int64_t size = stub_size > 0 ? stub_size : attrs.size();
  out->st_size = std::max(size, stat.system_attrs().read_through_limit());
  out->st_blksize =
      static_cast<blksize_t>(static_cast<int64_t>(attrs.block_size()));
  const int64_t allocated = attrs.has_allocated_bytes()
                                ? attrs.allocated_bytes()
                                : static_cast<int64_t>(out->st_size);
  out->st_blocks = static_cast<blkcnt_t>(BlocksOfBytes(allocated));
  out->st_atim = {static_cast<time_t>(attrs.atime_s()), 0};
  out->st_mtim = {static_cast<time_t>(attrs.mtime_s()), 0};
  out->st_ctim = {static_cast<time_t>(attrs.ctime_s()), 0};
}

void ConvertSetattrToStat(CredentialsCache* cache, const struct stat& values,
                          uint32_t to_set, pbrpc::Stat* stat, uint32_t* mask) {
  const int64_t now_s = TimeSync::Get()->GetGlobalTimeS();
  pbrpc::PosixAttributes* attrs = stat->mutable_posix_attrs();
  *mask = 0;
  if ((to_set & kSetattrMode) != 0) {
    stat->set_obsolete_mode(static_cast<uint32_t>(values.st_mode));
    attrs->set_mode(static_cast<int32_t>(values.st_mode));
    *mask |= pbrpc::SETATTR_MODE;
  }
  if ((to_set & kSetattrUid) != 0) {
    const std::string owner = cache->UidToUsername(values.st_uid);
    stat->set_obsolete_user_id(owner);
    attrs->set_owner(owner);
    *mask |= pbrpc::SETATTR_UID;
  }
  if ((to_set & kSetattrGid) != 0) {
    const std::string group = cache->GidToGroupname(values.st_gid);
    stat->set_obsolete_group_id(group);
    attrs->set_group(group);
    *mask |= pbrpc::SETATTR_GID;
  }
  if ((to_set & kSetattrAtime) != 0) {
    SetattrAccessTime(values.st_atim.tv_sec, stat);
    *mask |= pbrpc::SETATTR_ATIME;
  }
  if ((to_set & kSetattrMtime) != 0) {
    SetattrModificationTime(values.st_mtim.tv_sec, stat);
    *mask |= pbrpc::SETATTR_MTIME;
  }
  if ((to_set & kSetattrAtimeNow) != 0) {
    SetattrAccessTime(now_s, stat);
    *mask |= pbrpc::SETATTR_ATIME;
  }
  if ((to_set & kSetattrMtimeNow) != 0) {
    SetattrModificationTime(now_s, stat);
    *mask |= pbrpc::SETATTR_MTIME;
  }
  if ((to_set & kSetattrCtime) != 0) {
    stat->set_obsolete_ctime_ns(SetattrObsoleteNanos(values.st_ctim.tv_sec));
    attrs->set_ctime_s(values.st_ctim.tv_sec);
    *mask |= pbrpc::SETATTR_CTIME;
  }
}

uint32_t ConvertOpenFlagsToSystemV(int flags) {
  uint32_t result =
      static_cast<uint32_t>(flags) & pbrpc::SYSTEM_V_FCNTL_H_ACCESS_BITMASK;
  if ((flags & O_APPEND) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_APPEND;
  if ((flags & O_CREAT) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
  if ((flags & O_TRUNC) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;
  if ((flags & O_EXCL) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
  if ((flags & O_SYNC) != 0)
    result |= pbrpc::SYSTEM_V_FCNTL_H_O_SYNC;  // also O_DSYNC
  if ((flags & O_DIRECT) != 0) result |= pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT;
  return result;
}

void ResetToParentEntry(pbrpc::DirectoryEntry* entry) {
  entry->Clear();
  entry->set_name("..");
  entry->mutable_stbuf()->set_file_id(0);
  entry->mutable_stbuf()->mutable_posix_attrs()->set_mode(0);
}

}  // namespace varnelo

#pragma GCC diagnostic pop
