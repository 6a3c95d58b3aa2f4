// Copyright the libvarnelo authors.
//
// Reads of coded segments against the test cluster's data service: k + m
// stripe files on their own devices, written through one segment and read
// back through a second one that knows nothing but what the data services
// answer, with stripes that are down, lost or hand out damaged blocks.

#include "file/coded/coded_segment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/scoped_tunable_for_testing.h"
#include "cache/common/prefetch_operation.h"
#include "cache/common/read_result.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;

// Segments of one file over one data service; the test's segments read
// what the others wrote, as two clients of the file would.
class CodedReadTest : public testing_coded::SmallCodedSegmentFixture<2, 2> {};

TEST_F(CodedReadTest, ReadsBackWhatWasWritten) {
  // Two and a half rows; the segment goes on to four.
  const std::string data = Pattern(2 * kRowBytes + kRowBytes / 2 + 123, 1);
  WriteFile(data);
  FileSegment* reader = OpenExisting("reader", false);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t size;
  };
  for (const Case& c :
       {Case{"first block", 0, kBlock},
        Case{"across stripes and rows", kBlock - 5, kRowBytes + 3 * kBlock},
        Case{"odd piece inside a block", 3 * kBlock + 7, 99},
        Case{"last bytes", static_cast<int64_t>(data.size()) - 50, 50}}) {
    int64_t count = 0;
    EXPECT_EQ(data.substr(c.offset, c.size),
              Read(reader, c.offset, c.size, &count))
        << c.name;
    EXPECT_EQ(c.size, count) << c.name;
  }
  // Past the end: the bytes up to it, zeros after, only the bytes counted.
  const int64_t end = static_cast<int64_t>(data.size());
  int64_t count = 0;
  const std::string tail = Read(reader, end - 100, 300, &count);
  EXPECT_EQ(100, count);
  EXPECT_EQ(data.substr(end - 100), tail.substr(0, 100));
  EXPECT_EQ(std::string(200, '\0'), tail.substr(100));
  // Wholly beyond: zeros, nothing counted.
  EXPECT_EQ(std::string(kBlock, '\0'),
            Read(reader, 3 * kRowBytes, kBlock, &count));
  EXPECT_EQ(0, count);
}

// A direct read by the client that wrote through its cache: while the row
// waits for its write-back, the written bytes live only in the stripes'
// caches, and the read must return them, not what the data services held
// before; after the write-back the services hold them.
class CodedDirectReadTest : public CodedReadTest,
                            public testing::WithParamInterface<
                                pbrpc::DistributionSchema::StripingMethod> {
 protected:
  CodedDirectReadTest() {
    if (GetParam() == pbrpc::DistributionSchema::OBJECT_LEVEL) {
      EXPECT_TRUE(SetGlobalConstantFromString("object_level_ec", "true"));
    }
  }
  ~CodedDirectReadTest() override {
    SetGlobalConstantFromString("object_level_ec", "false");
  }

  std::string ReadDirectly(FileSegment* front, int64_t offset, int64_t size) {
    std::string out(size, '\xee');
    ReadResultCollector collector(size, out.data());
    const int64_t got = testing_segments::ReadPieces(
        front, Range(start_ + offset, size), collector.GetView(),
        ReadOptions{.direct = true, .pattern = AccessPattern::kRandom},
        nullptr);
    EXPECT_EQ(size, got);
    return out;
  }

  // The first byte where `got` differs from `want`, or -1: the strings are
  // rows long, too long to print whole.
  static int64_t FirstDifference(const std::string& want,
                                 const std::string& got) {
    if (want.size() != got.size())
      return static_cast<int64_t>(std::min(want.size(), got.size()));
    const auto [w, g] = std::mismatch(want.begin(), want.end(), got.begin());
    return w == want.end() ? -1 : w - want.begin();
  }
};

