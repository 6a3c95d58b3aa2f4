// Copyright the libvarnelo authors.
//
// Cached objects against the test cluster's data service on loopback,
// through the real channel, stub and network client: writes, write-backs,
// loads and reads of both layouts, failures of the service and hostile
// answers.

#include "cache/cached_object.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "cache/cached_full_object.h"
#include "cache/common/cache_configuration.h"
#include "base/openssl_aes_crypt.h"
#include "base/global_constant.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "cache/common/file_size_holder.h"
#include "cache/common/object_cache_allocator.h"
#include "cache/common/read_result.h"
#include "cache/common/storage_io.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "data_service.h"
#include "net/buffer_pool.h"
#include "rpc/storage_file_stubs_for_testing.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 8 * kBlock;
const char kFileId[] = "cached_object_test_file#0,0";

std::string Pattern(int64_t size, int seed) {
  std::string bytes(size, '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xff);
  }
  return bytes;
}

pbrpc::OnDiskFormat Format() {
  return testing_storage::MakeFormat(kObject, kBlock);
}

pbrpc::IoPolicy Policy() { return testing_storage::ChecksummingPolicy(); }

// Reads `range` of `object` into a string.
std::string ReadAll(CachedObject* object, Range range, int64_t* served) {
  std::string out(range.size(), '\xee');
  ReadResultCollector collector(range.size(), out.data());
  *served = object->Read(range, collector.GetView(), false, nullptr);
  return out.substr(0, std::max<int64_t>(*served, 0));
}

class CachedObjectTest : public ::testing::TestWithParam<bool> {
 protected:
  CachedObjectTest()
      : config_(Policy(), false, 0, false),
        holder_(kObject, kFileId, false, nullptr, false) {
    config_.SetOnDiskFormat(Format());
    io_ = std::make_unique<StorageIo>(kBlock, &config_);
    write_io_ = std::make_unique<StorageWriteIo>(kBlock, &config_);
  }

  void SetUp() override {
    data_.AddDevice(1, dir_.path());
    peer_.Start();
    channels_ = std::make_unique<testing_rpc::StorageFileStubs>();
    stub_ = channels_->MakeStub(
        peer_.tcp_port(), {.storage_file_id = kFileId, .format = Format()});
    SetLocalFileSize(0);
    baseline_budget_ = ObjectCacheAllocator::Get()->GetCurrentCacheSize();
  }

  void TearDown() override {
    for (auto& object : objects_) Drop(&object);
    objects_.clear();
    EXPECT_EQ(baseline_budget_,
              ObjectCacheAllocator::Get()->GetCurrentCacheSize())
        << "memory taken from the budget must be given back";
    stub_.reset();
    channels_.reset();
    peer_.Stop();
  }

  void SetLocalFileSize(int64_t size, FileSizeHolder* holder = nullptr) {
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(size);
    response.set_truncate_epoch(0);
    (holder == nullptr ? &holder_ : holder)->OverwriteFileSize(response);
  }

  // Stores `bytes` at `offset` of object 0 through an object of its own.
  void Store(int64_t offset, const std::string& bytes) {
    CachedObject* writer = Make(0, blocked());
    Write(writer, offset, bytes);
    ASSERT_TRUE(WriteBack(writer));
    Forget(writer);
  }

  std::string Load(Range range) {
    CachedObject* reader = Make(0, blocked());
    int64_t served = 0;
    std::string out = ReadAll(reader, range, &served);
    EXPECT_EQ(range.size(), served);
    Forget(reader);
    return out;
  }

  // A new object as the cache makes it: the table's reference taken and
  // memory reserved for the whole object.
  CachedObject* Make(int64_t object_no, bool blocked, bool is_ec = false,
                     FileSizeHolder* holder = nullptr) {
    if (holder == nullptr) holder = &holder_;
    auto prepare = [this] {
      prepared_.fetch_add(1);
      return true;
    };
    auto finish = [this](bool prepared) {
      EXPECT_TRUE(prepared);
      finished_.fetch_add(1);
    };
    CachedObjectParams params{.storage = stub_.get(),
                              .file_id = &file_id_,
                              .object_no = object_no,
                              .object_size = kObject,
                              .block_size = kBlock,
                              .is_ec_file = is_ec,
                              .config = &config_,
                              .file_size_holder = holder,
                              .storage_io = io_.get(),
                              .storage_write_io = write_io_.get(),
                              .prepare_request_cb = prepare,
                              .finish_request_cb = finish};
    std::unique_ptr<CachedObject> object =
        NewCachedObject(blocked, std::move(params), PagecacheStoreCallback());
    object->refcount()->Increase();
    object->ReserveMemory(Range(0, kObject));
    objects_.push_back(std::move(object));
    return objects_.back().get();
  }

  // Drops an object as the cache does, forgetting unwritten data.
  void Drop(std::unique_ptr<CachedObject>* object) {
    if (*object == nullptr) return;
    (*object)->ClearDirtyBlocks(false);
    (*object)->ReleaseMemory();
    EXPECT_TRUE((*object)->TryRemove(true, false));
    object->reset();
  }

  void Forget(CachedObject* object) {
    for (auto& owned : objects_) {
      if (owned.get() == object) Drop(&owned);
    }
  }

  void Write(CachedObject* object, int64_t offset, const std::string& bytes) {
    object->Write(Range(offset, bytes.size()), bytes.data(), false);
  }

  bool WriteBack(CachedObject* object) {
    MutexLock lock(object->mutex());
    return object->WriteBackUnmutexed(&lock, false, false, false);
  }

  bool blocked() const { return GetParam(); }

  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir dir_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  cluster::DataService data_{&peer_};
  std::unique_ptr<testing_rpc::StorageFileStubs> channels_;
  std::unique_ptr<osd::StorageService> stub_;
  CacheConfiguration config_;
  FileSizeHolder holder_;
  std::unique_ptr<StorageIo> io_;
  std::unique_ptr<StorageWriteIo> write_io_;
  const std::string file_id_ = kFileId;
  std::vector<std::unique_ptr<CachedObject>> objects_;
  std::atomic<int> prepared_{0};
  std::atomic<int> finished_{0};
  int64_t baseline_budget_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Layouts, CachedObjectTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Blocked" : "Full";
                         });

