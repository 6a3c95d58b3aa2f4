// Copyright the libvarnelo authors.
//
// Truncation of coded segments against the test cluster's data service:
// new ends where the stripes' last objects end whole, stripes that are
// down while the file is cut, and the end row of an encrypted file.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <ostream>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/encrypted_parity_for_testing.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace coded_segment_truncate_test {
namespace {

using testing_segments::Pattern;

class CodedSegmentTruncateTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2> {};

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
    ASSERT_NO_THROW(front->base_segment()->Sync())
        << "after the truncate to " << size;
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

// A data service forgot the truncating client's locks (it restarted)
// while cuts were under way: every stripe is declared lost and outdated,
// those already cut included. Locked again, a stripe shows the cut (one
// not cut yet shows what was recorded) and counts once more, and one whose
// lock cannot be asked again yet is waited for: the truncate finishes,
// instead of failing the file until it is reopened or committing with
// outdated stripes, and the file is written on afterwards.
TEST_F(CodedSegmentTruncateTest, EveryLockLostDuringTheCutsFinishes) {
  const struct {
    const char* when;
    // Fails the first cuts that arrive; the truncate needs a second pass
    // only when more than one fails.
    cluster::DataFault failed_cuts;
  } cases[] = {
      {"while the truncate waits for a second pass",
       {.device = std::nullopt,
        .method = "truncate",
        .count = 2,
        .error = pbrpc::IO_ERROR}},
      {"before the cuts are answered",
       {.device = 1,
        .method = "truncate",
        .count = 1,
        .error = pbrpc::IO_ERROR,
        .delay = std::chrono::milliseconds(1500)}},
  };
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  int64_t start = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    NewSegmentAt(start);
    start += kLength;
    std::string data;
    FileSegment* front = Written(2 * kRowBytes, 17, &data);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();

    cluster_.data().AddFault(c.failed_cuts);
    const int64_t cuts_before = cluster_.data().calls("truncate");
    const int64_t cut = kRowBytes + kBlock + 1000;
    std::thread truncater([&] {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      EXPECT_NO_THROW(front->Truncate(start_ + cut, 1));
    });
    const bool all_sent = testing_coded::WaitFor([&] {
      return cluster_.data().calls("truncate") >= cuts_before + kK + kM;
    });
    const bool all_lost = LoseEveryLock(lease);
    truncater.join();
    ASSERT_TRUE(all_sent);
    ASSERT_TRUE(all_lost) << lease->Description();

    data.resize(cut);
    EXPECT_EQ(FirstDifference(data, StoredData(0, cut)), -1);
    ExpectParityMatches();
    const std::string tail = Pattern(kBlock, 18);
    Write(front, cut, tail);
    ASSERT_NO_THROW(front->base_segment()->Sync());
    data += tail;
    EXPECT_EQ(FirstDifference(data, StoredData(0, cut + kBlock)), -1);
    ExpectParityMatches();
    ExpectEveryStripeUpToDate(coded,
                              coded->ec_state_holder()->GetCurrentCommitId());
  }
}

