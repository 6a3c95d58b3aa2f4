// Copyright the libvarnelo authors.
//
// Loads that wait for the data service without holding the object's
// mutex, against the test cluster's data service on loopback, whose
// answers a fault delays: readers of cached blocks go on meanwhile,
// readers of the blocks in flight wait for that one load, and an answer
// that the object's changes made stale is never installed.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/file_size_holder.h"
#include "cache/common/read_result.h"
#include "cache/common/storage_io.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "data/STORAGESERVICE.stub.h"
#include "data_service.h"
#include "net/buffer_pool.h"
#include "rpc/storage_file_stubs_for_testing.h"

namespace varnelo {
namespace cached_object_load_test {
namespace {

constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 8 * kBlock;
const char kFileId[] = "cached_object_load_test_file#0,0";
// Long against a read from the cache, short for a test.
constexpr std::chrono::milliseconds kAnswerDelay{1000};

std::string Pattern(int64_t size, int seed) {
  std::string bytes(size, '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 17 + seed * 5 + i / kBlock) & 0xff);
  }
  return bytes;
}

pbrpc::OnDiskFormat Format() {
  return testing_storage::MakeFormat(kObject, kBlock);
}

Range BlockRange(int32_t block_no) {
  return Range(int64_t{block_no} * kBlock, kBlock);
}

std::string Read(CachedObject* object, Range range) {
  std::string out(range.size(), '\xee');
  ReadResultCollector collector(range.size(), out.data());
  const int64_t served =
      object->Read(range, collector.GetView(), false, nullptr);
  return out.substr(0, std::max<int64_t>(served, 0));
}

// A read on a thread of its own.
struct BackgroundRead {
  BackgroundRead(CachedObject* object, Range range)
      : thread([this, object, range] {
          try {
            bytes = Read(object, range);
          } catch (const VarneloException&) {
            failed = true;
          }
          done = true;
        }) {}
  ~BackgroundRead() {
    if (thread.joinable()) thread.join();
  }
  void Join() { thread.join(); }

  std::string bytes;
  bool failed = false;
  std::atomic<bool> done{false};
  std::thread thread;
};

class CachedObjectLoadTest : public ::testing::TestWithParam<bool> {
 protected:
  CachedObjectLoadTest()
      : config_(testing_storage::ChecksummingPolicy(), false, 0, false),
        holder_(kObject, kFileId, false, nullptr, false) {
    config_.SetOnDiskFormat(Format());
    io_ = std::make_unique<StorageIo>(kBlock, &config_);
    write_io_ = std::make_unique<StorageWriteIo>(kBlock, &config_);
  }

  void SetUp() override {
    service_.AddDevice(1);
    channels_ = std::make_unique<testing_rpc::StorageFileStubs>();
    stub_ = channels_->MakeStub(
        service_.port(), {.storage_file_id = kFileId, .format = Format()});
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(kObject);
    size.set_truncate_epoch(0);
    holder_.OverwriteFileSize(size);
  }

  void TearDown() override {
    for (auto& object : objects_) {
      object->ClearDirtyBlocks(false);
      object->ReleaseMemory();
      EXPECT_TRUE(object->TryRemove(true, false));
    }
    objects_.clear();
    stub_.reset();
    channels_.reset();
  }

  // A new object as the cache makes it: the table's reference taken and
  // memory reserved for the whole object.
  CachedObject* Make() {
    auto prepare = [] { return true; };
    auto finish = [](bool) {};
    CachedObjectParams params{.storage = stub_.get(),
                              .file_id = &file_id_,
                              .object_size = kObject,
                              .block_size = kBlock,
                              .config = &config_,
                              .file_size_holder = &holder_,
                              .storage_io = io_.get(),
                              .storage_write_io = write_io_.get(),
                              .prepare_request_cb = prepare,
                              .finish_request_cb = finish};
    std::unique_ptr<CachedObject> object = NewCachedObject(
        GetParam(), std::move(params), PagecacheStoreCallback());
    object->refcount()->Increase();
    object->ReserveMemory(Range(0, kObject));
    objects_.push_back(std::move(object));
    return objects_.back().get();
  }

  void WriteBack(CachedObject* object, const std::string& bytes) {
    object->Write(Range(0, kObject), bytes.data(), false);
    MutexLock lock(object->mutex());
    ASSERT_TRUE(object->WriteBackUnmutexed(&lock, false, false, false));
  }

  // An object whose every block but `missing` is cached, the service
  // holding `bytes`.
  CachedObject* CachedBut(int32_t missing, const std::string& bytes) {
    CachedObject* object = Make();
    WriteBack(object, bytes);
    object->ForgetCleanBlocks({missing});
    EXPECT_FALSE(object->IsBlockPresent(missing));
    EXPECT_TRUE(object->IsBlockPresent(0));
    return object;
  }

