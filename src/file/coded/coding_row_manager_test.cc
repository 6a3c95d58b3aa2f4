// Copyright the libvarnelo authors.
//
// The coding row manager and its rows over real stripe caches: each stripe
// a storage file on its own device of the test cluster's data service.
// Rows are taken, written, released, encoded and written back as the coded
// segment does it; what lands at the data service is read back directly
// and the parity checked against GF(2^8) arithmetic done here.

#include "file/coded/coding_row_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "base/scoped_tunable_for_testing.h"
#include "cache/common/read_result.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/cauchy_parity_for_testing.h"
#include "file/coded/coding_row_fixture_for_testing.h"
#include "file/coded/coding_row.h"
#include "data_service.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace coding_row_manager_test {
namespace {

using cluster::DataFault;
using coded_testing::Pattern;
using coded_testing::WaitFor;
using test_support::ScopedTunable;
using testing_coded::GfMultiply;

constexpr int kK = 2;
constexpr int kM = 1;
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kBlockRows = 4;
constexpr int64_t kObjectSize = int64_t{kBlockSize} * kBlockRows;
constexpr int64_t kRows = 4;

// The parity of k = 2, m = 1 under the Cauchy generator: its row is
// {0x8e, 0xf4}, a known answer rather than the generator's formula.
std::string Parity(const std::string& d0, const std::string& d1) {
  std::string parity(d0.size(), '\0');
  for (size_t i = 0; i < d0.size(); ++i) {
    parity[i] =
        static_cast<char>(GfMultiply(0x8e, static_cast<uint8_t>(d0[i])) ^
                          GfMultiply(0xf4, static_cast<uint8_t>(d1[i])));
  }
  return parity;
}

class CodingRowManagerTest : public coded_testing::CodingRowFixture {
 protected:
  CodingRowManagerTest()
      : CodingRowFixture({kK, kM, kBlockSize, kObjectSize, kRows}) {
    // Rows here are rewritten: each rewrite needs the commit before it.
    commit_on_flush_ = true;
  }

  // What the coded write does for one piece inside one stripe object.
  void WriteIntoRow(CodingRowHolder* holder, int stripe, int64_t offset,
                    const std::string& data) {
    stripes_[stripe]->cache->Write(
        (*holder)->row(), Range(offset, data.size()), data.data(),
        WriteOptions{.pattern = AccessPattern::kSequential}, {});
    const int64_t end = offset + static_cast<int64_t>(data.size());
    const int32_t first = static_cast<int32_t>(offset / kBlockSize);
    const int32_t last = static_cast<int32_t>(end / kBlockSize) -
                         (end % kBlockSize == 0 ? 1 : 0);
    (*holder)->MarkWritten(stripe, first, last, end % kBlockSize == 0);
    holder->MarkForReleaseAsDirty();
  }

  // Writes the whole row: stripe s gets `data[s]`.
  void WriteWholeRow(int64_t row, const std::vector<std::string>& data) {
    CodingRowHolder holder = TakeRow(row);
    for (int s = 0; s < kK; ++s) WriteIntoRow(&holder, s, 0, data[s]);
  }

