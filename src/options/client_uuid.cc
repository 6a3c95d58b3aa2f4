// Copyright the libvarnelo authors.

#include "options/client_uuid.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "metrics/scalar_metrics.h"
#include "time/clock.h"
#include "util/oft/client_identity_sources.h"

namespace varnelo {
namespace {

constexpr char kAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint64_t kAlphabetSize = 62;
// (2^32 - 62) mod 62: below it a draw would favour the first letters.
constexpr uint32_t kRejectionThreshold = 4;
constexpr int kGroupLengths[] = {8, 4, 4, 4, 12};
// Machine ids and control-group names are short; anything longer is cut.
constexpr std::streamsize kMaxFactBytes = 64 * 1024;

std::string CanonicalLocalHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    VN_LOG(kLogError) << "Could not get local hostname: "
                      << ErrnoToString(errno);
    return "";
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* result = nullptr;
  const int error = ::getaddrinfo(name, nullptr, &hints, &result);
  if (error != 0) {
    VN_LOG(kLogError) << "Could not get local hostname: "
                      << ::gai_strerror(error);
    return "";
  }
  std::string canonical =
      result->ai_canonname != nullptr ? result->ai_canonname : name;
  ::freeaddrinfo(result);
  return canonical;
}

std::set<std::string> ResolveAddresses(const std::string& host) {
  struct in_addr ipv4;
  if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) return {host};
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (error != 0) {
    VN_LOG(kLogError) << "Could not resolve " << host << ": "
                      << ::gai_strerror(error);
    return {};
  }
  std::set<std::string> addresses;
  for (const struct addrinfo* entry = result; entry != nullptr;
       entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (entry->ai_family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      address =
          &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    }
    if (address != nullptr &&
        ::inet_ntop(entry->ai_family, address, text, sizeof(text)) != nullptr) {
      addresses.insert(text);
    }
  }
  ::freeaddrinfo(result);
  return addresses;
}

}  // namespace

namespace client_uuid_internal {

uint64_t Mix(uint64_t seed, uint64_t value) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  uint64_t k = value * kMul;
  k ^= k >> 47;
  k *= kMul;
  return ((seed ^ k) * kMul) + 0xe6546b64ULL;
}

uint64_t HashText(const std::string& text) {
  return std::hash<std::string>()(text);
}

}  // namespace client_uuid_internal

using client_uuid_internal::HashText;
using client_uuid_internal::Mix;

ClientUuidSources SystemClientUuidSources() {
  return ClientUuidSources{"", CanonicalLocalHostname, ResolveAddresses};
}

bool ReadFirstExistingFile(const std::vector<std::string>& paths,
                           std::ostringstream* description, uint64_t* seed) {
  for (const std::string& path : paths) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) continue;
    std::string content(static_cast<size_t>(kMaxFactBytes), '\0');
    file.read(content.data(), kMaxFactBytes);
    content.resize(static_cast<size_t>(file.gcount()));
    content = Trim(content);
    if (content.empty()) return false;
    *description << path << ": " << content << "; ";
    *seed = Mix(*seed, HashText(content));
    return true;
  }
  return false;
}

std::string GenerateClientUuid(const std::string& mount_point) {
  return GenerateClientUuid(mount_point, SystemClientUuidSources());
}

std::string GenerateClientUuid(const std::string& mount_point,
                               const ClientUuidSources& sources) {
  uint64_t seed = 0;
  std::ostringstream description;
  const bool machine_id =
      ReadFirstExistingFile({sources.root + "/etc/machine-id",
                             sources.root + "/var/lib/dbus/machine-id"},
                            &description, &seed);
  const bool container = ReadFirstExistingFile(
      {sources.root + "/proc/1/cpuset"}, &description, &seed);
  const std::string hostname = sources.local_hostname();
  if (!hostname.empty()) {
    description << "Hostname: " << hostname << "; ";
    seed = Mix(seed, HashText(hostname));
  }
  if (!mount_point.empty()) {
    description << "Mountpoint: " << mount_point << "; ";
    seed = Mix(seed, HashText(mount_point));
  }

  const bool in_kubernetes = std::getenv("KUBERNETES_SERVICE_HOST") != nullptr;
  if (!(machine_id && container && !in_kubernetes && !hostname.empty())) {
    bool addresses_used = false;
    const std::string host = sources.local_hostname();
    if (!host.empty()) {
      const std::set<std::string> addresses = sources.resolve_hostname(host);
      if (!addresses.empty()) {
        description << "ip: ";
        bool first = true;
        for (const std::string& address : addresses) {
          description << (first ? "" : ", ") << address;
          first = false;
          seed = Mix(seed, HashText(address));
        }
        description << "; ";
        addresses_used = true;
      }
    }
    if (!addresses_used) {
      // Nothing stable is left: this UUID changes with every start.
      const int64_t now = Clock::Get()->NowRealtimeSeconds();
      seed = Mix(seed, static_cast<uint64_t>(now));
      description << "time: " << now << "; ";
    }
  }
  // The open-file table publishes the same two metrics; one registration
  // serves both, a second would be a duplicate name.
  UuidSeedMetric()->Set(std::to_string(seed));
  UuidGenerationBaseMetric()->Set(description.str());
  return GenerateUuidFromSeed(static_cast<uint32_t>(seed));
}

std::string GenerateUuidFromSeed(uint32_t seed) {
  std::mt19937 generator(seed);
  std::string uuid;
  uuid.reserve(36);
  bool first_group = true;
  for (int length : kGroupLengths) {
    if (!first_group) uuid += '-';
    first_group = false;
    for (int i = 0; i < length; ++i) {
      uint64_t product;
      do {
        product = static_cast<uint64_t>(generator()) * kAlphabetSize;
      } while (static_cast<uint32_t>(product) < kRejectionThreshold);
      uuid += kAlphabet[product >> 32];
    }
  }
  return uuid;
}

}  // namespace varnelo
