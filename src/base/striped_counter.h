// Copyright the libvarnelo authors.
//
// A lock-free signed 64-bit counter for values that many threads update on
// hot paths (counter and histogram metrics). The count is spread over
// cache-line cells, one chosen per thread, and only added up when read.
//
// A thread normally updates only its own cell; after a collision it moves
// to another cell once, and further contention falls back to the shared
// base value. Cells are created lazily, at most one per slot, and live
// until the counter is destroyed.
//
// Thread-safety: Add, Subtract and Sum may be called from any number of
// threads at once. Sum is a momentary sum that may miss updates running
// while it reads. Destruction requires that no other thread uses the
// counter.

#ifndef VARNELO_BASE_STRIPED_COUNTER_H_
#define VARNELO_BASE_STRIPED_COUNTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace varnelo {

class StripedCounter {
 public:
  // One slot per hardware thread, rounded up to a power of two.
  StripedCounter();
  // The same for a given number of hardware threads (0 counts as 1).
  explicit StripedCounter(unsigned hardware_threads);
  ~StripedCounter();

  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  // Adds `n`, wrapping on overflow. Throws std::bad_alloc only when the
  // calling thread's cell cannot be created.
  void Add(int64_t n);
  void Subtract(int64_t n);
  int64_t Sum() const;

  size_t num_cells() const { return num_cells_; }

  // The calling thread's index, shared by all counters; taken from a
  // process-wide sequence starting at 1 on first use. With `rehash` the
  // index is first moved by one xorshift step.
  static uint64_t ThreadIndex(bool rehash);

 private:
  static constexpr size_t kCellSize = 128;

  // Padded to its own pair of cache lines so that the cells of different
  // threads never share one.
  struct alignas(kCellSize) Cell {
    explicit Cell(int64_t initial) : value(initial) {}
    std::atomic<int64_t> value;
  };
  static_assert(sizeof(Cell) == kCellSize);

  static size_t CellCountFor(unsigned hardware_threads);
  bool TryAddToBase(int64_t n);

  std::atomic<int64_t> base_{0};
  // Try-lock held while a new cell is installed.
  std::atomic<uint8_t> allocating_{0};
  const size_t num_cells_;
  const std::unique_ptr<std::atomic<Cell*>[]> cells_;
};

}  // namespace varnelo

#endif  // VARNELO_BASE_STRIPED_COUNTER_H_
