// Copyright the libvarnelo authors.
//
// Reads of an encrypted coded file that decode a data stripe which is down
// while a parity stripe answers padding (nothing) where the data stripes
// hold data, outside the interactive mode, whose retries would wait for
// good: the read ends at once, with the row's bytes where further stripes
// confirm a decode without that parity, else with EIO; so does the
// truncation that decodes its last block row. Against the test cluster's
// data service.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "block_crc.h"
#include "ec/ec_metrics.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_parity_padding_read_test {
namespace {

using testing_segments::Pattern;

// What a read outside the interactive mode came to.
struct ReadOutcome {
  bool done = false;  // else it still retried when the deadline came
  int error = 0;      // 0: it read
  std::string message;
  std::string bytes;
  int64_t pauses = 0;  // of the retry loops, while it ran
};

template <int K, int M>
class ParityPaddingReadTest
    : public testing_coded::SmallCodedSegmentFixture<K, M> {
 protected:
  using Base = testing_coded::SmallCodedSegmentFixture<K, M>;
  using Base::kK;
  using Base::kM;
  using Base::kRowBytes;

  ParityPaddingReadTest() : Base(/*encrypted=*/true) {}

  // The retries pause for whole seconds: a read still going after this
  // long waits out failed decodes.
  static constexpr std::chrono::seconds kDeadline{8};

  // Reads the whole of row 0 through `front` on a thread of its own, as an
  // application does outside the interactive mode; interrupts a read that
  // runs past the deadline.
  ReadOutcome ReadWithoutInteraction(FileSegment* front) {
    return RunWithoutInteraction([this, front](ReadOutcome* outcome) {
      outcome->bytes = this->Read(front, 0, kRowBytes);
    });
  }

  ReadOutcome RunWithoutInteraction(
      const std::function<void(ReadOutcome*)>& step) {
    ReadOutcome outcome;
    OperationContext context;
    std::atomic<bool> done{false};
    const int64_t pauses = GetEcMetrics().waited_for_devices.Get();
    std::thread reader([&] {
      ScopedOperationContext scope(&context);
      ScopedRpcRetryMode forever(kRpcRetryModeForever, true);
      try {
        step(&outcome);
      } catch (const PosixErrorException& e) {
        outcome.error = e.posix_errno();
        outcome.message = e.what();
      }
      done.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.done = done.load();
    if (!outcome.done) context.SetInterrupted(true);
    reader.join();
    outcome.pauses = GetEcMetrics().waited_for_devices.Get() - pauses;
    return outcome;
  }

  // Overwrites block `block` of object 0 of stripe `stripe` at its data
  // service with `bytes`, checksummed as the service keeps blocks, its
  // commit ids left alone: the stripe then holds other bytes than the
  // code of the others while the state still vouches for it.
  void OverwriteStoredBlock(int stripe, int32_t block,
                            const std::string& bytes) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(this->StorageFile(stripe));
    request.set_device_id(stripe + 1);
    *request.mutable_on_disk_format() = testing_storage::MakeFormat(
        Base::kObject, Base::kBlock, /*encrypted=*/true);
    osd::WriteRequest* write = request.mutable_write_request();
    write->set_object_number(0);
    osd::BlockMetadata* metadata = write->add_block_metadata();
    metadata->set_block_number(block);
    metadata->set_block_length(Base::kBlock);
    metadata->set_crc(static_cast<int32_t>(
        cluster::BlockCrc(pbrpc::OnDiskFormat::CRC_32C, bytes)));
    this->cluster_.data()
        .store(stripe + 1)
        ->Write(request, std::string_view(bytes));
    ASSERT_TRUE(this->cluster_.Stored(stripe, int64_t{block} * Base::kBlock,
                                      Base::kBlock) == bytes);
  }

  // Reads row 0 through `reader` without the interaction while data
  // stripe 1 (device 2) is down and the read answers of
  // `padding_devices` leave out every block, which the client then takes
  // for padding: the read decodes stripe 1 from the other stripes.
  ReadOutcome ReadAroundDataStripeOne(
      FileSegment* reader, const std::vector<int64_t>& padding_devices) {
    for (const int64_t device : padding_devices) {
      cluster::DataFault fault;
      fault.device = device;
      fault.method = "read";
      fault.drop_blocks = Base::kBlockRows;
      this->cluster_.data().AddFault(fault);
    }
    this->cluster_.data().SetDeviceDown(2, false);
    ReadOutcome outcome = ReadWithoutInteraction(reader);
    this->cluster_.data().ClearFaults();
    this->cluster_.data().SetDeviceUp(2);
    return outcome;
  }

  struct Case {
    const char* name;
    // The parity devices whose read answers leave out every block, which
    // the client then takes for padding.
    std::vector<int64_t> padding_devices;
    bool reads_row;  // else EIO
  };

  // Row 0 written and synced, then read around data stripe 1 with the
  // parities of `c` answering padding.
  void ReadAroundPaddingParity(const Case& c, int n) {
    SCOPED_TRACE(c.name);
    FileSegment* writer = this->OpenCaseSegment("writer" + std::to_string(n));
    const std::string data = Pattern(kRowBytes, 90 + n);
    this->Write(writer, 0, data);
    writer->base_segment()->Sync();
    const std::string stored = this->StoredData(0, kRowBytes);

    const ReadOutcome outcome = ReadAroundDataStripeOne(
        this->OpenExisting("reader" + std::to_string(n), false),
        c.padding_devices);

    ASSERT_TRUE(outcome.done)
        << "the read retried a decode that cannot succeed";
    EXPECT_EQ(0, outcome.pauses) << "the read paused to retry a failed decode";
    if (c.reads_row) {
      EXPECT_EQ(0, outcome.error) << outcome.message;
      EXPECT_TRUE(outcome.bytes == data) << "the decode gave other bytes";
    } else {
      EXPECT_EQ(EIO, outcome.error) << outcome.message;
    }

    // Nothing was written: the stripes hold the row as synced, and a
    // reader that hears every stripe answer in full decodes it.
    EXPECT_TRUE(this->StoredData(0, kRowBytes) == stored);
    this->ExpectParityMatches(0);
    this->cluster_.data().SetDeviceDown(1, false);
    EXPECT_TRUE(
        this->Read(this->OpenExisting("later" + std::to_string(n), false), 0,
                   kRowBytes) == data);
    this->cluster_.data().SetDeviceUp(1);
  }
};

// Two parities: with stripe 1 down and one parity answering padding, the
// decode would rest on exactly k stripes, and nothing would check it.
using TwoParityPaddingReadTest = ParityPaddingReadTest<2, 2>;

TEST_F(TwoParityPaddingReadTest,
       ReadFailsAtOnceWithoutAStripeToConfirmTheDecode) {
  const Case cases[] = {
      {"the last parity holds none", {kK + kM}, false},
      {"the first parity holds none", {kK + 1}, false},
  };
  int n = 0;
  for (const Case& c : cases) ReadAroundPaddingParity(c, n++);
}

// Three parities: one answering padding leaves k + 1 stripes, and the one
// beyond the k that decode checks the decode.
using ThreeParityPaddingReadTest = ParityPaddingReadTest<2, 3>;

TEST_F(ThreeParityPaddingReadTest,
       ReadDecodesAroundAParityThatHoldsNoneWhereAnotherConfirms) {
  const Case cases[] = {
      {"the last parity holds none, another confirms", {kK + kM}, true},
      {"the first parity holds none, another confirms", {kK + 1}, true},
      {"two parities hold none, none is left to confirm",
       {kK + 1, kK + kM},
       false},
  };
  int n = 0;
  for (const Case& c : cases) ReadAroundPaddingParity(c, n++);
}

// A stripe that the decode around the padding parity reads or checks holds
// other bytes than the code of the others (the state vouching for it):
// the decode is not taken, since nothing tells which side is wrong, and
// the read fails instead of handing out bytes that no write held.
TEST_F(ThreeParityPaddingReadTest, ReadFailsWhereAStripeContradictsTheDecode) {
  struct NoiseCase {
    const char* name;
    int stripe;
  };
  const NoiseCase cases[] = {
      {"noise on the first parity, which the decode reads", kK},
      {"noise on the middle parity, which checks the decode", kK + 1},
  };
  int n = 0;
  for (const NoiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* writer = OpenCaseSegment("writer" + std::to_string(n));
    const std::string data = Pattern(kRowBytes, 80 + n);
    Write(writer, 0, data);
    writer->base_segment()->Sync();
    for (int32_t b = 0; b < kBlockRows; ++b) {
      OverwriteStoredBlock(c.stripe, b, Pattern(kBlock, 85 + b));
    }

    const ReadOutcome outcome = ReadAroundDataStripeOne(
        OpenExisting("reader" + std::to_string(n), false), {kK + kM});

    ASSERT_TRUE(outcome.done)
        << "the read retried a decode that cannot succeed";
    EXPECT_EQ(0, outcome.pauses);
    EXPECT_EQ(EIO, outcome.error) << outcome.message;
    EXPECT_TRUE(outcome.bytes.empty()) << "the failed read handed out bytes";
    ++n;
  }
}

// A truncation that ends inside a block row encodes that block row again,
// decoding the stripes before its end that cannot deliver it: data stripe
// 0 is down and the last parity answers padding beside data. The cut
// fails at once instead of waiting for devices that are all there, and
// one with every stripe answering then cuts the file as asked.
TEST_F(TwoParityPaddingReadTest,
       TruncationWhoseDecodeMeetsPaddingBesideDataFailsAtOnce) {
  FileSegment* writer = Open("writer", true);
  const std::string data = Pattern(kRowBytes, 70);
  Write(writer, 0, data);
  writer->base_segment()->Sync();
  cluster::DataFault fault;
  fault.device = kK + kM;
  fault.method = "read";
  fault.drop_blocks = kBlockRows;
  cluster_.data().AddFault(fault);
  cluster_.data().SetDeviceDown(1, false);
  const ReadOutcome outcome = RunWithoutInteraction(
      [&](ReadOutcome*) { writer->Truncate(start_ + 100, 1); });
  cluster_.data().ClearFaults();
  cluster_.data().SetDeviceUp(1);

  ASSERT_TRUE(outcome.done)
      << "the truncation retried a decode that cannot succeed";
  EXPECT_EQ(0, outcome.pauses)
      << "the truncation paused to retry a failed decode";
  EXPECT_EQ(EIO, outcome.error) << outcome.message;

  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ASSERT_NO_THROW(writer->Truncate(start_ + 100, 2));
  metadata_size_.store(start_ + 100);
  EXPECT_TRUE(Read(OpenExisting("reader", false), 0, 100) ==
              data.substr(0, 100));
  // Stripe 0's block decoded through the parity the cut encoded again.
  cluster_.data().SetDeviceDown(1, false);
  EXPECT_TRUE(Read(OpenExisting("decoding", false), 0, 100) ==
              data.substr(0, 100));
  cluster_.data().SetDeviceUp(1);
}

}  // namespace
}  // namespace coded_parity_padding_read_test
}  // namespace varnelo
