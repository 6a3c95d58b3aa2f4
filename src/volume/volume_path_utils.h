// Copyright the libvarnelo authors.
//
// Stateless helpers of the volume layer: path arithmetic on slash-separated
// volume paths, the classes of extended-attribute names, the parts of a
// global file id ("<volume>:<number>") and the completeness check of the
// storage descriptor of an open answer.
//
// Thread-safety: free functions without state.

#ifndef VARNELO_VOLUME_VOLUME_PATH_UTILS_H_
#define VARNELO_VOLUME_VOLUME_PATH_UTILS_H_

#include <cstdint>
#include <string>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace varnelo {

struct ParsedGlobalFileId {
  std::string volume;
  uint64_t file_id = 0;
};

// "/" for "/" and for a one-component path under the root; a path without
// "/" unchanged; "" for "".
std::string GetDirname(const std::string& path);
std::string JoinPath(const std::string& directory, const std::string& name);
// "/" for "/"; otherwise what follows the last "/". A path that ends in
// "/" or is empty is refused (VarneloException).
std::string GetBasename(const std::string& path);
bool IsSystemXattrName(const std::string& name);
bool IsVarneloXattrName(const std::string& name);
std::string StripUserNamespace(const std::string& name);

// The id comes from a service: one that is not two colon-separated parts
// with a decimal number of 64 bits is refused with VarneloException "Not a
// valid global file id: <id>".
ParsedGlobalFileId ExtractGlobalFileId(const std::string& global_file_id);
uint64_t ExtractFileIdFromCapability(
    const pbrpc::FileAccessCapability& capability);

// Throws PosixErrorException EIO "File is not completely mirrored." for a
// descriptor without layout (unless `allow_incomplete_mirror`), and
// VarneloException "Incomplete open file format" for one that misses a
// field the data path needs; the descriptor is logged redacted.
void CheckFileStorageDescriptor(const pbrpc::FileStorageDescriptor& descriptor,
                                bool allow_incomplete_mirror);

// The neutral attribute record that single attribute changes start from.
void FillDefaultStat(pbrpc::Stat* stat);

}  // namespace varnelo

#endif  // VARNELO_VOLUME_VOLUME_PATH_UTILS_H_