  void ExpectStoredRow(int64_t row, const std::string& d0,
                       const std::string& d1, int64_t length) {
    EXPECT_EQ(d0.substr(0, length), stripes_[0]->Stored(row, 0, length));
    EXPECT_EQ(d1.substr(0, length), stripes_[1]->Stored(row, 0, length));
    EXPECT_EQ(Parity(d0, d1).substr(0, length),
              stripes_[2]->Stored(row, 0, length));
  }
};

TEST_F(CodingRowManagerTest, CompletelyWrittenRowIsWrittenBackOnItsRelease) {
  const std::string d0 = Pattern(kObjectSize, 1);
  const std::string d1 = Pattern(kObjectSize, 2);
  const int64_t released_before =
      GetCodedMetrics().fully_marked_coding_rows_released.Get();
  WriteWholeRow(1, {d0, d1});
  // Nobody flushes: the release alone queues the write-back, and the clean
  // row then leaves the table.
  ASSERT_TRUE(WaitFor([&] { return !manager_->HasCodingRows(); }));
  EXPECT_EQ(released_before + 1,
            GetCodedMetrics().fully_marked_coding_rows_released.Get());
  ExpectStoredRow(1, d0, d1, kObjectSize);
  for (int s = 0; s < kK + kM; ++s) {
    EXPECT_GE(state_->GetObjectCommitId(s, 1), 1) << "stripe " << s;
  }
  EXPECT_TRUE(state_->CodingRowWasWrittenOnCurrentCommitId(1));
  // Not the segment's last row: no commit follows.
  EXPECT_EQ(0, segment_->async_commits());
}

TEST_F(CodingRowManagerTest, LastRowOfTheSegmentCommitsAfterItsWriteBack) {
  WriteWholeRow(kRows - 1, {Pattern(kObjectSize, 3), Pattern(kObjectSize, 4)});
  ASSERT_TRUE(WaitFor([&] { return segment_->async_commits() == 1; }));
  EXPECT_FALSE(manager_->HasCodingRows());
  EXPECT_EQ(0, segment_->async_in_flight());
}

TEST_F(CodingRowManagerTest, PartlyWrittenRowStaysDirtyUntilSynced) {
  // One block of stripe 0 and a short piece of stripe 1, in block row 1.
  const std::string a = Pattern(kBlockSize, 5);
  const std::string b = Pattern(100, 6);
  {
    CodingRowHolder holder = TakeRow(0);
    WriteIntoRow(&holder, 0, kBlockSize, a);
    WriteIntoRow(&holder, 1, kBlockSize, b);
  }
  EXPECT_TRUE(manager_->HasCodingRows());
  EXPECT_TRUE(manager_->HasDirtyRows());
  EXPECT_EQ(0, segment_->writebacks());

  segment_->FlushAndCommit();
  EXPECT_FALSE(manager_->HasCodingRows());
  // Block row 1 only: stripe 1's short block is encoded as if zero-filled.
  std::string d1(kBlockSize, '\0');
  std::memcpy(d1.data(), b.data(), b.size());
  EXPECT_EQ(a, stripes_[0]->Stored(0, kBlockSize, kBlockSize));
  EXPECT_EQ(b, stripes_[1]->Stored(0, kBlockSize, b.size()));
  EXPECT_EQ(Parity(a, d1), stripes_[2]->Stored(0, kBlockSize, kBlockSize));
}

TEST_F(CodingRowManagerTest, FailedWriteBackKeepsTheRowDirtyAndTellsTheFlush) {
  const std::string d0 = Pattern(kBlockSize, 7);
  const std::string d1 = Pattern(kBlockSize, 8);
  {
    CodingRowHolder holder = TakeRow(0);
    WriteIntoRow(&holder, 0, 0, d0);
    WriteIntoRow(&holder, 1, 0, d1);
  }
  // Two of three stripes refuse: fewer than k + 1 succeed.
  for (const int64_t device : {1, 3}) {
    DataFault fault;
    fault.device = device;
    fault.method = "write";
    fault.error = pbrpc::IO_ERROR;
    fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
    data_.AddFault(fault);
  }
  EXPECT_THROW(segment_->FlushAndCommit(), VarneloException);
  EXPECT_TRUE(manager_->HasCodingRows());
  EXPECT_TRUE(manager_->HasDirtyRows());

  // The data is still there: once the services take writes again it lands.
  data_.ClearFaults();
  segment_->FlushAndCommit();
  EXPECT_FALSE(manager_->HasCodingRows());
  EXPECT_EQ(d1, stripes_[1]->Stored(0, 0, kBlockSize));
}

TEST_F(CodingRowManagerTest, ReadReferenceHoldsBackWritersOfThatRowOnly) {
  CodingRowReadReference reference = manager_->MaybeGetLockedCodingRowForRead(
      2, false, AccessPattern::kSequential, "owner");
  ASSERT_TRUE(reference.IsReadReference());
  EXPECT_FALSE(reference.HoldsRow());
  EXPECT_EQ(1, manager_->ReadReferences(2));

  std::atomic<bool> got_row_2{false};
  std::thread writer([&] {
    CodingRowHolder holder = TakeRow(2);
    got_row_2 = true;
  });
  { CodingRowHolder other = TakeRow(3); }  // another row is not held back
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got_row_2.load());

  reference = CodingRowReadReference();
  EXPECT_TRUE(WaitFor([&] { return got_row_2.load(); }));
  writer.join();
  EXPECT_EQ(0, manager_->ReadReferences(2));
}

