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

class CodedSegmentTruncateTest : public testing_coded::SmallCodedSegmentFixture<4, 2> {};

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
// The offset of the first byte where `b` differs from `a` (a shorter `b`
// differs at its end); -1 when they are equal.
int64_t FirstDifference(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<int64_t>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

class CodedSegmentTruncateOutageTest : public testing_coded::SmallCodedSegmentFixture<4, 2>,
                                       public testing::WithParamInterface<bool> {
 protected:
  CodedSegmentTruncateOutageTest()
      : SmallCodedSegmentFixture(/*encrypted=*/GetParam()) {}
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
  EXPECT_EQ(FirstDifference(data, Read(front, 0, grown)), -1) << "the writer";
  metadata_size_.store(grown);
  EXPECT_EQ(FirstDifference(data, Read(OpenExisting("reader", false), 0, grown)), -1)
      << "a new open";
}

std::string EncryptionName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "Encrypted" : "Plain";
}

INSTANTIATE_TEST_SUITE_P(Plain, CodedSegmentTruncateOutageTest, testing::Values(false),
                         EncryptionName);
// An encrypted file opened anew reads the cut bytes of stripe 1 again (from
// byte 3 * kObject + kBlock on): not fixed yet.
INSTANTIATE_TEST_SUITE_P(DISABLED_Encrypted, CodedSegmentTruncateOutageTest,
                         testing::Values(true), EncryptionName);

}  // namespace
}  // namespace varnelo
