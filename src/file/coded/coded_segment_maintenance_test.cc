// Copyright the libvarnelo authors.
//
// Truncation and maintenance of coded segments against the test cluster's
// data service: k = 2 data and m = 2 parity stripe files on their own
// devices, the segment built the way a file builds it. What the stripes
// hold afterwards is read from the data service's own store, and the
// parity checked against GF(2^8) arithmetic done here.

#include "file/coded/coded_segment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "cache/cached_object.h"
#include "ec/operations/ec_operations_testing.h"
#include "file/coded/coded_check_metrics.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/coding_row.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;

int32_t Code(const EcErrorException& e) { return e.ec_error(); }

class CodedSegmentMaintenanceTest
    : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  // Stores `torn` as row 0's object of stripe 1 alone and commits: what a
  // writer leaves behind that dies after stripe 1's write-back and before
  // the parity's. It goes out under the row's own object commit id, so
  // that nothing but the content tells the torn stripe apart.
  void TearRow(FileSegment* front, const std::string& torn) {
    CodedSegment* coded = Coded(front);
    {
      EcLeaseReference lease = coded->preparation()->EnsureWriteable();
      CodingRowHolder holder;
      {
        MutexLock lock(coded->coding_row_manager()->read_references_mutex());
        holder =
            coded->coding_row_manager()->GetOrCreateLockedCodingRowUnmutexed(
                &lock, 0, false, false, AccessPattern::kRandom, std::nullopt,
                coded->ec_lease_holder()->GetOwnerId());
      }
      holder->referenced_object(1)->Write(Range(0, kObject), torn.data(),
                                          false);
      holder->WriteBackAfterRepair(
          coded->ec_state_holder()->GetObjectCommitId(1, 0), {1}, {1}, {1}, {});
    }
    // The stripes' state says nothing is wrong: committed, clean.
    coded->CommitEcState();
    front->base_segment()->Sync();
    ASSERT_EQ(torn.substr(0, kBlock), cluster_.Stored(1, 0, kBlock));
  }

  // The check of a segment with nothing wrong: no verdict (two stripes
  // regenerated, m = 2).
  static void ExpectCheckFindsNothing(CodedSegment* coded) {
    try {
      MutexLock lock(coded->mutex());
      coded->segment_repair()->PerformConsistencyCheck(2000000000, false,
                                                       kTwoRegenerated);
      ADD_FAILURE() << "no verdict";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED, Code(e))
          << e.what();
    }
  }

  static inline const std::vector<int64_t> kTwoRegenerated = {1, 2, 2, 1};
};

// --- Truncation ---

TEST_F(CodedSegmentMaintenanceTest, TruncateIntoARowCutsStripesAndReencodes) {
  struct Case {
    const char* name;
    int64_t new_size;
  };
  const std::vector<Case> cases = {
      // Row 1 keeps 13000 bytes: the end lies on stripe 1 in block row 1.
      {"inside a block of the last row", kRowBytes + 3 * kBlock + 712},
      // The end on stripe 0 of the first row's first block row.
      {"inside the first block", 100},
      // Whole block rows: only the stripe truncates.
      {"at a block row boundary", kRowBytes + 2 * kK * kBlock},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    NewSegmentAt(static_cast<int64_t>(i) * kLength);
    std::string data;
    FileSegment* front = Written(kRowBytes + kRowBytes / 2, 11 + i, &data);
    CodedSegment* coded = Coded(front);
    const int64_t commit_before =
        coded->ec_state_holder()->GetCurrentCommitId();
    const int64_t epoch = 1 + static_cast<int64_t>(i);
    front->Truncate(start_ + c.new_size, epoch);

    EXPECT_EQ(c.new_size, coded->GetFileSizeRecord().logical_size_in_bytes());
    EXPECT_EQ(epoch, coded->GetFileSizeRecord().truncate_epoch());
    EXPECT_EQ(commit_before + 1,
              coded->ec_state_holder()->GetCurrentCommitId());
    for (int s = 0; s < kK + kM; ++s) {
      EXPECT_TRUE(coded->ec_state_holder()->IsStripeHealthyOrUnused(s))
          << "stripe " << s;
    }
    // The stripe files end where the new size puts them.
    const int64_t full = c.new_size / (kK * kBlock) * kBlock;
    const int64_t rest = c.new_size % (kK * kBlock);
    for (int s = 0; s < kK; ++s) {
      EXPECT_EQ(full + std::clamp<int64_t>(rest - s * kBlock, 0, kBlock),
                cluster_.StoredStripeSize(s))
          << "stripe " << s;
    }
    EXPECT_EQ(full + (rest > 0 ? kBlock : 0), cluster_.StoredStripeSize(kK));
    EXPECT_EQ(data.substr(0, c.new_size), StoredData(0, c.new_size));
    ExpectParityMatches();
  }
}

