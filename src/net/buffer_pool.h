// Copyright the libvarnelo authors.
//
// BufferPool: the process-wide source of Buffers. Returned buffers wait in
// seven size classes (512 B to 8 MiB + 128 KiB), each a lock-free stack,
// so that serialising a request, reading a response or copying file data
// allocates without locks and without the system allocator. Larger
// requests, and every request while the tunable "disable-buffer-pool" is
// set, are served unpooled with their exact size. A maintenance timer
// ("BufferPoolMaintenance", every "buffer-pool-gc-period-millis") gives
// back the buffers that stayed idle for a whole period.
//
//   ScopedGlobalBufferPool pool;                    // at library start
//   BufferView frame = GetBufferPool()->AllocateView(64);
//   frame.CopyIn(Range(0, 12), marker_bytes);
//
// The memory comes from a BufferPoolAllocator: plain heap memory, or memory
// registered with the network devices, so that every pooled buffer can be
// sent without further registration.
//
// Thread-safety: Allocate, Free, the views and the statistics may be used
// from any thread; the pooled path takes no lock (the stacks are lock-free,
// every counter is an atomic). A pool must outlive every buffer it handed
// out.

#ifndef VARNELO_NET_BUFFER_POOL_H_
#define VARNELO_NET_BUFFER_POOL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/lockfree/stack.hpp>

#include "net/buffer.h"
#include "net/buffer_operations.h"
#include "net/buffer_view.h"
#include "threads/concurrent_queue.h"

namespace varnelo {

class RegisteredTimer;

constexpr int kNumberOfStacks = 7;
// The queue number of an unpooled allocation.
constexpr int kUseDirectAllocation = -1;
// The physical size of the buffers of each class; the last is 8 MiB plus
// 128 KiB, the largest pooled size.
constexpr std::array<int64_t, kNumberOfStacks> kBufferClassSizes = {
    512, 4096, 10240, 32768, 524288, 8388608, 8519680};
constexpr int64_t kLargestPooledSize = kBufferClassSizes[kNumberOfStacks - 1];

// The source and sink of buffer memory.
class BufferPoolAllocator {
 public:
  virtual ~BufferPoolAllocator() = default;
  // A new Buffer of exactly `size` physical bytes whose pool is `pool`.
  virtual Buffer* Allocate(BufferPool* pool, int64_t size) = 0;
  // Releases the buffer's memory and destroys the Buffer.
  virtual void Free(Buffer* buffer) = 0;
  // Whether a buffer may point into memory that the caller owns.
  virtual bool CanWrapMemory() = 0;
};

// Plain heap memory; the system allocator failing ends the process.
class MallocBufferPoolAllocator : public BufferPoolAllocator {
 public:
  Buffer* Allocate(BufferPool* pool, int64_t size) override;
  void Free(Buffer* buffer) override;
  bool CanWrapMemory() override { return true; }
};

// How the caller of BufferPool::AllocateView uses the bytes.
struct BufferAllocationOptions {
  // Every byte is written before any is read (an answer's data read
  // from a socket): pages that the buffer has not had present that far
  // are populated in one call first (net/page_population.h) instead of
  // faulting in one by one during the write. Leave it off for buffers
  // that may be filled only in part; their untouched pages then cost
  // nothing.
  bool written_in_full = false;
};

// One row of the pool's statistics: a size class, or the unpooled
// allocations (size ">8519680", free -1).
struct BufferPoolStatistics {
  std::string size;
  int32_t free;
  int64_t requests;
  int64_t creates;
  int64_t deletes;
  int64_t in_use;
};

class BufferPool {
 public:
  // Reads "disable-buffer-pool" once; an enabled pool schedules its
  // maintenance on the default timer wheel.
  explicit BufferPool(std::unique_ptr<BufferPoolAllocator> allocator);
  // Gives every free buffer back to the allocator. Buffers still handed
  // out are not touched.
  ~BufferPool();

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of at least `size` bytes with `size` of them allocated and no
  // reference yet; wrap it in a view at once. `size` must not be negative.
  Buffer* Allocate(int64_t size);
  // Takes a buffer back; only Buffer::Release calls it.
  void Free(Buffer* buffer);