TEST_P(CodedDirectReadTest, SeesWhatTheCacheHoldsOfARowNotWrittenBack) {
  FileSegment* front = Open("writer", true, true, GetParam());
  std::string data = Pattern(2 * kRowBytes, 1);
  Write(front, 0, data);
  front->base_segment()->Sync();
  // Crosses a block boundary of the second object of row 0; crosses from
  // row 0 into row 1.
  struct Piece {
    int64_t offset;
    int64_t size;
  };
  uint32_t seed = 2;
  for (const Piece& piece :
       {Piece{kObject + kBlock + 100, 5000}, Piece{kRowBytes - 300, 600}}) {
    const std::string patch = Pattern(piece.size, seed++);
    Write(front, piece.offset, patch);
    data.replace(piece.offset, patch.size(), patch);
  }
  EXPECT_EQ(-1, FirstDifference(data, ReadDirectly(front, 0, 2 * kRowBytes)))
      << "before the write-back";
  front->base_segment()->Flush();
  EXPECT_EQ(-1, FirstDifference(data, ReadDirectly(front, 0, 2 * kRowBytes)))
      << "after the write-back";
  front->base_segment()->Sync();
  FileSegment* reader = Open("reader", false, false, GetParam());
  bool unused_a = false;
  bool unused_b = false;
  Coded(reader)->InitializeFileSize(metadata_size_.load(), 0, false, &unused_a,
                                    &unused_b);
  EXPECT_EQ(-1, FirstDifference(data, Read(reader, 0, 2 * kRowBytes)))
      << "another client";
}

INSTANTIATE_TEST_SUITE_P(
    Striping, CodedDirectReadTest,
    testing::Values(pbrpc::DistributionSchema::BLOCK_LEVEL,
                    pbrpc::DistributionSchema::OBJECT_LEVEL),
    [](const testing::TestParamInfo<pbrpc::DistributionSchema::StripingMethod>&
           info) {
      return info.param == pbrpc::DistributionSchema::BLOCK_LEVEL
                 ? std::string("BlockLevel")
                 : std::string("ObjectLevel");
    });

