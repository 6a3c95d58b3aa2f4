// Copyright the libvarnelo authors.

#include "util/oft/client_identity_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/no_destructor.h"
#include "base/scoped_fd.h"
#include "base/string_utils.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {
namespace {

constexpr uint64_t kMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr int kShift = 47;
constexpr uint64_t kContentHashSeed = 0xc70f6907ULL;

std::string ReadWhole(int fd, const std::string& path) {
  std::string content;
  char buffer[4096];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(),
                              "Reading " + path);
    }
    content.append(buffer, static_cast<size_t>(n));
  }
}

// Made while the library loads, so that the metrics page and the first
// push list them before the client has made its identity.
[[maybe_unused]] const bool kMetricsRegisteredAtLoad =
    (UuidGenerationBaseMetric(), UuidSeedMetric(), true);

}  // namespace

StringMetric* UuidGenerationBaseMetric() {
  static NoDestructor<StringMetric> metric(
      "/client/service/uuid_generation_base",
      "Data that was used to generate the deterministic client UUID");
  return metric.get();
}

StringMetric* UuidSeedMetric() {
  static NoDestructor<StringMetric> metric(
      "/client/service/uuid_seed", "The seed used to generate the client UUID");
  return metric.get();
}

uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  uint64_t h = seed ^ (length * kMultiplier);
  size_t blocks = length / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k = 0;
    for (int b = 7; b >= 0; --b) k = (k << 8) | bytes[i * 8 + b];
    k *= kMultiplier;
    k ^= k >> kShift;
    k *= kMultiplier;
    h ^= k;
    h *= kMultiplier;
  }
  const unsigned char* tail = bytes + blocks * 8;
  size_t rest = length & 7;
  if (rest != 0) {
    for (size_t b = rest; b > 0; --b) {
      h ^= static_cast<uint64_t>(tail[b - 1]) << (8 * (b - 1));
    }
    h *= kMultiplier;
  }
  h ^= h >> kShift;
  h *= kMultiplier;
  h ^= h >> kShift;
  return h;
}

bool AddFirstReadableFile(const std::vector<std::string>& candidates,
                          std::ostream* description, uint64_t* seed) {
  for (const std::string& path : candidates) {
    ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    std::string content = Trim(ReadWhole(fd.get(), path));
    if (content.empty()) return false;
    *description << path << ": " << content << "; ";
    uint64_t k =
        MurmurHash64A(content.data(), content.size(), kContentHashSeed);
    k *= kMultiplier;
    k ^= k >> kShift;
    k *= kMultiplier;
    *seed ^= k;
    *seed *= kMultiplier;
    *seed += 0xe6546b64ULL;
    return true;
  }
  return false;
}

}  // namespace varnelo
