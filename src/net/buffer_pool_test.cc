// Copyright the libvarnelo authors.

#include "net/buffer_pool.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "net/buffer_view.h"
#include "net/page_population.h"

namespace varnelo {
namespace {

// Heap memory, counting what the pool asks of it.
class CountingAllocator : public BufferPoolAllocator {
 public:
  struct Counts {
    std::atomic<int64_t> allocations{0};
    std::atomic<int64_t> frees{0};
    std::atomic<int64_t> last_size{0};
  };

  explicit CountingAllocator(Counts* counts, bool can_wrap = true)
      : counts_(counts), can_wrap_(can_wrap) {}

  Buffer* Allocate(BufferPool* pool, int64_t size) override {
    ++counts_->allocations;
    counts_->last_size = size;
    return malloc_.Allocate(pool, size);
  }
  void Free(Buffer* buffer) override {
    ++counts_->frees;
    malloc_.Free(buffer);
  }
  bool CanWrapMemory() override { return can_wrap_; }

 private:
  Counts* counts_;
  bool can_wrap_;
  MallocBufferPoolAllocator malloc_;
};

TEST(BufferPoolQueueNumberTest, SizesMapToTheFirstClassThatHoldsThem) {
  BufferPool pool(std::make_unique<MallocBufferPoolAllocator>());
  const struct {
    int64_t size;
    int queue;
  } cases[] = {{-5, 0},      {0, 0},
               {512, 0},     {513, 1},
               {4096, 1},    {4097, 2},
               {10240, 2},   {32768, 3},
               {32769, 4},   {524288, 4},
               {8388608, 5}, {8388609, 6},
               {8519680, 6}, {8519681, kUseDirectAllocation}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.queue, pool.GetQueueNumber(c.size)) << c.size;
  }
}

class CountedPoolTest : public ::testing::Test {
 protected:
  CountingAllocator::Counts counts_;
  BufferPool pool_{std::make_unique<CountingAllocator>(&counts_)};

