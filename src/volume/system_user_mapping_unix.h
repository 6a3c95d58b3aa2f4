// Copyright the libvarnelo authors.
//
// Translation between numeric user and group ids and the names the services
// use, through the machine's user and group database:
//
//   std::string owner = UidToUsername(st.st_uid, /*strict=*/true);
//   uint32_t gid = GroupnameToGID(stat.group_id());
//
// Conventions: the id 4294967295 is written "-1" in both directions; a name
// the database does not know maps to the id it spells in decimal, or 65534;
// an id without a name is an error (PosixErrorException with EPERM) when
// `strict`, else its decimal text. An impersonated identity in the thread's
// operation context answers all four translations without a lookup.
//
// Every call into the C library is guarded (GuardedResolve below): the
// library writes into a buffer that this code owns and sizes from one
// process-wide size per family that grows on ERANGE, surrounded by guard
// bytes checked after the call; the result pointer and the returned name
// are checked; interrupted and failing calls are retried a bounded number
// of times with back-off. A name service that misbehaves fails the one
// lookup (VarneloException), never the process. ENOMEM, ENFILE and EMFILE
// from the library fail the lookup with PosixErrorException (ENOMEM,
// EAGAIN).
//
// Thread-safety: every function may run on any number of threads at once;
// the shared buffer sizes are atomic and the metrics synchronise
// themselves. A lookup can block: a "getent" child up to 30 seconds, a
// failing name service through its retries (minutes).

#ifndef VARNELO_VOLUME_SYSTEM_USER_MAPPING_UNIX_H_
#define VARNELO_VOLUME_SYSTEM_USER_MAPPING_UNIX_H_

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/VOLUMECONFIGURATION.pb.h"

namespace varnelo {

inline constexpr uint32_t kNoId = 4294967295u;
inline constexpr uint32_t kUnmappedId = 65534;

// Strict unless the volume asks for numeric names of unknown ids.
bool IsStrictMapping(const pbrpc::VolumeSecurityConfiguration& configuration);

// `passwd_gid_out`, when given, receives the primary gid of the entry.
std::string UidToUsername(uint32_t uid, bool strict,
                          gid_t* passwd_gid_out = nullptr);
std::string UidToUsername(
    uint32_t uid, const pbrpc::VolumeSecurityConfiguration& configuration);
uint32_t UsernameToUID(const std::string& name);
std::string GidToGroupname(uint32_t gid, bool strict);
std::string GidToGroupname(
    uint32_t gid, const pbrpc::VolumeSecurityConfiguration& configuration);
// `name` must be a valid ACL principal (checks::IsValidAclPrincipal).
uint32_t GroupnameToGID(const std::string& name);

// Appends `gid`, then the supplementary groups of the calling process: from
// the user's group list when its passwd entry names `gid` as primary group,
// else from /proc/<pid>/task/<pid>/status.
void GetGroups(uint32_t uid, uint32_t gid, int32_t pid,
               std::vector<gid_t>* groups);

namespace checks {
// True when "check-acl-principal-max-length" is 0 or `name` is no longer.
bool IsValidAclPrincipal(const std::string& name);
}  // namespace checks

namespace user_mapping_internal {

// The bytes after the usable part of every buffer: 0 0 0 "dead" 0 0 0.
inline constexpr size_t kGuardLength = 10;
// Buffer sizes from the tunable or the system are kept within these, so a
// size below the guard cannot wrap into a huge length and growth stops.
inline constexpr int64_t kMinBufferSize = 64;
inline constexpr int64_t kMaxBufferSize = 16 * 1024 * 1024;
inline constexpr int kMaxAttempts = 30;
// getgrouplist's room grows from this by doubling, up to the maximum.
inline constexpr int kInitialGroupListRoom = 1024;
inline constexpr int kMaxGroupListRoom = 1 << 20;

template <typename Key, typename Entry>
using LookupCall = int (*)(Key, Entry*, char*, size_t, Entry**);

// Looks `key` up with `call` (one of getpwuid_r, getpwnam_r, getgrgid_r,
// getgrnam_r, or a stand-in with the same signature). On true the entry's
// strings point into *buffer, which the caller keeps; *length is the usable
// length of the last buffer. `fail_fast` makes an I/O error final.
template <typename Key, typename Entry>
bool GuardedResolve(LookupCall<Key, Entry> call, const char* call_name, Key key,
                    Entry* entry, std::unique_ptr<char[]>* buffer,
                    size_t* length, bool fail_fast);

// Throws VarneloException for a null name or one outside the buffer; a
// name without a zero byte before the end of the usable part is counted
// and logged (rate-limited) and then used up to the buffer limit.
void CheckResolvedName(const char* kind, uint32_t id, const char* name,
                       const char* buffer, size_t length);

// Doubles `*shared` from `current` (up to kMaxBufferSize) unless another
// thread grew it already, and records the trigger; returns the new size.
int64_t GrowSharedBufferSize(std::atomic<int64_t>* shared, int64_t current,
                             const std::string& trigger);

// The process-wide buffer sizes of the passwd and group calls.
std::atomic<int64_t>* SharedBufferSize(bool group_family);
void ResetSharedBufferSizesForTesting();
// Replaces the wait between I/O-error retries (milliseconds).
void SetRetrySleepForTesting(void (*sleep)(int64_t milliseconds));

// Digits only, fitting in 32 unsigned bits: the value; else 65534.
uint32_t ParseNumericId(const std::string& text);

struct GetentGroupResult {
  std::string name;
  uint32_t gid = kUnmappedId;
  int32_t error = 0;
};
// Runs "getent group <query>" by absolute path, without a shell.
GetentGroupResult GetentGroup(const std::string& query);
// The program GetentGroup runs; tests point it at a fake.
void SetGetentPathForTesting(const std::string& path);

// The "Groups:" line of /proc/<pid>/task/<pid>/status under `root`.
void ReadGroupsFromProcStatus(uint32_t primary_gid, int32_t pid,
                              std::vector<gid_t>* groups,
                              const std::string& root = "");

}  // namespace user_mapping_internal
}  // namespace varnelo

#endif  // VARNELO_VOLUME_SYSTEM_USER_MAPPING_UNIX_H_