// A data service restart made the truncating client lose every lock while
// it re-encoded the end row, and stripe 0 lags behind for writes it missed
// under that lease. The re-encode found too few usable stripes and tried
// again after reading the state anew, which locks nothing: it waited for
// ever. Locked again, five stripes count and the re-encode goes on; when a
// second stripe comes back without its file, only a new lease could catch
// the two up, and the truncate fails with the file uncut.
TEST_F(CodedSegmentTruncateTest, EndRowRewriteAfterEveryLockLostEnds) {
  const struct {
    const char* name;
    // Loses its storage file while the locks are gone; -1: none.
    int lost_stripe;
    int error;
  } cases[] = {
      {"every stripe comes back", -1, 0},
      {"a second stripe comes back without its file", 2, EIO},
  };
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  int64_t start = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(start);
    start += kLength;
    std::string data;
    FileSegment* creator = Written(2 * kRowBytes, 23, &data);
    Coded(creator)->ec_lease_holder()->ReleaseLease();
    // This client holds none of row 0, the row of the new end: the
    // re-encode reads it from the data services.
    FileSegment* front = OpenExisting("truncater");
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    // A whole block row of row 1, encoded without reading anything.
    const std::string patch = Pattern(kK * kBlock, 24);
    Write(front, kRowBytes, patch);
    data.replace(kRowBytes, patch.size(), patch);

    // The truncate's flush of the patch misses stripe 0, and the
    // re-encode's first read of stripe 1 is held back while the locks go.
    cluster::DataFault refuse;
    refuse.device = 1;
    refuse.method = "write";
    refuse.error = pbrpc::CONCURRENT_MODIFICATION;
    cluster_.data().AddFault(refuse);
    cluster::DataFault slow;
    slow.device = 2;
    slow.method = "read";
    slow.count = 1;
    slow.delay = std::chrono::milliseconds(1500);
    cluster_.data().AddFault(slow);
    const int64_t reads_before = cluster_.data().calls("read");
    const int64_t cut = kBlock + 1000;
    OperationContext context;
    std::atomic<bool> done{false};
    int error = 0;
    std::thread truncater([&] {
      ScopedOperationContext scope(&context);
      try {
        front->Truncate(start_ + cut, 1);
      } catch (const PosixErrorException& e) {
        error = e.posix_errno();
      }
      done.store(true);
    });
    const bool read = testing_coded::WaitFor(
        [&] { return cluster_.data().calls("read") > reads_before; });
    const bool all_lost = LoseEveryLock(lease);
    if (c.lost_stripe >= 0) {
      EXPECT_TRUE(cluster_.data().LoseFile(c.lost_stripe + 1,
                                           StorageFile(c.lost_stripe)));
    }
    // Without a verdict the truncate would wait for good; the interruption
    // only ends the test (it fails it with EINTR).
    if (!testing_coded::WaitFor([&] { return done.load(); })) {
      context.SetInterrupted(true);
    }
    truncater.join();
    cluster_.data().ClearFaults();
    ASSERT_TRUE(read);
    ASSERT_TRUE(all_lost) << lease->Description();
    ASSERT_EQ(c.error, error);

    if (c.error == 0) {
      data.resize(cut);
      EXPECT_EQ(FirstDifference(data, StoredData(0, cut)), -1);
      ExpectParityMatches();
    } else {
      // Nothing was cut: the stripes the patch reached hold the file whole.
      EXPECT_EQ(2 * kObject, cluster_.StoredStripeSize(1));
      EXPECT_EQ(2 * kObject, cluster_.StoredStripeSize(kK));
      EXPECT_EQ(data.substr(kBlock, kBlock), StoredData(kBlock, kBlock));
    }
  }
}

