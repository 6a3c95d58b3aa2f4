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
#include "posix/posix_helper.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace directory_handle_test {
namespace {

using ::testing::ElementsAre;

pbrpc::DirectoryEntry Entry(const std::string& name, int64_t file_id, bool with_attributes) {
  pbrpc::DirectoryEntry entry;
  entry.set_name(name);
  entry.set_snapshot_version(file_id * 10);
  entry.mutable_stbuf()->set_file_id(file_id);
  if (with_attributes) entry.mutable_stbuf()->mutable_posix_attrs()->set_mode(0100644);
  return entry;
}

// What the caller of FillBuffer saw, one line per entry taken:
// "name@offset ino=.. rdev=.. value=.. snap=.. t=..".
struct Reader {
  std::vector<std::string> taken;
  size_t room = 1000;  // entries the buffer takes per call

  FillHelperFunction Fill() {
    return [this](const std::string& name, const std::string* value, const struct stat& st,
                  int64_t snapshot_version, int64_t offset, int64_t first, int64_t second) {
      if (room == 0) return false;
      --room;
      taken.push_back(name + "@" + std::to_string(offset) + " ino=" +
                      std::to_string(st.st_ino) + " rdev=" + std::to_string(st.st_rdev) +
                      " value=" + (value == nullptr ? "null" : *value) + " snap=" +
                      std::to_string(snapshot_version) + " t=" + std::to_string(first) + "," +
                      std::to_string(second));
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
        file_id_t{7}, [this](file_id_t directory, std::vector<pbrpc::DirectoryEntry>* entries,
                             int64_t* ttl_ms, std::map<std::string, std::string>* names) {
          EXPECT_EQ(7u, directory.value());
          ++refills_;
          *entries = listing_;
          *ttl_ms = 5000;
          *names = names_;
        });
  }

  static constexpr int64_t kNowMs = 1700000000000;
  std::vector<pbrpc::DirectoryEntry> listing_ = {Entry("a", 11, true), Entry("b", 12, false),
                                                 Entry("c", 13, true)};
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
                          "c@2 ino=13 rdev=" + crc + " value=volume-c snap=130 t=5000,5000"));

  // Within the time-to-live the cache answers with what remains of it.
  FakeClock::SetNowMillis(kNowMs + 3000);
  reader.taken.clear();
  handle->FillBuffer(Reader::Convert(), 2, reader.Fill(), false, &completed);
  EXPECT_THAT(reader.taken,
              ElementsAre("c@2 ino=13 rdev=" + crc + " value=volume-c snap=130 t=2000,2000"));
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
    handle->FillBuffer(Reader::Convert(), offset, reader.Fill(), false, &completed);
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
  EXPECT_THROW(handle->FillBuffer(Reader::Convert(), 0, reader.Fill(), false, &completed),
               VarneloException);
  EXPECT_EQ(3u, reader.taken.size());

  // A refill that fails leaves the handle to fetch again next time.
  int calls = 0;
  FullDirectoryHandle failing(file_id_t{8}, [&calls](file_id_t, auto*, int64_t*, auto*) {
    if (++calls == 1) throw PosixErrorException(EIO, "listing failed");
  });
  EXPECT_THROW(failing.FillBuffer(Reader::Convert(), 0, reader.Fill(), false, &completed),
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
  FullDirectoryHandle handle(file_id_t{1}, [](file_id_t, auto*, int64_t*, auto*) {});
  bool completed = false;
  EXPECT_DEATH(handle.FillBuffer(nullptr, 0, Reader().Fill(), false, &completed),
               "convert_stat");
  EXPECT_DEATH(handle.FillBuffer(Reader::Convert(), 0, nullptr, false, &completed),
               "fill_helper");
}

}  // namespace
}  // namespace directory_handle_test
}  // namespace varnelo
