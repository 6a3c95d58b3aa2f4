// Copyright the libvarnelo authors.
//
// Coded segments against the test cluster's data service, for the tests of
// the coded segment: k data and m parity stripe files on devices 1 .. k + m
// of a data service in this process (its own framing, on an RPC peer on
// loopback), and segments of file F built the way a file builds them
// (BaseFileFactory, CodedSegment, FileSegment with the file as its sink).
// Several segments of the one file act as several clients of it, on the
// fixture's client or on client instances of their own; the metadata size
// and truncate epoch kept here are what the metadata service would answer.
// What reaches storage is read back from the data service's own store and
// the parity checked against GF(2^8) arithmetic done by hand.
//
//   class MyTest : public testing_coded::CodedSegmentFixture {
//    protected:
//     MyTest() : CodedSegmentFixture({/*k=*/2, /*m=*/2, 4096, 16384, 4}) {}
//   };
//
// or, for the common shape (4 KiB blocks, four to an object) with the
// geometry's figures as the test's constants (kK, kObject, kRowBytes, ...):
//
//   class MyTest : public testing_coded::SmallCodedSegmentFixture<2, 2> {};
//   FileSegment* writer = Open("writer", true);
//   Write(writer, 0, data);
//   writer->Sync();
//   EXPECT_EQ(data, Read(OpenExisting("reader", false), 0, data.size()));
//
// An encrypted fixture keeps every storage file's blocks under the fixed
// key of testing_storage::TestCryptoSource. Sleeps skip (see
// sleep_skipping_clock.h) while the fixture lives.
//
// Thread-safety: the fixture belongs to the test's thread; its segments
// may be used from the test's other threads as the segments allow, and
// the metadata size is an atomic.

#ifndef VARNELO_FILE_CODED_SEGMENT_FIXTURE_FOR_TESTING_H_
#define VARNELO_FILE_CODED_SEGMENT_FIXTURE_FOR_TESTING_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "cache/common/read_result.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/cauchy_parity_for_testing.h"
#include "file/coded/coded_segment.h"
#include "io/file_segment.h"
#include "io/segment_fixture_for_testing.h"
#include "net/client_connection.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/sleep_skipping_clock.h"

namespace varnelo::testing_coded {

using testing_segments::Pattern;
using testing_segments::WaitFor;

// A sync of a segment on a thread of its own, for a test that changes the
// cluster while it runs. Finish() waits for it, interrupting one that would
// wait for good (it then fails with EINTR), and gives its errno, 0 when it
// succeeded; message() holds the failure's text.
class BackgroundSync {
 public:
  explicit BackgroundSync(FileSegment* segment)
      : thread_([this, segment] {
          ScopedOperationContext scope(&context_);
          try {
            segment->base_segment()->Sync();
          } catch (const PosixErrorException& e) {
            error_ = e.posix_errno();
            message_ = e.what();
          }
          done_.store(true);
        }) {}
  ~BackgroundSync() { Finish(); }
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  int Finish() {
    if (thread_.joinable()) {
      if (!WaitFor([this] { return done_.load(); }))
        context_.SetInterrupted(true);
      thread_.join();
    }
    return error_;
  }
  const std::string& message() const { return message_; }
  bool done() const { return done_.load(); }

