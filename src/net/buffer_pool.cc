// Copyright the libvarnelo authors.

#include "net/buffer_pool.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/metric.h"
#include "metrics/scalar_metrics.h"
#include "net/page_population.h"
#include "tasks/registered_timer.h"

namespace varnelo {

namespace {

// Nodes made ahead for each class's stack, so that returning a buffer
// allocates nothing in the common case.
constexpr size_t kInitialStackNodes = 1000;
// Shards of the registry of pooled buffers. Registration happens only when
// a class runs empty, so contention is rare; every shard costs a lock, a
// condition variable and a deque with its first block, which is why the
// count stays far below one per buffer.
constexpr int64_t kRegistryShards = 256;

// The pool's tunables and metrics.
struct BufferPoolGlobals {
  GlobalConstant<bool> disable_buffer_pool{"disable-buffer-pool", false,
                                           "Disable global buffer pool"};
  GlobalConstant<int> buffer_pool_gc_period_millis{
      "buffer-pool-gc-period-millis", 60000,
      "Period in millis for how often to check for unused buffers"};
  CounterMetric wait_for_buffer_metric{
      "/rpc/buffer_pool/wait_for_buffer",
      "Number of times a thread had to wait for a buffer", NoteFilters{}};
  CounterMetric unpooled_allocation_metric{
      "/rpc/buffer_pool/unpooled_allocation",
      "Number of time a buffer was allocated directly due to its size",
      NoteFilters{}};
  GaugeMetric allocated_bytes_metric{"/rpc/buffer_pool/allocated_bytes",
                                     "Allocated bytes from the buffer pool.",
                                     NoteFilters{}};
};

BufferPoolGlobals& Globals() {
  static NoDestructor<BufferPoolGlobals> globals;
  return *globals;
}

// Made while the library loads, so that the tunables can be set from the
// registry service and the metrics are listed before the first buffer.
[[maybe_unused]] const bool kGlobalsRegisteredAtLoad = (Globals(), true);

}  // namespace

Buffer* MallocBufferPoolAllocator::Allocate(BufferPool* pool, int64_t size) {
  // malloc(0) may answer null; one byte keeps the check meaningful.
  char* memory = static_cast<char*>(std::malloc(size > 0 ? size : 1));
  VN_CHECK(memory != nullptr) << "The system may be out of memory.";
  return new Buffer(pool, memory, size);
}

void MallocBufferPoolAllocator::Free(Buffer* buffer) {
  char* memory = buffer->memory();
  delete buffer;
  std::free(memory);
}

BufferPool::BufferPool(std::unique_ptr<BufferPoolAllocator> allocator)
    : disabled_(Globals().disable_buffer_pool.Get()),
      allocator_(std::move(allocator)),
      maintenance_timer_(std::make_shared<RegisteredTimer>(
          "BufferPoolMaintenance", [this] { PeriodicMaintenance(); })),
      all_buffers_(kRegistryShards) {
  VN_CHECK(allocator_ != nullptr);
  if (disabled_) return;
  for (auto& stack : free_) {
    stack = std::make_unique<FreeStack>(kInitialStackNodes);
  }
  GetDefaultTimer()->Schedule(maintenance_timer_,
                              Globals().buffer_pool_gc_period_millis.Get());
}

BufferPool::~BufferPool() {
  FreePooledBuffers();
  for (int q = 0; q < kNumberOfStacks; ++q) {
    VN_CHECK(free_[q] == nullptr || free_[q]->empty())
        << "free stack of class " << q << " not empty";
  }
}

int BufferPool::GetQueueNumber(int64_t size) const {
  if (disabled_) return kUseDirectAllocation;
  for (int q = 0; q < kNumberOfStacks; ++q) {
    if (size <= kBufferClassSizes[q]) return q;
  }
  return kUseDirectAllocation;
}

Buffer* BufferPool::Allocate(int64_t size) {
  VN_CHECK(size >= 0) << "negative buffer size " << size;
  Globals().allocated_bytes_metric.IncrementBy(size);
  const int q = GetQueueNumber(size);
  if (q == kUseDirectAllocation) {
    Globals().unpooled_allocation_metric.Increment();
    unpooled_allocations_.fetch_add(1, std::memory_order_relaxed);
    Buffer* buffer = allocator_->Allocate(this, size);
    buffer->set_allocated_size(size);
    return buffer;
  }
  request_counts_[q].fetch_add(1, std::memory_order_relaxed);
  Buffer* buffer = nullptr;
  if (free_[q]->pop(buffer)) {
    free_counts_[q].fetch_sub(1, std::memory_order_relaxed);
  } else {
    // Never wait: an empty class is answered with a new buffer at once.
    Globals().wait_for_buffer_metric.Increment();
    buffer = allocator_->Allocate(this, kBufferClassSizes[q]);
    create_counts_[q].fetch_add(1, std::memory_order_relaxed);
    all_buffers_.Push(buffer);
  }
  buffer->set_allocated_size(size);
  buffer->ExchangeRecentlyUsed(true);
  buffers_in_use_.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void BufferPool::Free(Buffer* buffer) {
  if (buffer == nullptr) return;
  VN_CHECK(buffer->pool() == this);
  Globals().allocated_bytes_metric.DecrementBy(buffer->allocated_size());
  buffer->ExchangeRecentlyUsed(true);
  if (disabled_ || buffer->physical_size() > kLargestPooledSize) {
    unpooled_frees_.fetch_add(1, std::memory_order_relaxed);
    allocator_->Free(buffer);
    return;
  }
  const int q = GetQueueNumber(buffer->physical_size());
  free_[q]->push(buffer);
  free_counts_[q].fetch_add(1, std::memory_order_relaxed);
  buffers_in_use_.fetch_sub(1, std::memory_order_relaxed);
}

BufferView BufferPool::AllocateView(int64_t size) {
  return AllocateView(size, BufferAllocationOptions{});
}

BufferView BufferPool::AllocateView(int64_t size,
                                    BufferAllocationOptions options) {
  return AllocateViewWithOperations(
      size, std::make_unique<MemoryCopyBufferOperations>(), options);
}

BufferView BufferPool::AllocateViewWithOperations(
    int64_t size, std::unique_ptr<BufferOperations> operations,
    BufferAllocationOptions options) {
  Buffer* buffer = Allocate(size);
  buffer->SetBufferOperations(std::move(operations));
  // A recycled buffer populated as far before costs no second call.
  if (options.written_in_full && buffer->populated_size() < size &&
      PopulatePagesForWrite(buffer->memory(), size)) {
    buffer->set_populated_size(size);
  }
  return buffer->CreateView(Range(0, size));
}

BufferView BufferPool::Wrap(char* memory, int64_t size) {
  VN_CHECK(memory != nullptr);
  if (allocator_->CanWrapMemory()) return ForceWrap(memory, size);
  BufferView view = AllocateView(size);
  std::memcpy(view.memory(), memory, size);
  return view;
}

BufferView BufferPool::ForceWrap(char* memory, int64_t size) {
  VN_CHECK(memory != nullptr);
  VN_CHECK(size >= 0) << size;
  auto* buffer = new Buffer(nullptr, memory, size);
  buffer->set_allocated_size(size);
  return buffer->CreateView(Range(0, size));
}

void BufferPool::PopFreeBuffers(int queue_number, int64_t count,
                                std::vector<Buffer*>* popped) {
  Buffer* buffer = nullptr;
  for (int64_t i = 0; i < count && free_[queue_number]->pop(buffer); ++i) {
    free_counts_[queue_number].fetch_sub(1, std::memory_order_relaxed);
    popped->push_back(buffer);
  }
}

void BufferPool::Unregister(const std::vector<Buffer*>& buffers) {
  std::unordered_map<Buffer*, int64_t> pending;
  for (Buffer* buffer : buffers) ++pending[buffer];
  int64_t remaining = static_cast<int64_t>(buffers.size());
  while (remaining > 0) {
    Buffer* buffer = nullptr;
    VN_CHECK(all_buffers_.TryPop(&buffer));
    auto it = pending.find(buffer);
    if (it != pending.end() && it->second > 0) {
      --it->second;
      --remaining;
    } else {
      all_buffers_.Push(buffer);
    }
  }
}

int64_t BufferPool::FreeUnusedBuffers() {
  if (disabled_) return 0;
  // Second chance: a scan clears the flag of a free buffer that was used
  // since the previous scan and counts one whose flag was clear already.
  std::array<int64_t, kNumberOfStacks> idle{};
  Buffer* first_put_back = nullptr;
  Buffer* buffer = nullptr;
  while (all_buffers_.TryPop(&buffer)) {
    if (buffer == first_put_back) {
      all_buffers_.Push(buffer);
      break;
    }
    if (buffer->references() == 0 && !buffer->ExchangeRecentlyUsed(false)) {
      const int q = GetQueueNumber(buffer->physical_size());
      VN_CHECK(q != kUseDirectAllocation)
          << "Unpooled allocations should never end up here: queue number: "
          << q << " buffer " << static_cast<const void*>(buffer->memory())
          << " physical size: " << buffer->physical_size()
          << " allocated size: " << buffer->allocated_size();
      ++idle[q];
    }
    all_buffers_.Push(buffer);
    if (first_put_back == nullptr) first_put_back = buffer;
  }

  // The buffers popped here are the ones on top of the stacks, not
  // necessarily those found idle; only their number follows from the scan.
  // They are out of the registry before they are freed, so a new buffer at
  // a recycled address cannot lose its entry.
  std::vector<Buffer*> released;
  for (int q = 0; q < kNumberOfStacks; ++q) {
    const size_t before = released.size();
    PopFreeBuffers(q, idle[q], &released);
    delete_counts_[q].fetch_add(released.size() - before,
                                std::memory_order_relaxed);
  }
  Unregister(released);
  for (Buffer* freed : released) allocator_->Free(freed);
  return static_cast<int64_t>(released.size());
}

void BufferPool::PeriodicMaintenance() {
  FreeUnusedBuffers();
  maintenance_timer_->Reschedule(Globals().buffer_pool_gc_period_millis.Get());
}

void BufferPool::FreePooledBuffers() {
  maintenance_timer_->Cancel();
  if (disabled_) return;
  std::vector<Buffer*> released;
  for (int q = 0; q < kNumberOfStacks; ++q) {
    PopFreeBuffers(q, std::numeric_limits<int64_t>::max(), &released);
  }
  Unregister(released);
  for (Buffer* freed : released) allocator_->Free(freed);
}

int32_t BufferPool::free_count(int queue_number) const {
  VN_CHECK(queue_number >= 0 && queue_number < kNumberOfStacks) << queue_number;
  return free_counts_[queue_number].load(std::memory_order_relaxed);
}

std::vector<BufferPoolStatistics> BufferPool::GetStatistics() const {
  std::vector<BufferPoolStatistics> rows;
  rows.reserve(kNumberOfStacks + 1);
  for (int q = 0; q < kNumberOfStacks; ++q) {
    BufferPoolStatistics row;
    row.size = std::to_string(kBufferClassSizes[q]);
    row.free = free_counts_[q].load(std::memory_order_relaxed);
    row.requests = static_cast<int64_t>(
        request_counts_[q].load(std::memory_order_relaxed));
    row.creates =
        static_cast<int64_t>(create_counts_[q].load(std::memory_order_relaxed));
    row.deletes =
        static_cast<int64_t>(delete_counts_[q].load(std::memory_order_relaxed));
    row.in_use = row.creates - row.deletes - row.free;
    rows.push_back(row);
  }
  const auto allocations = static_cast<int64_t>(
      unpooled_allocations_.load(std::memory_order_relaxed));
  const auto frees =
      static_cast<int64_t>(unpooled_frees_.load(std::memory_order_relaxed));
  BufferPoolStatistics unpooled;
  unpooled.size = ">";
  unpooled.size += std::to_string(kLargestPooledSize);
  unpooled.free = -1;
  unpooled.requests = allocations;
  unpooled.creates = allocations;
  unpooled.deletes = frees;
  unpooled.in_use = allocations - frees;
  rows.push_back(unpooled);
  return rows;
}

ScopedGlobalBufferPool* ScopedGlobalBufferPool::active_instance_ = nullptr;

ScopedGlobalBufferPool::ScopedGlobalBufferPool()
    : ScopedGlobalBufferPool(std::make_unique<MallocBufferPoolAllocator>()) {}

ScopedGlobalBufferPool::ScopedGlobalBufferPool(
    std::unique_ptr<BufferPoolAllocator> allocator) {
  VN_CHECK(!IsActive()) << "Buffer Pool already initialized";
  pool_ = std::make_unique<BufferPool>(std::move(allocator));
  active_instance_ = this;
}

ScopedGlobalBufferPool::~ScopedGlobalBufferPool() {
  VN_CHECK(active_instance_ == this) << "Active instance changed unexpectedly";
  active_instance_ = nullptr;
  pool_.reset();
}

BufferPool* GetBufferPool() {
  VN_CHECK(ScopedGlobalBufferPool::IsActive())
      << "BufferPool was not initialized";
  return ScopedGlobalBufferPool::active_instance_->pool_.get();
}

int32_t GetCurrentStackSize(unsigned id) {
  VN_CHECK(id < kNumberOfStacks) << id;
  return GetBufferPool()->free_count(static_cast<int>(id));
}

}  // namespace varnelo