  BufferPoolStatistics Row(int index) { return pool_.GetStatistics()[index]; }
};

TEST_F(CountedPoolTest, FirstAllocationOfAClassCreatesLaterOnesReuse) {
  const void* first_memory = nullptr;
  {
    BufferView view = pool_.AllocateView(100);
    first_memory = view.memory();
    EXPECT_EQ(512, view.buffer()->physical_size());
    EXPECT_EQ(100, view.buffer()->allocated_size());
    EXPECT_EQ(1, counts_.allocations);
    EXPECT_EQ(512, counts_.last_size);
    BufferPoolStatistics row = Row(0);
    EXPECT_EQ(0, row.free);
    EXPECT_EQ(1, row.requests);
    EXPECT_EQ(1, row.creates);
    EXPECT_EQ(1, row.in_use);
    EXPECT_EQ(1, pool_.buffers_in_use());
  }
  EXPECT_EQ(1, Row(0).free);
  EXPECT_EQ(0, Row(0).in_use);
  EXPECT_EQ(0, pool_.buffers_in_use());

  BufferView again = pool_.AllocateView(0);
  EXPECT_EQ(first_memory, again.memory());
  EXPECT_EQ(0, again.buffer()->allocated_size());
  EXPECT_EQ(1, counts_.allocations);
  EXPECT_EQ(2, Row(0).requests);
  EXPECT_EQ(1, Row(0).creates);
}

TEST_F(CountedPoolTest, LargeAllocationsAreUnpooledWithTheirExactSize) {
  {
    BufferView largest = pool_.AllocateView(kLargestPooledSize);
    EXPECT_EQ(6, pool_.GetQueueNumber(largest.buffer()->physical_size()));
    BufferView big = pool_.AllocateView(9000000);
    EXPECT_EQ(9000000, counts_.last_size);
    EXPECT_EQ(9000000, big.buffer()->physical_size());
    BufferPoolStatistics unpooled = Row(kNumberOfStacks);
    EXPECT_EQ(">8519680", unpooled.size);
    EXPECT_EQ(-1, unpooled.free);
    EXPECT_EQ(1, unpooled.requests);
    EXPECT_EQ(1, unpooled.creates);
    EXPECT_EQ(0, unpooled.deletes);
    EXPECT_EQ(1, unpooled.in_use);
    EXPECT_EQ(1, pool_.buffers_in_use());  // only the pooled one
  }
  EXPECT_EQ(1, counts_.frees);  // the unpooled buffer went straight back
  EXPECT_EQ(1, Row(kNumberOfStacks).deletes);
  EXPECT_EQ(0, Row(kNumberOfStacks).in_use);
  EXPECT_EQ(1, Row(6).free);
}

TEST_F(CountedPoolTest, MaintenanceGivesBackBuffersIdleForAWholePeriod) {
  { BufferView returned = pool_.AllocateView(4000); }
  // The first scan clears the flag set by the return ...
  EXPECT_EQ(0, pool_.FreeUnusedBuffers());
  EXPECT_EQ(1, Row(1).free);
  // ... the second finds it still clear and gives the buffer back.
  EXPECT_EQ(1, pool_.FreeUnusedBuffers());
  EXPECT_EQ(1, counts_.frees);
  EXPECT_EQ(0, Row(1).free);
  EXPECT_EQ(1, Row(1).deletes);
  EXPECT_EQ(0, Row(1).in_use);

  // A class with work between two scans keeps its buffer.
  { BufferView used = pool_.AllocateView(4000); }
  EXPECT_EQ(0, pool_.FreeUnusedBuffers());
  { BufferView used_again = pool_.AllocateView(4000); }
  EXPECT_EQ(0, pool_.FreeUnusedBuffers());
  EXPECT_EQ(1, Row(1).free);
}

TEST_F(CountedPoolTest, MaintenanceNeverFreesBuffersThatAreHandedOut) {
  BufferView held = pool_.AllocateView(100);
  { BufferView idle = pool_.AllocateView(100); }
  EXPECT_EQ(0, pool_.FreeUnusedBuffers());
  EXPECT_EQ(1, pool_.FreeUnusedBuffers());
  EXPECT_EQ(0, pool_.FreeUnusedBuffers());
  EXPECT_EQ(1, counts_.frees);
  held.CopyIn(Range(0, 4), "abcd");
  EXPECT_EQ(1, Row(0).in_use);
  EXPECT_EQ(1, pool_.buffers_in_use());
}

TEST_F(CountedPoolTest, RecycledBufferNeverKeepsThePreviousOperations) {
  class EncryptingLike : public MemoryCopyBufferOperations {
   public:
    bool IsPlainCopy() const override { return false; }
  };
  {
    BufferView special = pool_.AllocateViewWithOperations(
        64, std::make_unique<EncryptingLike>());
    EXPECT_FALSE(special.HasPlainCopyOperations());
  }
  BufferView plain = pool_.AllocateView(64);
  EXPECT_TRUE(plain.HasPlainCopyOperations());
}

TEST_F(CountedPoolTest, WrapPointsAtCallerMemoryUnlessTheAllocatorForbidsIt) {
  char memory[16] = "caller bytes";
  BufferView wrapped = pool_.Wrap(memory, sizeof(memory));
  EXPECT_EQ(memory, wrapped.memory());
  EXPECT_EQ(nullptr, wrapped.buffer()->pool());
  wrapped.Clear();
  EXPECT_STREQ("caller bytes", memory);  // not freed, not touched
  EXPECT_EQ(0, counts_.allocations);

  CountingAllocator::Counts registered_counts;
  BufferPool registered(
      std::make_unique<CountingAllocator>(&registered_counts, false));
  BufferView copy = registered.Wrap(memory, sizeof(memory));
  EXPECT_NE(memory, copy.memory());
  EXPECT_EQ(0, std::memcmp(memory, copy.memory(), sizeof(memory)));
  EXPECT_EQ(&registered, copy.buffer()->pool());

  BufferView forced = registered.ForceWrap(memory, sizeof(memory));
  EXPECT_EQ(memory, forced.memory());
}

// Every buffer a mapping of its own, page-aligned and untouched, so that
// which of its pages are present can be asked of the kernel.
class MappingAllocator : public BufferPoolAllocator {
 public:
  Buffer* Allocate(BufferPool* pool, int64_t size) override {
    void* memory =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(MAP_FAILED, memory);
    return new Buffer(pool, static_cast<char*>(memory), size);
  }
  void Free(Buffer* buffer) override {
    munmap(buffer->memory(), static_cast<size_t>(buffer->physical_size()));
    delete buffer;
  }
  bool CanWrapMemory() override { return true; }
};

// The number of pages of [memory, memory + size) that are present.
int64_t PresentPages(const char* memory, int64_t size) {
  const int64_t page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> present(static_cast<size_t>(size / page));
  EXPECT_EQ(0, mincore(const_cast<char*>(memory), static_cast<size_t>(size),
                       present.data()));
  int64_t count = 0;
  for (unsigned char p : present) count += p & 1;
  return count;
}

TEST(BufferPoolPopulateTest, BuffersWrittenInFullHaveTheirPagesBeforehand) {
  {
    void* probe = mmap(nullptr, kMinPopulateBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, probe);
    const bool populates =
        PopulatePagesForWrite(static_cast<char*>(probe), kMinPopulateBytes);
    munmap(probe, kMinPopulateBytes);
    if (!populates) {
      GTEST_SKIP() << "the kernel cannot populate pages";
    }
  }
  BufferPool pool(std::make_unique<MappingAllocator>());
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t physical = kBufferClassSizes[4];
  const int64_t size = 40 * page;
  ASSERT_GE(size, kMinPopulateBytes);
  const struct {
    const char* name;
    int64_t size;
    bool written_in_full;
    int64_t present;  // pages of the class's physical size
  } cases[] = {
      // Left to fault in as it is written: nothing present yet.
      {"plain", size, false, 0},
      {"to be filled", size, true, size / page},
      // A part of a page counts whole; the pages beyond stay out.
      {"to be filled, uneven", size + 1, true, size / page + 1},
      {"too small to populate", kMinPopulateBytes - 1, true, 0},
  };
  for (const auto& c : cases) {
    // A fresh pool each round: every buffer is a new mapping.
    BufferPool fresh(std::make_unique<MappingAllocator>());
    BufferView view = fresh.AllocateView(
        c.size, BufferAllocationOptions{.written_in_full = c.written_in_full});
    EXPECT_EQ(c.size, view.size()) << c.name;
    EXPECT_EQ(c.present, PresentPages(view.memory(), physical)) << c.name;
    // Populated memory still reads as the fresh memory it is.
    EXPECT_EQ(0, view.memory()[c.size - 1]) << c.name;
  }

  // A recycled buffer asked for more than before gets the rest.
  char* memory = nullptr;
  {
    BufferView first = pool.AllocateView(
        size, BufferAllocationOptions{.written_in_full = true});
    memory = first.memory();
    std::memset(first.memory(), 'x', static_cast<size_t>(size));
  }
  BufferView again = pool.AllocateView(
      2 * size, BufferAllocationOptions{.written_in_full = true});
  ASSERT_EQ(memory, again.memory());
  EXPECT_EQ(2 * size / page, PresentPages(again.memory(), physical));
  // What the previous user wrote is not disturbed by populating.
  EXPECT_EQ('x', again.memory()[size - 1]);
  EXPECT_EQ(0, again.memory()[size]);
}

TEST(BufferPoolPopulateTest, MemoryThatCannotBePopulatedIsLeftAlone) {
  // Read-only memory refuses write population: the call says so and
  // changes nothing; a null range is nothing to do.
  const int64_t size = 2 * kMinPopulateBytes;
  void* memory = mmap(nullptr, static_cast<size_t>(size), PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, memory);
  EXPECT_FALSE(PopulatePagesForWrite(static_cast<char*>(memory), size));
  EXPECT_EQ(0, PresentPages(static_cast<char*>(memory), size));
  munmap(memory, static_cast<size_t>(size));
  EXPECT_TRUE(PopulatePagesForWrite(nullptr, size));
}

TEST(DisabledBufferPoolTest, EverythingGoesStraightToTheAllocator) {
  ASSERT_TRUE(SetGlobalConstantFromString("disable-buffer-pool", "true"));
  CountingAllocator::Counts counts;
  {
    BufferPool pool(std::make_unique<CountingAllocator>(&counts));
    ASSERT_TRUE(SetGlobalConstantFromString("disable-buffer-pool", "false"));
    EXPECT_TRUE(pool.disabled());
    {
      BufferView small = pool.AllocateView(100);
      EXPECT_EQ(100, counts.last_size);
      EXPECT_EQ(100, small.buffer()->physical_size());
      EXPECT_EQ(0, pool.buffers_in_use());
    }
    EXPECT_EQ(1, counts.frees);
    EXPECT_EQ(0, pool.FreeUnusedBuffers());
    std::vector<BufferPoolStatistics> rows = pool.GetStatistics();
    for (int q = 0; q < kNumberOfStacks; ++q) {
      EXPECT_EQ(0, rows[q].requests);
      EXPECT_EQ(0, rows[q].in_use);
    }
    EXPECT_EQ(1, rows[kNumberOfStacks].requests);
    EXPECT_EQ(0, rows[kNumberOfStacks].in_use);
  }
  EXPECT_EQ(1, counts.allocations);
}

TEST_F(CountedPoolTest, ConcurrentAllocationAndReturnKeepEveryCount) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::atomic<bool> corrupted{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int64_t size = (i % 3 == 0) ? 100 : 3000;
        BufferView view = pool_.AllocateView(size);
        const char mark = static_cast<char>(t);
        view.FillRange(Range(0, size), mark);
        BufferView shared = view;  // a second reference, dropped first
        shared.Clear();
        if (view[size - 1] != mark || view[0] != mark) corrupted = true;
      }
    });
  }
  // Maintenance runs beside the workers as the timer would.
  for (int i = 0; i < 20; ++i) pool_.FreeUnusedBuffers();
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(corrupted);
  EXPECT_EQ(0, pool_.buffers_in_use());
  int64_t free_total = 0;
  for (int q = 0; q < kNumberOfStacks; ++q) {
    BufferPoolStatistics row = Row(q);
    EXPECT_EQ(0, row.in_use) << q;
    free_total += row.free;
  }
  EXPECT_EQ(counts_.allocations - counts_.frees, free_total);
  EXPECT_EQ(kThreads * kRounds, Row(0).requests + Row(1).requests);
}

TEST(ScopedGlobalBufferPoolTest, OneActivePoolReachableFromEverywhere) {
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
  {
    ScopedGlobalBufferPool global;
    EXPECT_TRUE(ScopedGlobalBufferPool::IsActive());
    EXPECT_EQ(global.pool(), GetBufferPool());
    { BufferView view = GetBufferPool()->AllocateView(5000); }
    EXPECT_EQ(1, GetCurrentStackSize(2));
  }
  EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
}

using BufferPoolDeathTest = CountedPoolTest;

TEST_F(BufferPoolDeathTest, MisuseEndsTheProcessWithItsReason) {
  // A child forked from a process whose other threads (loggers, timers,
  // pollers) may hold the allocator's lock can hang for ever: start anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetBufferPool(), "BufferPool was not initialized");
  EXPECT_DEATH(
      {
        ScopedGlobalBufferPool first;
        ScopedGlobalBufferPool second;
      },
      "Buffer Pool already initialized");
  EXPECT_DEATH(
      {
        Buffer* buffer = pool_.Allocate(10);
        buffer->AddReference();
        buffer->Release();
        buffer->Release();
      },
      "Double free of Buffer");
}

}  // namespace
}  // namespace varnelo