TEST_F(CodedSegmentMaintenanceTest, TruncateUpKeepsDataAndParity) {
  std::string data;
  FileSegment* front = Written(kRowBytes / 2 + 100, 21, &data);
  front->Truncate(kRowBytes + 5000, 1);
  CodedSegment* coded = Coded(front);
  EXPECT_EQ(kRowBytes + 5000,
            coded->GetFileSizeRecord().logical_size_in_bytes());
  EXPECT_EQ(data, StoredData(0, data.size()));
  // What lies between the old and the new end reads as zeros.
  EXPECT_EQ(std::string(kRowBytes + 5000 - data.size(), '\0'),
            StoredData(data.size(), kRowBytes + 5000 - data.size()));
  ExpectParityMatches();
}

TEST_F(CodedSegmentMaintenanceTest,
       TruncateOfAnEmptySegmentKeepsTheRequestedSize) {
  FileSegment* front = Open("client-a", true);
  front->Truncate(1000, 3);
  CodedSegment* coded = Coded(front);
  EXPECT_EQ(1000, coded->GetFileSizeRecord().logical_size_in_bytes());
  EXPECT_EQ(3, coded->GetFileSizeRecord().truncate_epoch());
  for (int s = 0; s < kK + kM; ++s) {
    EXPECT_EQ(0, cluster_.StoredStripeSize(s)) << "stripe " << s;
  }
}

// With k = 2 and one parity write required, three stripes must confirm: a
// parity stripe that does not answer is skipped and left OUTDATED.
TEST_F(CodedSegmentMaintenanceTest, TruncateWithoutOneParityStripeFinishes) {
  std::string data;
  FileSegment* front = Written(kRowBytes, 31, &data);
  cluster_.data().SetDeviceDown(kK + kM, false);
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  front->Truncate(3 * kBlock + 5, 1);
  cluster_.data().SetDeviceUp(kK + kM);
  CodedSegment* coded = Coded(front);
  EXPECT_TRUE(coded->ec_state_holder()->IsStripeOutdated(kK + 1));
  EXPECT_EQ(data.substr(0, 3 * kBlock + 5), StoredData(0, 3 * kBlock + 5));
  const int64_t rows = 2 * kBlock;  // two block rows are left
  for (int64_t at = 0; at < rows; at += kBlock) {
    EXPECT_EQ(Parity(0, {cluster_.Stored(0, at, kBlock),
                         cluster_.Stored(1, at, kBlock)}),
              cluster_.Stored(kK, at, kBlock));
  }
}

TEST_F(CodedSegmentMaintenanceTest,
       TruncateGivesUpWhenTooFewStripesCanConfirm) {
  std::string data;
  FileSegment* front = Written(kRowBytes, 41, &data);
  // Two of four stripes refuse every truncate: three are required.
  for (const int64_t device : {2, 4}) {
    cluster::DataFault fault;
    fault.device = device;
    fault.method = "truncate";
    fault.error = pbrpc::IO_ERROR;
    fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
    cluster_.data().AddFault(fault);
  }
  // The refusals stand through every attempt: no pause would help.
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  try {
    front->Truncate(kRowBytes / 2, 1);
    ADD_FAILURE() << "truncated";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    EXPECT_EQ(EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, Code(e));
    EXPECT_EQ(0, std::string(e.what()).find("Cannot Truncate file F"))
        << e.what();
  }
  cluster_.data().ClearFaults();
  // Nothing was recorded: the record keeps the old size.
  EXPECT_EQ(kRowBytes,
            Coded(front)->GetFileSizeRecord().logical_size_in_bytes());
}

// --- Repair, rebuild and checks ---

