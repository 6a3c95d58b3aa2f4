// Copyright the libvarnelo authors.
//
// A file that another client removes while this one holds it open, on
// every layout the test cluster serves: the holder's reads never answer
// bytes that nobody wrote. The remover is a second process with its own
// adapter (this program run again with "--remove"); the holder reads
// through the handle it opened before, and every such read fails with
// ENOENT, the first one too, until the handle is closed.

#include <errno.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

namespace capi_removed_open_file_test {
namespace {

using capi_testing::CreateAdapter;
using capi_testing::kLayouts;
using capi_testing::Layout;
using capi_testing::Pattern;
using capi_testing::Same;
using varnelo::cluster::ClusterProcess;
using varnelo::cluster::ScopedTempDir;

constexpr char kRemoveFlag[] = "--remove";
constexpr int64_t kObject = 64 << 10;
// Four whole objects and a part: every stripe of every layout below holds
// data, and the last object is short.
constexpr int64_t kFileSize = 4 * kObject + 1000;

char self_path[PATH_MAX];

// The second process: its own adapter removes `path`. The exit status is
// 0, or the errno of the step that failed.
int RemoveInOwnProcess(const std::string& registry, const std::string& path) {
  if (CreateAdapter(registry) != 0) {
    return errno == 0 ? 100 : errno;
  }
  const int removed = varnelo_unlink(path.c_str());
  const int unlink_errno = errno;
  varnelo_destroy_adapter();
  return removed == 0 ? 0 : unlink_errno;
}

class RemovedOpenFileTest : public ::testing::TestWithParam<Layout> {
 protected:
  static void SetUpTestSuite() {
    metadata_dir_ = new ScopedTempDir();
    for (ScopedTempDir*& dir : data_dirs_) {
      dir = new ScopedTempDir();
    }
    std::vector<std::string> flags = {
        "--registry", "--metadata-service=" + metadata_dir_->path()};
    for (int i = 0; i < 3; ++i) {
      flags.push_back("--data-service=" + std::to_string(i + 1) + ":" +
                      data_dirs_[i]->path());
    }
    for (const Layout& layout : kLayouts) {
      flags.push_back(layout.flag);
    }
    cluster_ = new ClusterProcess(flags);
    registry_ =
        new std::string("127.0.0.1:" + std::to_string(cluster_->tcp_port()));
    ASSERT_EQ(CreateAdapter(*registry_), 0) << strerror(errno);
  }

  static void TearDownTestSuite() {
    varnelo_destroy_adapter();
    delete registry_;
    delete cluster_;
    for (ScopedTempDir* dir : data_dirs_) {
      delete dir;
    }
    delete metadata_dir_;
  }

  static std::string OnVolume(const std::string& name) {
    return capi_testing::OnVolume(GetParam(), name);
  }

  // Runs the remover and waits for it to end; its exit status.
  static int RemoveInOtherProcess(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
      char* argv[] = {self_path, const_cast<char*>(kRemoveFlag),
                      const_cast<char*>(registry_->c_str()),
                      const_cast<char*>(path.c_str()), nullptr};
      execv(self_path, argv);
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child ||
        !WIFEXITED(status)) {
      return -1;
    }
    return WEXITSTATUS(status);
  }

  static void WriteWhole(const std::string& path, const std::string& bytes) {
    varnelo_fh* fh = varnelo_create(path.c_str(), 0644);
    ASSERT_NE(fh, nullptr) << path << ": " << strerror(errno);
    EXPECT_EQ(varnelo_write(fh, bytes.data(), 0, bytes.size(), false),
              static_cast<ssize_t>(bytes.size()))
        << strerror(errno);
    EXPECT_EQ(varnelo_fsync(fh), 0) << strerror(errno);
    EXPECT_EQ(varnelo_close(fh), 0) << strerror(errno);
  }

