// Copyright the libvarnelo authors.
//
// The texts of the client-computed extended attributes of an open file
// ("varnelo.ec_state", "varnelo.changed_objects", "varnelo.locks",
// "varnelo.health" status, "varnelo.ec_catchup",
// "varnelo.ec_get_rebuild_state"): the file gathers the values, these
// functions place them. The formats are fixed line by line; every line
// ends in a newline.
//
//   std::string value = FormatLocksXattr(lock_manager->QueryLocks());
//
// Thread-safety: pure functions (the callbacks run on the calling thread).

#ifndef VARNELO_FILE_CLIENT_XATTRS_H_
#define VARNELO_FILE_CLIENT_XATTRS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace varnelo {

namespace jni {
class EcRebuildState;
}  // namespace jni

inline constexpr char kEcStateXattr[] = "varnelo.ec_state";
inline constexpr char kHealthXattr[] = "varnelo.health";
inline constexpr char kChangedObjectsXattr[] = "varnelo.changed_objects";
inline constexpr char kLocksXattr[] = "varnelo.locks";
inline constexpr char kEcCatchUpXattr[] = "varnelo.ec_catchup";
inline constexpr char kEcRebuildStateXattr[] = "varnelo.ec_get_rebuild_state";
inline constexpr char kEcCheckConsistencyXattr[] =
    "varnelo.ec_check_consistency";

// The text of a file without erasure-coded segments.
inline constexpr char kNoErasureCodedFileText[] =
    "No erasure coded file. Information not available.";

// The erasure-coding state document: the global values from the
// descriptor ("N/A" in quotes unless it has both on_disk_format and
// distribution), then one line per segment (start offset, state text; a
// state text "N/A" is quoted).
std::string FormatEcStateXattr(
    const std::string& global_file_id,
    const pbrpc::FileStorageDescriptor& descriptor,
    const std::vector<std::pair<int64_t, std::string>>& segment_states);

// The number of objects of a file of `logical_size` bytes:
// (size - 1) / object size + 1. VarneloException for an object size that
// is not positive (a descriptor without one).
int64_t ChangedObjectsCount(int64_t logical_size, int64_t object_size);

// The changed-objects document: the file and base versions, the number of
// objects and the objects whose bit is set (least significant bit first),
// bits beyond the bitmap being clear.
std::string FormatChangedObjectsXattr(const std::vector<int64_t>& file_versions,
                                      const std::vector<int64_t>& base_versions,
                                      int64_t number_of_objects,
                                      const std::vector<uint8_t>& bitmap);

// The locks document, in the order given; owners in their display form.
std::string FormatLocksXattr(const std::vector<osd::Lock>& locks);

// The worst of the segments' health statuses ("OK" < "DEGRADED" <
// "UNAVAILABLE" < "ERROR"); "OK" for none. VarneloException for another
// text.
std::string WorstHealthStatus(const std::vector<std::string>& statuses);

// "SUCCESS", or "FAILED: " and the text of the VarneloException that
// `catch_up` threw.
std::string RunEcCatchUpXattr(const std::function<void()>& catch_up);

// The rebuild state of the segment named after the first "," of `name`:
// the one-line text of the state `query` fills; "FAILED: segment offset
// expected" without a ","; "FAILED: [errno: N] text" for an
// EcErrorException; "FAILED: " and the text of any other exception (an
// unreadable offset included).
std::string RunEcRebuildStateXattr(
    const std::string& name,
    const std::function<void(int64_t segment_start_offset,
                             jni::EcRebuildState* state)>& query);

}  // namespace varnelo

#endif  // VARNELO_FILE_CLIENT_XATTRS_H_