// Writes of several shapes reach the data service by write-back and come
// back through a fresh object's load.
TEST_P(CachedObjectTest, WriteWriteBackLoadRoundTrip) {
  struct Case {
    const char* name;
    int64_t offset;
    int64_t size;
  };
  const Case cases[] = {
      {"whole object", 0, kObject},
      {"one block", kBlock, kBlock},
      {"unaligned inside a block", 100, 1000},
      {"across blocks", kBlock - 10, 3 * kBlock + 20},
      {"short tail", 5 * kBlock, 7},
  };
  int64_t object_no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLocalFileSize(object_no * kObject);
    const std::string bytes = Pattern(c.size, static_cast<int>(object_no));
    CachedObject* writer = Make(object_no, blocked());
    Write(writer, c.offset, bytes);
    EXPECT_TRUE(writer->is_dirty());
    EXPECT_TRUE(WriteBack(writer));
    EXPECT_FALSE(writer->is_dirty());
    EXPECT_FALSE(WriteBack(writer)) << "a clean object writes nothing";
    Forget(writer);

    CachedObject* reader = Make(object_no, blocked());
    int64_t served = 0;
    const std::string back = ReadAll(reader, Range(c.offset, c.size), &served);
    EXPECT_EQ(c.size, served);
    EXPECT_TRUE(back == bytes) << "data differs after the round trip";
    // Bytes before the write read as zeros.
    if (c.offset > 0) {
      const std::string before = ReadAll(reader, Range(0, c.offset), &served);
      EXPECT_EQ(std::string(c.offset, '\0'), before);
    }
    Forget(reader);
    ++object_no;
  }
  EXPECT_EQ(prepared_.load(), finished_.load())
      << "every request is bracketed by both callbacks";
}

TEST_P(CachedObjectTest, ReadOfCachedDataSendsNoRequest) {
  SetLocalFileSize(kObject);
  CachedObject* object = Make(0, blocked());
  Write(object, 0, Pattern(kObject, 1));
  const int64_t reads = data_.calls("read");
  int64_t served = 0;
  EXPECT_EQ(Pattern(2 * kBlock, 1).substr(kBlock),
            ReadAll(object, Range(kBlock, kBlock), &served));
  EXPECT_EQ(reads, data_.calls("read"));
}

