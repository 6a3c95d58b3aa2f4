// Copyright the libvarnelo authors.

#include "net/buffer_view.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "net/buffer_pool.h"
#include "net/format_byte_size.h"
#include "net/hex_dump.h"
#include "net/memory_bandwidth_monitor.h"

namespace varnelo {
namespace {

class BufferViewTest : public ::testing::Test {
 protected:
  BufferPool pool_{std::make_unique<MallocBufferPoolAllocator>()};
};

TEST_F(BufferViewTest, CopiesShareAReferenceMovesHandItOver) {
  BufferView view = pool_.AllocateView(100);
  Buffer* buffer = view.buffer();
  EXPECT_EQ(1, buffer->references());
  {
    BufferView copy = view;
    EXPECT_EQ(2, buffer->references());
    EXPECT_EQ(view.memory(), copy.memory());
    BufferView moved = std::move(copy);
    EXPECT_EQ(2, buffer->references());
    EXPECT_FALSE(copy.HasBuffer());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(0, copy.size());       // NOLINT(bugprone-use-after-move)
  }
  EXPECT_EQ(1, buffer->references());

  BufferView& alias = view;
  view = alias;  // self-assignment keeps the one reference
  EXPECT_EQ(1, buffer->references());
  view = std::move(alias);
  EXPECT_EQ(1, buffer->references());

  // Assigning a view of the same buffer: the count never touches zero,
  // which would have returned the buffer to the pool under the view.
  BufferView part = view.CreateView(Range(10, 5));
  view = part;
  EXPECT_EQ(2, buffer->references());
  EXPECT_EQ(1, pool_.buffers_in_use());

  view.Clear();
  EXPECT_FALSE(view.HasBuffer());
  view.Clear();  // a view without buffer stays as it is
  part.Clear();
  EXPECT_EQ(0, pool_.buffers_in_use());
}

TEST_F(BufferViewTest, SubViewsAndCopiesSeeTheSameBytes) {
  BufferView view = pool_.AllocateView(16);
  view.CopyIn(Range(0, 16), "0123456789abcdef");
  BufferView whole = view.CreateView(Range(0, view.size()));
  EXPECT_EQ(view.memory(), whole.memory());
  BufferView middle = view.CreateView(Range(4, 8));
  char out[9] = {};
  middle.CopyOut(Range(0, 8), out);
  EXPECT_STREQ("456789ab", out);

  BufferView nested = middle.CreateView(Range(2, 3));
  nested.FillRange(Range(0, 3), 'x');
  char all[17] = {};
  view.CopyOut(Range(0, 16), all);
  EXPECT_STREQ("012345xxx9abcdef", all);
  nested.FillRange(Range(1, 1));
  EXPECT_EQ(0, view[7]);

  // An empty range at the end copies nothing and is allowed.
  BufferView empty = view.CreateView(Range(16, 0));
  EXPECT_TRUE(empty.empty());
  view.CopyIn(Range(16, 0), "z");
}

TEST_F(BufferViewTest, TryExtendJoinsOnlyAdjacentViewsOfOneBuffer) {
  BufferView view = pool_.AllocateView(100);
  BufferView head = view.CreateView(Range(0, 10));
  BufferView tail = view.CreateView(Range(10, 20));
  BufferView gap = view.CreateView(Range(31, 5));
  BufferView other = pool_.AllocateView(100);

  EXPECT_FALSE(head.TryExtend(gap));
  EXPECT_FALSE(head.TryExtend(other.CreateView(Range(10, 5))));
  EXPECT_EQ(10, head.size());
  const int32_t references = view.buffer()->references();
  EXPECT_TRUE(head.TryExtend(tail));
  EXPECT_EQ(30, head.size());
  EXPECT_EQ(view.memory(), head.memory());
  EXPECT_EQ(references, view.buffer()->references());
}

TEST_F(BufferViewTest, CopiesAreCountedOnceByTheMonitor) {
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::Get();
  BufferView view = pool_.AllocateView(1000);
  char data[1000] = {};
  const uint64_t before = monitor->written_bytes();
  view.CopyIn(Range(0, 1000), data);
  view.CopyRpcIn(Range(0, 300), data);
  view.CopyOut(Range(0, 200), data);
  view.FillRange(Range(0, 10), 1);
  // Other tests of this binary do not copy meanwhile: they run one by one.
  EXPECT_EQ(before + 1510, monitor->written_bytes());
}

TEST_F(BufferViewTest, StandAloneBufferIsDeletedWithItsLastView) {
  auto* buffer = new Buffer(64);
  EXPECT_EQ(64, buffer->allocated_size());
  BufferView view = buffer->CreateView(Range(0, 64));
  view.CopyIn(Range(0, 3), "abc");
  view.Clear();  // ASan reports a leak should the buffer stay behind
}

TEST_F(BufferViewTest, HexDumpShowsTheViewsBytesOnly) {
  BufferView view = pool_.AllocateView(8);
  view.CopyIn(Range(0, 8), "ABCDEFGH");
  BufferView part = view.CreateView(Range(2, 3));
  EXPECT_EQ(HexDump("CDE", 3), HexDump(part));
  EXPECT_EQ("", HexDump(BufferView()));
}

TEST(FormatByteSizeTest, PicksTheLargestUnitTheCountReaches) {
  const struct {
    uint64_t bytes;
    int precision;
    const char* text;
  } cases[] = {
      {0, 2, "0.00 bytes"},
      {1023, 0, "1023 bytes"},
      {1024, 0, "1 KiB"},
      {1536, 2, "1.50 KiB"},
      {1048576, 1, "1.0 MiB"},
      {uint64_t{3} << 30, 0, "3 GiB"},
      {uint64_t{1} << 40, 0, "1 TiB"},
      {uint64_t{1} << 50, 0, "1 PiB"},
      {uint64_t{1} << 60, 0, "1 EiB"},
      {~uint64_t{0}, 1, "16.0 EiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, FormatByteSize(c.bytes, c.precision)) << c.bytes;
  }
}

using BufferViewDeathTest = BufferViewTest;

TEST_F(BufferViewDeathTest, RangesOutsideTheViewEndTheProcess) {
  // A child forked from a process whose other threads (loggers, timers,
  // pollers) may hold the allocator's lock can hang for ever: start anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BufferView view = pool_.AllocateView(10);
  char out[20];
  EXPECT_DEATH(view.CreateView(Range(10, 1)), "Range\\{10,1\\} <= 10");
  EXPECT_DEATH(view.CreateView(Range(-1, 1)), "range.Begin\\(\\) >= 0");
  EXPECT_DEATH(view.CopyOut(Range(5, 6), out), "!<= 10");
  EXPECT_DEATH(view.CopyIn(Range(0, 1), nullptr), "source != nullptr");
  EXPECT_DEATH(pool_.Allocate(10)->CreateView(Range(0, 11)),
               "allocated: 10 requested: Range\\{0,11\\}");
  EXPECT_DEATH(BufferView()[0], "memory_ != nullptr");
}

}  // namespace
}  // namespace varnelo