TEST_F(CodedReadTest, ReadsWithStripesDown) {
  const std::string data = Pattern(kRowBytes + kRowBytes / 2, 2);
  WriteFile(data);
  struct Case {
    const char* name;
    std::vector<int> down;  // stripes whose device is down
  };
  const Case cases[] = {
      {"one data stripe", {0}},
      {"one parity stripe", {kK}},
      {"m data stripes", {0, 1}},
      {"a data and a parity stripe", {1, kK + 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int stripe : c.down)
      cluster_.data().SetDeviceDown(stripe + 1, false);
    FileSegment* reader = OpenExisting("reader" + std::to_string(n++), false);
    EXPECT_EQ(data, Read(reader, 0, static_cast<int64_t>(data.size())));
    for (const int stripe : c.down) {
      EXPECT_STREQ("UNKNOWN", Health(Coded(reader), stripe)) << stripe;
    }
    for (const int stripe : c.down) cluster_.data().SetDeviceUp(stripe + 1);
  }
}

TEST_F(CodedReadTest, StripeThatFailsDuringTheReadIsRecovered) {
  const std::string data = Pattern(kRowBytes, 3);
  WriteFile(data);
  FileSegment* reader = OpenExisting("reader", false);
  // The state was read while stripe 1 answered; its reads fail now.
  EXPECT_EQ(data.substr(0, 10), Read(reader, 0, 10));
  cluster_.data().SetDeviceDown(2, false);
  EXPECT_EQ(data, Read(reader, 0, kRowBytes));
  cluster_.data().SetDeviceUp(2);
}

// Cached reads and random ones, which go past the stripes' caches.
TEST_F(CodedReadTest, DamagedBlocksOfOneStripeAreRebuiltNeverReturned) {
  for (const AccessPattern pattern :
       {AccessPattern::kSequential, AccessPattern::kRandom}) {
    const std::string name =
        pattern == AccessPattern::kRandom ? "random" : "sequential";
    SCOPED_TRACE(name);
    const std::string data = Pattern(kRowBytes, 4);
    FileSegment* writer = OpenCaseSegment("writer " + name);
    Write(writer, 0, data);
    writer->base_segment()->Sync();
    // Stripe 0 holds the first block of the segment; one stored bit of it
    // flips on the disk, its checksum stays.
    ASSERT_TRUE(
        cluster_.data().store(1)->CorruptStoredByte(StorageFile(0), 0, 10));
    FileSegment* reader = OpenExisting("reader " + name, false);
    EXPECT_EQ(data.substr(0, 2 * kBlock),
              Read(reader, 0, 2 * kBlock, nullptr, pattern));
    // The stripe needs a rebuild; the rest of its data keeps coming back
    // right.
    EXPECT_STREQ("OUTDATED", Health(Coded(reader), 0));
    EXPECT_EQ(data, Read(reader, 0, kRowBytes, nullptr, pattern));
  }
}

TEST_F(CodedReadTest, DamageOnMoreStripesThanParitiesFailsTheRead) {
  const std::string data = Pattern(kRowBytes, 5);
  WriteFile(data);
  // Block row 0 of stripes 0 .. m (both data stripes and a parity) is
  // damaged on disk: no k of its blocks are left.
  for (int stripe = 0; stripe <= kM; ++stripe) {
    ASSERT_TRUE(cluster_.data()
                    .store(stripe + 1)
                    ->CorruptStoredByte(StorageFile(stripe), 0, 1));
  }
  const int64_t aborted_before = GetCodedMetrics().aborted_reads.Get();
  FileSegment* reader = OpenExisting("reader", /*writeable=*/true);
  try {
    Read(reader, 0, kBlock);
    ADD_FAILURE() << "the read succeeded";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
    EXPECT_EQ(EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, e.ec_error());
    EXPECT_EQ(0u, std::string(e.what()).find(
                      "Reading from segment 0 of file F failed, since 3 "
                      "stripes reported unrecoverable errors."))
        << e.what();
  }
  EXPECT_EQ(aborted_before + 1, GetCodedMetrics().aborted_reads.Get());
}

TEST_F(CodedReadTest, MoreLostStripesThanParitiesFailTheReadBeforeAnyData) {
  const std::string data = Pattern(kRowBytes, 5);
  WriteFile(data);
  for (int stripe = 0; stripe <= kM; ++stripe) {
    ASSERT_TRUE(cluster_.data().LoseFile(stripe + 1, StorageFile(stripe)));
  }
  const int64_t reads_before = cluster_.data().calls("read");
  for (const bool writeable : {false, true}) {
    FileSegment* reader =
        OpenExisting(writeable ? "writer" : "reader", writeable);
    EXPECT_THROW(Read(reader, 0, kBlock), VarneloException) << writeable;
    // A planned prefetch fails its range instead of throwing.
    auto prefetch = std::make_shared<PrefetchOperation>(0, kRowBytes);
    Coded(reader)->Prefetch(prefetch->CreateRange());
    EXPECT_TRUE(prefetch->IsFinished()) << writeable;
    EXPECT_FALSE(prefetch->IsSuccessful()) << writeable;
  }
  EXPECT_EQ(reads_before, cluster_.data().calls("read"));
}

TEST_F(CodedReadTest, ReadOnlyOpenWithTooFewStripesCannotRepair) {
  const std::string data = Pattern(kRowBytes, 6);
  WriteFile(data);
  for (int stripe = 0; stripe <= kM; ++stripe) {
    cluster_.data().SetDeviceDown(stripe + 1, false);
  }
  FileSegment* reader = OpenExisting("reader", /*writeable=*/false);
  try {
    Read(reader, 0, kBlock);
    ADD_FAILURE() << "the read succeeded";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
    EXPECT_STREQ("File was opened read-only", e.what());
  }
  for (int stripe = 0; stripe <= kM; ++stripe) {
    cluster_.data().SetDeviceUp(stripe + 1);
  }
  // Once the devices are back the same segment reads.
  EXPECT_EQ(data.substr(0, kBlock), Read(reader, 0, kBlock));
}

// The first offset at which the two differ, -1 when they are equal: a
// failure names a place instead of printing kilobytes.
int64_t FirstDifference(const std::string& a, const std::string& b) {
  const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (x == a.end() && y == b.end()) return -1;
  return x - a.begin();
}

// Two clients taking turns on the file: the second cached part of a row,
// then the first rewrote the row under its lease. What the second still
// holds of the row must neither answer its reads nor feed the parity of
// its own partial write, once it knows (a read that the data services
// refuse for an old commit id, its state read again, or its lease taken).
TEST_F(CodedReadTest, RowsAnotherClientRewroteAreNotServedFromTheCache) {
  struct Case {
    const char* name;
    bool direct_read_with_stripe_0_down;
    bool state_read_again;
    bool partial_write;
  };
  const Case cases[] = {
      {"direct read recovering a stripe that is down", true, false, false},
      {"cached read after the state was read again", false, true, false},
      {"partial write of the row after taking the lease", false, false, true},
  };
  int64_t start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(start);
    start += kLength;
    const std::string before = Pattern(kRowBytes, 11);
    const std::string after = Pattern(kRowBytes, 12);
    FileSegment* first = Open(std::string("first-") + c.name, true);
    Write(first, 0, before);
    first->base_segment()->Sync();
    FileSegment* second = OpenExisting(std::string("second-") + c.name);
    // Half the row: every object keeps unread blocks, so it stays cached.
    ASSERT_EQ(FirstDifference(before.substr(0, kRowBytes / 2),
                              Read(second, 0, kRowBytes / 2)),
              -1);

    Write(first, 0, after);
    first->base_segment()->Sync();

    if (c.direct_read_with_stripe_0_down) {
      cluster_.data().SetDeviceDown(1, false);
      std::string out(2 * kBlock, '\xee');
      ReadResultCollector collector(out.size(), out.data());
      EXPECT_EQ(
          testing_segments::ReadPieces(
              second, Range(start_, out.size()), collector.GetView(),
              ReadOptions{.direct = true, .pattern = AccessPattern::kRandom},
              nullptr),
          static_cast<int64_t>(out.size()));
      cluster_.data().SetDeviceUp(1);
      EXPECT_EQ(FirstDifference(after.substr(0, out.size()), out), -1);
    }
    if (c.state_read_again) {
      second->base_segment()->UpdateEcState();
      EXPECT_EQ(FirstDifference(after.substr(0, kRowBytes / 2),
                                Read(second, 0, kRowBytes / 2)),
                -1);
    }
    if (c.partial_write) {
      const std::string piece = Pattern(100, 13);
      Write(second, kBlock + 10, piece);
      second->base_segment()->Sync();
      std::string expected = after;
      expected.replace(kBlock + 10, piece.size(), piece);
      EXPECT_EQ(FirstDifference(expected, StoredData(0, kRowBytes)), -1);
      ExpectParityMatches(0);
    }
  }
}