  // The next `count` reads are answered late, or fail late.
  void DelayReads(int64_t count, bool fail = false) {
    cluster::DataFault fault;
    fault.method = "read";
    fault.count = count;
    fault.delay = kAnswerDelay;
    if (fail) {
      fault.error = pbrpc::ERRNO;
      fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
    }
    data_.AddFault(fault);
  }

  // Waits until the service has received `reads` reads in all.
  void AwaitReads(int64_t reads) {
    ASSERT_TRUE(
        testing_storage::WaitFor([&] { return data_.calls("read") >= reads; }));
  }

  ScopedGlobalBufferPool pool_;
  testing_storage::LocalDataService service_;
  cluster::DataService& data_ = service_.data();
  std::unique_ptr<testing_rpc::StorageFileStubs> channels_;
  std::unique_ptr<osd::StorageService> stub_;
  CacheConfiguration config_;
  FileSizeHolder holder_;
  std::unique_ptr<StorageIo> io_;
  std::unique_ptr<StorageWriteIo> write_io_;
  const std::string file_id_ = kFileId;
  std::vector<std::unique_ptr<CachedObject>> objects_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, CachedObjectLoadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Blocked" : "Full";
                         });

// A reader of a cached block is served while the miss of another block of
// the same object waits for its answer.
TEST_P(CachedObjectLoadTest, CachedBlockIsServedWhileAnotherBlockLoads) {
  const std::string bytes = Pattern(kObject, 1);
  CachedObject* object = CachedBut(5, bytes);
  const int64_t reads = data_.calls("read");
  DelayReads(1);
  BackgroundRead miss(object, BlockRange(5));
  AwaitReads(reads + 1);

  // The miss's answer comes kAnswerDelay after the service got its read,
  // which was just now: a read that waited for it takes about that long.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Read(object, BlockRange(0)) == bytes.substr(0, kBlock));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerDelay / 2)
      << "the cached block was served only after the miss had its answer";
  EXPECT_FALSE(miss.done.load());
  miss.Join();
  EXPECT_FALSE(miss.failed);
  EXPECT_TRUE(miss.bytes == bytes.substr(5 * kBlock, kBlock));
  EXPECT_EQ(reads + 1, data_.calls("read"));
  EXPECT_TRUE(object->IsBlockPresent(5));
}

// Readers of the blocks of a load in flight wait for that load: one request
// serves them all. When it fails, a waiting reader loads for itself.
TEST_P(CachedObjectLoadTest, ReadersOfALoadInFlightWaitForIt) {
  const std::string bytes = Pattern(kObject, 2);
  struct Case {
    const char* name;
    bool first_fails;
    int64_t requests;
  };
  const Case cases[] = {
      {"the load succeeds", false, 1},
      {"the load fails", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObject* object = CachedBut(5, bytes);
    const int64_t reads = data_.calls("read");
    DelayReads(1, c.first_fails);
    BackgroundRead first(object, BlockRange(5));
    AwaitReads(reads + 1);
    BackgroundRead second(object, BlockRange(5));
    first.Join();
    second.Join();
    EXPECT_EQ(c.first_fails, first.failed);
    if (!c.first_fails) {
      EXPECT_TRUE(first.bytes == bytes.substr(5 * kBlock, kBlock));
    }
    EXPECT_FALSE(second.failed);
    EXPECT_TRUE(second.bytes == bytes.substr(5 * kBlock, kBlock));
    EXPECT_EQ(reads + c.requests, data_.calls("read"));
    data_.ClearFaults();
  }
}

// An answer read before this client stored new bytes and dropped its copy
// is stale when it arrives: the read loads again and serves the new bytes,
// and the object keeps them.
TEST_P(CachedObjectLoadTest, AnswerMadeStaleWhileInFlightIsNotInstalled) {
  const std::string old_bytes = Pattern(kObject, 3);
  const std::string new_bytes = Pattern(kObject, 4);
  CachedObject* object = CachedBut(5, old_bytes);
  const int64_t reads = data_.calls("read");
  DelayReads(1);
  BackgroundRead miss(object, BlockRange(5));
  AwaitReads(reads + 1);
  // The service executed the read at once: its answer holds the old bytes.
  WriteBack(object, new_bytes);
  object->ClearDirtyBlocks(false);
  ASSERT_FALSE(miss.done.load()) << "the answer came before the change";
  miss.Join();
  EXPECT_FALSE(miss.failed);
  EXPECT_TRUE(miss.bytes == new_bytes.substr(5 * kBlock, kBlock))
      << "a stale answer was served";
  EXPECT_TRUE(Read(object, BlockRange(5)) ==
              new_bytes.substr(5 * kBlock, kBlock))
      << "a stale answer was kept";
}

}  // namespace
}  // namespace cached_object_load_test
}  // namespace varnelo