struct OutageCase {
  const char* name;
  bool encrypted;
  pbrpc::DistributionSchema::StripingMethod striping;
  int down_stripe;  // holds bytes after the new end
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class CodedSegmentTruncateOutageTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2>,
      public testing::WithParamInterface<OutageCase> {
 protected:
  CodedSegmentTruncateOutageTest()
      : SmallCodedSegmentFixture(GetParam().encrypted),
        object_level_(
            "object_level_ec",
            GetParam().striping == pbrpc::DistributionSchema::OBJECT_LEVEL
                ? "true"
                : "false") {}

  // A client that opens the file as it is now, with the case's striping.
  FileSegment* OpenNow(const std::string& prefix, bool created,
                       bool writeable) {
    FileSegment* front = Open(prefix, created, writeable, GetParam().striping);
    if (!created) {
      bool a = false;
      bool b = false;
      Coded(front)->InitializeFileSize(metadata_size_.load(), 0, false, &a, &b);
    }
    return front;
  }

  test_support::ScopedTunable object_level_;
};

// A data stripe that was down while the file was cut misses the cut: its
// bytes after the new end must never come back, also when the file grows
// again over them and is opened anew. The new end lies 1000 bytes into the
// row's last object: with block-level striping the block after it is on
// stripe 1, with object-level striping the whole object is on stripe 3.
// The stripe is read through the parity, whose end row an encrypted file
// must have coded from what the eof stripe stores after its own cut.
TEST_P(CodedSegmentTruncateOutageTest, BytesCutWhileTheirStripeWasDownStayCut) {
  std::string data = Pattern(kRowBytes, 5);
  FileSegment* front = OpenNow("writer", true, true);
  Write(front, 0, data);
  ASSERT_NO_THROW(front->base_segment()->Sync());
  const int64_t cut = 3 * kObject + 1000;
  const int64_t grown = 3 * kRowBytes + 100;
  const int down_device = GetParam().down_stripe + 1;
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  cluster_.data().SetDeviceDown(down_device, false);
  ASSERT_NO_THROW(front->Truncate(cut, 1));
  cluster_.data().SetDeviceUp(down_device);
  ASSERT_NO_THROW(front->Truncate(grown, 2));
  ASSERT_NO_THROW(front->base_segment()->Sync());
  data.resize(grown);
  std::fill(data.begin() + cut, data.end(), '\0');
  EXPECT_EQ(FirstDifference(data, Read(front, 0, grown)), -1) << "the writer";
  metadata_size_.store(grown);
  EXPECT_EQ(
      FirstDifference(data, Read(OpenNow("reader", false, false), 0, grown)),
      -1)
      << "a new open";
}

INSTANTIATE_TEST_SUITE_P(
    Stripings, CodedSegmentTruncateOutageTest,
    testing::Values(
        OutageCase{"Plain", false, pbrpc::DistributionSchema::BLOCK_LEVEL, 1},
        OutageCase{"Encrypted", true, pbrpc::DistributionSchema::BLOCK_LEVEL,
                   1},
        // The eof stripe itself: its end block is rebuilt, then cut.
        OutageCase{"EncryptedEofStripe", true,
                   pbrpc::DistributionSchema::BLOCK_LEVEL, 0},
        OutageCase{"PlainObjectLevel", false,
                   pbrpc::DistributionSchema::OBJECT_LEVEL, 3}),
    [](const testing::TestParamInfo<OutageCase>& info) {
      return info.param.name;
    });

// The metadata service hands out a truncate's epoch and size before the
// stripes are cut. A client whose first access is that truncate takes the
// lease with a stripe that lags behind (it missed a synced write): caught
// up to the announced epoch, every other stripe would count as one that
// missed a truncation and be emptied, and the truncate, finding them empty
// at its own epoch, would never be confirmed. Its parity rewrite must also
// reconstruct the lagging stripe from what the others still hold, not from
// the shorter stripes the announced size describes.
class CodedSegmentAnnouncedTruncateTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2>,
      public testing::WithParamInterface<bool> {};

TEST_P(CodedSegmentAnnouncedTruncateTest, LaggingStripeIsCaughtUpAfterTheCut) {
  const bool down_while_cut = GetParam();
  std::string data;
  FileSegment* writer = Written(2 * kRowBytes, 9, &data);
  cluster_.data().SetDeviceDown(1, false);
  const std::string patch = Pattern(3 * kBlock, 4);
  Write(writer, kRowBytes + 100, patch);
  ASSERT_NO_THROW(writer->base_segment()->Sync());
  data.replace(kRowBytes + 100, patch.size(), patch);
  if (!down_while_cut) cluster_.data().SetDeviceUp(1);
  Coded(writer)->Close();

  FileSegment* truncater = OpenExisting("truncater");
  const int64_t cut = kRowBytes + kBlock + 1000;
  metadata_size_.store(cut);
  metadata_epoch_.store(1);
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ASSERT_NO_THROW(truncater->Truncate(cut, 1));
  data.resize(cut);
  EXPECT_EQ(FirstDifference(data, Read(truncater, 0, cut)), -1)
      << "the truncater";
  cluster_.data().SetDeviceUp(1);

  // The next writer's lease catches the lagging stripe up to the cut file.
  Coded(truncater)->Close();
  FileSegment* next = OpenExisting("next");
  const std::string tail = Pattern(kBlock, 6);
  Write(next, cut, tail);
  ASSERT_NO_THROW(next->base_segment()->Sync());
  data += tail;
  EXPECT_STREQ(Health(Coded(next), 0), "up to date");
  EXPECT_EQ(FirstDifference(data, StoredData(0, cut + kBlock)), -1)
      << "after the catch-up";
  ExpectParityMatches();
}

INSTANTIATE_TEST_SUITE_P(StripeZero, CodedSegmentAnnouncedTruncateTest,
                         testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "DownWhileCut" : "UpWhileCut";
                         });

