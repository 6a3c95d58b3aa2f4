// Copyright the libvarnelo authors.
//
// MetadataFault: a misbehaviour of the test metadata service (and of the
// registry's calls served beside it) for one method, named as the schema
// names it ("createOrOpen", "update_file_size", "streamVolumeMappings",
// ...), or for every method when the name is empty. Calls that match first
// pass `skip` times; the next `count` (-1: all) are affected: an error
// answer of the given type and errno instead of the call (the common ones:
// ERRNO, INCONSISTENT_FILESIZE, CONCURRENT_MODIFICATION, FILE_IS_FROZEN),
// no answer at all, an answer `delay` late, or the call's connection reset
// without an answer, either before the call ran or after it took effect
// (an answer lost on its way).
//
// Thread-safety: plain values and functions.

#ifndef VARNELO_TESTING_CLUSTER_METADATA_FAULTS_H_
#define VARNELO_TESTING_CLUSTER_METADATA_FAULTS_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::cluster {

struct MetadataFault {
  std::string method{};  // empty: every method
  int64_t skip = 0;
  int64_t count = -1;
  std::optional<pbrpc::ErrorType> error{};
  pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE;
  bool silent = false;                 // never answer (call not executed)
  bool drop_connection = false;        // reset the connection instead
  std::chrono::milliseconds delay{0};  // execute, answer this much later
  bool drop_after_run = false;         // execute, then reset the connection
};

// Applies "KEY=VALUE" words, separated by spaces or commas: method, skip,
// count, error (number or ErrorType name), errno (number, POSIXErrno name
// or a name such as ENOENT), silent, drop_connection, delay_ms,
// drop_after_run. False, with `error` set, for an unknown key or value.
bool ParseMetadataFault(std::string_view words, MetadataFault* fault,
                        std::string* error);

// The rules in force, matched and counted down under their own mutex.
class MetadataFaults {
 public:
  void Add(MetadataFault fault);
  void Clear();
  // The fault for one call of `method`, if any.
  std::optional<MetadataFault> Take(std::string_view method);

 private:
  std::mutex mu_;
  std::vector<MetadataFault> faults_ GUARDED_BY(mu_);
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_METADATA_FAULTS_H_
