// Copyright the libvarnelo authors.
//
// Truncation of coded segments against the test cluster's data service,
// where the new end falls so that the stripes' last objects end whole.

#include <string>

#include <gtest/gtest.h>

#include "file/coded_segment.h"
#include "file/coded_segment_fixture_for_testing.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_segments::Pattern;

constexpr int kK = 4;
constexpr int kM = 2;
constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 4 * kBlock;
constexpr int64_t kRowBytes = kK * kObject;

class CodedSegmentTruncateTest : public testing_coded::CodedSegmentFixture {
 protected:
  CodedSegmentTruncateTest() : CodedSegmentFixture({kK, kM, kBlock, kObject, 4}) {}
};

// A row that holds more than three block rows uses every block row of its
// stripe objects: the parity stripes end on an object's end, and so does
// every data stripe when the row is full. The commit after the truncate
// must expect of every stripe what the data service recorded, or it is
// refused for good (and retried for ever outside the interactive mode).
TEST_F(CodedSegmentTruncateTest, TruncatesEndingOnWholeObjectsCommit) {
  const int64_t sizes[] = {
      kRowBytes + 3 * kK * kBlock + 1,  // up: parity ends its object 1
      2 * kRowBytes,                    // up: every stripe ends object 1
      kRowBytes,                        // down: every stripe ends object 0
      kRowBytes / 2 + 100,              // down into row 0
  };
  std::string data;
  FileSegment* front = Written(kRowBytes / 2, 3, &data);
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  int64_t epoch = 0;
  for (const int64_t size : sizes) {
    ASSERT_NO_THROW(front->Truncate(size, ++epoch)) << "to " << size;
    data.resize(size, '\0');
    EXPECT_EQ(data, StoredData(0, size)) << "to " << size;
    ExpectParityMatches();
    // The next write's commit finds the stripes as the client left them.
    const std::string patch = Pattern(kBlock + 7, static_cast<uint32_t>(size));
    Write(front, 100, patch);
    data.replace(100, patch.size(), patch);
    ASSERT_NO_THROW(front->Sync()) << "after the truncate to " << size;
    EXPECT_EQ(data, StoredData(0, size)) << "to " << size;
  }
}

}  // namespace
}  // namespace varnelo
