// Copyright the libvarnelo authors.
//
// Truncation of coded segments against the test cluster's data service,
// where the new end falls so that the stripes' last objects end whole.

#include <algorithm>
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

// A data stripe that was down while the file was cut misses the cut: its
// bytes after the new end must never come back, also when the file grows
// again over them and is opened anew.
class CodedSegmentTruncateOutageTest : public testing_coded::CodedSegmentFixture,
                                       public testing::WithParamInterface<bool> {
 protected:
  CodedSegmentTruncateOutageTest()
      : CodedSegmentFixture({kK, kM, kBlock, kObject, 4}, /*encrypted=*/GetParam()) {}
};

TEST_P(CodedSegmentTruncateOutageTest, BytesCutWhileTheirStripeWasDownStayCut) {
  std::string data;
  FileSegment* front = Written(kRowBytes, 5, &data);
  // The new end lies in the first block of the row's last object: its
  // second block, on stripe 1, is cut.
  const int64_t cut = 3 * kObject + 1000;
  const int64_t grown = 3 * kRowBytes + 100;
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  cluster_.data().SetDeviceDown(2, false);
  ASSERT_NO_THROW(front->Truncate(cut, 1));
  cluster_.data().SetDeviceUp(2);
  ASSERT_NO_THROW(front->Truncate(grown, 2));
  ASSERT_NO_THROW(front->Sync());
  data.resize(grown);
  std::fill(data.begin() + cut, data.end(), '\0');
  EXPECT_EQ(data, Read(front, 0, grown)) << "the writer";
  metadata_size_.store(grown);
  EXPECT_EQ(data, Read(OpenExisting("reader", false), 0, grown)) << "a new open";
}

INSTANTIATE_TEST_SUITE_P(Encryption, CodedSegmentTruncateOutageTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plain";
                         });

}  // namespace
}  // namespace varnelo