// The client that created the file has asked its stripes nothing yet when
// another client writes two rows. Once the creator reads the state again
// (it took the file's lock), it reads what the other wrote, and a write of
// its own into those rows leaves the other's rows with its patch, parity
// included, at the data services.
TEST_F(CodedReadTest, CreatorReadsTheStateAnotherClientLeftOnceItAsksAgain) {
  FileSegment* creator = Open("creator", true);
  std::string data = Pattern(2 * kRowBytes, 21);
  FileSegment* other = OpenExisting("other");
  Write(other, 0, data);
  other->base_segment()->Sync();
  other->base_segment()->Flush();

  creator->UpdateEcStateAfterOtherWriters();
  EXPECT_EQ(FirstDifference(data, Read(creator, 0, 2 * kRowBytes)), -1);
  const std::string patch = Pattern(100, 22);
  Write(creator, kRowBytes + kBlock + 10, patch);
  creator->base_segment()->Sync();
  data.replace(kRowBytes + kBlock + 10, patch.size(), patch);
  EXPECT_EQ(FirstDifference(data, StoredData(0, 2 * kRowBytes)), -1);
  ExpectParityMatches();
}

// A client (an instance of its own, as another process) that took the
// file's lock after another writer reads as far as the other left the file,
// also when it had not asked the stripes anything since its open (its state
// is learnt then for the first time, so no row counts as changed) and when
// the other only moved the end by a truncate (no row changed at all). Its
// reads ended at the size of its open, or went past a cut end.
TEST_F(CodedReadTest, ReaderAfterAnotherWriterReadsToTheEndTheOtherLeft) {
  enum class Change { kWriteBeyond, kTruncateLonger, kTruncateShorter };
  struct Case {
    const char* name;
    bool read_before;
    Change change;
  };
  int64_t epoch = 0;
  for (const Case& c :
       {Case{"unasked, write beyond", false, Change::kWriteBeyond},
        Case{"read, write beyond", true, Change::kWriteBeyond},
        Case{"unasked, truncated longer", false, Change::kTruncateLonger},
        Case{"read, truncated longer", true, Change::kTruncateLonger},
        Case{"unasked, truncated shorter", false, Change::kTruncateShorter},
        Case{"read, truncated shorter", true, Change::kTruncateShorter}}) {
    SCOPED_TRACE(c.name);
    FileSegment* first = OpenCaseSegment(std::string("first ") + c.name);
    std::string data = Pattern(kRowBytes + kBlock + 10, 31);
    Write(first, 0, data);
    first->base_segment()->Sync();
    first->base_segment()->Flush();
    FileSegment* second =
        OpenExistingAsOtherClient(std::string("second ") + c.name);
    if (c.read_before) {
      ASSERT_EQ(FirstDifference(data, Read(second, 0, data.size())), -1);
    }

    if (c.change == Change::kWriteBeyond) {
      const std::string more = Pattern(kRowBytes, 32);
      Write(first, 2 * kRowBytes + 100, more);
      first->base_segment()->Sync();
      data.resize(2 * kRowBytes + 100, '\0');
      data += more;
    } else {
      const int64_t size = c.change == Change::kTruncateLonger
                               ? 3 * kRowBytes + 77
                               : kRowBytes / 2 + 5;
      // The metadata service hands out the epoch and takes the size first.
      metadata_size_.store(start_ + size);
      metadata_epoch_.store(++epoch);
      first->Truncate(start_ + size, epoch);
      data.resize(size, '\0');
    }
    first->base_segment()->Flush();

    second->UpdateEcStateAfterOtherWriters();
    int64_t count = 0;
    const std::string got = Read(second, 0, kLength, &count);
    EXPECT_EQ(count, static_cast<int64_t>(data.size()));
    EXPECT_EQ(FirstDifference(data, got.substr(0, data.size())), -1);
    second->base_segment()->Flush();
  }
}