TEST_F(CodedSegmentMaintenanceTest, RebuildOfMoreStripesThanParityIsRefused) {
  std::string data;
  FileSegment* front = Written(kRowBytes, 51, &data);
  // One row: three erasures cannot be decoded with two parity stripes.
  try {
    Coded(front)->RebuildObject(0, {0, 1, 3});
    ADD_FAILURE() << "rebuilt";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    EXPECT_EQ(EcErrorException::TOO_MANY_STRIPES_LOST, Code(e)) << e.what();
  }
  EXPECT_EQ(data, StoredData(0, data.size()));
  try {
    Coded(front)->RebuildStripes({0, 1, 3});
    ADD_FAILURE() << "rebuilt";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
    EXPECT_EQ(EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, Code(e));
    EXPECT_STREQ(
        "Cannot rebuild stripes of file FAsked to repair 3 stripes, but only 2 "
        "parity blocks are available. Please make sure that all devices and "
        "services are available and  run according maintenance tasks.",
        e.what());
  }
}

TEST_F(CodedSegmentMaintenanceTest, RebuildStateAndObjectsOfAHealthySegment) {
  std::string data;
  FileSegment* front = Written(kRowBytes + 10, 61, &data);
  CodedSegment* coded = Coded(front);
  jni::EcRebuildState state;
  coded->GetRebuildState(&state);
  EXPECT_EQ(kK, state.required_number_of_stripes());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}),
            std::vector<int>(state.healthy_stripes().begin(),
                             state.healthy_stripes().end()));
  EXPECT_FALSE(state.has_has_unavailable_stripes());
  // A row never written: nothing to do.
  coded->RebuildObject(kRows - 1, {1});
  // Nothing to convert in a file that is not encrypted.
  EXPECT_FALSE(coded->ConvertEcEncryption());
  // A written row: stripe 1 is recomputed and written back unchanged.
  coded->RebuildObject(0, {1});
  EXPECT_EQ(data, StoredData(0, data.size()));
  ExpectParityMatches();
}

// A writer whose new data of stripe 1 reached storage while the parity
// never did leaves a torn row. The check names stripe 1; a rebuild of the
// row from the parity brings the old data back and the check finds nothing.
TEST_F(CodedSegmentMaintenanceTest, TornRowIsFoundAndRepaired) {
  std::string data;
  FileSegment* front = Written(kRowBytes, 91, &data);
  CodedSegment* coded = Coded(front);
  TearRow(front, Pattern(kObject, 92));
  {
    MutexLock lock(coded->mutex());
    EXPECT_EQ(std::set<int>{1},
              coded->segment_repair()->PerformConsistencyCheck(
                  2000000000, false, kTwoRegenerated));
  }
  coded->RebuildObject(0, {1});
  EXPECT_EQ(data, StoredData(0, data.size()));
  ExpectParityMatches();
  ExpectCheckFindsNothing(coded);
}