  static ScopedTempDir* metadata_dir_;
  static ScopedTempDir* data_dirs_[3];
  static ClusterProcess* cluster_;
  static std::string* registry_;
};

ScopedTempDir* RemovedOpenFileTest::metadata_dir_ = nullptr;
ScopedTempDir* RemovedOpenFileTest::data_dirs_[3] = {};
ClusterProcess* RemovedOpenFileTest::cluster_ = nullptr;
std::string* RemovedOpenFileTest::registry_ = nullptr;

// Reads of ranges the holder has not read before: none may succeed once
// the file's data is gone, and each fails as a missing file does.
TEST_P(RemovedOpenFileTest, ReadsOfTheHeldHandleFailWithEnoent) {
  const std::string path = OnVolume("held");
  const std::string written = Pattern(kFileSize, 3);
  WriteWhole(path, written);
  varnelo_fh* fh = varnelo_open(path.c_str(), O_RDONLY, 0);
  ASSERT_NE(fh, nullptr) << strerror(errno);
  // Readable while it exists.
  std::string head(1000, '\0');
  ASSERT_EQ(varnelo_read(fh, head.data(), 0, head.size()),
            static_cast<ssize_t>(head.size()))
      << strerror(errno);
  EXPECT_EQ(head, written.substr(0, head.size()));

  ASSERT_EQ(RemoveInOtherProcess(path), 0);

  struct Piece {
    const char* what;
    int64_t offset;
    int64_t size;
  };
  const Piece pieces[] = {
      {"a whole object", kObject, kObject},
      {"across two objects", 3 * kObject - 100, 200},
      {"the short last object", 4 * kObject, 1000},
      {"everything at once", 0, kFileSize},
  };
  for (const Piece& piece : pieces) {
    std::string back(static_cast<size_t>(piece.size), '\0');
    errno = 0;
    const ssize_t n = varnelo_read(fh, back.data(), piece.offset, back.size());
    const int read_errno = errno;
    EXPECT_EQ(n, -1) << piece.what;
    EXPECT_EQ(read_errno, ENOENT) << piece.what << ": " << strerror(read_errno);
    if (n > 0) {
      EXPECT_TRUE(Same(back.substr(0, static_cast<size_t>(n)),
                       written.substr(static_cast<size_t>(piece.offset),
                                      static_cast<size_t>(n))))
          << piece.what << ": bytes nobody wrote";
    }
  }
  EXPECT_EQ(varnelo_close(fh), 0) << strerror(errno);
  // The name is gone for this client too.
  struct stat st {};
  EXPECT_EQ(varnelo_getattr(path.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(varnelo_open(path.c_str(), O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// What the holder writes after the removal has no file to go to: the
// sync that would make it durable fails with ENOENT, and the close ends
// the handle without waiting for a file that is gone.
TEST_P(RemovedOpenFileTest, TheHeldHandlesWritesCannotBeSynced) {
  const std::string path = OnVolume("written");
  const std::string written = Pattern(kFileSize, 5);
  WriteWhole(path, written);
  varnelo_fh* fh = varnelo_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr) << strerror(errno);
  ASSERT_EQ(RemoveInOtherProcess(path), 0);

  const std::string more = Pattern(kObject, 6);
  errno = 0;
  const ssize_t n = varnelo_write(fh, more.data(), kObject, more.size(), false);
  if (n != static_cast<ssize_t>(more.size())) {
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ENOENT) << strerror(errno);
  }
  EXPECT_EQ(varnelo_fsync(fh), -1);
  EXPECT_EQ(errno, ENOENT) << strerror(errno);
  const int closed = varnelo_close(fh);
  if (closed != 0) {
    EXPECT_EQ(closed, -1);
    EXPECT_EQ(errno, ENOENT) << strerror(errno);
  }
  EXPECT_EQ(varnelo_open(path.c_str(), O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RemovedOpenFileTest,
                         ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(info.param.volume);
                         });

}  // namespace
}  // namespace capi_removed_open_file_test

int main(int argc, char** argv) {
  if (argc == 4 &&
      std::strcmp(argv[1], capi_removed_open_file_test::kRemoveFlag) == 0) {
    return capi_removed_open_file_test::RemoveInOwnProcess(argv[2], argv[3]);
  }
  const ssize_t length =
      readlink("/proc/self/exe", capi_removed_open_file_test::self_path,
               sizeof(capi_removed_open_file_test::self_path) - 1);
  if (length <= 0) {
    return 2;
  }
  capi_removed_open_file_test::self_path[length] = '\0';
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
