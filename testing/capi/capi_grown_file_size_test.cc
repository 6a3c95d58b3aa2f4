// Copyright the libvarnelo authors.
//
// The size a client reports for a file after a snapshot of its volume,
// once it wrote across the file's end through one handle and closed it,
// on every layout the test cluster serves: getattr by path answers the
// new size whatever the client did with the file before (read it through
// another handle, still open or closed, asked its attributes or listed
// its directory), and the bytes read back are the bytes written. The
// cluster runs as a child process, taking each snapshot on its control
// input.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <varnelo/varnelo.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "capi_layouts_for_testing.h"
#include "cluster_process.h"
#include "gtest/gtest.h"
#include "scoped_temp_dir.h"

namespace capi_grown_file_size_test {
namespace {

using capi_testing::CreateAdapter;
using capi_testing::kLayouts;
using capi_testing::Layout;
using capi_testing::Pattern;
using capi_testing::Same;
using varnelo::cluster::ClusterProcess;
using varnelo::cluster::ScopedTempDir;

constexpr int64_t kObject = 64 << 10;
constexpr int64_t kOldSize = 150000;
// Starts below the old end and ends two objects beyond it.
constexpr int64_t kGrowOffset = kOldSize - 1000;
constexpr int64_t kGrowSize = 2 * kObject + 3000;
constexpr int64_t kNewSize = kGrowOffset + kGrowSize;

class GrownFileSizeTest : public ::testing::TestWithParam<Layout> {
 protected:
  static void SetUpTestSuite() {
    metadata_dir_ = new ScopedTempDir();
    for (ScopedTempDir*& dir : data_dirs_) {
      dir = new ScopedTempDir();
    }
    std::vector<std::string> flags = {
        "--registry", "--metadata-service=" + metadata_dir_->path(),
        "--control-stdin"};
    for (int i = 0; i < 3; ++i) {
      flags.push_back("--data-service=" + std::to_string(i + 1) + ":" +
                      data_dirs_[i]->path());
    }
    for (const Layout& layout : kLayouts) {
      flags.push_back(layout.flag);
    }
    cluster_ = new ClusterProcess(flags);
    const std::string registry =
        "127.0.0.1:" + std::to_string(cluster_->tcp_port());
    ASSERT_EQ(CreateAdapter(registry), 0) << strerror(errno);
  }

  static void TearDownTestSuite() {
    varnelo_destroy_adapter();
    delete cluster_;
    for (ScopedTempDir* dir : data_dirs_) {
      delete dir;
    }
    delete metadata_dir_;
  }

  static std::string OnVolume(const std::string& name) {
    return capi_testing::OnVolume(GetParam(), name);
  }

  static void Write(varnelo_fh* fh, const std::string& bytes, int64_t offset) {
    EXPECT_EQ(varnelo_write(fh, bytes.data(), offset, bytes.size(), false),
              static_cast<ssize_t>(bytes.size()))
        << strerror(errno);
  }

  // The file's bytes through `fh`, up to a block more than `size` so that
  // a read beyond the end shows.
  static std::string ReadAll(varnelo_fh* fh, int64_t size) {
    std::string bytes(static_cast<size_t>(size + 4096), '\0');
    const ssize_t n = varnelo_read(fh, bytes.data(), 0, bytes.size());
    EXPECT_GE(n, 0) << strerror(errno);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }

  static int64_t SizeByPath(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(varnelo_getattr(path.c_str(), &st), 0) << strerror(errno);
    return st.st_size;
  }

  // Whether a listing of `directory` names `name`.
  static bool Listed(const std::string& directory, const std::string& name) {
    varnelo_dh* dh = varnelo_opendir(directory.c_str());
    EXPECT_NE(dh, nullptr) << strerror(errno);
    if (dh == nullptr) return false;
    bool found = false;
    while (struct dirent* entry = varnelo_readdir(dh)) {
      found = found || name == entry->d_name;
    }
    EXPECT_EQ(varnelo_closedir(dh), 0);
    return found;
  }