 private:
  OperationContext context_;
  std::atomic<bool> done_{false};
  int error_ = 0;
  std::string message_;
  // Last: the thread starts once the members it uses exist.
  std::thread thread_;
};

// Runs `body` on a thread of its own in the interactive retry mode; once
// it ended (or WaitFor gave up) runs `after_end` (may be empty) and joins:
// the text of its failure, empty when it went through.
inline std::string RunInteractively(
    const std::function<void()>& body,
    const std::function<void()>& after_end = nullptr) {
  std::atomic<bool> done{false};
  std::string failure;
  std::thread runner([&] {
    try {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      body();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done.store(true);
  });
  const bool ended = WaitFor([&] { return done.load(); });
  if (after_end) after_end();
  runner.join();
  return ended ? failure : "it waited for ever";
}

struct CodedGeometry {
  int k;
  int m;
  int32_t block_size;
  int64_t object_size;
  int64_t rows;  // coding rows of one segment

  int64_t row_bytes() const { return k * object_size; }
  int64_t length() const { return rows * row_bytes(); }
};

class CodedSegmentFixture : public ::testing::Test {
 protected:
  explicit CodedSegmentFixture(const CodedGeometry& geometry,
                               bool encrypted = false)
      : geometry_(geometry),
        encrypted_(encrypted),
        cluster_(testing_segments::Geometry{geometry.object_size,
                                            geometry.block_size, geometry.k,
                                            true, geometry.m},
                 1, pbrpc::IoPolicy(), encrypted) {
    // Opens the file's credentials for all k + m stripes.
    cluster_.Build(0, geometry_.length());
    cluster_.Drop();
  }

  ~CodedSegmentFixture() override {
    for (auto& segment : segments_) segment->base_segment()->Close();
  }

  // A segment of file F at the current start; `created` for the client
  // that created the file (its stripes need no asking).
  FileSegment* Open(const std::string& prefix, bool created,
                    bool writeable = true,
                    pbrpc::DistributionSchema::StripingMethod striping =
                        pbrpc::DistributionSchema::BLOCK_LEVEL) {
    return OpenWith(cluster_.factory(), prefix, created, writeable, striping);
  }

  // As OpenExisting, through a client instance of its own (channels,
  // credentials and storage files of its own, as another process has) that
  // lives as long as the fixture.
  FileSegment* OpenExistingAsOtherClient(const std::string& prefix) {
    testing_storage::StorageClientOptions options =
        testing_segments::SegmentClientOptions(cluster_.geometry(),
                                               pbrpc::IoPolicy(), encrypted_);
    options.name = prefix;
    other_clients_.push_back(std::make_unique<testing_storage::StorageClient>(
        cluster_.port(), options));
    testing_storage::StorageClient* client = other_clients_.back().get();
    client->Open(testing_storage::MakeLayout(
        testing_segments::StripeDevices(cluster_.geometry(), 1), 1, 1, start_,
        geometry_.length()));
    other_factories_.push_back(
        std::make_unique<BaseFileFactory>(client->Factory(
            encrypted_ ? testing_storage::TestCryptoSource() : nullptr)));
    FileSegment* front = OpenWith(*other_factories_.back(), prefix, false, true,
                                  pbrpc::DistributionSchema::BLOCK_LEVEL);
    InitializeAsOpened(front);
    return front;
  }

  FileSegment* OpenWith(const BaseFileFactory& factory,
                        const std::string& prefix, bool created, bool writeable,
                        pbrpc::DistributionSchema::StripingMethod striping) {
    pbrpc::DistributionSchema schema = cluster_.schema();
    schema.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
    schema.set_striping_method(striping);
    auto* coded = new CodedSegment(
        prefix, factory, nullptr, testing_segments::SegmentCluster::kFileId,
        start_, geometry_.length(), geometry_.object_size, geometry_.block_size,
        1, 5, 1, schema, writeable, nullptr, 0, nullptr,
        [this](pbrpc::OSDWriteResponse* response) {
          response->set_size_in_bytes(metadata_size_.load());
          response->set_truncate_epoch(metadata_epoch_.load());
        });
    segments_.push_back(std::make_unique<FileSegment>(
        testing_segments::SegmentCluster::kFileId, start_, geometry_.length(),
        geometry_.object_size, geometry_.block_size, coded, &file_,
        [](const testing_segments::FileSizeRecord&) {}));
    FileSegment* front = segments_.back().get();
    coded->file_size_sink(front);
    coded->SetFileSizeRecordCallback(
        [front](const testing_segments::FileSizeRecord& record) {
          front->UpdateLocalFileSize(record);
        });
    if (created) front->base_segment()->SetFileHasJustBeenCreated();
    return front;
  }

  // A segment of a client that opens the file as it is now: the size is
  // the metadata service's.
  FileSegment* OpenExisting(const std::string& prefix, bool writeable = true) {
    FileSegment* front = Open(prefix, false, writeable);
    InitializeAsOpened(front);
    return front;
  }

  // The size an open learns: the metadata service's.
  void InitializeAsOpened(FileSegment* front) {
    bool a = false;
    bool b = false;
    // Through the front: the metadata size is the file's, not the segment's.
    front->InitializeFileSize(metadata_size_.load(), metadata_epoch_.load(),
                              false, &a, &b);
  }

  // Moves on to the segment of the file at `start`, new storage files: a
  // case of a table can have one of its own.
  void NewSegmentAt(int64_t start) {
    start_ = start;
    cluster_.Build(start, geometry_.length());
    cluster_.Drop();
    metadata_size_.store(start);
  }

  // A case of a table on a segment of its own, the next one along the
  // file, opened by the client that created it.
  FileSegment* OpenCaseSegment(const std::string& prefix) {
    NewSegmentAt(next_case_start_);
    next_case_start_ += geometry_.length();
    return Open(prefix, true);
  }

  // The segment's name in the check's texts.
  std::string Name() const { return "F#" + std::to_string(start_); }

  static CodedSegment* Coded(FileSegment* front) {
    return static_cast<CodedSegment*>(front->base_segment());
  }

  // The sync's errno, 0 when it succeeded; an interactive sync gives up
  // after a few attempts instead of waiting for good.
  static int SyncErrno(FileSegment* segment, std::string* message) {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      segment->base_segment()->Sync();
      return 0;
    } catch (const PosixErrorException& e) {
      *message = e.what();
      return e.posix_errno();
    }
  }

  // Writes at `offset` from the segment's start; the metadata service
  // learns the new end at once.
  void Write(FileSegment* front, int64_t offset, const std::string& data,
             bool sync = false) {
    testing_segments::WritePieces(
        front, Range(start_ + offset, static_cast<int64_t>(data.size())),
        data.data(),
        WriteOptions{.sync = sync, .pattern = AccessPattern::kSequential},
        nullptr);
    const int64_t end = start_ + offset + static_cast<int64_t>(data.size());
    int64_t known = metadata_size_.load();
    while (known < end && !metadata_size_.compare_exchange_weak(known, end)) {
    }
  }

  // `data` at 0 through a new writer, synced: the file's content.
  FileSegment* WriteFile(const std::string& data) {
    FileSegment* writer = Open("writer", true);
    Write(writer, 0, data);
    writer->base_segment()->Sync();
    return writer;
  }

  // A fresh segment holding `size` bytes of pattern `seed`, synced.
  FileSegment* Written(int64_t size, uint32_t seed, std::string* data) {
    *data = Pattern(size, seed);
    return WriteFile(*data);
  }

  // The bytes read at `offset` from the segment's start; bytes the read
  // leaves alone stay 0xee. `count` gets what the read counted.
  std::string Read(FileSegment* front, int64_t offset, int64_t size,
                   int64_t* count = nullptr,
                   AccessPattern pattern = AccessPattern::kSequential) {
    std::string out(size, '\xee');
    ReadResultCollector collector(size, out.data());
    const int64_t got = testing_segments::ReadPieces(
        front, Range(start_ + offset, size), collector.GetView(),
        ReadOptions{.pattern = pattern}, nullptr);
    if (count != nullptr) *count = got;
    return out;
  }

  // Where segment byte y lies with block-level striping (object size at
  // least k blocks): stripe and offset in the stripe file.
  struct Place {
    int stripe;
    int64_t offset;
  };
  Place Locate(int64_t y) const {
    const int64_t object_size = geometry_.object_size;
    const int64_t block = geometry_.block_size;
    const int64_t object = y / object_size;
    const int64_t x = y % object_size;
    const int64_t row = object / geometry_.k;
    const int64_t j = object % geometry_.k;
    const int stripe = static_cast<int>((x / block) % geometry_.k);
    const int64_t in_object = block * ((x / block) / geometry_.k) +
                              j * (object_size / geometry_.k) + x % block;
    return {stripe, row * object_size + in_object};
  }

  // The segment bytes [offset, offset + size) as the data stripes store
  // them (the stored form: an encrypted file's are cipher text).
  std::string StoredData(int64_t offset, int64_t size) {
    std::string out;
    const int64_t block = geometry_.block_size;
    for (int64_t y = offset; y < offset + size;) {
      const Place place = Locate(y);
      const int64_t run = std::min(offset + size - y, block - y % block);
      out += cluster_.Stored(place.stripe, place.offset, run);
      y += run;
    }
    return out;
  }

  std::string Parity(int p, const std::vector<std::string>& data) const {
    return CauchyParity(p, data);
  }

  // Every parity stripe's block at stripe offset `at` is the code of the
  // data stripes' blocks there (bytes past a stripe's end read as zeros).
  void ExpectBlockRowParityMatches(int64_t at) {
    std::vector<std::string> data;
    for (int s = 0; s < geometry_.k; ++s) {
      data.push_back(cluster_.Stored(s, at, geometry_.block_size));
    }
    for (int p = 0; p < geometry_.m; ++p) {
      EXPECT_EQ(Parity(p, data),
                cluster_.Stored(geometry_.k + p, at, geometry_.block_size))
          << "parity " << p << " at stripe offset " << at;
    }
  }

  // Every block row of coding row `row`.
  void ExpectParityMatches(int64_t row) {
    for (int64_t b = 0; b < geometry_.object_size / geometry_.block_size; ++b) {
      SCOPED_TRACE("row " + std::to_string(row) + " block row " +
                   std::to_string(b));
      ExpectBlockRowParityMatches(row * geometry_.object_size +
                                  b * geometry_.block_size);
    }
  }

  // Every block row the first parity stripe holds.
  void ExpectParityMatches() {
    const int64_t parity_size = cluster_.StoredStripeSize(geometry_.k);
    for (int64_t at = 0; at < parity_size; at += geometry_.block_size) {
      ExpectBlockRowParityMatches(at);
    }
  }

  std::string StorageFile(int stripe) const {
    return BaseSegment::StorageFileId(testing_segments::SegmentCluster::kFileId,
                                      start_, stripe);
  }

  // What stripe `stripe`'s data service holds of its coded state.
  osd::EcState StoredEcState(int stripe) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(StorageFile(stripe));
    request.set_device_id(stripe + 1);
    request.mutable_on_disk_format()->set_object_size_bytes(
        geometry_.object_size);
    request.mutable_on_disk_format()->set_block_size_bytes(
        geometry_.block_size);
    request.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
    return cluster_.data()
        .store(stripe + 1)
        ->GetEcState(request)
        .get_ec_state_response()
        .ec_state();
  }

