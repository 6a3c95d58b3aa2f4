// Copyright the libvarnelo authors.

#include "rdma/registered_buffer_allocator.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <sstream>

#include "base/log.h"
#include "base/string_utils.h"
#include "rdma/rdma_config.h"

namespace varnelo {
namespace {

constexpr int64_t kBufferRecordBytes = 64;
constexpr int64_t kAssumedCacheLine = 64;

static_assert(sizeof(Buffer) <= kBufferRecordBytes);

std::atomic<RegisteredBufferAllocator*> active_allocator{nullptr};
std::atomic<bool> warned_null_domain{false};

std::string RegistrationDiagnostic(void* block, int64_t size, size_t index,
                                   int error) {
  std::ostringstream text;
  text << "Could not register memory at " << block << " size " << size
       << "for RDMA context " << index << ": ibv_reg_mr returned "
       << ErrnoToString(error) << ". ";
  text << "Registered memory by this process: "
       << rdma_metrics::RegisteredBytes().Get() / 1048576 << "MiB, ";
  rlimit limit{};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0) {
    text << "Current limit on locked memory: ";
    if (limit.rlim_cur == RLIM_INFINITY) {
      text << "infinite, ";
    } else {
      text << limit.rlim_cur / 1048576 << " MiB, ";
    }
  } else {
    VN_LOG(kLogError) << "getrlimit failed: " << ErrnoToString(errno);
  }
  utsname name{};
  if (uname(&name) == 0) {
    text << "Linux kernel version: " << name.release << ". ";
  } else {
    VN_LOG(kLogError) << "uname failed: " << ErrnoToString(errno);
  }
  if (error == ENOMEM) {
    text << "Please ensure the limit for the amount of locked memory "
         << "(LimitMEMLOCK in systemd unit file) is larger than the "
         << "memory requirements of this service. When using a NIC using "
         << "the mlx5 driver, use a recent version of the Linux kernel "
         << "(version 6.x or greater).";
  }
  return text.str();
}

ibv_mr** RegionsOf(const Buffer* buffer) {
  return reinterpret_cast<ibv_mr**>(
      reinterpret_cast<char*>(const_cast<Buffer*>(buffer)) +
      kBufferRecordBytes);
}

}  // namespace

RegisteredBufferAllocator::RegisteredBufferAllocator(
    std::vector<ibv_pd*> protection_domains)
    : protection_domains_(std::move(protection_domains)) {
  active_allocator = this;
}

RegisteredBufferAllocator::~RegisteredBufferAllocator() {
  RegisteredBufferAllocator* self = this;
  active_allocator.compare_exchange_strong(self, nullptr);
}

int64_t RegisteredBufferAllocator::GetCacheLineWidth() {
  static const int64_t width = [] {
    const long reported = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    // Some systems report nothing; the blocks still need an alignment.
    return reported > 0 ? static_cast<int64_t>(reported) : kAssumedCacheLine;
  }();
  return width;
}

int64_t RegisteredBufferAllocator::GetStructureReservation(
    size_t protection_domains) {
  const int64_t line = GetCacheLineWidth();
  return line *
         ((kBufferRecordBytes + 8 * static_cast<int64_t>(protection_domains)) /
              line +
          1);
}

Buffer* RegisteredBufferAllocator::Allocate(BufferPool* pool, int64_t size) {
  const int64_t line = GetCacheLineWidth();
  const int64_t reservation =
      GetStructureReservation(protection_domains_.size());
  void* block = nullptr;
  const int error = posix_memalign(&block, static_cast<size_t>(line),
                                   static_cast<size_t>(reservation + size));
  if (error != 0) {
    VN_CHECK(error == ENOMEM) << "posix_memalign failed for unexpected reason: "
                              << ErrnoToString(error);
    VN_LOG(kLogEmergency)
        << "Out of memory. Not enough memory left for allocation of "
        << reservation + size << " bytes with alignment " << line;
  }
  char* actual_buffer_start = static_cast<char*>(block) + reservation;
  auto* buffer = new (block) Buffer(pool, actual_buffer_start, size);
  VN_CHECK(buffer->memory() == actual_buffer_start);
  BufferPool* expected = nullptr;
  pool_.compare_exchange_strong(expected, pool);
  rdma_metrics::RegisteredBytes().IncrementBy(size);
  ibv_mr** regions = RegionsOf(buffer);
  for (size_t i = 0; i < protection_domains_.size(); ++i) {
    ibv_pd* pd = protection_domains_[i];
    if (pd == nullptr) {
      regions[i] = nullptr;
      if (!warned_null_domain.exchange(true)) {
        VN_LOG(kLogWarning)
            << "Configured for test, not registering buffer for RDMA: "
            << static_cast<void*>(actual_buffer_start);
      }
      continue;
    }
    errno = 0;
    regions[i] = IbVerbs::Get()->ibv_reg_mr(
        pd, actual_buffer_start, static_cast<size_t>(size), kAccessFlags);
    if (regions[i] == nullptr) {
      VN_LOG(kLogEmergency) << RegistrationDiagnostic(block, size, i, errno);
    }
  }
  rdma_metrics::RegisteredBufferAllocations().Increment();
  return buffer;
}

void RegisteredBufferAllocator::Free(Buffer* registered_buffer) {
  VN_CHECK(reinterpret_cast<char*>(registered_buffer) +
               GetStructureReservation(protection_domains_.size()) ==
           registered_buffer->memory());
  ibv_mr** regions = RegionsOf(registered_buffer);
  for (size_t index = 0; index < protection_domains_.size(); ++index) {
    if (regions[index] == nullptr) continue;
    VN_CHECK(IbVerbs::Get()->ibv_dereg_mr(regions[index]) == 0)
        << ErrnoToString(errno);
  }
  rdma_metrics::RegisteredBytes().IncrementBy(
      -registered_buffer->physical_size());
  registered_buffer->~Buffer();
  std::free(registered_buffer);
}

bool RegisteredBufferAllocator::IsRegistered(const Buffer* buffer) {
  RegisteredBufferAllocator* allocator = active_allocator.load();
  return buffer != nullptr && allocator != nullptr &&
         buffer->pool() != nullptr &&
         buffer->pool() == allocator->pool_.load() &&
         reinterpret_cast<const char*>(buffer) +
                 GetStructureReservation(
                     allocator->protection_domains_.size()) ==
             buffer->memory();
}

ibv_mr* const* RegisteredBufferAllocator::GetMemoryRegions(
    const Buffer* buffer) {
  return RegionsOf(buffer);
}

uint32_t RegisteredBufferAllocator::GetLocalKey(const Buffer* buffer,
                                                int context_id) {
  const ibv_mr* region = RegionsOf(buffer)[context_id];
  return region == nullptr ? kNullLocalKey : region->lkey;
}

std::unique_ptr<RemoteReadRegistration> RemoteReadRegistration::Create(
    ibv_pd* pd, const BufferView& view) {
  auto registration = std::make_unique<RemoteReadRegistration>();
  errno = 0;
  registration->mr_ = IbVerbs::Get()->ibv_reg_mr(
      pd, view.memory(), static_cast<size_t>(view.size()),
      IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  if (registration->mr_ == nullptr) {
    VN_LOG(kLogError) << "Could not register " << view.size()
                      << " bytes for remote reading: " << ErrnoToString(errno);
    return nullptr;
  }
  return registration;
}

RemoteReadRegistration::~RemoteReadRegistration() {
  if (mr_ != nullptr) {
    VN_CHECK(IbVerbs::Get()->ibv_dereg_mr(mr_) == 0) << ErrnoToString(errno);
  }
}

}  // namespace varnelo