// Two clients (instances of their own) take turns on a file of two data
// stripes and one parity. The second wrote a row and read it back, so its
// caches hold the row; in its turn the first rewrote a block of it. When
// the turn comes back, the second's state read meets stripes that do not
// answer (as its connections from before a restart of the services do).
// Kept as it recorded them, it would read those stripes, and serve its
// copies of the row, as they were before the first's turn; unknown until
// they answer, it decodes the row from the stripes that do or waits for
// enough of them, and writes on once they are back.
class CodedTurnReadTest : public testing_coded::SmallCodedSegmentFixture<2, 1> {
};

TEST_F(CodedTurnReadTest,
       StripesSilentAfterAnotherWritersTurnServeNoOldCopies) {
  struct Case {
    const char* name;
    std::vector<int> silent;
  };
  const Case cases[] = {
      {"no stripe answers", {0, 1, 2}},
      {"the rewritten data stripe does not answer", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* second = OpenCaseSegment(std::string("second ") + c.name);
    std::string data = Pattern(kRowBytes, 41);
    Write(second, 0, data);
    second->base_segment()->Sync();
    ASSERT_EQ(FirstDifference(data, Read(second, 0, kRowBytes)), -1);
    // A patch loads the rest of the row for its parity: the row stays.
    const std::string own = Pattern(100, 44);
    Write(second, 10, own);
    second->base_segment()->Sync();
    data.replace(10, own.size(), own);
    second->base_segment()->Flush();

    FileSegment* first =
        OpenExistingAsOtherClient(std::string("first ") + c.name);
    first->UpdateEcStateAfterOtherWriters();
    const std::string rewrite = Pattern(kBlock, 42);
    Write(first, kBlock, rewrite);
    first->base_segment()->Flush();
    data.replace(kBlock, rewrite.size(), rewrite);

    for (const int stripe : c.silent)
      cluster_.data().SetDeviceDown(stripe + 1, false);
    second->UpdateEcStateAfterOtherWriters();
    const int64_t asked = cluster_.data().calls("getEcState");
    std::atomic<bool> read_done{false};
    std::string got;
    std::thread reader([&] {
      // Direct, as a reader that bypasses the page cache: a stripe that
      // fails it is decoded from the row this client holds.
      got.assign(kRowBytes, '\xee');
      ReadResultCollector collector(got.size(), got.data());
      testing_segments::ReadPieces(
          second, Range(start_, kRowBytes), collector.GetView(),
          ReadOptions{.direct = true, .pattern = AccessPattern::kRandom},
          nullptr);
      read_done.store(true);
    });
    // With every stripe away the read can only wait: the devices come
    // back once it asks for the state again.
    if (static_cast<int>(c.silent.size()) > kM) {
      EXPECT_TRUE(testing_segments::WaitFor([&] {
        return read_done.load() || cluster_.data().calls("getEcState") > asked;
      }));
      for (const int stripe : c.silent) cluster_.data().SetDeviceUp(stripe + 1);
    }
    reader.join();
    EXPECT_EQ(FirstDifference(data, got), -1);

    // Back, the stripes answer again and the second writes on.
    for (const int stripe : c.silent) cluster_.data().SetDeviceUp(stripe + 1);
    const std::string patch = Pattern(100, 43);
    Write(second, kBlock / 2, patch);
    second->base_segment()->Sync();
    data.replace(kBlock / 2, patch.size(), patch);
    EXPECT_EQ(FirstDifference(data, Read(second, 0, kRowBytes)), -1);
    ExpectParityMatches(0);
    EXPECT_EQ(FirstDifference(
                  data, Read(OpenExisting(std::string("reader ") + c.name), 0,
                             kRowBytes)),
              -1);
    first->base_segment()->Flush();
    second->base_segment()->Flush();
  }
}

TEST_F(CodedReadTest, PrefetchStartsOnlyUpToDateDataStripesAndCompletes) {
  const std::string data = Pattern(2 * kRowBytes, 7);
  WriteFile(data);
  FileSegment* reader = OpenExisting("reader", false);
  CodedSegment* coded = Coded(reader);
  struct Case {
    int64_t object_no;
    int32_t covered;
  };
  for (const Case& c : {Case{0, kK}, Case{3, 1}}) {
    std::atomic<int> completions{0};
    EXPECT_EQ(c.covered, coded->Prefetch(c.object_no, [&](int64_t) {
      completions.fetch_add(1);
    }));
    EXPECT_TRUE(
        testing_segments::WaitFor([&] { return completions.load() == 1; }));
  }
  // With a data stripe that needs a rebuild, the completion still comes.
  coded->ec_state_holder()->MarkOutdated(1);
  std::atomic<int> completions{0};
  EXPECT_EQ(kK, coded->Prefetch(2, [&](int64_t) { completions.fetch_add(1); }));
  EXPECT_TRUE(
      testing_segments::WaitFor([&] { return completions.load() == 1; }));
  // Stripe 1's block of that row is rebuilt when it is read.
  EXPECT_EQ(data.substr(kRowBytes + kBlock, kBlock),
            Read(reader, kRowBytes + kBlock, kBlock));
}

class CodedRestartReadTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {};

// Right after a restart of the data services, each connection that the
// crash reset younger than its reconnect back-off fails every request at
// once until the back-off has passed, and retry pauses of an
// "ec-initial-retry-delay" below a second do not sleep. An interactive
// read by a reader opened read-only of a file that every stripe holds
// waits out the back-off before its last attempt, and reads the row; it
// failed with EIO "EC operation Read on F gave up after 4 attempts" when
// its attempts all fell inside the back-off.
TEST_F(CodedRestartReadTest, ReadRightAfterARestartWithAShortRetryDelay) {
  std::string data;
  Written(kRowBytes, 3, &data);
  cluster_.data().Crash();
  test_support::ScopedTunable quick("ec-initial-retry-delay", "0.1");
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  FileSegment* reader = OpenExisting("reader", false);
  try {
    EXPECT_EQ(data, Read(reader, 0, kRowBytes));
  } catch (const PosixErrorException& e) {
    ADD_FAILURE() << "errno " << e.posix_errno() << ": " << e.what();
  }
}

}  // namespace
}  // namespace varnelo
