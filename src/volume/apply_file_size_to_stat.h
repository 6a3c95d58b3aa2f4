// Copyright the libvarnelo authors.
//
// Puts what a data service last said about a file's size into its stat:
// a write answer that carries size and truncate epoch replaces both when
// its epoch is newer, or equal with a size not smaller than the stat's
// (and the allocated bytes when it has them); a positive modification
// time in nanoseconds sets mtime_s. Throws VarneloException ("stat is
// missing attributes, volume_uuid: ...") for a stat without POSIX or
// system attributes.
//
// Thread-safety: a plain function.

#ifndef VARNELO_VOLUME_APPLY_FILE_SIZE_TO_STAT_H_
#define VARNELO_VOLUME_APPLY_FILE_SIZE_TO_STAT_H_

#include <cstdint>
#include <string>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace varnelo {

void ApplyFileSizeToStat(const pbrpc::OSDWriteResponse& response,
                         int64_t mtime_ns, const std::string& volume_uuid,
                         pbrpc::Stat* stat);

}  // namespace varnelo

#endif  // VARNELO_VOLUME_APPLY_FILE_SIZE_TO_STAT_H_
