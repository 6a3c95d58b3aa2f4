// Copyright the libvarnelo authors.
//
// The test data store over many storage files: what deleted files leave
// behind, what a write-out over the limit looks at, deletions racing the
// requests of the same file, and the descriptors a store keeps against the
// process's limit. Every file written is read back.

#include "data_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "scarce_descriptors_for_testing.h"
#include "scoped_temp_dir.h"
#include "storage_calls_for_testing.h"

namespace varnelo::cluster {
// Its own namespace: the tests of a folder compile in batches.
namespace data_store_test {
namespace {

// Objects of one block: a write of one block fills its object.
constexpr int32_t kBlock = 4096;

osd::StorageServiceRequest RequestOn(const std::string& file) {
  osd::StorageServiceRequest r;
  r.set_storage_file_id(file);
  r.mutable_on_disk_format()->set_block_size_bytes(kBlock);
  r.mutable_on_disk_format()->set_object_size_bytes(kBlock);
  return r;
}

void WriteObject(DataStore* store, const std::string& file, int64_t object,
                 const std::string& block, bool sync) {
  osd::StorageServiceRequest r = RequestOn(file);
  r.mutable_write_request()->set_object_number(object);
  r.mutable_write_request()->set_sync(sync);
  r.mutable_write_request()->add_block_metadata()->set_block_number(0);
  store->Write(r, block);
}

void WriteObject(DataStore* store, const std::string& file, int64_t object,
                 uint32_t seed, bool sync) {
  WriteObject(store, file, object, Bytes(kBlock, seed), sync);
}

std::string ReadObject(DataStore* store, const std::string& file,
                       int64_t object) {
  osd::StorageServiceRequest r = RequestOn(file);
  r.mutable_read_request()->set_object_number(object);
  r.mutable_read_request()->set_bytes_to_read(kBlock);
  r.mutable_read_request()->set_verify_crc(true);
  std::string data;
  store->Read(r, &data);
  return data;
}

void DeleteFile(DataStore* store, const std::string& file) {
  osd::StorageServiceRequest r = RequestOn(file);
  r.mutable_delete_file_request();
  store->DeleteFile(r);
}

// Descriptors the test holds until Release: `count` of them, or with kAll
// as many as the process may still open.
class HeldDescriptors {
 public:
  static constexpr int kAll = -1;
  explicit HeldDescriptors(int count) {
    for (int i = 0; i != count; ++i) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~HeldDescriptors() { Release(); }
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;

  void Release() {
    for (const int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// What the store answered `call` with when it refused it; empty when it
// did not. `held` is released first: the sanitizers look at the refusal's
// memory through a pipe, which a process out of descriptors cannot make.
template <typename Call>
std::string Refusal(const Call& call, HeldDescriptors* held) {
  try {
    call();
  } catch (const DataServiceError& e) {
    held->Release();
    return e.what();
  }
  held->Release();
  return "";
}

// The same, holding back a few descriptors of its own.
template <typename Call>
std::string Refusal(const Call& call) {
  HeldDescriptors held(4);
  return Refusal(call, &held);
}

std::string Name(const char* prefix, int i) {
  return prefix + std::to_string(i);
}

// Files made and deleted by the ten thousand leave nothing in memory, and
// the write-outs of a file overwritten over the limit look at that file
// alone, not at the hundreds of others the store holds: the cost of a
// write stays what it was on a fresh store.
TEST(DataStoreTest, DeletedFilesLeaveNothingAndWriteOutsLookAtPendingOnly) {
  constexpr int kKept = 300;
  constexpr int kGone = 10000;
  ScopedTempDir dir;
  DataStoreOptions options;
  options.max_unsynced_bytes = 4 * kBlock;
  DataStore store(dir.path(), options);
  for (int i = 0; i < kKept; ++i) {
    WriteObject(&store, Name("kept", i), 0, i, /*sync=*/true);
  }
  const std::string gone_block(kBlock, 'g');
  for (int i = 0; i < kGone; ++i) {
    // Some of them on disk when they go.
    WriteObject(&store, Name("gone", i), 0, gone_block, /*sync=*/i % 10 == 0);
    DeleteFile(&store, Name("gone", i));
  }
  EXPECT_EQ(store.stats().files_held, kKept);
  EXPECT_EQ(store.unsynced_bytes(), 0);

  const DataStoreStats before = store.stats();
  constexpr int kOverwrites = 200;
  for (int i = 0; i < kOverwrites; ++i) {
    WriteObject(&store, "hot", i % 8, 100000 + i, /*sync=*/false);
  }
  const DataStoreStats after = store.stats();
  const int64_t writes_out = after.writes_out - before.writes_out;
  EXPECT_GE(writes_out, kOverwrites / 2);
  // Each look writes an object out or finds the file's blocks all out.
  EXPECT_LE(after.write_out_visits - before.write_out_visits, 2 * writes_out);
  EXPECT_LE(store.unsynced_bytes(), options.max_unsynced_bytes);

  for (int i = 0; i < kKept; ++i) {
    ASSERT_TRUE(
        SameBytes(ReadObject(&store, Name("kept", i), 0), Bytes(kBlock, i)))
        << i;
  }
  for (int object = 0; object < 8; ++object) {
    EXPECT_TRUE(SameBytes(ReadObject(&store, "hot", object),
                          Bytes(kBlock, 100000 + kOverwrites - 8 + object)))
        << object;
  }
  EXPECT_EQ(ReadObject(&store, Name("gone", 0), 0), "");
  EXPECT_EQ(ReadObject(&store, Name("gone", 1), 0), "");
  store.LoseUnsyncedWrites();
  EXPECT_TRUE(
      SameBytes(ReadObject(&store, Name("kept", 7), 0), Bytes(kBlock, 7)));
}

// A request that took a file's entry just before a deletion let go of it
// lands in the file as it is after the deletion: nothing it wrote is kept
// where no write-out or sync can reach it.
TEST(DataStoreTest, WritesRacingDeletionsOfTheirFileStayReachable) {
  ScopedTempDir dir;
  DataStore store(dir.path());
  std::atomic<bool> writing{true};
  std::thread deleter([&] {
    while (writing.load()) {
      DeleteFile(&store, "raced");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    WriteObject(&store, "raced", i % 4, i, /*sync=*/false);
  }
  writing.store(false);
  deleter.join();
  store.SyncAll();
  EXPECT_EQ(store.unsynced_bytes(), 0);
  EXPECT_LE(store.stats().files_held, 1);
  WriteObject(&store, "raced", 0, 7, /*sync=*/true);
  EXPECT_TRUE(SameBytes(ReadObject(&store, "raced", 0), Bytes(kBlock, 7)));
}

// A store keeps open no more than its share of the descriptor limit, and
// one whose cache alone could take them all still writes its state files
// (opened for a moment each) as the process runs out: the cache makes
// room for them.
TEST(DataStoreTest, KeptFilesLeaveRoomWithinTheDescriptorLimit) {
  struct Case {
    const char* name;
    bool share;  // else a cache larger than the limit
  };
  for (const Case& c : {Case{"its share of the limit", true},
                        Case{"a cache beyond the limit", false}}) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const ScarceDescriptors scarce(160);
    const int open_before = ScarceDescriptors::Open();
    DataStoreOptions options;
    options.open_object_files = c.share ? OpenFilesPerStore(1) : 100000;
    DataStore store(dir.path(), options);
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) {
      // Its object's file, then its state written anew and then appended
      // to by the second sync.
      ASSERT_EQ(Refusal([&] { WriteObject(&store, Name("f", i), 0, i, true); }),
                "")
          << i;
      ASSERT_EQ(Refusal([&] {
                  WriteObject(&store, Name("f", i), 1, i + kFiles, true);
                }),
                "")
          << i;
    }
    if (c.share) {
      rlimit limit;
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
      EXPECT_LE(options.open_object_files, limit.rlim_cur / 2);
      EXPECT_LE(ScarceDescriptors::Open() - open_before,
                static_cast<int>(options.open_object_files));
    }
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(
          SameBytes(ReadObject(&store, Name("f", i), 0), Bytes(kBlock, i)))
          << i;
      ASSERT_TRUE(SameBytes(ReadObject(&store, Name("f", i), 1),
                            Bytes(kBlock, i + kFiles)))
          << i;
    }
  }
}

// A store restarted while the process is out of descriptors refuses what
// it cannot read instead of taking the file's state for missing (and then
// writing over it): the read is an error, not holes, and once there is
// room the file reads back as it was, also after a write.
TEST(DataStoreTest, AStateThatCannotBeReadIsRefusedNotTakenForMissing) {
  ScopedTempDir dir;
  {
    DataStore first(dir.path());
    WriteObject(&first, "f", 0, 5, /*sync=*/true);
  }
  DataStore restarted(dir.path());
  std::string refusal;
  {
    const ScarceDescriptors scarce(8);
    HeldDescriptors all(HeldDescriptors::kAll);
    refusal = Refusal([&] { ReadObject(&restarted, "f", 0); }, &all);
  }
  EXPECT_NE(refusal.find("Too many open files"), std::string::npos) << refusal;
  EXPECT_TRUE(SameBytes(ReadObject(&restarted, "f", 0), Bytes(kBlock, 5)));
  WriteObject(&restarted, "f", 1, 6, /*sync=*/true);
  DataStore again(dir.path());
  EXPECT_TRUE(SameBytes(ReadObject(&again, "f", 0), Bytes(kBlock, 5)));
  EXPECT_TRUE(SameBytes(ReadObject(&again, "f", 1), Bytes(kBlock, 6)));
}

}  // namespace
}  // namespace data_store_test
}  // namespace varnelo::cluster