TEST_F(CodingRowManagerTest, ReadOfAnOpenRowOrAnUpgradeHoldsTheRow) {
  {
    CodingRowReadReference reference = manager_->MaybeGetLockedCodingRowForRead(
        1, false, AccessPattern::kSequential, "owner");
    MutexLock lock(manager_->read_references_mutex());
    manager_->UpgradeUnmutexed(&lock, 1, false, false,
                               AccessPattern::kSequential, std::nullopt,
                               "owner", &reference);
    EXPECT_TRUE(reference.HoldsRow());
    EXPECT_FALSE(reference.IsReadReference());
    EXPECT_EQ(1, reference->row());
  }
  EXPECT_EQ(0, manager_->ReadReferences(1));
  EXPECT_FALSE(manager_->HasCodingRows());  // clean: gone on release

  CodingRowHolder holder = TakeRow(1);
  WriteIntoRow(&holder, 0, 0, Pattern(100, 9));
  holder.Release();  // dirty and incomplete: stays open
  CodingRowReadReference reference = manager_->MaybeGetLockedCodingRowForRead(
      1, false, AccessPattern::kSequential, "owner");
  EXPECT_TRUE(reference.HoldsRow());
  EXPECT_EQ(0, manager_->ReadReferences(1));
  reference = CodingRowReadReference();
  segment_->FlushAndCommit();
}