// The metadata service announces a truncate before the stripes are cut,
// and a client that cut must not keep, in its stripe caches, the objects
// of rows past the new end. Here the truncating client caches part of a
// row past the cut, and another writer changed a row while it held no
// lease. Whatever makes the truncating client look again at the rows
// changed elsewhere also fetches the announced size: a read of the file
// between the announcement and the truncate, or the truncate's own write
// of an encrypted file's end row before the cut. When the file grows
// again past the cut row, it must read as the hole it is, not as what the
// cut removed.
struct AnnouncedCutCase {
  const char* name;
  bool encrypted;
  bool read_before_the_truncate;
};

void PrintTo(const AnnouncedCutCase& c, std::ostream* os) { *os << c.name; }

class CodedSegmentAnnouncedCutCacheTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2>,
      public testing::WithParamInterface<AnnouncedCutCase> {
 protected:
  CodedSegmentAnnouncedCutCacheTest()
      : SmallCodedSegmentFixture(GetParam().encrypted) {}
};

TEST_P(CodedSegmentAnnouncedCutCacheTest,
       RowsPastTheCutReadAsAHoleOnceTheFileGrows) {
  std::string data;
  FileSegment* truncater = Written(3 * kRowBytes, 23, &data);
  Coded(truncater)->ec_lease_holder()->ReleaseLease();

  FileSegment* other = OpenExisting("other");
  const std::string patch = Pattern(kBlock, 24);
  Write(other, 100, patch);
  ASSERT_NO_THROW(other->base_segment()->Sync());
  data.replace(100, patch.size(), patch);
  Coded(other)->ec_lease_holder()->ReleaseLease();
  // Half of row 2 comes into the truncating client's stripe caches (whole
  // objects read to their end would leave them).
  ASSERT_EQ(FirstDifference(data.substr(2 * kRowBytes, kRowBytes / 2),
                            Read(truncater, 2 * kRowBytes, kRowBytes / 2)),
            -1);

  const int64_t cut = kRowBytes + kBlock + 1000;
  metadata_size_.store(cut);
  metadata_epoch_.store(1);
  if (GetParam().read_before_the_truncate) {
    ASSERT_EQ(
        FirstDifference(data.substr(0, kBlock), Read(truncater, 0, kBlock)),
        -1);
  }
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ASSERT_NO_THROW(truncater->Truncate(cut, 1));
  const std::string tail = Pattern(kBlock, 25);
  Write(truncater, 3 * kRowBytes, tail);
  data.resize(cut);
  data.resize(3 * kRowBytes, '\0');
  data += tail;
  EXPECT_EQ(FirstDifference(data, Read(truncater, 0, data.size())), -1)
      << "the truncater";
  ASSERT_NO_THROW(truncater->base_segment()->Sync());
  EXPECT_EQ(FirstDifference(
                data, Read(OpenExisting("reader", false), 0, data.size())),
            -1)
      << "a new open";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CodedSegmentAnnouncedCutCacheTest,
    testing::Values(AnnouncedCutCase{"Plain", false, false},
                    AnnouncedCutCase{"Encrypted", true, false},
                    AnnouncedCutCase{"PlainReadBeforeTheTruncate", false, true},
                    AnnouncedCutCase{"EncryptedReadBeforeTheTruncate", true,
                                     true}),
    [](const testing::TestParamInfo<AnnouncedCutCase>& info) {
      return info.param.name;
    });