  // A view of `size` fresh bytes with plain operations.
  BufferView AllocateView(int64_t size);
  BufferView AllocateView(int64_t size, BufferAllocationOptions options);
  // The same with the caller's operations, which the buffer takes over; a
  // recycled buffer never keeps a previous user's operations.
  BufferView AllocateViewWithOperations(
      int64_t size, std::unique_ptr<BufferOperations> operations,
      BufferAllocationOptions options = {});
  // A view of caller memory, which must stay valid while any view of it
  // lives. When the allocator cannot wrap memory the bytes are copied into
  // a pooled buffer instead.
  BufferView Wrap(char* memory, int64_t size);
  // Always a view of a stand-alone buffer over the caller's memory.
  BufferView ForceWrap(char* memory, int64_t size);

  // Gives back to the allocator as many free buffers per class as the scan
  // found idle (neither handed out nor returned) since the previous scan;
  // returns their number.
  int64_t FreeUnusedBuffers();
  // The timer's task: FreeUnusedBuffers, then rearm.
  void PeriodicMaintenance();
  // Stops maintenance and gives every free buffer back to the allocator.
  void FreePooledBuffers();

  // The class of `size`, or kUseDirectAllocation (always, when disabled).
  int GetQueueNumber(int64_t size) const;

  // Seven class rows in class order, then the unpooled row. Each counter
  // is read once without a lock: not a consistent snapshot.
  std::vector<BufferPoolStatistics> GetStatistics() const;
  int32_t free_count(int queue_number) const;
  int32_t buffers_in_use() const {
    return buffers_in_use_.load(std::memory_order_relaxed);
  }
  bool disabled() const { return disabled_; }

 private:
  using FreeStack = boost::lockfree::stack<Buffer*>;

  // Pops up to `count` buffers of class `queue_number`.
  void PopFreeBuffers(int queue_number, int64_t count,
                      std::vector<Buffer*>* popped);
  // Removes the entries of `buffers` from all_buffers_.
  void Unregister(const std::vector<Buffer*>& buffers);

  const bool disabled_;
  const std::unique_ptr<BufferPoolAllocator> allocator_;
  std::shared_ptr<RegisteredTimer> maintenance_timer_;
  // Null in a disabled pool.
  std::array<std::unique_ptr<FreeStack>, kNumberOfStacks> free_;
  // Every pooled buffer the pool created and has not freed, handed out or
  // free.
  ConcurrentQueue<Buffer*> all_buffers_;
  // Zero throughout in a disabled pool.
  std::array<std::atomic<int32_t>, kNumberOfStacks> free_counts_{};
  std::array<std::atomic<uint64_t>, kNumberOfStacks> request_counts_{};
  std::array<std::atomic<uint64_t>, kNumberOfStacks> create_counts_{};
  std::array<std::atomic<uint64_t>, kNumberOfStacks> delete_counts_{};
  std::atomic<uint64_t> unpooled_allocations_{0};
  std::atomic<uint64_t> unpooled_frees_{0};
  std::atomic<int32_t> buffers_in_use_{0};
};

// Owns the process-wide pool from library start to tear-down; exactly one
// may exist at a time (a second one, or destroying one that is not the
// active one, ends the process).
//
// Thread-safety: construct before any thread uses the pool, destroy after
// the last one stopped.
class ScopedGlobalBufferPool {
 public:
  // The pool on plain heap memory.
  ScopedGlobalBufferPool();
  explicit ScopedGlobalBufferPool(
      std::unique_ptr<BufferPoolAllocator> allocator);
  ~ScopedGlobalBufferPool();

  ScopedGlobalBufferPool(const ScopedGlobalBufferPool&) = delete;
  ScopedGlobalBufferPool& operator=(const ScopedGlobalBufferPool&) = delete;

  static bool IsActive() { return active_instance_ != nullptr; }
  BufferPool* pool() const { return pool_.get(); }

 private:
  friend BufferPool* GetBufferPool();

  std::unique_ptr<BufferPool> pool_;

  static ScopedGlobalBufferPool* active_instance_;
};

// The pool of the active ScopedGlobalBufferPool; none is a programming
// error that ends the process.
BufferPool* GetBufferPool();

// The free buffers of class `id` in the global pool.
int32_t GetCurrentStackSize(unsigned id);

}  // namespace varnelo

#endif  // VARNELO_NET_BUFFER_POOL_H_
