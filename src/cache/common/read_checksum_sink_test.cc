// Copyright the libvarnelo authors.

#include "cache/common/read_checksum_sink.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/common/storage_io.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/buffer_pool.h"

namespace varnelo {
namespace {

constexpr int32_t kBlockSize = 512;

class ReadChecksumSinkTest : public ::testing::Test {
 protected:
  ScopedGlobalBufferPool pool_;
};

// The checksum of every slot is the one ComputeBlockCrc gives for the
// slot's bytes, whatever parts the data arrives in; a short last slot is
// counted with zeros after it, as the data service checksums it.
TEST_F(ReadChecksumSinkTest, SlotChecksumsMatchTheBlocksWhateverTheParts) {
  struct Case {
    const char* name;
    int32_t method;
    int64_t length;
    std::vector<int64_t> parts;  // `received` after each part
  };
  const Case cases[] = {
      {"whole at once",
       pbrpc::OnDiskFormat::CRC_32C,
       4 * kBlockSize,
       {4 * kBlockSize}},
      {"parts across slots",
       pbrpc::OnDiskFormat::CRC_32_ISCSI,
       4 * kBlockSize,
       {1, kBlockSize - 1, kBlockSize, 3 * kBlockSize + 7, 4 * kBlockSize}},
      {"short last slot",
       pbrpc::OnDiskFormat::CRC_32C,
       2 * kBlockSize + 100,
       {kBlockSize + 1, 2 * kBlockSize + 99, 2 * kBlockSize + 100}},
      {"one byte", pbrpc::OnDiskFormat::CRC_32_ISCSI, 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string memory(4 * kBlockSize, '\0');
    ReadChecksumSink sink(
        GetBufferPool()->ForceWrap(memory.data(),
                                   static_cast<int64_t>(memory.size())),
        kBlockSize, c.method);
    BufferView destination = sink.DataDestination(c.length);
    ASSERT_EQ(c.length, destination.size());
    ASSERT_EQ(memory.data(), destination.memory());
    for (int64_t i = 0; i < c.length; ++i) {
      memory[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    }
    for (int64_t received : c.parts) {
      EXPECT_FALSE(sink.Holds(destination));
      sink.DataArrived(received);
    }
    EXPECT_TRUE(sink.Holds(destination));
    std::vector<uint32_t> expected;
    for (int64_t slot = 0; slot < c.length; slot += kBlockSize) {
      const int64_t bytes = std::min<int64_t>(kBlockSize, c.length - slot);
      expected.push_back(ComputeBlockCrc(
          c.method, memory.data() + slot, static_cast<int32_t>(bytes),
          static_cast<int32_t>(kBlockSize - bytes)));
    }
    EXPECT_EQ(expected, sink.slot_crcs());
  }
}

// Data longer than the caller's memory, or none, is not taken; data that
// lies elsewhere or did not arrive whole is not vouched for; a new
// attempt starts over; a scrub zeros what the attempts may have written.
TEST_F(ReadChecksumSinkTest, TakesOnlyWhatFitsAndVouchesOnlyForWholeData) {
  std::string memory(2 * kBlockSize, '\0');
  ReadChecksumSink sink(GetBufferPool()->ForceWrap(
                            memory.data(), static_cast<int64_t>(memory.size())),
                        kBlockSize, pbrpc::OnDiskFormat::CRC_32C);
  EXPECT_FALSE(sink.DataDestination(2 * kBlockSize + 1).HasBuffer());
  EXPECT_FALSE(sink.DataDestination(0).HasBuffer());

  BufferView first = sink.DataDestination(2 * kBlockSize);
  sink.DataArrived(2 * kBlockSize);
  EXPECT_TRUE(sink.Holds(first));
  BufferView elsewhere = GetBufferPool()->AllocateView(2 * kBlockSize);
  EXPECT_FALSE(sink.Holds(elsewhere));
  EXPECT_FALSE(sink.Holds(first.CreateView(Range(0, kBlockSize))));

  // The retry's answer is shorter and cut off: nothing of the first stays.
  BufferView second = sink.DataDestination(kBlockSize);
  EXPECT_TRUE(sink.slot_crcs().empty());
  sink.DataArrived(kBlockSize / 2);
  EXPECT_FALSE(sink.Holds(second));
  EXPECT_TRUE(sink.slot_crcs().empty());
  // A refused attempt vouches for nothing either.
  sink.DataDestination(4 * kBlockSize);
  EXPECT_FALSE(sink.Holds(first));

  // A failed read scrubs whatever any attempt may have written, and no
  // more.
  memory.assign(memory.size(), 'x');
  sink.Scrub();
  EXPECT_EQ(std::string(2 * kBlockSize, '\0'), memory);
  memory.assign(memory.size(), 'x');
  sink.DataDestination(kBlockSize);
  sink.Scrub();
  EXPECT_EQ(std::string(kBlockSize, '\0') + std::string(kBlockSize, 'x'),
            memory);
}

}  // namespace
}  // namespace varnelo