// The first rule: a write-back that fails keeps the data dirty and
// tells the caller; a later write-back stores it.
TEST_P(CachedObjectTest, FailedWriteBackKeepsDataDirtyAndReports) {
  const std::string bytes = Pattern(3 * kBlock, 4);
  CachedObject* object = Make(0, blocked());
  Write(object, 0, bytes);
  struct Fault {
    const char* name;
    std::optional<pbrpc::ErrorType> error;
    pbrpc::POSIXErrno posix_errno;
  };
  const Fault faults[] = {
      {"device error", pbrpc::DEVICE_IO_ERROR, pbrpc::POSIX_ERROR_NONE},
      {"errno EIO", pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    cluster::DataFault fault;
    fault.method = "write";
    fault.count = 1;
    fault.error = f.error;
    fault.posix_errno = f.posix_errno;
    data_.AddFault(fault);
    EXPECT_THROW(WriteBack(object), VarneloException);
    EXPECT_TRUE(object->is_dirty());
    EXPECT_TRUE(object->RefreshIsDirty());
  }
  data_.ClearFaults();
  EXPECT_TRUE(WriteBack(object));
  Forget(object);
  CachedObject* reader = Make(0, blocked());
  int64_t served = 0;
  EXPECT_TRUE(ReadAll(reader, Range(0, bytes.size()), &served) == bytes);
}

// A load that fails is reported; nothing half-loaded is served later.
TEST_P(CachedObjectTest, FailedLoadIsReportedAndRetriedLater) {
  SetLocalFileSize(kObject);
  CachedObject* writer = Make(0, blocked());
  const std::string bytes = Pattern(kObject, 9);
  Write(writer, 0, bytes);
  ASSERT_TRUE(WriteBack(writer));
  Forget(writer);

  CachedObject* reader = Make(0, blocked());
  cluster::DataFault fault;
  fault.method = "read";
  fault.count = 1;
  fault.error = pbrpc::ERRNO;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  data_.AddFault(fault);
  int64_t served = 0;
  EXPECT_THROW(ReadAll(reader, Range(0, kObject), &served), VarneloException);
  EXPECT_TRUE(ReadAll(reader, Range(0, kObject), &served) == bytes);
  EXPECT_EQ(kObject, served);
}

// Checksum mismatches are read again with verification; a persistent one
// fails the read and never returns the bad data.
TEST_P(CachedObjectTest, ChecksumMismatchesAreRetriedThenFail) {
  SetLocalFileSize(kObject);
  CachedObject* writer = Make(0, blocked());
  const std::string bytes = Pattern(kObject, 2);
  Write(writer, 0, bytes);
  ASSERT_TRUE(WriteBack(writer));
  Forget(writer);

  CacheMetrics& metrics = GetCacheMetrics();
  {
    CachedObject* reader = Make(0, blocked());
    cluster::DataFault fault;
    fault.method = "read";
    fault.count = 2;
    fault.corrupt_data = true;
    data_.AddFault(fault);
    const int64_t errors = metrics.read_crc_errors.Get();
    const int64_t reads_before = data_.calls("read");
    int64_t served = 0;
    EXPECT_TRUE(ReadAll(reader, Range(0, kObject), &served) == bytes);
    EXPECT_EQ(2, metrics.read_crc_errors.Get() - errors);
    EXPECT_EQ(3, data_.calls("read") - reads_before);
    // The first attempt trusts the stored checksums, the retries ask the
    // service to verify them.
    std::vector<cluster::RecordedRequest> recorded = data_.recorded_requests();
    std::vector<bool> verify;
    for (const auto& r : recorded) {
      if (r.method == "read")
        verify.push_back(r.request.read_request().verify_crc());
    }
    ASSERT_GE(verify.size(), 3u);
    EXPECT_EQ((std::vector<bool>{false, true, true}),
              std::vector<bool>(verify.end() - 3, verify.end()));
    Forget(reader);
  }
  {
    CachedObject* reader = Make(0, blocked());
    cluster::DataFault fault;
    fault.method = "read";
    fault.count = 3;
    fault.bad_crc = true;
    data_.AddFault(fault);
    const int64_t fatal = metrics.read_crc_errors_fatal.Get();
    int64_t served = 0;
    try {
      ReadAll(reader, Range(0, kObject), &served);
      ADD_FAILURE() << "a persistent checksum error must fail the read";
    } catch (const ErrorResponseException& e) {
      EXPECT_EQ(pbrpc::OBJECT_CHECKSUM_MISMATCH, e.error_type());
    }
    EXPECT_EQ(1, metrics.read_crc_errors_fatal.Get() - fatal);
    EXPECT_FALSE(reader->IsBlockPresent(0));
    data_.ClearFaults();
    EXPECT_TRUE(ReadAll(reader, Range(0, kObject), &served) == bytes);
  }
}

// Answers that lack blocks or data. Blocks left out of an answer hold
// nothing at the service and read as zeros; a block whose data was cut
// short fails its checksum and is read again. Never stale memory, never
// bytes the service did not store.
TEST_P(CachedObjectTest, ShortAnswersNeverServeWrongBytes) {
  SetLocalFileSize(kObject);
  const std::string bytes = Pattern(kObject, 3);
  Store(0, bytes);
  struct Case {
    const char* name;
    int64_t drop_blocks;
    int64_t short_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"two blocks left out", 2, 0,
       bytes.substr(0, 6 * kBlock) + std::string(2 * kBlock, '\0')},
      {"last block cut short", 0, 100, bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObject* reader = Make(0, blocked());
    cluster::DataFault fault;
    fault.method = "read";
    fault.count = 1;
    fault.drop_blocks = c.drop_blocks;
    fault.short_bytes = c.short_bytes;
    data_.AddFault(fault);
    int64_t served = 0;
    const std::string back = ReadAll(reader, Range(0, kObject), &served);
    ASSERT_EQ(kObject, served);
    EXPECT_TRUE(back == c.expected);
    data_.ClearFaults();
    Forget(reader);
  }
}

TEST_P(CachedObjectTest, AsyncWriteBackStoresDataOrKeepsItDirty) {
  const std::string bytes = Pattern(2 * kBlock, 5);
  CachedObject* object = Make(0, blocked());
  Write(object, 0, bytes);
  {
    cluster::DataFault fault;
    fault.method = "write";
    fault.count = 1;
    fault.error = pbrpc::OUT_OF_QUOTA;
    data_.AddFault(fault);
    MutexLock lock(object->mutex());
    object->StartAsyncWriteDirtyBlocksToOSD();
    object->WaitForAsyncWrite(&lock);
  }
  EXPECT_TRUE(object->is_dirty());
  EXPECT_FALSE(config_.last_async_writeback_succeeded());
  object->MaybeStartAsyncWriteBack();  // refused after a failure
  EXPECT_FALSE(object->write_to_osd_in_progress());
  {
    MutexLock lock(object->mutex());
    object->StartAsyncWriteDirtyBlocksToOSD();
    object->WaitForAsyncWrite(&lock);
  }
  EXPECT_FALSE(object->is_dirty());
  EXPECT_TRUE(config_.last_async_writeback_succeeded());
  Forget(object);
  CachedObject* reader = Make(0, blocked());
  int64_t served = 0;
  EXPECT_TRUE(ReadAll(reader, Range(0, bytes.size()), &served) == bytes);
}

// A writer that waited for a write-back which then cleaned the object
// leaves it dirty: the cache picks write-backs and evictions by that flag.
TEST_P(CachedObjectTest, WriteThatWaitedForAWriteBackLeavesTheObjectDirty) {
  CachedObject* object = Make(0, blocked());
  Write(object, 0, Pattern(kBlock, 1));
  cluster::DataFault slow;
  slow.method = "write";
  slow.count = 1;
  slow.delay = std::chrono::milliseconds(3000);
  data_.AddFault(slow);
  CounterMetric& waits = GetCacheMetrics().blocked_waiting_for_async_write;
  const int64_t waits_before = waits.Get();
  {
    MutexLock lock(object->mutex());
    object->StartAsyncWriteDirtyBlocksToOSD();
  }
  const std::string second = Pattern(kBlock, 2);
  // The answer is held back long enough for the writer to be waiting
  // when it comes.
  std::thread writer([&] { Write(object, kBlock, second); });
  writer.join();
  {
    MutexLock lock(object->mutex());
    object->WaitForAsyncWrite(&lock);
  }
  if (waits.Get() == waits_before) {
    GTEST_SKIP() << "the writer came after the write-back had ended";
  }
  EXPECT_TRUE(object->is_dirty());
  EXPECT_TRUE(WriteBack(object)) << "the second block was not written back";
  EXPECT_FALSE(object->is_dirty());
  Forget(object);
  EXPECT_TRUE(Load(Range(kBlock, kBlock)) == second);
}

TEST_P(CachedObjectTest, ReadBeyondTheLocalFileSizeServesNothing) {
  SetLocalFileSize(kBlock);
  CachedObject* object = Make(0, blocked());
  Write(object, 0, Pattern(100, 1));
  int64_t served = -1;
  ReadAll(object, Range(2 * kBlock, kBlock), &served);
  EXPECT_EQ(0, served);
}

TEST_P(CachedObjectTest, ReadDirtyAndDiscardHandsOverAndForgets) {
  CachedObject* object = Make(0, blocked());
  const std::string bytes = Pattern(2 * kBlock, 6);
  Write(object, kBlock, bytes);
  std::string out(4 * kBlock, '\x55');
  ReadResultCollector collector(out.size(), out.data());
  BlockMarker read(4 * kBlock, kBlock);
  BlockMarkerView view = read.CreateView(Range(0, 4 * kBlock));
  object->ReadDirtyAndDiscard(Range(0, 4 * kBlock), collector.GetView(), &view);
  EXPECT_TRUE(out.substr(kBlock, 2 * kBlock) == bytes);
  EXPECT_FALSE(read.IsBlockMarked(0));
  EXPECT_TRUE(read.IsRangeMarked(Range(kBlock, 2 * kBlock)));
  EXPECT_FALSE(object->is_dirty());
  EXPECT_FALSE(WriteBack(object));
}

TEST_P(CachedObjectTest, TryRemoveRefusesWhileUsedOrDirty) {
  CachedObject* object = Make(0, blocked());
  Write(object, 0, Pattern(10, 1));
  // Dirty, nobody else: refused, the table keeps its reference.
  EXPECT_FALSE(object->TryRemove(false, false));
  EXPECT_EQ(1, object->refcount()->value());
  // Three references, the caller holds one: refused without change.
  object->refcount()->Increase();
  object->refcount()->Increase();
  EXPECT_FALSE(object->TryRemove(false, true));
  EXPECT_EQ(3, object->refcount()->value());
  object->refcount()->Decrease();
  object->refcount()->Decrease();
  // A busy mutex: the object stays in the table with its reference.
  object->ClearDirtyBlocks(true);
  {
    MutexLock lock(object->mutex());
    std::thread remover([&] {
      EXPECT_THROW(object->TryRemove(false, false), MutexNotAcquiredException);
    });
    remover.join();
  }
  EXPECT_EQ(1, object->refcount()->value());
}

// Removal waits for the users in flight and then finds what they left:
// a user that wrote back leaves a clean object that may go.
TEST_P(CachedObjectTest, TryRemoveWaitsForUsersThreaded) {
  CachedObject* object = Make(0, blocked());
  object->refcount()->Increase();
  std::atomic<bool> started{false};
  std::thread user([&] {
    started.store(true);
    Write(object, 0, Pattern(3 * kBlock, 2));
    EXPECT_TRUE(WriteBack(object));
    object->refcount()->Decrease();
  });
  while (!started.load()) std::this_thread::yield();
  EXPECT_TRUE(object->TryRemove(true, false));
  user.join();
  EXPECT_EQ(0, object->refcount()->value());
  object->ReleaseMemory();
  for (auto& owned : objects_) {
    if (owned.get() == object) owned.reset();
  }
  EXPECT_TRUE(Load(Range(0, 3 * kBlock)) == Pattern(3 * kBlock, 2));
}

TEST_P(CachedObjectTest, PinnedObjectStaysRegardlessOfAge) {
  CachedObject* object = Make(0, blocked());
  const int64_t far_future = object->last_access_time() + (int64_t{1} << 60);
  EXPECT_FALSE(object->IsBusyOrRecentlyUsed(far_future));
  EXPECT_FALSE(object->Pin());
  EXPECT_TRUE(object->IsBusyOrRecentlyUsed(far_future));
  EXPECT_TRUE(object->Unpin());
}

TEST_P(CachedObjectTest, MemoryIsChargedOnceAndGivenBack) {
  auto allocator = ObjectCacheAllocator::Get();
  const int64_t before = allocator->GetCurrentCacheSize();
  CachedObject* object = Make(0, blocked());
  const int64_t charged = allocator->GetCurrentCacheSize() - before;
  EXPECT_EQ(kObject, charged);
  EXPECT_EQ(0, object->ReserveMemory(Range(0, kObject)));
  Write(object, 0, Pattern(kBlock, 1));
  ASSERT_TRUE(WriteBack(object));
  object->CreateSnapshotOfBlock(0);
  EXPECT_EQ(kObject + kBlock, allocator->GetCurrentCacheSize() - before);
  object->DropSnapshots({0, 1});
  EXPECT_EQ(kObject, allocator->GetCurrentCacheSize() - before);
  EXPECT_EQ(kObject, object->ReleaseMemory());
  EXPECT_EQ(0, object->ReleaseMemory());
  EXPECT_EQ(before, allocator->GetCurrentCacheSize());
}

// A snapshot keeps the block as it was when taken, written back or still
// dirty (a row's write-back leaves a block dirty where only its own stripe
// failed), until it is dropped; the block itself goes on changing.
TEST_P(CachedObjectTest, SnapshotKeepsTheBlockAsTakenCleanOrDirty) {
  struct Case {
    const char* name;
    bool written_back;
  };
  const Case cases[] = {{"clean block", true}, {"dirty block", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObject* object = Make(0, blocked());
    const std::string taken = Pattern(kBlock, 1);
    Write(object, 0, taken);
    if (c.written_back) {
      ASSERT_TRUE(WriteBack(object));
    }
    object->CreateSnapshotOfBlock(0);
    const std::string later = Pattern(kBlock, 2);
    Write(object, 0, later);
    auto bytes = [](const BufferView& view) {
      return std::string(view.memory(), view.memory() + view.size());
    };
    EXPECT_TRUE(bytes(object->GetSnapshotOrBlockBuffer(0)) == taken);
    EXPECT_TRUE(object->HasDirtyBlocks());
    object->DropAllSnapshots();
    EXPECT_TRUE(bytes(object->GetSnapshotOrBlockBuffer(0)) == later);
    Forget(object);
  }
}

// Readers and writers of one object on several threads, then one
// write-back: every write is stored exactly.
TEST_P(CachedObjectTest, ConcurrentReadersAndWriters) {
  CachedObject* object = Make(0, blocked());
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each writer owns two blocks; readers read everything.
      const int64_t offset = int64_t{t} * 2 * kBlock;
      for (int round = 0; round < kRounds; ++round) {
        const std::string bytes = Pattern(2 * kBlock - 3, t * 1000 + round);
        object->Write(Range(offset + 1, bytes.size()), bytes.data(), false);
        std::string out(kObject, '\0');
        ReadResultCollector collector(kObject, out.data());
        object->Read(Range(0, kObject), collector.GetView(), false, nullptr);
        if (round % 10 == 0) {
          MutexLock lock(object->mutex());
          if (!object->write_to_osd_in_progress()) {
            object->StartAsyncWriteDirtyBlocksToOSD();
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  {
    MutexLock lock(object->mutex());
    object->WaitForAsyncWrite(&lock);
  }
  WriteBack(object);
  Forget(object);
  CachedObject* reader = Make(0, blocked());
  for (int t = 0; t < kThreads; ++t) {
    const std::string expected =
        Pattern(2 * kBlock - 3, t * 1000 + kRounds - 1);
    int64_t served = 0;
    EXPECT_TRUE(ReadAll(reader,
                        Range(int64_t{t} * 2 * kBlock + 1, expected.size()),
                        &served) == expected)
        << "writer " << t;
  }
}

// Per-stripe outcomes of a preload for erasure coding, by the data
// service's answer; the preload itself never throws.
TEST_P(CachedObjectTest, LoadToCacheReportsFailuresAsResponses) {
  struct Case {
    const char* name;
    std::optional<pbrpc::ErrorType> error;
    pbrpc::POSIXErrno posix_errno;
    EcIOResponse expected;
  };
  const Case cases[] = {
      {"success", std::nullopt, pbrpc::POSIX_ERROR_NONE, EcIOResponse::SUCCESS},
      {"device error", pbrpc::DEVICE_IO_ERROR, pbrpc::POSIX_ERROR_NONE,
       EcIOResponse::OUTDATED},
      {"unreadable", pbrpc::ENTITY_UNREADABLE, pbrpc::POSIX_ERROR_NONE,
       EcIOResponse::OUTDATED},
      {"not found", pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_NONE,
       EcIOResponse::LOST},
      {"errno ENOENT", pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT,
       EcIOResponse::NOT_FOUND},
      {"errno EIO", pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO, EcIOResponse::RETRY},
      {"other error", pbrpc::ACCESS_DENIED, pbrpc::POSIX_ERROR_NONE,
       EcIOResponse::RETRY},
  };
  StorageMetrics& metrics = GetStorageMetrics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedObject* object = Make(0, blocked(), true);
    if (c.error.has_value()) {
      cluster::DataFault fault;
      fault.method = "read";
      fault.count = 1;
      fault.error = c.error;
      fault.posix_errno = c.posix_errno;
      data_.AddFault(fault);
    }
    const int64_t rmw = metrics.rmw_preloaded_bytes.Get();
    // Coding rows preload with retrying left to themselves.
    ScopedRpcRetryMode only_redirect(kRpcRetryModeOnlyRedirect, true);
    EcIOResponse response = EcIOResponse::NONE;
    object->LoadToCache(Range(0, 2 * kBlock), true, &response);
    EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(response));
    if (!c.error.has_value()) {
      EXPECT_GE(metrics.rmw_preloaded_bytes.Get(), rmw);
      EXPECT_FALSE(object->AreAllBlocksRead());
    }
    data_.ClearFaults();
    Forget(object);
  }
}

// Another client appended to the object: the write-back is refused, the
// object is reloaded with the other client's bytes, this client's writes
// are applied again and the write-back is retried.
TEST_P(CachedObjectTest, ConcurrentAppendIsMergedAndRetried) {
  config_.set_handle_concurrent_appends(true);
  FileSizeHolder other_holder(kObject, kFileId, false, nullptr, false);
  SetLocalFileSize(0, &other_holder);
  CachedObject* other = Make(0, blocked(), false, &other_holder);
  const std::string theirs = Pattern(100, 1);
  Write(other, 0, theirs);
  ASSERT_TRUE(WriteBack(other));
  Forget(other);

  CachedObject* mine = Make(0, blocked());
  const std::string ours = Pattern(100, 2);
  Write(mine, 100, ours);
  cluster::DataFault fault;
  fault.method = "write";
  fault.count = 1;
  fault.error = pbrpc::CONCURRENT_MODIFICATION;
  data_.AddFault(fault);
  const int64_t handled =
      GetCacheMetrics().handled_concurrent_modification_errors.Get();
  EXPECT_TRUE(WriteBack(mine));
  EXPECT_EQ(1, GetCacheMetrics().handled_concurrent_modification_errors.Get() -
                   handled);
  EXPECT_FALSE(mine->is_dirty());
  Forget(mine);
  EXPECT_TRUE(Load(Range(0, 200)) == theirs + ours);
}

// The reload after a concurrent modification fails: nothing of this
// client's data is lost, the caller learns of the failure, a later
// write-back stores it.
TEST_P(CachedObjectTest, FailedReloadAfterConcurrentModificationKeepsData) {
  config_.set_handle_concurrent_appends(true);
  CachedObject* mine = Make(0, blocked());
  const std::string ours = Pattern(300, 4);
  Write(mine, 50, ours);
  cluster::DataFault refuse;
  refuse.method = "write";
  refuse.count = 1;
  refuse.error = pbrpc::CONCURRENT_MODIFICATION;
  data_.AddFault(refuse);
  cluster::DataFault fail;
  fail.method = "read";
  fail.count = 1;
  fail.error = pbrpc::ERRNO;
  fail.posix_errno = pbrpc::POSIX_ERROR_EIO;
  data_.AddFault(fail);
  EXPECT_THROW(WriteBack(mine), PosixErrorException);
  EXPECT_TRUE(mine->is_dirty());
  data_.ClearFaults();
  EXPECT_TRUE(WriteBack(mine));
  Forget(mine);
  EXPECT_TRUE(Load(Range(50, ours.size())) == ours);
}

// Without concurrent-append handling, and when the service refuses for
// ever, the refusal reaches the caller and the data stays dirty.
TEST_P(CachedObjectTest, ConcurrentModificationReachesTheCaller) {
  for (bool handle : {false, true}) {
    SCOPED_TRACE(handle);
    config_.set_handle_concurrent_appends(handle);
    CachedObject* object = Make(0, blocked());
    Write(object, 0, Pattern(100, 3));
    cluster::DataFault fault;
    fault.method = "write";
    fault.error = pbrpc::CONCURRENT_MODIFICATION;
    data_.AddFault(fault);
    try {
      WriteBack(object);
      ADD_FAILURE() << "the write-back cannot succeed";
    } catch (const ErrorResponseException& e) {
      EXPECT_EQ(pbrpc::CONCURRENT_MODIFICATION, e.error_type());
    }
    EXPECT_TRUE(object->is_dirty());
    data_.ClearFaults();
    Forget(object);
  }
}

TEST_P(CachedObjectTest, DeallocateZeroesTheRangeAtTheService) {
  SetLocalFileSize(kObject);
  const std::string bytes = Pattern(4 * kBlock, 8);
  Store(0, bytes);
  CachedObject* object = Make(0, blocked());
  const Range hole(100, 2 * kBlock);
  object->Deallocate(hole.Begin(), hole.size());
  EXPECT_FALSE(object->is_dirty());
  Forget(object);
  std::string expected = bytes;
  std::fill(expected.begin() + hole.Begin(), expected.begin() + hole.End(),
            '\0');
  EXPECT_TRUE(Load(Range(0, 4 * kBlock)) == expected);
  // The whole block inside the hole went as a deallocation, the partial
  // ones as zeros.
  bool deallocated = false;
  for (const auto& r : data_.recorded_requests()) {
    if (r.method == "write" && r.request.write_request().deallocate_blocks()) {
      deallocated = true;
      ASSERT_EQ(1, r.request.write_request().block_metadata_size());
      EXPECT_EQ(1, r.request.write_request().block_metadata(0).block_number());
    }
  }
  EXPECT_TRUE(deallocated);
}

// A hole that reaches the end of the object's data inside a block: that
// last block is shorter than a block and cannot go as a deallocation, so
// its bytes go as zeros by write-back.
TEST_P(CachedObjectTest, DeallocateUpToAnUnalignedEndZeroesTheLastBlock) {
  constexpr int64_t kEnd = 2 * kBlock + 1588;
  struct Case {
    const char* name;
    int64_t offset;
  };
  const Case cases[] = {
      {"all the data", 0},
      {"from inside the first block", 100},
      {"from inside the last full block", kBlock + 7},
      {"only the short last block", 2 * kBlock},
      {"inside the short last block", 2 * kBlock + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLocalFileSize(kEnd);
    const std::string bytes = Pattern(kEnd, static_cast<int>(c.offset));
    Store(0, bytes);
    CachedObject* object = Make(0, blocked());
    object->Deallocate(c.offset, kEnd - c.offset);
    EXPECT_FALSE(object->is_dirty());
    Forget(object);
    std::string expected = bytes;
    std::fill(expected.begin() + c.offset, expected.end(), '\0');
    EXPECT_TRUE(Load(Range(0, kEnd)) == expected);
  }
}

// A partial write needs the old bytes of its edge blocks: the full layout
// loads the whole object, the blocked one only the edge block.
TEST_P(CachedObjectTest, PartialWriteLoadsOldDataFirst) {
  SetLocalFileSize(kObject);
  const std::string bytes = Pattern(kObject, 4);
  Store(0, bytes);
  CachedObject* object = Make(0, blocked());
  const int64_t rmw = GetStorageMetrics().read_modify_write.Get();
  const int64_t reads = data_.calls("read");
  const std::string patch = Pattern(10, 5);
  Write(object, kBlock + 1, patch);
  EXPECT_EQ(1, GetStorageMetrics().read_modify_write.Get() - rmw);
  EXPECT_EQ(1, data_.calls("read") - reads);
  ASSERT_TRUE(WriteBack(object));
  Forget(object);
  std::string expected = bytes;
  expected.replace(kBlock + 1, patch.size(), patch);
  EXPECT_TRUE(Load(Range(0, kObject)) == expected);
}

// An object forgets blocks whose stored bytes changed, clean or holding
// bytes written since (before or after the forgetting): the next read
// loads the forgotten blocks again around the written bytes, which stay,
// and a block that holds written bytes is not forgotten at all.
TEST_P(CachedObjectTest, ForgottenCleanBlocksLoadAgainAroundWrites) {
  for (const bool written_first : {false, true}) {
    SCOPED_TRACE(written_first ? "written, then forgotten"
                               : "forgotten, then written");
    SetLocalFileSize(kObject);
    Store(0, Pattern(kObject, 11));
    CachedObject* object = Make(0, blocked());
    int64_t served = 0;
    ReadAll(object, Range(0, kObject), &served);
    ASSERT_EQ(kObject, served);
    const std::string stored = Pattern(kObject, 12);
    Store(0, stored);
    const std::string patch = Pattern(10, 13);
    if (written_first) Write(object, 0, patch);
    object->ForgetCleanBlocks({0, 1});
    if (!written_first) Write(object, 0, patch);
    const std::string read = ReadAll(object, Range(0, kObject), &served);
    ASSERT_EQ(kObject, served);
    EXPECT_TRUE(read.substr(0, patch.size()) == patch);
    if (written_first) {
      // The written block kept the bytes it held around the patch.
      EXPECT_TRUE(
          read.substr(patch.size(), kBlock - patch.size()) ==
          Pattern(kObject, 11).substr(patch.size(), kBlock - patch.size()));
    }
    EXPECT_TRUE(read.substr(kBlock, kBlock) == stored.substr(kBlock, kBlock));
    ASSERT_TRUE(WriteBack(object));
    Forget(object);
  }
}

// The stored object got shorter (another writer's truncate) while this
// client holds it whole with a dirty block: the forgotten blocks past the
// new stored end read as zeros, not as the bytes forgotten.
TEST_P(CachedObjectTest, ForgottenBlocksPastAShorterStoredEndReadAsZeros) {
  SetLocalFileSize(kObject);
  Store(0, Pattern(kObject, 14));
  CachedObject* object = Make(0, blocked());
  int64_t served = 0;
  ReadAll(object, Range(0, kObject), &served);
  ASSERT_EQ(kObject, served);
  osd::StorageServiceRequest cut;
  cut.set_storage_file_id(kFileId);
  *cut.mutable_on_disk_format() = Format();
  cut.mutable_truncate_request()->set_new_file_size(2 * kBlock);
  cut.mutable_truncate_request()->set_truncate_epoch(1);
  data_.store(1)->Truncate(cut);
  const std::string patch = Pattern(10, 15);
  Write(object, 0, patch);
  object->ForgetCleanBlocks({1, 2, 3, 4, 5, 6, 7});
  const std::string read = ReadAll(object, Range(0, kObject), &served);
  ASSERT_EQ(kObject, served);
  EXPECT_TRUE(read.substr(0, patch.size()) == patch);
  EXPECT_TRUE(read.substr(kBlock, kBlock) ==
              Pattern(kObject, 14).substr(kBlock, kBlock));
  EXPECT_TRUE(read.substr(2 * kBlock) ==
              std::string(kObject - 2 * kBlock, '\0'))
      << "a block past the stored end reads the bytes forgotten";
  ASSERT_TRUE(WriteBack(object));
  Forget(object);
}

TEST_P(CachedObjectTest, VolatileWriteIsNeverWrittenBack) {
  CachedObject* object = Make(0, blocked());
  const std::string bytes = Pattern(kBlock, 6);
  BlockMarker padding(kObject, kBlock);
  object->WriteVolatile(Range(0, kBlock), bytes.data(), padding);
  EXPECT_FALSE(object->is_dirty());
  EXPECT_FALSE(WriteBack(object));
  int64_t served = 0;
  SetLocalFileSize(kBlock);
  EXPECT_TRUE(ReadAll(object, Range(0, kBlock), &served) == bytes);
}

// Parity and raw blocks of an erasure-coded object go out with the coding
// options and come back as stored.
TEST_P(CachedObjectTest, ParityAndRawBlocksOfCodedObjectsRoundTrip) {
  CachedObject* object = Make(0, blocked(), true);
  const std::string parity = Pattern(kBlock, 7);
  char* memory = object->PrepareParityBlock(1);
  std::memcpy(memory, parity.data(), kBlock);
  object->CommitFileSizeUpToBlock(1);
  const std::string raw = Pattern(kBlock, 8);
  object->WriteRaw(2, raw.data(), kBlock, false, false);
  EXPECT_TRUE(object->is_dirty());
  const std::string owner = "lease-owner";
  // The data service takes coded writes only from the stripe's lease holder.
  osd::StorageServiceRequest lease;
  lease.set_storage_file_id(kFileId);
  *lease.mutable_on_disk_format() = Format();
  osd::Lock* lock = lease.mutable_set_lock_request()->add_lock();
  lock->set_owner_id(owner);
  lock->set_offset(0);
  lock->set_length(-1);
  lock->set_lock_namespace(osd::Lock::EC_LEASE);
  lock->set_exclusive(true);
  data_.store(1)->SetLock(lease);
  // The data service checks the expected commit id against what it holds:
  // 0 (none) for a fresh object, then what the first write-back set.
  EXPECT_TRUE(object->WriteBackEc(4, false, 0, &owner));
  object->WriteRaw(2, raw.data(), kBlock, false, false);
  EXPECT_TRUE(object->WriteBackEc(5, false, 4, &owner));
  EXPECT_FALSE(object->WriteBackEc(6, false, 5, &owner));
  bool seen = false;
  for (const auto& r : data_.recorded_requests()) {
    if (r.method != "write") continue;
    EXPECT_EQ(owner, r.request.lock_owner_id());
    const auto& ec = r.request.write_request().write_ec_options();
    if (ec.object_commit_id() != 5) continue;
    seen = true;
    ASSERT_EQ(1, ec.expected_object_commit_id_size());
    EXPECT_EQ(4, ec.expected_object_commit_id(0));
  }
  EXPECT_TRUE(seen);
  Forget(object);
  EXPECT_TRUE(Load(Range(kBlock, 2 * kBlock)) == parity + raw);
}

// The owner's part an encrypted object needs: block operations over a real
// AES-XTS key, tweaked by the block's number in the stripe file.
class EncryptingOwner : public CachedObjectOwner {
 public:
  EncryptingOwner()
      : crypto_(std::string(32, '\x11') + std::string(32, '\x22'),
                pbrpc::AES_XTS_256) {}
  std::unique_ptr<EncryptDecryptBufferOperations>
  CreateEncryptDecryptOperations(int64_t object_no, int32_t block_no,
                                 int64_t start_offset) override {
    return std::make_unique<EncryptDecryptBufferOperations>(
        start_offset, Tweak(object_no, block_no), kBlock, &crypto_);
  }
  std::unique_ptr<DecryptRpcBufferOperations> CreateDecryptRpcOperations(
      int64_t object_no, int32_t block_no, int64_t start_offset) override {
    return std::make_unique<DecryptRpcBufferOperations>(
        start_offset, Tweak(object_no, block_no), kBlock, &crypto_);
  }
  bool TryDropIfClean(int64_t, bool) override { return false; }

 private:
  static int32_t Tweak(int64_t object_no, int32_t block_no) {
    return static_cast<int32_t>(object_no * (kObject / kBlock) + block_no);
  }
  OpenSslAesCrypt crypto_;
};

// Encrypted files: what the service stores is not the plaintext, and it
// reads back as the plaintext through either layout, also for a last
// block that is only partly written.
TEST_P(CachedObjectTest, EncryptedDataRoundTrips) {
  pbrpc::OnDiskFormat format = Format();
  format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  CacheConfiguration config(Policy(), false, 0, true);
  config.SetOnDiskFormat(format);
  ASSERT_TRUE(config.is_file_encrypted());
  StorageIo io(kBlock, &config);
  StorageWriteIo write_io(kBlock, &config);
  auto owner = std::make_shared<EncryptingOwner>();
  stub_->channel()->SetPrepareCallback(
      [format](google::protobuf::Message* message, const std::string&,
               pbrpc::RPCHeader_ErrorResponse*) {
        auto* request = static_cast<osd::StorageServiceRequest*>(message);
        request->set_storage_file_id(kFileId);
        *request->mutable_on_disk_format() = format;
      });
  auto make = [&](CacheConfiguration* c, StorageIo* i, StorageWriteIo* w,
                  std::shared_ptr<CachedObjectOwner> o) {
    CachedObjectParams params{.cache = std::move(o),
                              .storage = stub_.get(),
                              .file_id = &file_id_,
                              .object_no = 1,
                              .object_size = kObject,
                              .block_size = kBlock,
                              .config = c,
                              .file_size_holder = &holder_,
                              .storage_io = i,
                              .storage_write_io = w,
                              .prepare_request_cb = [] { return true; },
                              .finish_request_cb = [](bool) {}};
    std::unique_ptr<CachedObject> object =
        NewCachedObject(blocked(), std::move(params), PagecacheStoreCallback());
    object->refcount()->Increase();
    object->ReserveMemory(Range(0, kObject));
    objects_.push_back(std::move(object));
    return objects_.back().get();
  };
  SetLocalFileSize(kObject);
  const std::string bytes = Pattern(2 * kBlock + 500, 9);
  CachedObject* writer = make(&config, &io, &write_io, owner);
  Write(writer, 0, bytes);
  ASSERT_TRUE(WriteBack(writer));
  Forget(writer);

  CachedObject* reader = make(&config, &io, &write_io, owner);
  int64_t served = 0;
  EXPECT_TRUE(ReadAll(reader, Range(0, bytes.size()), &served) == bytes);
  EXPECT_TRUE(ReadAll(reader, Range(kBlock + 7, 100), &served) ==
              bytes.substr(kBlock + 7, 100));
  Forget(reader);

  // The same blocks read without the key are ciphertext.
  CacheConfiguration plain(Policy(), false, 0, false);
  pbrpc::OnDiskFormat plain_format = format;
  plain_format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  plain.SetOnDiskFormat(plain_format);
  StorageIo plain_io(kBlock, &plain);
  StorageWriteIo plain_write_io(kBlock, &plain);
  CachedObject* raw = make(&plain, &plain_io, &plain_write_io, nullptr);
  const std::string stored = ReadAll(raw, Range(0, kBlock), &served);
  EXPECT_EQ(kBlock, served);
  EXPECT_FALSE(stored == bytes.substr(0, kBlock));
}

// A prefetched full object hands a range to the page cache (when the
// experimental switch is on) with the bytes the service holds.
TEST_P(CachedObjectTest, PrefetchedFullObjectIsInjectedIntoThePageCache) {
  if (blocked()) GTEST_SKIP() << "only full objects are injected";
  constexpr int64_t kBig = 64 * kBlock;
  pbrpc::OnDiskFormat format = Format();
  format.set_object_size_bytes(kBig);
  stub_->channel()->SetPrepareCallback(
      [format](google::protobuf::Message* message, const std::string&,
               pbrpc::RPCHeader_ErrorResponse*) {
        auto* request = static_cast<osd::StorageServiceRequest*>(message);
        request->set_storage_file_id("injected#0,0");
        *request->mutable_on_disk_format() = format;
      });
  CacheConfiguration config(Policy(), false, 0, false);
  config.SetOnDiskFormat(format);
  FileSizeHolder holder(kBig, "injected#0,0", false, nullptr, false);
  pbrpc::OSDWriteResponse size;
  size.set_size_in_bytes(kBig);
  holder.OverwriteFileSize(size);
  StorageIo io(kBlock, &config);
  StorageWriteIo write_io(kBlock, &config);
  const std::string bytes = Pattern(kBig, 11);

  Mutex mutex;
  ConditionVariable injected;
  std::string handed;
  Range handed_range;
  auto store = [&](int64_t object_no, const char* data, Range range) {
    EXPECT_EQ(0, object_no);
    MutexLock lock(&mutex);
    handed.assign(data, range.size());
    handed_range = range;
    injected.NotifyAll();
  };
  auto make = [&]() {
    auto object = std::make_unique<CachedFullObject>(
        CachedObjectParams{.storage = stub_.get(),
                           .file_id = &file_id_,
                           .object_size = kBig,
                           .block_size = kBlock,
                           .config = &config,
                           .file_size_holder = &holder,
                           .storage_io = &io,
                           .storage_write_io = &write_io,
                           .prepare_request_cb = [] { return true; },
                           .finish_request_cb = [](bool) {}},
        store);
    object->refcount()->Increase();
    object->ReserveMemory(Range(0, kBig));
    objects_.push_back(std::move(object));
    return objects_.back().get();
  };
  CachedObject* writer = make();
  Write(writer, 0, bytes);
  ASSERT_TRUE(WriteBack(writer));
  Forget(writer);

  CachedObject* reader = make();
  EXPECT_EQ(kBig, reader->Read(Range(0, kBig), nullptr, true, nullptr));
  // With the switch on, the range a prefetch asks to inject; no read is in
  // flight now (an injection that meets one leaves the page cache alone).
  const std::string kSwitch = "enable-experimental-pagecache-injection";
  ASSERT_TRUE(SetGlobalConstantFromString(kSwitch, "true"));
  reader->TriggerPagecacheInjection(Range(0, kBig - 131072));
  {
    MutexLock lock(&mutex);
    const auto deadline =
        ConditionVariable::MonotonicClock::now() + std::chrono::seconds(60);
    while (handed.empty() && injected.WaitUntil(&lock, deadline)) {
    }
    EXPECT_EQ(Range(0, kBig - 131072), handed_range);
    EXPECT_TRUE(handed == bytes.substr(0, kBig - 131072));
  }
  EXPECT_TRUE(SetGlobalConstantFromString(kSwitch, "false"));
  Forget(reader);
}

// The full layout's truncate of a known case: 10 000 to 5 000 bytes.
TEST(CachedFullObjectTruncateTest, ShrinkKeepsThePartialBlock) {
  ScopedGlobalBufferPool pool;
  CacheConfiguration config(Policy(), false, 0, false);
  config.SetOnDiskFormat(Format());
  FileSizeHolder holder(kObject, kFileId, false, nullptr, false);
  pbrpc::OSDWriteResponse size;
  size.set_size_in_bytes(0);
  holder.OverwriteFileSize(size);
  StorageIo io(kBlock, &config);
  StorageWriteIo write_io(kBlock, &config);
  const std::string file_id = kFileId;
  CachedFullObject object(
      CachedObjectParams{.file_id = &file_id,
                         .object_size = kObject,
                         .block_size = kBlock,
                         .config = &config,
                         .file_size_holder = &holder,
                         .storage_io = &io,
                         .storage_write_io = &write_io,
                         .prepare_request_cb = [] { return true; },
                         .finish_request_cb = [](bool) {}},
      PagecacheStoreCallback());
  object.refcount()->Increase();
  object.ReserveMemory(Range(0, kObject));
  const std::string bytes = Pattern(10000, 1);
  object.Write(Range(0, 10000), bytes.data(), false);
  object.Truncate(10000, 5000, true);
  {
    MutexLock lock(object.mutex());
    EXPECT_TRUE(object.dirty_blocks_for_testing().IsBlockMarked(1));
    EXPECT_FALSE(object.dirty_blocks_for_testing().IsBlockMarked(2));
    EXPECT_EQ(5000, object.dirty_blocks_for_testing().GetMarkedEnd());
  }
  EXPECT_TRUE(object.IsBlockPresent(1));
  EXPECT_FALSE(object.IsBlockPresent(2));
  EXPECT_EQ(5000, object.initialized_offset_for_testing());
  object.ClearDirtyBlocks(false);
  object.ReleaseMemory();
  EXPECT_TRUE(object.TryRemove(true, false));
}

}  // namespace
}  // namespace varnelo