// Object-level striping has no re-encode of an encrypted end row: the
// truncate is refused before it changes anything, and the process goes on.
class CodedSegmentEncryptedObjectLevelTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2> {
 protected:
  CodedSegmentEncryptedObjectLevelTest()
      : SmallCodedSegmentFixture(/*encrypted=*/true) {}

  test_support::ScopedTunable object_level_{"object_level_ec", "true"};
};

TEST_F(CodedSegmentEncryptedObjectLevelTest, TruncateIntoTheDataIsRefused) {
  const std::string data = Pattern(kRowBytes, 7);
  FileSegment* front =
      Open("writer", true, true, pbrpc::DistributionSchema::OBJECT_LEVEL);
  Write(front, 0, data);
  ASSERT_NO_THROW(front->base_segment()->Sync());
  try {
    front->Truncate(3 * kObject + 1000, 1);
    ADD_FAILURE() << "the truncate went through";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EOPNOTSUPP) << e.what();
  }
  for (int s = 0; s < kK + kM; ++s) {
    EXPECT_EQ(cluster_.StoredStripeSize(s), kObject) << "stripe " << s;
  }
  EXPECT_EQ(FirstDifference(data, Read(front, 0, kRowBytes)), -1);
}

// An encrypted stripe stores cipher text; where it stores nothing, the
// writers encode the encryption of a zero block instead of zero bytes. A
// truncate that ends inside a block has the eof stripe rewrite that block
// as its kept plain text followed by zeros, encrypted anew, so the parity
// of that block row must be the code of exactly that cipher text.
class CodedSegmentEncryptedTruncateTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2> {
 protected:
  CodedSegmentEncryptedTruncateTest()
      : SmallCodedSegmentFixture(/*encrypted=*/true) {}

  void ExpectEncryptedParityMatches() {
    testing_coded::ExpectEncryptedParityMatches(&cluster_, kK, kM, kBlock);
  }
};

TEST_F(CodedSegmentEncryptedTruncateTest,
       EndRowParityCodesWhatTheStripesStore) {
  const struct {
    const char* what;
    int64_t size;
  } cases[] = {
      {"down, inside a cipher unit of stripe 0's last block",
       3 * kObject + 1000},
      {"up, into stripe 1's block on a cipher unit", 3 * kObject + kBlock + 80},
      {"up, into the next row's stripe 2", kRowBytes + 2 * kBlock + 5},
      {"down, one byte short of a block row", kRowBytes / 2 + 4095},
      {"up, past every stripe's end", 3 * kRowBytes + 100},
      {"down, onto a block row's end", 2 * kK * kBlock},
  };
  std::string data;
  FileSegment* front = Written(kRowBytes, 11, &data);
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  int64_t epoch = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_THROW(front->Truncate(c.size, ++epoch));
    data.resize(c.size, '\0');
    ExpectEncryptedParityMatches();
    EXPECT_EQ(FirstDifference(data, Read(front, 0, c.size)), -1);
  }
}

// A data stripe that is down across two truncates of the same end row is
// rebuilt for the second one from what the first left: a block the first
// cut inside a cipher unit, whose stored form is cipher text to its end.
// The parity the second truncate writes must code that whole block, or the
// stripe's bytes before the first cut read back as noise through it.
TEST_F(CodedSegmentEncryptedTruncateTest,
       StripeDownAcrossTwoCutsOfItsBlockReadsBack) {
  std::string data;
  FileSegment* front = Written(kRowBytes, 13, &data);
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  const int64_t cut = 3 * kObject + kBlock + 877;  // inside stripe 1's block
  const int64_t grown = 3 * kObject + 3 * kBlock + 62;  // stripe 3's block
  cluster_.data().SetDeviceDown(2, false);
  ASSERT_NO_THROW(front->Truncate(cut, 1));
  ASSERT_NO_THROW(front->Truncate(grown, 2));
  data.resize(cut);
  data.resize(grown, '\0');
  EXPECT_EQ(FirstDifference(data, Read(front, 0, grown)), -1)
      << "through the parity";
  cluster_.data().SetDeviceUp(2);
}

}  // namespace
}  // namespace coded_segment_truncate_test
}  // namespace varnelo