// The stripe the check names is rebuilt whole, by the maintenance call or
// by the check's own repair: reset on storage and refilled from the others.
// The check then finds nothing, and a reader that cannot do without the
// rebuilt stripe gets the data that was synced.
TEST_F(CodedSegmentMaintenanceTest,
       StripeTheCheckFindsIsRebuiltAndThenChecksClean) {
  struct Case {
    const char* name;
    std::function<void(CodedSegment*)> repair;
  };
  const std::vector<Case> cases = {
      {"rebuild of the stripes the check found",
       [](CodedSegment* coded) {
         std::set<int> bad;
         {
           MutexLock lock(coded->mutex());
           bad = coded->segment_repair()->PerformConsistencyCheck(
               2000000000, false, kTwoRegenerated);
         }
         ASSERT_EQ(std::set<int>{1}, bad);
         coded->RebuildStripes(std::vector<int>(bad.begin(), bad.end()));
       }},
      {"the check's own repair",
       [this](CodedSegment* coded) {
         const int64_t repaired = GetCodedCheckMetrics().repaired.Get();
         try {
           coded->CheckConsistencyAndRepair(2000000000, kTwoRegenerated);
           ADD_FAILURE() << "no verdict";
         } catch (const EcErrorException& e) {
           EXPECT_EQ(9999, e.posix_errno()) << e.what();
           EXPECT_EQ(EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
                     Code(e));
           EXPECT_EQ("EC consistency check repaired " + Name() +
                         " successfully. Inconsistent stripes: 1.",
                     std::string(e.what()));
         }
         EXPECT_EQ(repaired + 1, GetCodedCheckMetrics().repaired.Get());
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    NewSegmentAt(static_cast<int64_t>(i) * kLength);
    std::string data;
    FileSegment* front = Written(kRowBytes + kRowBytes / 2, 111 + i, &data);
    TearRow(front, Pattern(kObject, 121 + i));
    c.repair(Coded(front));

    EXPECT_EQ(data, StoredData(0, data.size()));
    ExpectParityMatches();
    ExpectCheckFindsNothing(Coded(front));
    // Stripe 0 and the first parity away: stripe 1 must serve.
    cluster_.data().SetDeviceDown(1, false);
    cluster_.data().SetDeviceDown(kK + 1, false);
    FileSegment* reader = OpenExisting("reader" + std::to_string(i), false);
    EXPECT_EQ(data, Read(reader, 0, data.size()));
    cluster_.data().SetDeviceUp(1);
    cluster_.data().SetDeviceUp(kK + 1);
  }
}

// A data service that lost stripe 1's file: the rebuild resets the stripe
// and refills it from the others, and the check then finds nothing wrong.
TEST_F(CodedSegmentMaintenanceTest, LostStripeIsRebuiltAndChecksClean) {
  std::string data;
  FileSegment* front = Written(kRowBytes + kRowBytes / 2, 101, &data);
  CodedSegment* coded = Coded(front);
  ASSERT_TRUE(cluster_.data().LoseFile(
      2, BaseSegment::StorageFileId(SegmentCluster::kFileId, 0, 1)));
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  coded->RebuildStripes({1});
  EXPECT_EQ(data, StoredData(0, data.size()));
  ExpectParityMatches();
  try {
    coded->CheckConsistencyAndRepair(2000000000, {1, 2, 1, 1});
    ADD_FAILURE() << "no verdict";
  } catch (const EcErrorException& e) {
    EXPECT_NE(EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, Code(e))
        << e.what();
    EXPECT_NE(EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED, Code(e))
        << e.what();
    EXPECT_EQ(9999, e.posix_errno()) << e.what();
  }
}

// A rebuild or an encryption conversion answers the file's dirty query
// itself only while it runs: news of a write afterwards must reach the
// file above.
TEST_F(CodedSegmentMaintenanceTest,
       WritesAfterARebuildOrAConversionMarkTheFileDirty) {
  struct Case {
    const char* name;
    std::function<void(CodedSegment*)> run;
  };
  const Case cases[] = {
      {"nothing", [](CodedSegment*) {}},
      {"rebuild", [](CodedSegment* coded) { coded->RebuildStripes({1}); }},
      {"conversion", [](CodedSegment* coded) { coded->ConvertEcEncryption(); }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    NewSegmentAt(static_cast<int64_t>(i) * kLength);
    std::string data;
    FileSegment* front = Written(kRowBytes, 103, &data);
    {
      ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
      c.run(Coded(front));
    }
    // As a write-back whose answer carries no size does.
    file_.ClearDirty();
    Coded(front)->MarkDirty();
    EXPECT_TRUE(file_.dirty());
  }
}

TEST_F(CodedSegmentMaintenanceTest,
       ConsistencyCheckVerdictsOfAConsistentSegment) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<int64_t> versions;
    int32_t expected_code;
    // "#" stands for the segment's name.
    std::string expected_text;
  };
  const std::vector<Case> cases = {
      {"empty",
       0,
       {1, 1, 1, 1},
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
       "Skipping consistency check for # as file is too small"},
      {"never regenerated",
       kRowBytes,
       {1, 1, 1, 1},
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
       "File # was not regenerated. Skipping"},
      {"two regenerated stripes",
       kRowBytes,
       {1, 2, 2, 1},
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED,
       "No inconsistency found for #. Unclear result"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    NewSegmentAt(static_cast<int64_t>(i) * kLength);
    FileSegment* front = Open("client-a", true);
    if (c.size > 0) {
      Write(front, 0, Pattern(c.size, 71 + i));
      front->base_segment()->Sync();
    }
    const int64_t executed = GetCodedCheckMetrics().executed.Get();
    try {
      Coded(front)->CheckConsistencyAndRepair(2000000000, c.versions);
      ADD_FAILURE() << "no verdict";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(9999, e.posix_errno()) << e.what();
      EXPECT_EQ(c.expected_code, Code(e)) << e.what();
      std::string expected = c.expected_text;
      expected.replace(expected.find('#'), 1, Name());
      EXPECT_EQ(expected, std::string(e.what()));
    }
    EXPECT_EQ(executed + 1, GetCodedCheckMetrics().executed.Get());
  }
}

TEST_F(CodedSegmentMaintenanceTest,
       ConsistencyCheckSkipsASegmentWithAnUnavailableStripe) {
  std::string data;
  FileSegment* front = Written(kRowBytes, 81, &data);
  cluster_.data().SetDeviceDown(2, false);
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  try {
    Coded(front)->CheckConsistencyAndRepair(2000000000, {1, 2, 1, 1});
    ADD_FAILURE() << "checked";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EAGAIN, e.posix_errno()) << e.what();
  }
  cluster_.data().SetDeviceUp(2);
}

// --- Encryption conversion ---

class CodedEncryptedMaintenanceTest
    : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  CodedEncryptedMaintenanceTest()
      : SmallCodedSegmentFixture(/*encrypted=*/true) {}
};

