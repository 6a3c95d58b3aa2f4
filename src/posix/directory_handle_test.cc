// Copyright the libvarnelo authors.

#include "posix/directory_handle.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc32.h"
#include "base/exceptions.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "posix/posix_helper.h"
#include "time/fake_clock.h"
#include "volume/inode_operations_fixture_for_testing.h"

namespace varnelo {
namespace directory_handle_test {
namespace {

using ::testing::ElementsAre;

pbrpc::DirectoryEntry Entry(const std::string& name, int64_t file_id,
                            bool with_attributes) {
  pbrpc::DirectoryEntry entry;
  entry.set_name(name);
  entry.set_snapshot_version(file_id * 10);
  entry.mutable_stbuf()->set_file_id(file_id);
  if (with_attributes)
    entry.mutable_stbuf()->mutable_posix_attrs()->set_mode(0100644);
  return entry;
}

// What the caller of FillBuffer saw, one line per entry taken:
// "name@offset ino=.. rdev=.. value=.. snap=.. t=..".
struct Reader {
  std::vector<std::string> taken;
  size_t room = 1000;  // entries the buffer takes per call

  FillHelperFunction Fill() {
    return [this](const std::string& name, const std::string* value,
                  const struct stat& st, int64_t snapshot_version,
                  int64_t offset, int64_t first, int64_t second) {
      if (room == 0) return false;
      --room;
      taken.push_back(name + "@" + std::to_string(offset) +
                      " ino=" + std::to_string(st.st_ino) +
                      " rdev=" + std::to_string(st.st_rdev) +
                      " value=" + (value == nullptr ? "null" : *value) +
                      " snap=" + std::to_string(snapshot_version) + " t=" +
                      std::to_string(first) + "," + std::to_string(second));
      return true;
    };
  }
  static ConvertStatFunction Convert() {
    return [](const std::string&, const pbrpc::Stat& stat, struct stat* out) {
      ConvertVarneloStatToUnix(nullptr, stat, out);
    };
  }
};

class FullDirectoryHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowMillis(kNowMs);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  std::unique_ptr<FullDirectoryHandle> Handle() {
    return std::make_unique<FullDirectoryHandle>(
        file_id_t{7},
        [this](file_id_t directory, std::vector<pbrpc::DirectoryEntry>* entries,
               int64_t* ttl_ms, std::map<std::string, std::string>* names) {
          EXPECT_EQ(7u, directory.value());
          ++refills_;
          *entries = listing_;
          *ttl_ms = 5000;
          *names = names_;
        });
  }

