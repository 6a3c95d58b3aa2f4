// Copyright the libvarnelo authors.

#include "net/buffer.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"

namespace varnelo {

Buffer::Buffer(BufferPool* pool, char* memory, int64_t physical_size)
    : pool_(pool),
      memory_(memory),
      physical_size_(physical_size),
      allocated_size_(0),
      owns_memory_(false),
      operations_(std::make_unique<MemoryCopyBufferOperations>()) {}

Buffer::Buffer(int64_t size)
    : pool_(nullptr),
      // malloc(0) may answer null; one byte keeps the check meaningful.
      memory_(static_cast<char*>(std::malloc(size > 0 ? size : 1))),
      physical_size_(size),
      allocated_size_(size),
      owns_memory_(true),
      operations_(std::make_unique<MemoryCopyBufferOperations>()) {
  VN_CHECK(memory_ != nullptr) << "The system may be out of memory.";
}

Buffer::~Buffer() {
  VN_CHECK(references_.load(std::memory_order_acquire) == 0)
      << "Buffer " << static_cast<const void*>(memory_) << " destroyed with "
      << references_.load() << " references";
  if (pool_ == nullptr && owns_memory_) std::free(memory_);
}

void Buffer::Release() {
  const int32_t previous_references =
      references_.fetch_sub(1, std::memory_order_acq_rel);
  VN_CHECK(previous_references > 0)
      << "Double free of Buffer " << static_cast<const void*>(memory_) << ": "
      << previous_references << " references on Free";
  if (previous_references != 1) return;
  if (pool_ != nullptr) {
    pool_->Free(this);
  } else {
    delete this;
  }
}

void Buffer::SetBufferOperations(std::unique_ptr<BufferOperations> operations) {
  VN_CHECK(operations != nullptr);
  operations_ = std::move(operations);
}

BufferView Buffer::CreateView(Range range) {
  VN_CHECK(Range(0, allocated_size_).contains(range) && range.size() >= 0)
      << "allocated: " << allocated_size_ << " requested: " << range;
  return BufferView(this, memory_ + range.Begin(), range.size());
}

}  // namespace varnelo
