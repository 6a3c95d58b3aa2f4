// Copyright the libvarnelo authors.
//
// Coded segments with object-level striping (behind the "object_level_ec"
// switch) against the test cluster's data service: file object o lies whole
// in stripe o mod k, and every block row of a row is encoded across the k
// objects.

#include <string>

#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "file/coded_segment.h"
#include "file/coded_segment_fixture_for_testing.h"

namespace varnelo {
namespace {

using testing_segments::Pattern;

class CodedSegmentObjectLevelTest : public testing_coded::SmallCodedSegmentFixture<2, 1> {
 protected:
  CodedSegmentObjectLevelTest() {
    EXPECT_TRUE(SetGlobalConstantFromString("object_level_ec", "true"));
  }
  ~CodedSegmentObjectLevelTest() override {
    SetGlobalConstantFromString("object_level_ec", "false");
  }

  // The segment bytes [offset, offset + size) as the data stripes store
  // them with object-level striping.
  std::string StoredObjectLevel(int64_t offset, int64_t size) {
    std::string out;
    for (int64_t y = offset; y < offset + size;) {
      const int64_t object = y / kObject;
      const int64_t x = y % kObject;
      const int64_t run = std::min(offset + size - y, kBlock - x % kBlock);
      out += cluster_.Stored(static_cast<int>(object % kK), (object / kK) * kObject + x, run);
      y += run;
    }
    return out;
  }
};

// Overwrites of a committed row read its block rows back first and keep
// their old content for the parity update; a block row that an earlier
// overwrite loaded already is neither loaded nor kept again (keeping it
// twice ended the process).
TEST_F(CodedSegmentObjectLevelTest, OverlappingOverwritesOfACommittedRowKeepParity) {
  FileSegment* front = Open("writer", true, true, pbrpc::DistributionSchema::OBJECT_LEVEL);
  std::string data = Pattern(kRowBytes, 1);
  Write(front, 0, data);
  front->Sync();
  struct Piece {
    int64_t offset;
    int64_t size;
  };
  const Piece pieces[] = {
      {100, 5000},                     // block rows 0 and 1 of stripe 0
      {kBlock + 100, 5000},            // block rows 1 and 2 of stripe 0
      {kObject + 50, 3 * kBlock},      // block rows 0 to 3 of stripe 1
      {kObject + 2 * kBlock, kBlock},  // block row 2 of stripe 1, again
  };
  uint32_t seed = 2;
  for (const Piece& piece : pieces) {
    const std::string patch = Pattern(piece.size, seed++);
    Write(front, piece.offset, patch);
    data.replace(piece.offset, patch.size(), patch);
  }
  front->Sync();
  EXPECT_EQ(StoredObjectLevel(0, kRowBytes), data);
  ExpectParityMatches(0);
  EXPECT_EQ(Read(front, 0, kRowBytes), data);
}

}  // namespace
}  // namespace varnelo
