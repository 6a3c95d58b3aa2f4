// Copyright the libvarnelo authors.
//
// Buffer: a reference-counted block of memory. Every byte the library
// sends or receives, and every cache block and piece of file data passing
// between the layers, lives in one. Code never holds a Buffer itself but
// views of it (BufferView); each view holds one reference, and when the
// last view goes the buffer returns to its pool (BufferPool), or is
// deleted when it has none.
//
// Thread-safety: references_ and recently_used_ are atomics, so views of
// one buffer may live on different threads and exactly one releaser sees
// the count reach zero. allocated_size_ and populated_size_ are written by
// the pool before it hands the buffer out and read afterwards. The bytes
// themselves are the users' business.

#ifndef VARNELO_NET_BUFFER_H_
#define VARNELO_NET_BUFFER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/range.h"
#include "net/buffer_operations.h"

namespace varnelo {

class BufferPool;
class BufferView;

class Buffer {
 public:
  // A buffer over memory that an allocator owns (or the caller, for a
  // buffer without pool); no references, nothing allocated yet.
  Buffer(BufferPool* pool, char* memory, int64_t physical_size);
  // A stand-alone buffer that owns `size` bytes of heap memory, all of
  // them allocated. The system allocator failing ends the process.
  explicit Buffer(int64_t size);
  // Requires that no view holds the buffer any more.
  ~Buffer();

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void AddReference() { references_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one returns the buffer to its pool or,
  // without pool, deletes it. Releasing a buffer without references is a
  // programming error that ends the process.
  void Release();
  int32_t references() const {
    return references_.load(std::memory_order_acquire);
  }

  BufferPool* pool() const { return pool_; }
  char* memory() const { return memory_; }
  int64_t physical_size() const { return physical_size_; }
  int64_t allocated_size() const { return allocated_size_; }
  void set_allocated_size(int64_t size) { allocated_size_ = size; }
  // How many bytes from the start are known to have their pages present
  // (BufferPool::AllocateView with written_in_full); kept across reuse.
  int64_t populated_size() const { return populated_size_; }
  void set_populated_size(int64_t size) { populated_size_ = size; }

  // Stores `used` and returns the previous value.
  bool ExchangeRecentlyUsed(bool used) {
    return recently_used_.exchange(used, std::memory_order_acq_rel);
  }

  BufferOperations* operations() const { return operations_.get(); }
  // Replaces the operations; the previous object is destroyed.
  void SetBufferOperations(std::unique_ptr<BufferOperations> operations);

  // A view of bytes [range.Begin(), range.End()), which must lie within
  // [0, allocated_size_); takes one reference.
  BufferView CreateView(Range range);

 private:
  std::atomic<int32_t> references_{0};
  BufferPool* const pool_;
  char* const memory_;
  const int64_t physical_size_;
  int64_t allocated_size_;
  int64_t populated_size_ = 0;
  std::atomic<bool> recently_used_{false};
  const bool owns_memory_;
  std::unique_ptr<BufferOperations> operations_;
};

}  // namespace varnelo

#endif  // VARNELO_NET_BUFFER_H_
