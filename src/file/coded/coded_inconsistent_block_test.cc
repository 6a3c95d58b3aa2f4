// Copyright the libvarnelo authors.
//
// A catch-up of a coded segment's stripe that missed a truncation rebuilds
// every row of it, and checks each rebuilt row against the stripes it did
// not rebuild: a block that this client holds in its cache other than the
// stripes store shows there as an inconsistent code (EPERM). Against the
// test cluster's data service.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_inconsistent_block_test {
namespace {

using testing_segments::Pattern;

class CodedInconsistentBlockTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2> {
 protected:
  // Data stripe 0 is away while the file is cut to `size`: it keeps the
  // truncate epoch it had, the others take `epoch`.
  void CutWithStripeZeroAway(FileSegment* writer, int64_t size, int64_t epoch) {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    cluster_.data().SetDeviceDown(1, false);
    EXPECT_NO_THROW(writer->Truncate(start_ + size, epoch));
    metadata_size_.store(start_ + size);
    metadata_epoch_.store(epoch);
    cluster_.data().SetDeviceUp(1);
  }

  // As Write, bypassing the cache.
  void WriteDirect(FileSegment* writer, int64_t offset,
                   const std::string& data) {
    testing_segments::WritePieces(
        writer, Range(start_ + offset, static_cast<int64_t>(data.size())),
        data.data(),
        WriteOptions{.direct = true, .pattern = AccessPattern::kSequential},
        nullptr);
    const int64_t end = start_ + offset + static_cast<int64_t>(data.size());
    if (metadata_size_.load() < end) metadata_size_.store(end);
  }

  std::string ReadDirect(FileSegment* front, int64_t offset, int64_t size) {
    std::string out(size, '\xee');
    ReadResultCollector collector(size, out.data());
    testing_segments::ReadPieces(
        front, Range(start_ + offset, size), collector.GetView(),
        ReadOptions{.direct = true, .pattern = AccessPattern::kSequential},
        nullptr);
    return out;
  }
};

// Row 1's block row 3 on data stripe 1 (and on into stripe 2), from byte
// 1131 of the block: a direct write over part of a block.
constexpr int64_t kPartialBlockOffset = 1131;

// Rows 0 to 2 synced; optionally a cut into row 0 first (every stripe
// there), so that the direct write extends the file over row 1's holes.
// Row 1 is read through the cache before or after a direct write over
// part of one of its blocks. Then data stripe 0 misses a truncation to two
// rows: its catch-up rebuilds each of its rows and checks the rows
// against the other stripes' blocks, cached ones included. No row is
// inconsistent, stripe 0 comes back, and every byte reads as written,
// directly and through the cache.
TEST_F(CodedInconsistentBlockTest,
       CatchUpAfterADirectWriteOverPartOfACachedBlock) {
  struct Case {
    const char* name;
    bool cut_into_row_zero;
    bool read_before;
    bool read_after;
  };
  const Case cases[] = {
      {"cached before the direct write", false, true, false},
      {"cached after the direct write", false, false, true},
      {"cached before and after", false, true, true},
      {"extension over holes, cached before", true, true, false},
      {"extension over holes, cached after", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* writer = OpenCaseSegment(c.name);
    CodedSegment* coded = Coded(writer);
    std::string data = Pattern(3 * kRowBytes, 71);
    Write(writer, 0, data);
    writer->base_segment()->Sync();
    int64_t epoch = 0;
    if (c.cut_into_row_zero) {
      const int64_t short_size = kRowBytes - 1000;
      ASSERT_NO_THROW(writer->Truncate(start_ + short_size, ++epoch));
      metadata_size_.store(start_ + short_size);
      metadata_epoch_.store(epoch);
      data.resize(short_size);
    }
    const int64_t at =
        kRowBytes + 3 * kK * kBlock + kBlock + kPartialBlockOffset;
    if (c.read_before) {
      const int64_t length =
          std::min<int64_t>(kRowBytes, data.size() - kRowBytes);
      if (length > 0) {
        ASSERT_EQ(data.substr(kRowBytes, length),
                  Read(writer, kRowBytes, length));
      }
    }
    const std::string direct = Pattern(3000, 72);
    WriteDirect(writer, at, direct);
    if (data.size() < static_cast<size_t>(at)) data.resize(at, '\0');
    data.replace(at, direct.size(), direct);
    if (c.read_after) {
      const int64_t length =
          std::min<int64_t>(kRowBytes, data.size() - kRowBytes);
      ASSERT_EQ(data.substr(kRowBytes, length),
                Read(writer, kRowBytes, length));
    }
    writer->base_segment()->Sync();

    const int64_t cut = 2 * kRowBytes;
    CutWithStripeZeroAway(writer, cut, ++epoch);
    data.resize(cut, '\0');
    coded->UpdateEcState();
    ASSERT_STRNE("up to date", Health(coded, 0));
    const int64_t recovered = GetCodedMetrics().recovered_stripes.Get();
    try {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      writer->base_segment()->CatchUp({});
    } catch (const PosixErrorException& e) {
      ADD_FAILURE() << e.what();
    }
    // Stripe 0 was rebuilt row by row, row 1 among them.
    EXPECT_LE(recovered + 2, GetCodedMetrics().recovered_stripes.Get());
    ExpectEveryStripeUpToDate(coded);
    ExpectParityMatches();
    EXPECT_EQ(data, ReadDirect(writer, 0, cut));
    EXPECT_EQ(data, Read(writer, 0, cut));
  }
}

}  // namespace
}  // namespace coded_inconsistent_block_test
}  // namespace varnelo
