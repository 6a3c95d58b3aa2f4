// Copyright the libvarnelo authors.
//
// A row that fewer than k stripes agree on, after a device outage and a
// crash of the data services left more stripes behind than there are
// parities: the writer puts what it wrote since its last sync into the row
// whole when those bytes cover all of it up to the segment's size, and
// never where a byte of the row is known only to the stripes.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "ec/ec_state_holder.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/unsynced_row_writes.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_kept_row_test {
namespace {

using testing_segments::Pattern;

TEST(UnsyncedRowWritesCoversTest, EveryByteOfTheRangeWithoutAGap) {
  struct Write {
    int64_t offset;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    int64_t begin;
    int64_t end;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"nothing written", {}, 0, 8, false},
      {"exactly", {{0, "abcdefgh"}}, 0, 8, true},
      {"inside one piece", {{0, "abcdefgh"}}, 2, 5, true},
      {"adjacent pieces", {{0, "abcd"}, {4, "efgh"}}, 0, 8, true},
      {"a gap", {{0, "abc"}, {4, "efgh"}}, 0, 8, false},
      {"short at the end", {{0, "abcdefg"}}, 0, 8, false},
      {"short at the start", {{1, "bcdefgh"}}, 0, 8, false},
      {"a later write over a gap",
       {{0, "ab"}, {6, "gh"}, {1, "BCDEFG"}},
       0,
       8,
       true},
      {"up to a bounded end", {{0, "abcde"}}, 0, 5, true},
      {"empty range", {{0, "abcdefgh"}}, 4, 4, false},
  };
  for (const Case& c : cases) {
    UnsyncedRowWrites writes(1 << 20);
    for (const Write& w : c.writes) {
      writes.Add(0, w.offset, w.bytes.data(),
                 static_cast<int64_t>(w.bytes.size()));
    }
    EXPECT_EQ(c.covers, writes.Covers(0, c.begin, c.end)) << c.name;
    EXPECT_FALSE(writes.Covers(1, c.begin, c.end)) << c.name << ": other row";
  }
}

TEST(UnsyncedRowWritesCoversTest, NotAfterBytesOfTheRowWereDropped) {
  const std::string row(8, 'r');
  {
    UnsyncedRowWrites writes(1 << 20);
    writes.Add(0, 0, row.data(), 8);
    writes.DropAll();
    // What the row holds afterwards lacks the bytes cut or dropped.
    writes.Add(0, 0, row.data(), 8);
    EXPECT_FALSE(writes.Covers(0, 0, 8)) << "after a truncation";
  }
  {
    UnsyncedRowWrites writes(10);
    writes.Add(0, 0, row.data(), 8);
    writes.Add(1, 8, row.data(), 8);
    writes.Add(0, 0, row.data(), 8);
    EXPECT_FALSE(writes.Covers(0, 0, 8)) << "dropped by the bound";
  }
}

class CodedKeptRowTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2, /*Rows=*/8> {
 protected:
  // Writes `pieces` while data stripe 0's device is away and waits until
  // their rows went out to the other stripes; then the data
  // services crash, and of that write-back only the other data stripes
  // (devices 2 to 4) kept theirs: three stripes behind, three ahead.
  struct Piece {
    int64_t offset;
    std::string bytes;
  };
  void WriteBackThenLoseItOnTheParities(FileSegment* writer,
                                        const std::vector<Piece>& pieces) {
    {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      cluster_.data().SetDeviceDown(1, false);
      for (const Piece& piece : pieces)
        Write(writer, piece.offset, piece.bytes);
      ASSERT_TRUE(testing_segments::WaitFor([&] {
        return !Coded(writer)->coding_row_manager()->HasCodingRows();
      }));
      cluster_.data().SetDeviceUp(1);
    }
    for (const int device : {2, 3, 4}) cluster_.data().store(device)->SyncAll();
    cluster_.data().Crash();
    // Every stripe answers again, whether a reader finds it current or
    // not (the stripes hold different write-backs).
    CodedSegment* probe = Coded(OpenExisting("probe", false));
    ASSERT_TRUE(testing_segments::WaitFor([&] {
      probe->UpdateEcState();
      for (int stripe = 0; stripe < kK + kM; ++stripe) {
        if (!probe->ec_state_holder()->IsStripeAvailable(stripe)) return false;
      }
      return true;
    }));
  }

  // The errno of an interactive write, 0 when it succeeded.
  int WriteErrno(FileSegment* writer, int64_t offset, const std::string& data,
                 std::string* message) {
    try {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      Write(writer, offset, data);
      return 0;
    } catch (const PosixErrorException& e) {
      *message = e.what();
      return e.posix_errno();
    }
  }
};

// The writer rewrote row 1 in two writes since its last sync, the second
// half first: the kept pieces together cover the row, which is written
// whole from them. Row 0, synced before, is untouched.
TEST_F(CodedKeptRowTest, RowKeptInPiecesIsWrittenWholeFromThem) {
  std::string synced;
  FileSegment* writer = Written(2 * kRowBytes, 46, &synced);
  const std::string second = Pattern(kRowBytes, 47);
  const int64_t half = kRowBytes / 2;
  ASSERT_NO_FATAL_FAILURE(WriteBackThenLoseItOnTheParities(
      writer, {{kRowBytes + half, second.substr(half)},
               {kRowBytes, second.substr(0, half)}}));

  const std::string third = Pattern(100, 48);
  std::string message;
  ASSERT_EQ(0, WriteErrno(writer, kRowBytes + 10, third, &message)) << message;
  EXPECT_EQ(0, SyncErrno(writer, &message)) << message;
  std::string expected = second;
  expected.replace(10, third.size(), third);
  EXPECT_EQ(expected, Read(writer, kRowBytes, kRowBytes));
  EXPECT_EQ(synced.substr(0, kRowBytes), Read(writer, 0, kRowBytes));
  EXPECT_EQ(expected,
            Read(OpenExisting("reader", false), kRowBytes, kRowBytes));
}

// Row 0 was written whole since the last sync, and then five more rows:
// the writer keeps the bytes of as many rows as a segment may have open
// (five), and row 0's went first. What the stripes hold of the row is all
// there is: no bytes of it may be filled in from a copy that lacks some.
// Data stripe 0 was down for the write-back and the parities lost it, so
// three stripes hold the new row and three the synced one: no k of them
// agree, and the write fails with EIO.
TEST_F(CodedKeptRowTest, RowWhoseKeptBytesWereDroppedIsNotWrittenFromThem) {
  std::string synced;
  FileSegment* writer = Written(kRowBytes, 49, &synced);
  std::vector<Piece> pieces;
  for (int64_t row = 0; row < 6; ++row) {
    pieces.push_back(
        {row * kRowBytes, Pattern(kRowBytes, 50 + static_cast<uint32_t>(row))});
  }
  ASSERT_NO_FATAL_FAILURE(WriteBackThenLoseItOnTheParities(writer, pieces));

  const std::string third = Pattern(100, 60);
  std::string message;
  EXPECT_EQ(EIO, WriteErrno(writer, 10, third, &message)) << message;
}

}  // namespace
}  // namespace coded_kept_row_test
}  // namespace varnelo
