// Copyright the libvarnelo authors.
//
// The parts of a global file id: the volume UUID, ":" and the decimal file
// number ("1c5b...:17"). Global file ids come from the metadata service;
// a malformed one is a VarneloException, never the end of the process.
//
//   ExtractFileIdFromGlobalFileId("volume-uuid:17")   -> 17
//   ExtractVolumeUuidFromGlobalFileId("volume-uuid:17") -> "volume-uuid"
//
// Thread-safety: pure functions.

#ifndef VARNELO_FILE_GLOBAL_FILE_ID_H_
#define VARNELO_FILE_GLOBAL_FILE_ID_H_

#include <cstdint>
#include <string>

namespace varnelo {

// The number after the first ":". VarneloException "Invalid global file
// id: " when there is no ":" or the rest is no decimal number of 64 bits.
int64_t ExtractFileIdFromGlobalFileId(const std::string& global_file_id);

// The text before the first ":"; the whole text when there is none.
std::string ExtractVolumeUuidFromGlobalFileId(
    const std::string& global_file_id);

}  // namespace varnelo

#endif  // VARNELO_FILE_GLOBAL_FILE_ID_H_