TEST_F(CodingRowManagerTest, WriterWaitsForAFreeRowAtTheLimit) {
  MakeManager(2);
  CodingRowHolder row0 = TakeRow(0);
  CodingRowHolder row1 = TakeRow(1);
  std::atomic<bool> got_row_2{false};
  std::thread writer([&] {
    CodingRowHolder holder = TakeRow(2);
    got_row_2 = true;
  });
  // The writer counts itself as waiting for room, and stays there.
  EXPECT_TRUE(
      WaitFor([] { return GetCodedMetrics().wait_for_coding_row.Get() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got_row_2.load());
  row0.Release();
  EXPECT_TRUE(WaitFor([&] { return got_row_2.load(); }));
  writer.join();
  EXPECT_EQ(0, GetCodedMetrics().wait_for_coding_row.Get());
}

TEST_F(CodingRowManagerTest, ThreadedRowLockIsReleasedByAnotherThread) {
  // The periodic pass locks a row on the timer's thread and the write-back
  // task releases it: a holder moved to another thread models that.
  CodingRowHolder holder = TakeRow(0);
  std::thread releaser([h = std::move(holder)]() mutable { h.Release(); });
  releaser.join();
  CodingRowHolder again = TakeRow(0);
  EXPECT_TRUE(again.HasRow());
}

TEST_F(CodingRowManagerTest, IdleRowsAreWrittenBackByThePeriodicPass) {
  ScopedTunable max_idle("ec_max_idle_secs_before_writeback", "0");
  ScopedTunable min_idle("ec_min_idle_secs_before_writeback", "0");
  struct Case {
    std::vector<int64_t> rows;
    int expected_async_commits;
  };
  // Alone, an idle row commits after its write-back; with another row
  // open, it does not.
  const std::vector<Case> cases = {{{0}, 1}, {{0, 1}, 0}};
  for (const Case& c : cases) {
    const int commits_before = segment_->async_commits();
    for (const int64_t row : c.rows) {
      CodingRowHolder holder = TakeRow(row);
      WriteIntoRow(&holder, 0, 0, Pattern(10, 10));
    }
    // The idle period is 0 ms: only a row released at least 1 ms ago goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager_->PerformPeriodicEncodeAndWriteback();
    ASSERT_TRUE(WaitFor([&] { return !manager_->HasCodingRows(); }));
    EXPECT_TRUE(WaitFor([&] { return segment_->async_in_flight() == 0; }));
    EXPECT_EQ(commits_before + c.expected_async_commits,
              segment_->async_commits())
        << c.rows.size() << " rows";
  }
}

TEST_F(CodingRowManagerTest, ConcurrentWritersFlushesAndPeriodicPasses) {
  // Writers, flushes (commit gate, then the rows mutex) and timer passes
  // (which only try the manager's mutexes) in parallel: one lock order, no
  // lost write. TSan checks the order.
  ScopedTunable max_idle("ec_max_idle_secs_before_writeback", "0");
  ScopedTunable min_idle("ec_min_idle_secs_before_writeback", "0");
  MakeManager(2);
  constexpr int kWriters = 3;
  constexpr int kRounds = 6;
  std::vector<std::string> last(kRows * kK);
  std::mutex last_mutex;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const int64_t row = (w + i) % kRows;
        const int stripe = i % kK;
        CodingRowHolder holder = TakeRow(row);
        // One writer per row at a time: what it writes is the row's latest.
        const std::string data =
            Pattern(kBlockSize, static_cast<uint32_t>(100 * w + i));
        WriteIntoRow(&holder, stripe, 0, data);
        std::lock_guard<std::mutex> lock(last_mutex);
        last[row * kK + stripe] = data;
      }
    });
  }
  std::thread flusher([&] {
    while (!stop.load()) {
      try {
        segment_->FlushAndCommit();
      } catch (const VarneloException& e) {
        ADD_FAILURE() << e.what();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::thread timer([&] {
    while (!stop.load()) {
      manager_->PerformPeriodicEncodeAndWriteback();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  flusher.join();
  timer.join();
  segment_->FlushAndCommit();
  EXPECT_FALSE(manager_->HasCodingRows());
  for (int64_t row = 0; row < kRows; ++row) {
    std::string d[kK];
    for (int s = 0; s < kK; ++s) {
      d[s] = last[row * kK + s];
      if (d[s].empty()) continue;
      EXPECT_EQ(d[s], stripes_[s]->Stored(row, 0, kBlockSize))
          << "row " << row << " stripe " << s;
    }
    if (d[0].empty() || d[1].empty()) continue;
    EXPECT_EQ(Parity(d[0], d[1]), stripes_[2]->Stored(row, 0, kBlockSize))
        << "row " << row;
  }
}

// --- Recovery and repair of a stored row ---

class CodingRowRecoveryTest : public CodingRowManagerTest {
 protected:
  // Row 0 written completely and written back with its parity.
  void StoreRow0() {
    d0_ = Pattern(kObjectSize, 21);
    d1_ = Pattern(kObjectSize, 22);
    WriteWholeRow(0, {d0_, d1_});
    ASSERT_TRUE(WaitFor([&] { return !manager_->HasCodingRows(); }));
    segment_->set_data_size(kK * kObjectSize);
  }
  std::string CachedBlock(CodingRowHolder* holder, int stripe, int32_t block) {
    CachedObject* object = (*holder)->referenced_object(stripe);
    if (!object->IsBlockPresent(block)) return "<absent>";
    BufferView view = object->GetBlockBuffer(block);
    return std::string(view.memory(), kBlockSize);
  }
  std::string d0_;
  std::string d1_;
};

TEST_F(CodingRowRecoveryTest, UnreadableStripeIsRebuiltForAReadModifyWrite) {
  StoreRow0();
  // Stripe 0's service stops serving reads: the load of block row 1 for a
  // write into stripe 1 falls back to the parity.
  DataFault fault;
  fault.device = 1;
  fault.method = "read";
  fault.error = pbrpc::IO_ERROR;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  data_.AddFault(fault);
  CodingRowHolder holder = TakeRow(0);
  const int64_t rmw_before = GetCodedMetrics().rmw_on_coding_row.Get();
  holder->PrepareBlockRowsForWrite(kK * kObjectSize,
                                   Range(kK * kBlockSize + kBlockSize, 100));
  EXPECT_EQ(rmw_before + 1, GetCodedMetrics().rmw_on_coding_row.Get());
  EXPECT_EQ(d0_.substr(kBlockSize, kBlockSize), CachedBlock(&holder, 0, 1));
  EXPECT_EQ(d1_.substr(kBlockSize, kBlockSize), CachedBlock(&holder, 1, 1));
  // A second write to the same block row loads nothing.
  holder->PrepareBlockRowsForWrite(kK * kObjectSize,
                                   Range(kK * kBlockSize + kBlockSize, 10));
  EXPECT_EQ(rmw_before + 1, GetCodedMetrics().rmw_on_coding_row.Get());
  data_.ClearFaults();
}

TEST_F(CodingRowRecoveryTest, SequentialWriterLoadsTheRowOnceAtItsStart) {
  StoreRow0();
  constexpr int64_t kBlockRowBytes = kK * kBlockSize;
  struct Case {
    const char* name;
    AccessPattern pattern;
    int64_t offset;  // in the row, of a write of one block
    bool whole_row;  // the first write loads every block row
  };
  const std::vector<Case> cases = {
      {"sequential from the row's start", AccessPattern::kSequential, 0, true},
      {"random from the row's start", AccessPattern::kRandom, 0, false},
      {"sequential inside the row", AccessPattern::kSequential, kBlockRowBytes,
       false},
  };
  for (const Case& c : cases) {
    DropCaches();
    CodingRowHolder holder = TakeRow(0);
    const int64_t rmw_before = GetCodedMetrics().rmw_on_coding_row.Get();
    holder->PrepareBlockRowsForWrite(kK * kObjectSize,
                                     Range(c.offset, kBlockSize), c.pattern);
    EXPECT_EQ(rmw_before + 1, GetCodedMetrics().rmw_on_coding_row.Get())
        << c.name;
    if (c.whole_row) {
      for (int32_t b = 0; b < kBlockRows; ++b) {
        EXPECT_TRUE(d0_.substr(b * kBlockSize, kBlockSize) ==
                    CachedBlock(&holder, 0, b))
            << c.name << ", block row " << b;
        EXPECT_TRUE(d1_.substr(b * kBlockSize, kBlockSize) ==
                    CachedBlock(&holder, 1, b))
            << c.name << ", block row " << b;
      }
    }
    // The next two block rows, written next, need a load of their own
    // unless the first write loaded the whole row.
    holder->PrepareBlockRowsForWrite(
        kK * kObjectSize, Range(c.offset + kBlockRowBytes, kBlockRowBytes * 2),
        c.pattern);
    EXPECT_EQ(rmw_before + (c.whole_row ? 1 : 2),
              GetCodedMetrics().rmw_on_coding_row.Get())
        << c.name;
  }
}

TEST_F(CodingRowRecoveryTest, CorruptAnswersOfAStripeAreRebuiltNotUsed) {
  // A data service that hands out damaged blocks: the checksums catch them
  // and the row takes the block from the others instead.
  struct Case {
    const char* name;
    bool corrupt_data;
    bool bad_crc;
  };
  for (const Case& c : {Case{"flipped data bit", true, false},
                        Case{"flipped checksum bit", false, true}}) {
    StoreRow0();
    DataFault fault;
    fault.device = 1;
    fault.method = "read";
    fault.corrupt_data = c.corrupt_data;
    fault.bad_crc = c.bad_crc;
    data_.AddFault(fault);
    {
      CodingRowHolder holder = TakeRow(0);
      holder->PrepareBlockRowsForWrite(kK * kObjectSize,
                                       Range(kK * kBlockSize, 100));
      EXPECT_EQ(d0_.substr(kBlockSize, kBlockSize), CachedBlock(&holder, 0, 1))
          << c.name;
    }
    data_.ClearFaults();
    state_->ResetStripeToUnused(0);
  }
}

TEST_F(CodingRowRecoveryTest, WriteBeyondTheSegmentsDataLoadsNothing) {
  StoreRow0();
  CodingRowHolder holder = TakeRow(1);
  const int64_t reads_before = data_.calls("read");
  holder->PrepareBlockRowsForWrite(kK * kObjectSize, Range(0, kBlockSize));
  holder->PrepareBlockRowsForWrite(kK * kObjectSize, Range(0, kBlockSize));
  EXPECT_EQ(reads_before, data_.calls("read"));
}

// Reads of a row through ReadRecoveredBlock: what comes back for stripe 0's
// block 1 when stripe 0 cannot deliver it.
TEST_F(CodingRowRecoveryTest, ReadRecoveredBlockServesBytesOfStripesThatFail) {
  struct Case {
    const char* name;
    // Device 1 (stripe 0) answers reads with this error; none: it answers.
    std::optional<pbrpc::ErrorType> stripe0_error;
    // Device 3 (the parity) fails as well: more than m stripes are gone.
    bool parity_fails;
    // The stripe's state after the read.
    const char* stripe0_after;
    bool recovered;
  };
  const Case cases[] = {
      {"retryable error", pbrpc::IO_ERROR, false, "readable", true},
      {"damaged stripe", pbrpc::DEVICE_IO_ERROR, false, "OUTDATED", true},
      {"lost stripe", pbrpc::ENTITY_NOT_FOUND, false, "LOST", true},
      {"answering stripe", std::nullopt, false, "readable", true},
      {"too many failures", pbrpc::IO_ERROR, true, "readable", false},
  };
  auto health = [&](int stripe) {
    if (state_->IsStripeLost(stripe)) return "LOST";
    if (state_->IsStripeOutdated(stripe)) return "OUTDATED";
    return state_->IsStripeHealthyOrUnused(stripe) ? "readable" : "other";
  };
  StoreRow0();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& stripe : stripes_) stripe->cache->DropAllObjects();
    for (int s = 0; s < kK + kM; ++s) state_->ResetStripeToUnused(s);
    if (c.stripe0_error) {
      DataFault fault;
      fault.device = 1;
      fault.method = "read";
      fault.error = *c.stripe0_error;
      data_.AddFault(fault);
    }
    if (c.parity_fails) {
      DataFault fault;
      fault.device = 3;
      fault.method = "read";
      fault.error = pbrpc::IO_ERROR;
      data_.AddFault(fault);
    }
    std::string out(300, '\x55');
    {
      CodingRowHolder holder = TakeRow(0);
      ReadResultCollector collector(300, out.data());
      const int64_t got = holder->ReadRecoveredBlock(
          0, kBlockSize + 10, 300, kK * kObjectSize, collector.GetView());
      if (c.recovered) {
        EXPECT_EQ(300, got);
        EXPECT_EQ(d0_.substr(kBlockSize + 10, 300), out);
      } else {
        EXPECT_EQ(-1, got);
      }
    }
    EXPECT_STREQ(c.stripe0_after, health(0));
    data_.ClearFaults();
  }
}

TEST_F(CodingRowRecoveryTest, OutdatedStripeIsNeverReadForARecovery) {
  // Stripe 0 holds other bytes than the parity was made from, under an
  // object commit id the state still vouches for: only its OUTDATED mark
  // keeps them out of a recovery.
  StoreRow0();
  const std::string stale = Pattern(kObjectSize, 31);
  {
    CodingRowHolder holder = TakeRow(0);
    CachedObject* object = holder->referenced_object(0);
    for (int32_t b = 0; b < kBlockRows; ++b) {
      object->WriteRaw(b, stale.data() + b * kBlockSize, kBlockSize, false,
                       false);
    }
    const int64_t commit_id = state_->GetCommitIdToWriteBack(0);
    const std::string owner = kOwner;
    object->WriteBackEc(commit_id, false, state_->GetObjectCommitId(0, 0),
                        &owner);
    state_->ReflectWrite(0, 0, commit_id);
  }
  ASSERT_EQ(stale.substr(0, 100), stripes_[0]->Stored(0, 0, 100));
  for (auto& stripe : stripes_) stripe->cache->DropAllObjects();
  state_->MarkOutdated(0);

  CodingRowHolder holder = TakeRow(0);
  std::string out(kBlockSize, '\x55');
  ReadResultCollector collector(kBlockSize, out.data());
  ASSERT_EQ(kBlockSize,
            holder->ReadRecoveredBlock(0, 2 * kBlockSize, kBlockSize,
                                       kK * kObjectSize, collector.GetView()));
  EXPECT_EQ(d0_.substr(2 * kBlockSize, kBlockSize), out);
}

TEST_F(CodingRowRecoveryTest, RecoverToBufferRebuildsRawBytesOfADataStripe) {
  StoreRow0();
  auto stripe1_reads = [&] {
    int64_t reads = 0;
    for (const auto& request : data_.recorded_requests()) {
      if (request.device == 2 && request.method == "read") ++reads;
    }
    return reads;
  };
  const int64_t count_before = GetCodedMetrics().recover_to_buffer_count.Get();
  const int64_t reads_before = stripe1_reads();
  CodingRowHolder holder = TakeRow(0);
  std::string buffer(kBlockSize, '\x55');
  // Stripe 1's bytes [3 B + 7, 3 B + 107) come from stripe 0 and the
  // parity; stripe 1 itself is not asked.
  EXPECT_EQ(100,
            holder->RecoverToBuffer(1, 3 * kBlockSize + 7, 100, buffer.data()));
  EXPECT_EQ(d1_.substr(3 * kBlockSize + 7, 100), buffer.substr(0, 100));
  EXPECT_EQ(std::string(kBlockSize - 100, '\x55'), buffer.substr(100));
  EXPECT_EQ(reads_before, stripe1_reads());
  EXPECT_EQ(count_before + 1, GetCodedMetrics().recover_to_buffer_count.Get());
}

TEST_F(CodingRowRecoveryTest, RecoverToBufferOfBytesTheStripeDoesNotHold) {
  // A segment of 1.5 blocks: stripe 0 holds block 0 of the row, stripe 1
  // half a block, nothing beyond.
  StoreRow0();
  segment_->set_data_size(kBlockSize + kBlockSize / 2);
  CodingRowHolder holder = TakeRow(0);
  std::string buffer(kBlockSize, '\x55');
  struct Case {
    const char* name;
    int stripe;
    int64_t offset;
    int64_t length;
    int64_t expected;
  };
  for (const Case& c : {
           Case{"beyond the stripe's bytes", 0, kBlockSize, 10, 0},
           Case{"cut at the stripe's end", 1, kBlockSize / 2 - 10, 100, 10},
       }) {
    EXPECT_EQ(c.expected, holder->RecoverToBuffer(c.stripe, c.offset, c.length,
                                                  buffer.data()))
        << c.name;
  }
  segment_->set_data_size(kBlockSize / 2);
  EXPECT_EQ(0, holder->RecoverToBuffer(1, 0, 10, buffer.data()))
      << "a data stripe beyond those that hold data";
  segment_->set_data_size(0);
  EXPECT_EQ(0, holder->RecoverToBuffer(0, 0, 10, buffer.data()))
      << "an empty segment";
}

TEST_F(CodingRowRecoveryTest, RecoverToBufferRefusesMoreErasuresThanParities) {
  // With k = 2, m = 1, stripe 1 needs stripe 0: a failing stripe 0 leaves
  // two erasures. The failure is classified and nothing is written.
  struct Case {
    pbrpc::ErrorType error;
    const char* stripe0_after;
  };
  auto health = [&](int stripe) {
    if (state_->IsStripeLost(stripe)) return "LOST";
    if (state_->IsStripeOutdated(stripe)) return "OUTDATED";
    return state_->IsStripeHealthyOrUnused(stripe) ? "readable" : "other";
  };
  StoreRow0();
  for (const Case& c : {Case{pbrpc::ENTITY_NOT_FOUND, "LOST"},
                        Case{pbrpc::DEVICE_IO_ERROR, "OUTDATED"},
                        Case{pbrpc::OBJECT_CHECKSUM_MISMATCH, "OUTDATED"},
                        Case{pbrpc::IO_ERROR, "readable"}}) {
    SCOPED_TRACE(c.stripe0_after);
    for (auto& stripe : stripes_) stripe->cache->DropAllObjects();
    state_->ResetStripeToUnused(0);
    DataFault fault;
    fault.device = 1;
    fault.method = "read";
    fault.error = c.error;
    data_.AddFault(fault);
    {
      CodingRowHolder holder = TakeRow(0);
      std::string buffer(kBlockSize, '\x55');
      EXPECT_EQ(-1, holder->RecoverToBuffer(1, 0, 100, buffer.data()));
      EXPECT_EQ(std::string(kBlockSize, '\x55'), buffer);
    }
    EXPECT_STREQ(c.stripe0_after, health(0));
    data_.ClearFaults();
  }
}

TEST_F(CodingRowRecoveryTest, TornRowIsFoundAndItsParityRepaired) {
  StoreRow0();
  // A writer that died between data and parity: stripe 0's first block
  // changed at its data service, the parity did not.
  const std::string torn = Pattern(kBlockSize, 23);
  {
    CodingRowHolder holder = TakeRow(0);
    CachedObject* object = holder->referenced_object(0);
    object->WriteRaw(0, torn.data(), kBlockSize, false, false);
    const int64_t commit_id = state_->GetCommitIdToWriteBack(0);
    const std::string owner = kOwner;
    object->WriteBackEc(commit_id, false, state_->GetObjectCommitId(0, 0),
                        &owner);
    state_->ReflectWrite(0, 0, commit_id);
    holder->ReleaseReferencedObjects(CodingRowManager::kReleaseKeep);
  }
  ASSERT_EQ(torn, stripes_[0]->Stored(0, 0, kBlockSize));
  std::string new_d0 = d0_;
  new_d0.replace(0, kBlockSize, torn);

  CodingRowHolder holder = TakeRow(0);
  std::vector<int> failed;
  holder->LoadRangeIntoCache(0, kObjectSize, 0, kK + kM, &failed);
  ASSERT_TRUE(failed.empty());
  EXPECT_EQ(std::set<int>({2}),
            holder->GetInconsistentStripes({2}, {}, kK * kObjectSize));
  // Stripe 1 is consistent with the others only if 0 and 2 agree: they
  // do not, so it decodes to something else as well.
  EXPECT_EQ(std::set<int>({1}),
            holder->GetInconsistentStripes({1}, {}, kK * kObjectSize));

  const std::unordered_set<int> repaired =
      holder->RepairRow(kK * kObjectSize, {2}, {2});
  EXPECT_EQ(std::unordered_set<int>({2}), repaired);
  const std::vector<int> failed_writes = holder->WriteBackAfterRepair(
      state_->GetMaxObjectCommitIdForRow(0), repaired, {2}, {2}, {2});
  EXPECT_TRUE(failed_writes.empty());
  holder.Release();
  EXPECT_EQ(Parity(new_d0, d1_), stripes_[2]->Stored(0, 0, kObjectSize));

  CodingRowHolder again = TakeRow(0);
  failed.clear();
  again->LoadRangeIntoCache(0, kObjectSize, 0, kK + kM, &failed);
  EXPECT_TRUE(again->GetInconsistentStripes({2}, {}, kK * kObjectSize).empty());
}

TEST_F(CodingRowRecoveryTest, LostStripeIsRebuiltFromTheOthers) {
  StoreRow0();
  // Stripe 1's storage lost its content.
  {
    CodingRowHolder holder = TakeRow(0);
    const std::string garbage = Pattern(kObjectSize, 24);
    CachedObject* object = holder->referenced_object(1);
    for (int32_t b = 0; b < kBlockRows; ++b) {
      object->WriteRaw(b, garbage.data() + b * kBlockSize, kBlockSize, false,
                       false);
    }
    const int64_t commit_id = state_->GetCommitIdToWriteBack(0);
    const std::string owner = kOwner;
    object->WriteBackEc(commit_id, false, state_->GetObjectCommitId(1, 0),
                        &owner);
    state_->ReflectWrite(1, 0, commit_id);
    holder->ReleaseReferencedObjects(CodingRowManager::kReleaseKeep);
  }
  ASSERT_NE(d1_, stripes_[1]->Stored(0, 0, kObjectSize));
  state_->MarkLost(1);
  const int64_t recovered_before = GetCodedMetrics().recovered_stripes.Get();
  {
    CodingRowHolder holder = TakeRow(0);
    EXPECT_TRUE(holder
                    ->RecoverRow({1}, {1}, kK * kObjectSize,
                                 state_->GetMaxObjectCommitIdForRow(0))
                    .empty());
  }
  EXPECT_EQ(recovered_before + 1, GetCodedMetrics().recovered_stripes.Get());
  EXPECT_EQ(d1_, stripes_[1]->Stored(0, 0, kObjectSize));
}

TEST_F(CodingRowRecoveryTest, RepairThatCannotWriteARequiredStripeFails) {
  struct Case {
    bool lost;
    int expected_errno;
  };
  // A lost stripe cannot come back by itself; an outdated one that failed
  // with a retryable error may.
  for (const Case& c : {Case{true, EPERM}, Case{false, EAGAIN}}) {
    StoreRow0();
    if (c.lost) {
      state_->MarkLost(1);
    } else {
      state_->MarkOutdated(1);
    }
    DataFault fault;
    fault.device = 2;
    fault.method = "write";
    fault.error = pbrpc::IO_ERROR;
    fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
    data_.AddFault(fault);
    CodingRowHolder holder = TakeRow(0);
    try {
      holder->RecoverRow({1}, {1}, kK * kObjectSize,
                         state_->GetMaxObjectCommitIdForRow(0));
      ADD_FAILURE() << "no exception";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(EcErrorException::INCOMPLETE_REPAIR, e.ec_error());
      EXPECT_EQ(c.expected_errno, e.posix_errno());
      EXPECT_NE(std::string(e.what()).find(
                    "Not all of the requested stripes (1) repaired on row 0"),
                std::string::npos)
          << e.what();
    }
    data_.ClearFaults();
    holder.Release();
    state_->ResetStripeToUnused(1);
  }
}

TEST_F(CodingRowRecoveryTest, RecoveryRefusesErasuresTheParityCannotCover) {
  StoreRow0();
  CodingRowHolder holder = TakeRow(0);
  std::vector<int> failed;
  holder->LoadRangeIntoCache(0, kObjectSize, 0, kK + kM, &failed);
  const std::vector<std::vector<int>> too_many = {
      {0, 1}, {1, 0}, {0, 1, 2}, {1, 1}};
  for (const std::vector<int>& erasures : too_many) {
    EXPECT_THROW(
        holder->RecoverBlocks(kK * kObjectSize, erasures, erasures, 0, 0, false,
                              [](int, int32_t, bool, const char*, int64_t) {}),
        EcErrorException)
        << erasures.size() << " erasures";
  }
  // Two of three stripes unavailable: no consistency check.
  state_->MarkLost(0);
  try {
    holder->GetInconsistentStripes({2}, {}, kK * kObjectSize);
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, e.ec_error());
    EXPECT_EQ(EAGAIN, e.posix_errno());
  }
}

}  // namespace
}  // namespace coding_row_manager_test
}  // namespace varnelo