  static constexpr int64_t kNowMs = 1700000000000;
  std::vector<pbrpc::DirectoryEntry> listing_ = {
      Entry("a", 11, true), Entry("b", 12, false), Entry("c", 13, true)};
  std::map<std::string, std::string> names_ = {{"c", "volume-c"}};
  int refills_ = 0;
};

TEST_F(FullDirectoryHandleTest, ServesItsListingForTheTimeToLive) {
  auto handle = Handle();
  Reader reader;
  bool completed = false;
  handle->FillBuffer(Reader::Convert(), 0, reader.Fill(), false, &completed);
  EXPECT_TRUE(completed);
  const std::string crc = std::to_string(Crc32("volume-c", 8));
  // An entry without attributes gets a zeroed record and no CRC.
  EXPECT_THAT(reader.taken,
              ElementsAre("a@0 ino=11 rdev=0 value=null snap=110 t=5000,5000",
                          "b@1 ino=0 rdev=0 value=null snap=120 t=5000,5000",
                          "c@2 ino=13 rdev=" + crc +
                              " value=volume-c snap=130 t=5000,5000"));

  // Within the time-to-live the cache answers with what remains of it.
  FakeClock::SetNowMillis(kNowMs + 3000);
  reader.taken.clear();
  handle->FillBuffer(Reader::Convert(), 2, reader.Fill(), false, &completed);
  EXPECT_THAT(reader.taken,
              ElementsAre("c@2 ino=13 rdev=" + crc +
                          " value=volume-c snap=130 t=2000,2000"));
  EXPECT_EQ(1, refills_);

  // After it the listing is fetched again, also in the middle of a listing.
  listing_.erase(listing_.begin());
  FakeClock::SetNowMillis(kNowMs + 5001);
  reader.taken.clear();
  handle->FillBuffer(Reader::Convert(), 1, reader.Fill(), false, &completed);
  EXPECT_EQ(2, refills_);
  EXPECT_TRUE(completed);
  ASSERT_EQ(1u, reader.taken.size());
  EXPECT_EQ("c@1 ino=13 rdev=" + crc + " value=volume-c snap=130 t=5000,5000",
            reader.taken[0]);
}

TEST_F(FullDirectoryHandleTest, OffsetsAndAFullBuffer) {
  auto handle = Handle();
  Reader reader;
  reader.room = 2;
  bool completed = true;
  handle->FillBuffer(Reader::Convert(), 0, reader.Fill(), false, &completed);
  EXPECT_FALSE(completed);
  EXPECT_EQ(2u, reader.taken.size());
  // The refused entry comes first in the next call at its offset.
  reader.room = 10;
  reader.taken.clear();
  handle->FillBuffer(Reader::Convert(), 2, reader.Fill(), false, &completed);
  EXPECT_TRUE(completed);
  EXPECT_EQ(1u, reader.taken.size());
  EXPECT_EQ('c', reader.taken[0][0]);

  // At or past the end: completed without a call of the filler.
  for (int64_t offset : {3, 4, 1000}) {
    reader.taken.clear();
    completed = false;
    handle->FillBuffer(Reader::Convert(), offset, reader.Fill(), false,
                       &completed);
    EXPECT_TRUE(completed) << offset;
    EXPECT_TRUE(reader.taken.empty()) << offset;
  }
  try {
    handle->FillBuffer(Reader::Convert(), -1, reader.Fill(), false, &completed);
    FAIL() << "a negative offset is refused";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINVAL, e.posix_errno());
  }
  EXPECT_EQ(1, refills_);
}

TEST_F(FullDirectoryHandleTest, ListingFaultsAreErrors) {
  listing_.push_back(Entry("", 14, true));
  auto handle = Handle();
  Reader reader;
  bool completed = false;
  EXPECT_THROW(handle->FillBuffer(Reader::Convert(), 0, reader.Fill(), false,
                                  &completed),
               VarneloException);
  EXPECT_EQ(3u, reader.taken.size());

  // A refill that fails leaves the handle to fetch again next time.
  int calls = 0;
  FullDirectoryHandle failing(
      file_id_t{8}, [&calls](file_id_t, auto*, int64_t*, auto*) {
        if (++calls == 1) throw PosixErrorException(EIO, "listing failed");
      });
  EXPECT_THROW(failing.FillBuffer(Reader::Convert(), 0, reader.Fill(), false,
                                  &completed),
               PosixErrorException);
  completed = false;
  failing.FillBuffer(Reader::Convert(), 0, reader.Fill(), false, &completed);
  EXPECT_TRUE(completed);
  EXPECT_EQ(2, calls);

  // A handle released before its first fill frees an empty listing.
  auto never_filled = Handle();
  never_filled.reset();
  EXPECT_EQ(1, refills_);
}

TEST(DirectoryHandleDeathTest, FunctionsMustBeGiven) {
  FullDirectoryHandle handle(file_id_t{1},
                             [](file_id_t, auto*, int64_t*, auto*) {});
  bool completed = false;
  EXPECT_DEATH(
      handle.FillBuffer(nullptr, 0, Reader().Fill(), false, &completed),
      "convert_stat");
  EXPECT_DEATH(
      handle.FillBuffer(Reader::Convert(), 0, nullptr, false, &completed),
      "fill_helper");
}

}  // namespace
}  // namespace directory_handle_test
}  // namespace varnelo