  static ScopedTempDir* metadata_dir_;
  static ScopedTempDir* data_dirs_[3];
  static ClusterProcess* cluster_;
};

ScopedTempDir* GrownFileSizeTest::metadata_dir_ = nullptr;
ScopedTempDir* GrownFileSizeTest::data_dirs_[3] = {};
ClusterProcess* GrownFileSizeTest::cluster_ = nullptr;

// What the client did with the file after the snapshot and before
// growing it.
enum class Before {
  kNothing,
  kGetattr,
  kReadAndClose,
  kReadAndKeepOpen,
  kGetattrReadAndClose,
  kListDirectory,
};

struct Case {
  const char* what;
  Before before;
};

const Case kCases[] = {
    {"nothing", Before::kNothing},
    {"getattr", Before::kGetattr},
    {"a read through a closed handle", Before::kReadAndClose},
    {"a read through a handle still open", Before::kReadAndKeepOpen},
    {"getattr and a read", Before::kGetattrReadAndClose},
    {"a listing of the directory", Before::kListDirectory},
};

// The first write after a snapshot makes the file a new version under a
// new file id; what the client knew of the name before must not answer
// for it afterwards.
TEST_P(GrownFileSizeTest, GetattrAfterAGrowingWriteAnswersTheNewSize) {
  const std::string old_bytes = Pattern(kOldSize, 1);
  const std::string grown = Pattern(kGrowSize, 2);
  const std::string new_bytes = old_bytes.substr(0, kGrowOffset) + grown;
  ASSERT_EQ(static_cast<int64_t>(new_bytes.size()), kNewSize);

  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = "grown" + std::to_string(index++);
    const std::string path = OnVolume(name);
    varnelo_fh* created = varnelo_create(path.c_str(), 0644);
    ASSERT_NE(created, nullptr) << strerror(errno);
    Write(created, old_bytes, 0);
    ASSERT_EQ(varnelo_close(created), 0) << strerror(errno);
    cluster_->Control(std::string("metadata-snapshot ") + GetParam().volume +
                      " before-" + name);

    if (c.before == Before::kGetattr ||
        c.before == Before::kGetattrReadAndClose) {
      EXPECT_EQ(SizeByPath(path), kOldSize);
    }
    if (c.before == Before::kListDirectory) {
      EXPECT_TRUE(Listed(OnVolume(""), name));
    }
    varnelo_fh* reader = nullptr;
    if (c.before == Before::kReadAndClose ||
        c.before == Before::kReadAndKeepOpen ||
        c.before == Before::kGetattrReadAndClose) {
      reader = varnelo_open(path.c_str(), O_RDONLY, 0);
      ASSERT_NE(reader, nullptr) << strerror(errno);
      EXPECT_TRUE(Same(ReadAll(reader, kOldSize), old_bytes));
      if (c.before != Before::kReadAndKeepOpen) {
        EXPECT_EQ(varnelo_close(reader), 0) << strerror(errno);
        reader = nullptr;
      }
    }

    varnelo_fh* writer = varnelo_open(path.c_str(), O_RDWR, 0);
    ASSERT_NE(writer, nullptr) << strerror(errno);
    Write(writer, grown, kGrowOffset);
    ASSERT_EQ(varnelo_close(writer), 0) << strerror(errno);

    EXPECT_EQ(SizeByPath(path), kNewSize);
    if (reader != nullptr) {
      struct stat st {};
      EXPECT_EQ(varnelo_fstat(reader, &st), 0) << strerror(errno);
      EXPECT_EQ(st.st_size, kNewSize) << "through the reader still open";
      EXPECT_TRUE(Same(ReadAll(reader, kNewSize), new_bytes))
          << "through the reader still open";
      EXPECT_EQ(varnelo_close(reader), 0) << strerror(errno);
    }
    varnelo_fh* check = varnelo_open(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(check, nullptr) << strerror(errno);
    EXPECT_TRUE(Same(ReadAll(check, kNewSize), new_bytes));
    EXPECT_EQ(varnelo_close(check), 0) << strerror(errno);
    EXPECT_EQ(SizeByPath(path), kNewSize) << "after reading it back";
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GrownFileSizeTest,
                         ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(info.param.volume);
                         });

}  // namespace
}  // namespace capi_grown_file_size_test
