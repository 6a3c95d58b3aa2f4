// Copyright the libvarnelo authors.
//
// The client's UUID towards the registry, derived from facts about the
// machine so that the same client on the same machine, container and mount
// point keeps its UUID across restarts: the machine id, the control group
// of process 1, the host name and the mount point; outside that case (no
// machine id or container file, in Kubernetes, no host name) the host's
// addresses, and as the last resort the current time.
//
//   std::string uuid = GenerateClientUuid(options.canonical_mount_point_);
//
// The text has the 8-4-4-4-12 layout of a UUID but its characters come from
// a 62-letter alphabet; it is never parsed as a hexadecimal UUID. The seed
// and the data it came from are published as "/client/service/uuid_seed"
// and "/client/service/uuid_generation_base".
//
// Thread-safety: any thread may call; the metrics synchronise themselves.

#ifndef VARNELO_OPTIONS_CLIENT_UUID_H_
#define VARNELO_OPTIONS_CLIENT_UUID_H_

#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace varnelo {

// Where the generator takes its facts from; tests replace them.
struct ClientUuidSources {
  // Put in front of "/etc/machine-id", "/var/lib/dbus/machine-id" and
  // "/proc/1/cpuset".
  std::string root;
  // The local host name; empty when unknown.
  std::function<std::string()> local_hostname;
  // The addresses of a host as numeric text, ordered, without duplicates.
  std::function<std::set<std::string>(const std::string&)> resolve_hostname;
};

// The system's facts: the files under "/", the canonical name of the
// machine's host name and its addresses from the system's address lookup.
ClientUuidSources SystemClientUuidSources();

// Never fails; sets both metrics.
std::string GenerateClientUuid(const std::string& mount_point);
std::string GenerateClientUuid(const std::string& mount_point,
                               const ClientUuidSources& sources);

// 36 characters drawn from MT19937 seeded with `seed`; a pure function.
std::string GenerateUuidFromSeed(uint32_t seed);

// Reads the first of `paths` that can be opened, trimmed; when it is not
// empty, writes "<path>: <content>; " to `description`, mixes the content
// into `seed` and returns true. A missing file is no error.
bool ReadFirstExistingFile(const std::vector<std::string>& paths,
                           std::ostringstream* description, uint64_t* seed);

namespace client_uuid_internal {
// The 64-bit hash combination: k = v*m; k ^= k >> 47; k *= m;
// seed = ((seed ^ k) * m) + 0xe6546b64, with m = 0xc6a4a7935bd1e995.
uint64_t Mix(uint64_t seed, uint64_t value);
// The standard library's string hash.
uint64_t HashText(const std::string& text);
}  // namespace client_uuid_internal

}  // namespace varnelo

#endif  // VARNELO_OPTIONS_CLIENT_UUID_H_
