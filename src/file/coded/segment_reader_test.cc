// Copyright the libvarnelo authors.
//
// The reads of a coded segment on their own (its SegmentReader), against
// the test cluster's data service: the preparation a read-only reader
// gets or is refused as the stripes answer, and a read attempt whose data
// stripe fails under it, chunk by chunk and direct.

#include "file/coded/segment_reader.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/common/read_result.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/mutex.h"

namespace varnelo {
namespace {

using testing_segments::Pattern;

class SegmentReaderTest : public testing_coded::SmallCodedSegmentFixture<2, 2> {
};

TEST_F(SegmentReaderTest, AReadOnlyReaderIsPreparedWhileEnoughStripesAnswer) {
  WriteFile(Pattern(kRowBytes + 500, 1));
  struct Case {
    const char* name;
    std::vector<int> down;  // stripes whose device is down
    int expected_errno;     // 0: readable
  };
  const Case cases[] = {
      {"every stripe answers", {}, 0},
      {"m stripes away", {0, kK + 1}, 0},
      {"more than m away", {0, 1, kK}, EIO},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int stripe : c.down) {
      cluster_.data().SetDeviceDown(stripe + 1, false);
    }
    CodedSegment* coded = Coded(OpenExisting("r" + std::to_string(n++), false));
    SegmentReader* reader = coded->segment_reader();
    try {
      MutexLock lock(reader->mutex());
      // A reader takes no lease.
      EXPECT_FALSE(reader->EnsureReadableUnmutexed(false));
      EXPECT_EQ(c.expected_errno, 0);
      EXPECT_TRUE(coded->ec_state_holder()->CanRead());
    } catch (const EcErrorException& e) {
      EXPECT_EQ(c.expected_errno, e.posix_errno()) << e.what();
      EXPECT_EQ(EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, e.ec_error());
      EXPECT_STREQ("File was opened read-only", e.what());
    }
    EXPECT_FALSE(coded->lease_acquired());
    for (const int stripe : c.down) cluster_.data().SetDeviceUp(stripe + 1);
  }
}

TEST_F(SegmentReaderTest, AttemptRecoversTheDataStripeThatFailsUnderIt) {
  const std::string data = Pattern(kRowBytes, 2);
  WriteFile(data);
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "through the cache");
    FileSegment* front =
        OpenExisting(direct ? "direct" : "cached", /*writeable=*/false);
    SegmentReader* reader = Coded(front)->segment_reader();
    // The state is read while every stripe answers; then data stripe 1
    // (device 2, the second block of each object) goes away.
    EXPECT_EQ(data.substr(0, 10), Read(front, 0, 10));
    cluster_.data().SetDeviceDown(2, false);
    for (int64_t object = 0; object < kK; ++object) {
      std::string out(kObject, '\xee');
      ReadResultCollector collector(kObject, out.data());
      EXPECT_EQ(kObject,
                reader->ReadOnce(object, Range(0, kObject), collector.GetView(),
                                 direct, AccessPattern::kRandom, nullptr))
          << "object " << object;
      EXPECT_EQ(data.substr(object * kObject, kObject), out)
          << "object " << object;
    }
    cluster_.data().SetDeviceUp(2);
  }
}

}  // namespace
}  // namespace varnelo
