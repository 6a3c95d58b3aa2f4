// Copyright the libvarnelo authors.
//
// The object transfer against the test cluster's data service on loopback:
// the checksum retry loop of loads, failures that end it at once, and the
// requests each kind of write sends.

#include "cache/object_transfer.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/storage_io.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "data_service.h"
#include "net/buffer_pool.h"
#include "rpc/storage_file_stubs_for_testing.h"

namespace varnelo {
namespace object_transfer_test {
namespace {

constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 4 * kBlock;
const char kFileId[] = "object_transfer_test_file#0,0";

std::string Bytes(int64_t size, int seed) {
  std::string bytes(size, '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + seed * 11) & 0xff);
  }
  return bytes;
}

pbrpc::OnDiskFormat Format() {
  return testing_storage::MakeFormat(kObject, kBlock);
}

class ObjectTransferTest : public ::testing::Test {
 protected:
  ObjectTransferTest()
      : config_(testing_storage::ChecksummingPolicy(), false, 0, false) {
    config_.SetOnDiskFormat(Format());
    io_ = std::make_unique<StorageIo>(kBlock, &config_);
    write_io_ = std::make_unique<StorageWriteIo>(kBlock, &config_);
  }

  void SetUp() override {
    service_.AddDevice(1);
    channels_ = std::make_unique<testing_rpc::StorageFileStubs>();
    stub_ = channels_->MakeStub(
        service_.port(), {.storage_file_id = kFileId, .format = Format()});
    transfer_ = std::make_unique<ObjectTransfer>(
        stub_.get(), &file_id_, 0, kBlock, &config_,
        [this] {
          prepared_.fetch_add(1);
          return true;
        },
        [this](bool prepared) {
          EXPECT_TRUE(prepared);
          finished_.fetch_add(1);
        });
  }

  void TearDown() override {
    EXPECT_EQ(prepared_.load(), finished_.load())
        << "every request is bracketed by both hooks";
    transfer_.reset();
    stub_.reset();
    channels_.reset();
  }

  std::unique_ptr<StorageWriteRequest> BlocksOf(const std::string& bytes,
                                                DirectWriteSource* source) {
    std::unique_ptr<StorageWriteRequest> blocks = write_io_->CreateWriteRequest(
        static_cast<int64_t>(bytes.size()), source,
        ObjectTransfer::NewRequestArena());
    blocks->Process(0);
    return blocks;
  }

  // Stores `bytes` at the start of object 0 with a synchronous write-back.
  void Store(const std::string& bytes) {
    DirectWriteSource source(kBlock, 0, 0, static_cast<int64_t>(bytes.size()),
                             bytes.data(), false);
    ObjectWriteCall call = transfer_->BuildWrite(
        BlocksOf(bytes, &source), ObjectWriteKind::kWriteBack, {});
    RpcControl rpc;
    transfer_->SendWrite(&call, &rpc);
  }

  // Loads [0, size) into `out`, checking each answer's checksums.
  int64_t Load(int64_t size, std::string* out, int* absorbed) {
    out->assign(size, '\xee');
    BufferView target = GetBufferPool()->AllocateView(size);
    const int64_t result = transfer_->ReadWithRetry(
        Range(0, size), [&](const ObjectReadAnswer& answer) {
          ++*absorbed;
          DirectReadTarget direct(kBlock, 0, &target);
          return io_->Process(answer.data, answer.metadata, nullptr, &direct,
                              false, nullptr, nullptr);
        });
    out->assign(target.memory(), size);
    return result;
  }

  // The verify flags of the reads the service received since `since`
  // requests were recorded.
  std::vector<bool> VerifyFlags(size_t since) {
    std::vector<bool> flags;
    const std::vector<cluster::RecordedRequest> recorded =
        data_.recorded_requests();
    for (size_t i = since; i < recorded.size(); ++i) {
      if (recorded[i].method == "read") {
        flags.push_back(recorded[i].request.read_request().verify_crc());
      }
    }
    return flags;
  }

