#include "threads/concurrent_hashmap.h"

#include <algorithm>

#include "base/system_info.h"

namespace varnelo {
namespace {

constexpr size_t kStripeLocksPerCpu = 20;
constexpr size_t kMaxStripeLocks = 1024;

}  // namespace

size_t DefaultStripeLockCount() {
  const size_t cpus = static_cast<size_t>(std::max(1, GetNumberOfUsableCpus()));
  return std::min(kStripeLocksPerCpu * cpus, kMaxStripeLocks);
}

}  // namespace varnelo