namespace varnelo {
namespace directory_handle_inode_test {
namespace {

using ::testing::ElementsAre;
using testing_inode::InodeClient;
using testing_inode::InodeCluster;
using testing_inode::kRoot;

int64_t SeekCount(const std::string& name) {
  auto metrics = MetricRegistry::Get()->Snapshot();
  return dynamic_cast<CounterMetric*>(metrics.at(name))->Get();
}

// Incremental handles over the inode operations of volume "v" on the
// test cluster, listed in chunks of two entries.
class IncrementalDirectoryHandleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new InodeCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // A directory of the test with the files "a" to "e".
  file_id_t Directory() {
    const file_id_t directory = client_.Mkdir(
        kRoot, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* name : {"a", "b", "c", "d", "e"})
      client_.Create(directory, name);
    return directory;
  }
  std::unique_ptr<IncrementalDirectoryHandle> Handle(file_id_t directory) {
    return std::make_unique<IncrementalDirectoryHandle>("uuid-v", directory, 0,
                                                        &client_.ops(), true);
  }
  // The names taken by one call, as "name@offset" ("..(ino)@offset").
  static std::vector<std::string> Read(DirectoryHandle* handle, int64_t offset,
                                       size_t room, bool dot_dot,
                                       bool* completed) {
    std::vector<std::string> taken;
    handle->FillBuffer(
        [](const std::string&, const pbrpc::Stat& stat, struct stat* out) {
          ConvertVarneloStatToUnix(nullptr, stat, out);
        },
        offset,
        [&](const std::string& name, const std::string*, const struct stat& st,
            int64_t, int64_t at, int64_t, int64_t) {
          if (taken.size() == room) return false;
          const std::string shown =
              name == ".." ? "..(" + std::to_string(st.st_ino) + ")" : name;
          taken.push_back(shown + "@" + std::to_string(at));
          return true;
        },
        dot_dot, completed);
    return taken;
  }

  static InodeCluster* cluster_;
  InodeClient client_{*cluster_, 0, 10, /*chunk_size=*/2};
};
InodeCluster* IncrementalDirectoryHandleTest::cluster_ = nullptr;

// The service lists "." and ".." before the files.
TEST_F(IncrementalDirectoryHandleTest, SequentialReadsAcrossChunks) {
  auto handle = Handle(Directory());
  bool completed = true;
  EXPECT_THAT(Read(handle.get(), 0, 3, false, &completed),
              ElementsAre("..(1)@0", ".@1", "a@2"));
  EXPECT_FALSE(completed);
  // The entry refused last time comes first.
  EXPECT_THAT(Read(handle.get(), 3, 1, false, &completed), ElementsAre("b@3"));
  EXPECT_FALSE(completed);
  EXPECT_THAT(Read(handle.get(), 4, 10, false, &completed),
              ElementsAre("c@4", "d@5", "e@6"));
  EXPECT_TRUE(completed);
  EXPECT_TRUE(Read(handle.get(), 7, 10, false, &completed).empty());
  EXPECT_TRUE(completed);
}

TEST_F(IncrementalDirectoryHandleTest, SeeksBackAndAhead) {
  auto handle = Handle(Directory());
  bool completed = false;
  Read(handle.get(), 0, 4, false, &completed);
  const int64_t backward = SeekCount("/client/readdir/backward_seek");
  const int64_t forward = SeekCount("/client/readdir/forward_seek");
  EXPECT_THAT(Read(handle.get(), 0, 1, false, &completed),
              ElementsAre("..(1)@0"));
  EXPECT_EQ(backward + 1, SeekCount("/client/readdir/backward_seek"));
  EXPECT_THAT(Read(handle.get(), 5, 10, false, &completed),
              ElementsAre("d@5", "e@6"));
  EXPECT_EQ(forward + 1, SeekCount("/client/readdir/forward_seek"));
  EXPECT_TRUE(completed);
}

TEST_F(IncrementalDirectoryHandleTest, DotDotOfAVolumeRoot) {
  auto handle = Handle(Directory());
  bool completed = false;
  // The handle's own ".." (file id 0) at offset 0, the listing after it.
  EXPECT_THAT(Read(handle.get(), 0, 3, true, &completed),
              ElementsAre("..(0)@0", "..(1)@1", ".@2"));
  EXPECT_THAT(Read(handle.get(), 3, 10, true, &completed),
              ElementsAre("a@3", "b@4", "c@5", "d@6", "e@7"));
  EXPECT_TRUE(completed);
  // A handle asked from offset 1 on never hands out its own "..".
  auto other = Handle(handle->directory_id());
  EXPECT_THAT(Read(other.get(), 1, 1, true, &completed),
              ElementsAre("..(1)@1"));
  // Releasing a handle leaves the inode operations to the others.
  handle.reset();
  EXPECT_THAT(Read(other.get(), 2, 1, true, &completed), ElementsAre(".@2"));
}

}  // namespace
}  // namespace directory_handle_inode_test
}  // namespace varnelo