// A file whose block rows with absent data blocks were encoded with the
// legacy zero blocks (object 0's) ends up on storage exactly as the same
// bytes written today would be: only the parity of such block rows
// changes. Blocks of zeros that the file holds stay encrypted (stored
// plain, they would decrypt to noise), and every byte reads back as
// written, also where the parity has to stand in for the data stripes.
TEST_F(CodedEncryptedMaintenanceTest,
       ConversionStoresALegacyFileAsTodaysAndReadsTheSame) {
  // One and a half rows and half a block: segment blocks 1 (stripe 1,
  // block row 0), 2 (stripe 0, block row 1) and 9 (the second row's stripe
  // 1) hold zeros; the second row's block row 2 has data on stripe 0 only.
  std::string data = Pattern(kRowBytes + kRowBytes / 2 + kBlock / 2, 131);
  for (const int64_t b : {1, 2, 9}) {
    std::fill_n(data.begin() + b * kBlock, kBlock, '\0');
  }
  auto stored_stripes = [this] {
    std::vector<std::string> stripes;
    for (int s = 0; s < kK + kM; ++s) {
      stripes.push_back(cluster_.Stored(s, 0, cluster_.StoredStripeSize(s)));
    }
    return stripes;
  };
  // The reference: the same bytes written today, in a segment of their own.
  NewSegmentAt(kLength);
  WriteFile(data);
  const std::vector<std::string> today = stored_stripes();

  NewSegmentAt(0);
  FileSegment* front = nullptr;
  {
    testing_ec::ScopedTunable legacy(
        "ec.encode_with_legacy_zero_block_encryption", "true");
    front = WriteFile(data);
  }
  const std::vector<std::string> before = stored_stripes();
  for (int s = 0; s < kK + kM; ++s) {
    // Only the parity tells the two encodings apart.
    EXPECT_EQ(s >= kK, before[s] != today[s]) << "stripe " << s;
  }

  EXPECT_TRUE(Coded(front)->ConvertEcEncryption());
  EXPECT_FALSE(Coded(front)->ec_state_holder()->NeedsCommit());
  const std::vector<std::string> after = stored_stripes();
  for (int s = 0; s < kK + kM; ++s) {
    EXPECT_TRUE(after[s] == today[s]) << "stripe " << s;
  }

  struct Case {
    const char* name;
    std::vector<int> down;  // stripes whose device is down
  };
  const Case cases[] = {
      {"every stripe", {}},
      {"both data stripes down", {0, 1}},
      {"a data and a parity stripe down", {0, kK}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int stripe : c.down)
      cluster_.data().SetDeviceDown(stripe + 1, false);
    FileSegment* reader = OpenExisting("reader" + std::to_string(n++), false);
    const std::string got = Read(reader, 0, data.size());
    for (int64_t b = 0; b * kBlock < static_cast<int64_t>(data.size()); ++b) {
      EXPECT_TRUE(data.substr(b * kBlock, kBlock) ==
                  got.substr(b * kBlock, kBlock))
          << "block " << b;
    }
    for (const int stripe : c.down) cluster_.data().SetDeviceUp(stripe + 1);
  }
}

TEST_F(CodedEncryptedMaintenanceTest, ConversionOfLessThanARowWritesNothing) {
  // Zeros that a whole row would convert.
  const std::string data(kRowBytes - kBlock, '\0');
  FileSegment* front = WriteFile(data);
  const std::string before = StoredData(0, data.size());
  const int64_t writes = cluster_.data().calls("write");
  EXPECT_FALSE(Coded(front)->ConvertEcEncryption());
  EXPECT_EQ(writes, cluster_.data().calls("write"));
  EXPECT_EQ(before, StoredData(0, data.size()));
}

}  // namespace
}  // namespace varnelo
