// Copyright the libvarnelo authors.

#include "base/striped_counter.h"

#include <thread>

namespace varnelo {

namespace {

// Additions wrap instead of overflowing into undefined behaviour.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) +
                              static_cast<uint64_t>(b));
}

std::atomic<uint64_t> next_thread_index{1};

thread_local uint64_t thread_index = 0;
thread_local bool thread_index_set = false;

// Asked once: every metric holds counters, and each question costs an
// open, a read and a close of a file of the system's.
unsigned HardwareThreads() {
  static const unsigned threads = std::thread::hardware_concurrency();
  return threads;
}

}  // namespace

StripedCounter::StripedCounter() : StripedCounter(HardwareThreads()) {}

StripedCounter::StripedCounter(unsigned hardware_threads)
    : num_cells_(CellCountFor(hardware_threads)),
      cells_(new std::atomic<Cell*>[num_cells_]) {
  for (size_t i = 0; i < num_cells_; ++i) {
    cells_[i].store(nullptr, std::memory_order_relaxed);
  }
}

StripedCounter::~StripedCounter() {
  for (size_t i = 0; i < num_cells_; ++i) {
    delete cells_[i].load(std::memory_order_relaxed);
  }
}

size_t StripedCounter::CellCountFor(unsigned hardware_threads) {
  size_t count = 1;
  while (count < hardware_threads) count <<= 1;
  return count;
}

uint64_t StripedCounter::ThreadIndex(bool rehash) {
  if (!thread_index_set) {
    thread_index = next_thread_index.fetch_add(1, std::memory_order_relaxed);
    thread_index_set = true;
  }
  if (rehash) {
    uint64_t x = thread_index;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x >> 5;
    thread_index = x;
  }
  return thread_index;
}

bool StripedCounter::TryAddToBase(int64_t n) {
  int64_t current = base_.load(std::memory_order_relaxed);
  return base_.compare_exchange_strong(current, WrappingAdd(current, n),
                                       std::memory_order_relaxed);
}

void StripedCounter::Add(int64_t n) {
  uint64_t index = ThreadIndex(false);
  bool rehashed = false;
  for (;;) {
    std::atomic<Cell*>& slot = cells_[index & (num_cells_ - 1)];
    Cell* cell = slot.load(std::memory_order_acquire);
    if (cell != nullptr) {
      int64_t value = cell->value.load(std::memory_order_relaxed);
      if (cell->value.compare_exchange_strong(value, WrappingAdd(value, n),
                                              std::memory_order_relaxed)) {
        return;
      }
      if (!rehashed) {
        index = ThreadIndex(true);
        rehashed = true;
        continue;
      }
      if (TryAddToBase(n)) return;
      continue;
    }

    // An empty slot: install a cell that already holds n.
    rehashed = false;
    if (allocating_.load(std::memory_order_acquire) != 0) continue;
    std::unique_ptr<Cell> fresh(new Cell(n));
    uint8_t expected = 0;
    if (allocating_.load(std::memory_order_acquire) != 0 ||
        !allocating_.compare_exchange_strong(expected, 1,
                                             std::memory_order_acquire)) {
      continue;
    }
    const bool installed = slot.load(std::memory_order_relaxed) == nullptr;
    if (installed) slot.store(fresh.release(), std::memory_order_release);
    allocating_.store(0, std::memory_order_release);
    if (installed) return;
  }
}

void StripedCounter::Subtract(int64_t n) {
  Add(static_cast<int64_t>(0 - static_cast<uint64_t>(n)));
}

int64_t StripedCounter::Sum() const {
  int64_t sum = base_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < num_cells_; ++i) {
    const Cell* cell = cells_[i].load(std::memory_order_acquire);
    if (cell != nullptr) {
      sum = WrappingAdd(sum, cell->value.load(std::memory_order_relaxed));
    }
  }
  return sum;
}

}  // namespace varnelo