  // Commits stripe `stripe` alone, over the objects it holds, as a writer
  // whose commit reached no other stripe: at `commit_id`, or one above the
  // stripe's own, which makes it the only one with the highest commit id.
  void CommitStripeAlone(int stripe,
                         std::optional<int64_t> commit_id = std::nullopt) {
    const osd::EcState written = StoredEcState(stripe);
    osd::StorageServiceRequest commit;
    commit.set_storage_file_id(StorageFile(stripe));
    commit.set_device_id(stripe + 1);
    commit.mutable_on_disk_format()->set_object_size_bytes(
        geometry_.object_size);
    commit.mutable_on_disk_format()->set_block_size_bytes(geometry_.block_size);
    commit.mutable_commit_ec_state_request()->set_commit_id(
        commit_id.value_or(written.commit_id() + 1));
    *commit.mutable_commit_ec_state_request()
         ->mutable_expected_object_commit_id() = written.object_commit_ids();
    cluster_.data().store(stripe + 1)->CommitEcState(commit);
  }

  // How many lock requests that are not renewals device `device` was sent
  // (setLock, or a state read that takes the lock with it): the locks
  // taken, or taken again after the service forgot them.
  int64_t LocksTaken(int device) {
    int64_t count = 0;
    for (const cluster::RecordedRequest& r :
         cluster_.data().recorded_requests()) {
      const bool locks = (r.method == "setLock" || r.method == "getFileSize") &&
                         r.request.has_set_lock_request();
      if (r.device == device && locks &&
          !r.request.set_lock_request().is_lock_renew()) {
        ++count;
      }
    }
    return count;
  }