  ScopedGlobalBufferPool pool_;
  testing_storage::LocalDataService service_;
  cluster::DataService& data_ = service_.data();
  std::unique_ptr<testing_rpc::StorageFileStubs> channels_;
  std::unique_ptr<osd::StorageService> stub_;
  CacheConfiguration config_;
  std::unique_ptr<StorageIo> io_;
  std::unique_ptr<StorageWriteIo> write_io_;
  const std::string file_id_ = kFileId;
  std::unique_ptr<ObjectTransfer> transfer_;
  std::atomic<int> prepared_{0};
  std::atomic<int> finished_{0};
};

// Answers that fail their checksums are read again, the retries asking the
// service to verify; the third failure in a row ends the load.
TEST_F(ObjectTransferTest, ChecksumMismatchesAreReadAgainWithVerification) {
  const std::string bytes = Bytes(kObject, 1);
  Store(bytes);
  struct Case {
    const char* name;
    int64_t bad_answers;
    std::vector<bool> verify;
    bool fails;
  };
  const Case cases[] = {
      {"clean answer", 0, {false}, false},
      {"one bad answer", 1, {false, true}, false},
      {"two bad answers", 2, {false, true, true}, false},
      {"bad answers throughout", 3, {false, true, true}, true},
  };
  CacheMetrics& metrics = GetCacheMetrics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bad_answers > 0) {
      cluster::DataFault fault;
      fault.method = "read";
      fault.count = c.bad_answers;
      fault.corrupt_data = true;
      data_.AddFault(fault);
    }
    const size_t since = data_.recorded_requests().size();
    const int64_t errors = metrics.read_crc_errors.Get();
    const int64_t fatal = metrics.read_crc_errors_fatal.Get();
    std::string out;
    int absorbed = 0;
    if (c.fails) {
      try {
        Load(kObject, &out, &absorbed);
        ADD_FAILURE() << "a persistent checksum error must fail the load";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(pbrpc::OBJECT_CHECKSUM_MISMATCH, e.error_type());
      }
      EXPECT_EQ(1, metrics.read_crc_errors_fatal.Get() - fatal);
    } else {
      EXPECT_EQ(kObject, Load(kObject, &out, &absorbed));
      EXPECT_TRUE(out == bytes) << "the load returns the stored bytes";
      EXPECT_EQ(0, metrics.read_crc_errors_fatal.Get() - fatal);
    }
    EXPECT_EQ(c.verify, VerifyFlags(since));
    EXPECT_EQ(static_cast<int>(c.verify.size()), absorbed);
    EXPECT_EQ(std::min<int64_t>(c.bad_answers, 3),
              metrics.read_crc_errors.Get() - errors);
    data_.ClearFaults();
  }
}

// A failed call and a failing absorb step end the load at once: no retry.
TEST_F(ObjectTransferTest, FailuresOtherThanChecksumsEndTheLoadAtOnce) {
  Store(Bytes(kObject, 2));
  {
    cluster::DataFault fault;
    fault.method = "read";
    fault.count = 1;
    fault.error = pbrpc::ERRNO;
    fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
    data_.AddFault(fault);
    const int64_t reads = data_.calls("read");
    std::string out;
    int absorbed = 0;
    EXPECT_THROW(Load(kObject, &out, &absorbed), VarneloException);
    EXPECT_EQ(0, absorbed) << "a failed call has no answer to absorb";
    EXPECT_EQ(1, data_.calls("read") - reads);
    data_.ClearFaults();
  }
  {
    const int64_t reads = data_.calls("read");
    int absorbed = 0;
    EXPECT_THROW(
        transfer_->ReadWithRetry(Range(0, kObject),
                                 [&](const ObjectReadAnswer&) -> int64_t {
                                   ++absorbed;
                                   throw std::runtime_error("absorb");
                                 }),
        std::runtime_error);
    EXPECT_EQ(1, absorbed);
    EXPECT_EQ(1, data_.calls("read") - reads);
  }
}

// Each kind of write carries its own fields and no others.
TEST_F(ObjectTransferTest, EachWriteKindSendsItsOwnFields) {
  const std::string bytes = Bytes(2 * kBlock, 3);
  const std::string owner = "owner";
  {
    DirectWriteSource source(kBlock, 0, 0, static_cast<int64_t>(bytes.size()),
                             bytes.data(), false);
    ObjectWriteOptions options;
    options.sync = true;
    options.notify_close = true;
    options.truncate_epoch = 0;
    options.lock_owner_id = &owner;
    ObjectWriteCall call = transfer_->BuildWrite(
        BlocksOf(bytes, &source), ObjectWriteKind::kWriteBack, options);
    const osd::WriteRequest& write = call.request->write_request();
    EXPECT_EQ(0, write.object_number());
    EXPECT_EQ(2, write.block_metadata_size());
    EXPECT_TRUE(write.sync());
    EXPECT_TRUE(write.notifyclose());
    EXPECT_TRUE(write.overwrite_only_padding_blocks());
    EXPECT_TRUE(write.has_expected_filesize());
    EXPECT_FALSE(write.has_write_ec_options());
    EXPECT_FALSE(write.has_deallocate_blocks());
    EXPECT_EQ(owner, call.request->lock_owner_id());
  }
  {
    DirectWriteSource source(kBlock, 0, 0, static_cast<int64_t>(bytes.size()),
                             bytes.data(), false);
    ObjectWriteOptions options;
    options.ec = ObjectEcWrite{
        .commit_id = 7, .repair_overwrite = true, .expected_commit_id = 6};
    ObjectWriteCall call = transfer_->BuildWrite(
        BlocksOf(bytes, &source), ObjectWriteKind::kWriteBack, options);
    const osd::WriteEcOptions& ec =
        call.request->write_request().write_ec_options();
    EXPECT_EQ(7, ec.object_commit_id());
    EXPECT_TRUE(ec.repair_overwrite());
    ASSERT_EQ(1, ec.expected_object_commit_id_size());
    EXPECT_EQ(6, ec.expected_object_commit_id(0));
    EXPECT_FALSE(call.request->write_request().has_expected_filesize());
  }
  {
    DirectWriteSource source(kBlock, 0, 0, static_cast<int64_t>(bytes.size()),
                             bytes.data(), false);
    ObjectWriteCall call = transfer_->BuildWrite(
        BlocksOf(bytes, &source), ObjectWriteKind::kBackgroundWriteBack, {});
    const osd::WriteRequest& write = call.request->write_request();
    EXPECT_TRUE(write.has_sync());
    EXPECT_FALSE(write.sync());
    EXPECT_FALSE(write.has_notifyclose());
    EXPECT_FALSE(write.has_expected_filesize());
    EXPECT_EQ(2, write.block_metadata_size());
  }
  {
    DirectWriteSource source(kBlock, 0, 0, 2 * kBlock, nullptr, true);
    std::unique_ptr<StorageWriteRequest> blocks =
        write_io_->CreateWriteRequest(2 * kBlock, &source, nullptr);
    blocks->AddDeallocatedBlocks(0, 2 * kBlock);
    ObjectWriteCall call = transfer_->BuildWrite(
        std::move(blocks), ObjectWriteKind::kDeallocate, {});
    const osd::WriteRequest& write = call.request->write_request();
    EXPECT_TRUE(write.deallocate_blocks());
    EXPECT_FALSE(write.has_sync());
    EXPECT_FALSE(write.has_direct());
    EXPECT_EQ(2, write.block_metadata_size());
    // The deallocation reaches the service: the stored blocks read as zeros.
    Store(bytes);
    RpcControl rpc;
    transfer_->SendWrite(&call, &rpc);
    std::string out;
    int absorbed = 0;
    Load(2 * kBlock, &out, &absorbed);
    EXPECT_EQ(std::string(2 * kBlock, '\0'), out);
  }
}

}  // namespace
}  // namespace object_transfer_test
}  // namespace varnelo