  static const char* Health(CodedSegment* coded, int stripe) {
    EcStateHolder* state = coded->ec_state_holder();
    if (state->IsStripeLost(stripe)) return "LOST";
    if (state->IsStripeOutdated(stripe)) return "OUTDATED";
    if (state->IsStripeUnknown(stripe)) return "UNKNOWN";
    if (state->IsStripeUpToDate(stripe)) return "up to date";
    return "readable";
  }

  // Writes the dirty rows back while every commit is refused: the stripes
  // then hold write-backs that nothing has made durable.
  void FlushWithoutCommit(FileSegment* front) {
    cluster::DataFault refuse_commit;
    refuse_commit.method = "commitEcState";
    refuse_commit.error = pbrpc::IO_ERROR;
    cluster_.data().AddFault(refuse_commit);
    {
      // Every attempt is refused: no pause would change that.
      test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, true);
      EXPECT_THROW(front->base_segment()->Flush(), PosixErrorException);
    }
    cluster_.data().ClearFaults();
  }

  // After a crash of the data services: waits until a reader sees every
  // stripe answer again, so that what a test opens next meets none still
  // restarting. The reader's answers come over some of the client's
  // connections only: each of the others that the crash reset reconnects
  // no sooner than a back-off after it was made, and until then fails its
  // requests at once. The skipping clock lets that back-off pass, so that
  // no request of what the test does next fails for it.
  void WaitUntilEveryStripeAnswers() {
    CodedSegment* probe = Coded(OpenExisting("probe", false));
    ASSERT_TRUE(testing_segments::WaitFor([&] {
      probe->UpdateEcState();
      return probe->ec_state_holder()->CountHealthyOrUninitializedStripes() ==
             geometry_.k + geometry_.m;
    }));
    Clock::Get()->SleepForNanos(2 *
                                rpc::ClientConnection::kInitialBackoffNanos);
  }

  // Every stripe is up to date in `coded`'s state and, when `commit_id` is
  // given, its data service stores that commit.
  void ExpectEveryStripeUpToDate(
      CodedSegment* coded, std::optional<int64_t> commit_id = std::nullopt) {
    for (int stripe = 0; stripe < geometry_.k + geometry_.m; ++stripe) {
      EXPECT_STREQ("up to date", Health(coded, stripe)) << stripe;
      if (commit_id) {
        EXPECT_EQ(*commit_id, StoredEcState(stripe).commit_id()) << stripe;
      }
    }
  }

  // The data services of `devices` (every one when empty) answer each
  // lock request with LOST_LOCK, as after a restart that forgot the locks,
  // and with `state_reads_fail` each state read with IO_ERROR, until the
  // faults are cleared.
  void RefuseLocks(const std::vector<int64_t>& devices,
                   bool state_reads_fail = false) {
    std::vector<std::optional<int64_t>> targets(devices.begin(), devices.end());
    if (targets.empty()) targets.push_back(std::nullopt);
    for (const std::optional<int64_t>& device : targets) {
      cluster::DataFault lost;
      lost.device = device;
      lost.method = "setLock";
      lost.error = pbrpc::LOST_LOCK;
      cluster_.data().AddFault(lost);
      if (!state_reads_fail) continue;
      lost.method = "getFileSize";
      lost.error = pbrpc::IO_ERROR;
      cluster_.data().AddFault(lost);
    }
  }

  // Every data service declares `lease`'s locks lost (as after a restart
  // that forgot them), and until they are all counted lost no request
  // locks a stripe again: neither a renewal, nor the reacquisition that
  // follows a refused one, nor the combined request that asks again, nor
  // after it until `answer_again` (asked after they are)
  // holds. Then the service answers again, its other faults cleared as
  // well. False when they were not all counted lost, or `answer_again`
  // did not hold, in time.
  bool LoseEveryLock(EcLeaseHolder* lease,
                     const std::function<bool()>& answer_again = nullptr) {
    RefuseLocks({}, true);
    const bool all_lost = WaitFor([lease] { return lease->AllLocksLost(); });
    const bool answered = !all_lost || !answer_again || WaitFor(answer_again);
    cluster_.data().ClearFaults();
    return all_lost && answered;
  }

  // The segments' back-offs (device waits, passes after failures, relocks)
  // skip their sleeps: the data service answers in real time, the test
  // does not wait the back-offs out. First so that it outlives the rest.
  ScopedSleepSkippingClock skipping_clock_;
  const CodedGeometry geometry_;
  const bool encrypted_;
  testing_segments::SegmentCluster cluster_;
  int64_t start_ = 0;
  // Where OpenCaseSegment puts the next case.
  int64_t next_case_start_ = 0;
  testing_segments::RecordingFile file_;
  std::atomic<int64_t> metadata_size_{0};
  // The truncate epoch that goes with it.
  std::atomic<int64_t> metadata_epoch_{0};
  // Other client instances and their factories: they outlive the segments.
  std::vector<std::unique_ptr<testing_storage::StorageClient>> other_clients_;
  std::vector<std::unique_ptr<BaseFileFactory>> other_factories_;
  std::vector<std::unique_ptr<FileSegment>> segments_;
};

// Objects of four 4 KiB blocks, k + m stripes, `Rows` coding rows.
template <int K, int M, int64_t Rows = 4>
class SmallCodedSegmentFixture : public CodedSegmentFixture {
 public:
  static constexpr int kK = K;
  static constexpr int kM = M;
  static constexpr int32_t kBlock = 4096;
  static constexpr int32_t kBlockRows = 4;
  static constexpr int64_t kObject = int64_t{kBlockRows} * kBlock;
  static constexpr int64_t kRows = Rows;
  static constexpr int64_t kRowBytes = kK * kObject;
  static constexpr int64_t kLength = kRows * kRowBytes;

 protected:
  explicit SmallCodedSegmentFixture(bool encrypted = false)
      : CodedSegmentFixture({K, M, kBlock, kObject, Rows}, encrypted) {}
};

}  // namespace varnelo::testing_coded

#endif  // VARNELO_FILE_CODED_SEGMENT_FIXTURE_FOR_TESTING_H_
