// Copyright the libvarnelo authors.
//
// The C handles against the test cluster on loopback, as an application
// uses them: calls on closed, foreign and made-up handles, double closes,
// calls on a handle while another thread closes it, asynchronous requests
// on a file that is being closed, and errno across successful calls.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "scoped_temp_dir.h"
#include "varnelo/varnelo.h"

namespace varnelo {
namespace exported_handles_test {
namespace {

constexpr size_t kFileSize = 16 * 4096;
constexpr size_t kBlock = 4096;

class CHandleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    metadata_dir_ = new cluster::ScopedTempDir();
    data_dir_ = new cluster::ScopedTempDir();
    cluster_ = new cluster::ClusterProcess(
        {"--registry", "--metadata-service=" + metadata_dir_->path(),
         "--data-service=1:" + data_dir_->path(), "--volume=v:replicated=1"});
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete data_dir_;
    delete metadata_dir_;
  }

  void SetUp() override {
    const std::string registry =
        "127.0.0.1:" + std::to_string(cluster_->tcp_port());
    std::string flags[] = {"--no-statuspage-server", "--no-metric-pushes",
                           "--retry-delay=0"};
    char* argv[] = {flags[0].data(), flags[1].data(), flags[2].data()};
    ASSERT_EQ(0,
              varnelo_create_adapter_with_options(registry.c_str(), 3, argv));
    directory_ =
        std::string("/v/") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(0, varnelo_mkdir(directory_.c_str(), 0755));
  }
  void TearDown() override {
    if (adapter_up_) {
      EXPECT_EQ(0, varnelo_destroy_adapter());
    }
  }

  std::string Path(const std::string& name) const {
    return directory_ + "/" + name;
  }

  // An open read-write handle on a new file of kFileSize known bytes.
  varnelo_fh* MakeFile(const std::string& name) {
    varnelo_fh* fh = varnelo_open(Path(name).c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_NE(nullptr, fh) << errno;
    if (fh == nullptr) return nullptr;
    std::vector<char> data(kFileSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    EXPECT_EQ(static_cast<ssize_t>(kFileSize),
              varnelo_write(fh, data.data(), 0, data.size(), false));
    return fh;
  }

  static cluster::ScopedTempDir* metadata_dir_;
  static cluster::ScopedTempDir* data_dir_;
  static cluster::ClusterProcess* cluster_;
  std::string directory_;
  bool adapter_up_ = true;
};

// "f" and the round's number.
std::string FileName(int round) {
  std::string name = "f";
  name += std::to_string(round);
  return name;
}

cluster::ScopedTempDir* CHandleTest::metadata_dir_ = nullptr;
cluster::ScopedTempDir* CHandleTest::data_dir_ = nullptr;
cluster::ClusterProcess* CHandleTest::cluster_ = nullptr;

// The calls on a file handle that must refuse a handle that is not open,
// each as (result, errno).
struct FileCall {
  const char* name;
  std::function<long(varnelo_fh*)> call;
};

std::vector<FileCall> FileCalls() {
  static char buffer[kBlock];
  return {
      {"read", [](varnelo_fh* fh) { return varnelo_read(fh, buffer, 0, 1); }},
      {"write",
       [](varnelo_fh* fh) { return varnelo_write(fh, buffer, 0, 1, false); }},
      {"flush", [](varnelo_fh* fh) { return long{varnelo_flush(fh)}; }},
      {"fsync", [](varnelo_fh* fh) { return long{varnelo_fsync(fh)}; }},
      {"fstat",
       [](varnelo_fh* fh) {
         struct stat st;
         return long{varnelo_fstat(fh, &st)};
       }},
      {"ftruncate",
       [](varnelo_fh* fh) { return long{varnelo_ftruncate(fh, 1)}; }},
      {"fallocate",
       [](varnelo_fh* fh) { return long{varnelo_fallocate(fh, 0, 0, 1)}; }},
      {"lock",
       [](varnelo_fh* fh) {
         struct flock lock = {};
         lock.l_type = F_RDLCK;
         lock.l_whence = SEEK_SET;
         return long{varnelo_lock(fh, F_GETLK, &lock)};
       }},
      {"get_object_size",
       [](varnelo_fh* fh) { return long{varnelo_get_object_size(fh)}; }},
      {"close", [](varnelo_fh* fh) { return long{varnelo_close(fh)}; }},
  };
}

TEST_F(CHandleTest, FileHandlesThatAreNotOpenGiveEbadf) {
  varnelo_fh* closed = MakeFile("closed");
  ASSERT_NE(nullptr, closed);
  ASSERT_EQ(0, varnelo_close(closed));
  // A handle opened after the close may take the closed one's place; the
  // closed handle must not reach it.
  varnelo_fh* later = MakeFile("later");
  ASSERT_NE(nullptr, later);
  varnelo_dh* directory = varnelo_opendir(directory_.c_str());
  ASSERT_NE(nullptr, directory);
  int on_stack = 0;
  struct Handle {
    const char* name;
    varnelo_fh* fh;
  } handles[] = {
      {"closed", closed},
      {"null", nullptr},
      {"small number", reinterpret_cast<varnelo_fh*>(uintptr_t{1})},
      {"pointer to the caller's memory",
       reinterpret_cast<varnelo_fh*>(&on_stack)},
      {"directory handle", reinterpret_cast<varnelo_fh*>(directory)},
      {"all ones", reinterpret_cast<varnelo_fh*>(~uintptr_t{0})},
  };
  for (const Handle& handle : handles) {
    for (const FileCall& call : FileCalls()) {
      SCOPED_TRACE(std::string(handle.name) + ": " + call.name);
      errno = 0;
      EXPECT_EQ(-1, call.call(handle.fh));
      EXPECT_EQ(EBADF, errno);
    }
    errno = 0;
    EXPECT_EQ(0u, varnelo_get_allocated_bytes(handle.fh)) << handle.name;
    EXPECT_EQ(0, errno) << handle.name;
  }
  // The later handle and the directory were not touched by any of it.
  struct stat st;
  EXPECT_EQ(0, varnelo_fstat(later, &st));
  EXPECT_EQ(static_cast<off_t>(kFileSize), st.st_size);
  EXPECT_EQ(0, varnelo_close(later));
  EXPECT_NE(nullptr, varnelo_readdir(directory));
  EXPECT_EQ(0, varnelo_closedir(directory));
}

TEST_F(CHandleTest, DirectoryHandlesThatAreNotOpenGiveEbadf) {
  varnelo_fh* file = MakeFile("f");
  ASSERT_NE(nullptr, file);
  varnelo_dh* closed = varnelo_opendir(directory_.c_str());
  ASSERT_NE(nullptr, closed);
  ASSERT_EQ(0, varnelo_closedir(closed));
  varnelo_dh* later = varnelo_opendir(directory_.c_str());
  ASSERT_NE(nullptr, later);
  varnelo_seekdir(later, 1);
  int on_stack = 0;
  struct Handle {
    const char* name;
    varnelo_dh* dh;
  } handles[] = {
      {"closed", closed},
      {"null", nullptr},
      {"pointer to the caller's memory",
       reinterpret_cast<varnelo_dh*>(&on_stack)},
      {"file handle", reinterpret_cast<varnelo_dh*>(file)},
  };
  for (const Handle& handle : handles) {
    SCOPED_TRACE(handle.name);
    errno = 0;
    EXPECT_EQ(nullptr, varnelo_readdir(handle.dh));
    EXPECT_EQ(EBADF, errno);
    varnelo_seekdir(handle.dh, 5);
    EXPECT_EQ(0u, varnelo_telldir(handle.dh));
    errno = 0;
    EXPECT_EQ(-1, varnelo_closedir(handle.dh));
    EXPECT_EQ(EBADF, errno);
  }
  EXPECT_EQ(1u, varnelo_telldir(later));
  EXPECT_EQ(0, varnelo_closedir(later));
  EXPECT_EQ(0, varnelo_close(file));
}

// Each call takes the umask the process has when it is made: a mask the
// application changed between two calls is the one the next create or
// mkdir applies.
// Calls at the extremes of the offsets on a file of 5 bytes: each returns
// at once, refused with EFBIG when it would end past the largest file the
// layout holds, a punch covering only what the file holds; the bytes are
// read back after every call.
TEST_F(CHandleTest, CallsAtTheLargestOffsetsReturnAndKeepTheFile) {
  constexpr off_t kMax = INT64_MAX;
  varnelo_fh* fh = varnelo_open(Path("small").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(nullptr, fh) << errno;
  ASSERT_EQ(5, varnelo_write(fh, "hello", 0, 5, false));
  std::vector<char> block(kBlock, 'x');
  struct Case {
    const char* name;
    std::function<long()> call;
    long result;
    int error;  // with a result of -1
    std::string contents;
  };
  const int kPunch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
  for (const Case& c : {
           Case{"write ending at the largest offset",
                [&] {
                  return long{varnelo_write(fh, block.data(), kMax - 4096, 4096,
                                            false)};
                },
                -1, EFBIG, "hello"},
           Case{"allocation of the largest length",
                [&] { return long{varnelo_fallocate(fh, 0, 0, kMax)}; }, -1,
                EFBIG, "hello"},
           Case{"punch of the largest length",
                [&] { return long{varnelo_fallocate(fh, kPunch, 0, kMax)}; },
                -1, EFBIG, "hello"},
           Case{"truncate to the largest offset",
                [&] { return long{varnelo_ftruncate(fh, kMax)}; }, -1, EFBIG,
                "hello"},
           Case{"read ending at the largest offset",
                [&] {
                  return long{
                      varnelo_read(fh, block.data(), kMax - 4096, 4096)};
                },
                0, 0, "hello"},
           Case{"punch of 2^62 bytes",
                [&] {
                  return long{varnelo_fallocate(fh, kPunch, 2, off_t{1} << 62)};
                },
                0, 0, std::string("he\0\0\0", 5)},
       }) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const long result = c.call();
    const int error = errno;
    EXPECT_EQ(c.result, result);
    if (c.result == -1) {
      EXPECT_EQ(c.error, error);
    }
    std::vector<char> back(kBlock, 'x');
    ASSERT_EQ(5, varnelo_read(fh, back.data(), 0, back.size()));
    EXPECT_EQ(c.contents, std::string(back.data(), 5));
    struct stat st;
    ASSERT_EQ(0, varnelo_fstat(fh, &st));
    EXPECT_EQ(5, st.st_size);
  }
  EXPECT_EQ(0, varnelo_close(fh));
}

TEST_F(CHandleTest, EachCallAppliesTheUmaskOfItsMoment) {
  const mode_t saved = ::umask(022);
  struct Case {
    mode_t umask;
    mode_t want_file;
    mode_t want_directory;
  } cases[] = {
      {022, 0644, 0755}, {077, 0600, 0700}, {0, 0666, 0777}, {027, 0640, 0750}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    ::umask(c.umask);
    const std::string file = Path(FileName(round));
    const std::string sub = Path("d" + std::to_string(round++));
    varnelo_fh* fh = varnelo_create(file.c_str(), 0666);
    ASSERT_NE(nullptr, fh) << errno;
    EXPECT_EQ(0, varnelo_close(fh));
    ASSERT_EQ(0, varnelo_mkdir(sub.c_str(), 0777)) << errno;
    struct stat st;
    ASSERT_EQ(0, varnelo_getattr(file.c_str(), &st)) << errno;
    EXPECT_EQ(c.want_file, st.st_mode & 0777);
    ASSERT_EQ(0, varnelo_getattr(sub.c_str(), &st)) << errno;
    EXPECT_EQ(c.want_directory, st.st_mode & 0777);
  }
  ::umask(saved);
}

TEST_F(CHandleTest, SuccessfulCallsLeaveErrnoAsTheyFoundIt) {
  // Not a value any call of the library sets.
  constexpr int kUntouched = EXFULL;
  static char buffer[kBlock];
  varnelo_fh* fh = nullptr;
  varnelo_dh* dh = nullptr;
  int aio = -1;
  varnelo_iocb iocb = {};
  varnelo_io_event event = {};
  struct stat st;
  struct statvfs vfs;
  const std::string file = Path("f");
  const std::string link = Path("l");
  const std::string sub = Path("d");
  struct Case {
    const char* name;
    std::function<bool()> succeeds;
  } cases[] = {
      {"create",
       [&] {
         fh = varnelo_open(file.c_str(), O_RDWR | O_CREAT, 0644);
         return fh != nullptr;
       }},
      {"write",
       [&] { return varnelo_write(fh, buffer, 0, kBlock, false) == kBlock; }},
      {"read", [&] { return varnelo_read(fh, buffer, 0, kBlock) == kBlock; }},
      {"read at the end",
       [&] { return varnelo_read(fh, buffer, kBlock, 1) == 0; }},
      {"flush", [&] { return varnelo_flush(fh) == 0; }},
      {"fsync", [&] { return varnelo_fsync(fh) == 0; }},
      {"fstat", [&] { return varnelo_fstat(fh, &st) == 0; }},
      {"ftruncate", [&] { return varnelo_ftruncate(fh, kBlock) == 0; }},
      {"fallocate keeping the size",
       [&] { return varnelo_fallocate(fh, 1, 0, kBlock) == 0; }},
      // Whether the size record carries the count yet depends on timing:
      // only errno is checked.
      {"get_allocated_bytes",
       [&] {
         varnelo_get_allocated_bytes(fh);
         return true;
       }},
      {"aio_setup", [&] { return (aio = varnelo_aio_setup(2)) >= 0; }},
      {"aio_submit",
       [&] {
         iocb.op = VARNELO_AIO_READ;
         iocb.fh = fh;
         iocb.buf = buffer;
         iocb.size = kBlock;
         return varnelo_aio_submit(aio, &iocb) == 0;
       }},
      {"aio_getevents",
       [&] {
         return varnelo_aio_getevents(aio, 1, 1, &event, nullptr) == 1 &&
                event.result == kBlock;
       }},
      {"aio_destroy", [&] { return varnelo_aio_destroy(aio) == 0; }},
      {"close", [&] { return varnelo_close(fh) == 0; }},
      {"getattr", [&] { return varnelo_getattr(file.c_str(), &st) == 0; }},
      {"access", [&] { return varnelo_access(file.c_str(), R_OK) == 0; }},
      {"statvfs",
       [&] { return varnelo_statvfs(directory_.c_str(), &vfs) == 0; }},
      {"chmod", [&] { return varnelo_chmod(file.c_str(), 0600) == 0; }},
      {"symlink", [&] { return varnelo_symlink("f", link.c_str()) == 0; }},
      {"readlink",
       [&] {
         return varnelo_readlink(link.c_str(), buffer, sizeof(buffer)) == 0 &&
                std::strcmp(buffer, "f") == 0;
       }},
      {"mkdir", [&] { return varnelo_mkdir(sub.c_str(), 0755) == 0; }},
      {"opendir",
       [&] {
         dh = varnelo_opendir(directory_.c_str());
         return dh != nullptr;
       }},
      {"readdir", [&] { return varnelo_readdir(dh) != nullptr; }},
      {"telldir", [&] { return varnelo_telldir(dh) == 1; }},
      {"seekdir",
       [&] {
         varnelo_seekdir(dh, 0);
         return true;
       }},
      {"readdir to the end",
       [&] {
         int entries = 0;
         while (varnelo_readdir(dh) != nullptr) ++entries;
         return entries == 5;  // ".", "..", "f", "l", "d"
       }},
      {"closedir", [&] { return varnelo_closedir(dh) == 0; }},
      {"rmdir", [&] { return varnelo_rmdir(sub.c_str()) == 0; }},
      {"unlink", [&] { return varnelo_unlink(link.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    errno = kUntouched;
    EXPECT_TRUE(c.succeeds()) << c.name << ": " << std::strerror(errno);
    EXPECT_EQ(kUntouched, errno) << c.name;
  }
  errno = kUntouched;
  adapter_up_ = false;
  EXPECT_EQ(0, varnelo_destroy_adapter());
  EXPECT_EQ(kUntouched, errno) << "destroy_adapter";
  errno = kUntouched;
  EXPECT_EQ(0, varnelo_destroy_adapter()) << "nothing to destroy";
  EXPECT_EQ(kUntouched, errno) << "destroy_adapter without an adapter";
}

// Threads that go through one handle until it is closed under them. The
// suite's name marks it for the thread-sanitizer run.
class CHandleConcurrencyTest : public CHandleTest {};

// Runs `threads` workers that call `call` on the handle again and again:
// each call must succeed (true) or fail with EBADF (false, errno EBADF);
// once every worker has had a success, `close` runs on this thread. Every
// worker must end with EBADF.
void RaceAgainstClose(int threads, const std::function<bool(int, int)>& call,
                      const std::function<void()>& close) {
  std::atomic<int> ready{0};
  std::atomic<int> unexpected{0};
  std::atomic<int> ended_with_ebadf{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      bool counted = false;
      for (int i = 0;; ++i) {
        errno = 0;
        if (call(t, i)) {
          if (!counted) ready.fetch_add(1);
          counted = true;
          continue;
        }
        if (errno == EBADF) {
          ended_with_ebadf.fetch_add(1);
        } else {
          ADD_FAILURE() << "worker " << t << " call " << i << ": "
                        << std::strerror(errno);
          unexpected.fetch_add(1);
          if (!counted) ready.fetch_add(1);
        }
        return;
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  close();
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(0, unexpected.load());
  EXPECT_EQ(threads, ended_with_ebadf.load());
}

TEST_F(CHandleConcurrencyTest, FileCallsWhileAnotherThreadClosesEndInEbadf) {
  constexpr int kRounds = 8;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    varnelo_fh* fh = MakeFile(FileName(round));
    ASSERT_NE(nullptr, fh);
    RaceAgainstClose(
        kThreads,
        [fh](int thread, int i) {
          char buffer[kBlock];
          const off_t offset = static_cast<off_t>(
              ((thread + i) % (kFileSize / kBlock)) * kBlock);
          struct stat st;
          switch ((thread + i) % 4) {
            case 0:
              return varnelo_read(fh, buffer, offset, kBlock) ==
                     static_cast<ssize_t>(kBlock);
            case 1:
              std::memset(buffer, thread, sizeof(buffer));
              return varnelo_write(fh, buffer, offset, kBlock, false) ==
                     static_cast<ssize_t>(kBlock);
            case 2:
              return varnelo_fstat(fh, &st) == 0 &&
                     st.st_size == static_cast<off_t>(kFileSize);
            default:
              return varnelo_flush(fh) == 0;
          }
        },
        [fh] { EXPECT_EQ(0, varnelo_close(fh)); });
  }
}

// Closes of other handles leave a handle alone: its reads go on and
// return the file's bytes while handles of the same file (which share its
// open state) and of another file are opened and closed beside them.
TEST_F(CHandleConcurrencyTest, ReadsGoOnWhileOtherHandlesClose) {
  constexpr int kThreads = 4;
  constexpr int kCloses = 24;
  varnelo_fh* fh = MakeFile("read");
  ASSERT_NE(nullptr, fh);
  varnelo_fh* other = MakeFile("other");
  ASSERT_NE(nullptr, other);
  ASSERT_EQ(0, varnelo_close(other));
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      bool counted = false;
      for (int i = 0; !stop.load(); ++i) {
        const size_t block = static_cast<size_t>(t + i) % (kFileSize / kBlock);
        char buffer[kBlock];
        if (varnelo_read(fh, buffer, static_cast<off_t>(block * kBlock),
                         kBlock) != static_cast<ssize_t>(kBlock) ||
            buffer[1] != static_cast<char>((block * kBlock + 1) * 7)) {
          failures.fetch_add(1);
          break;
        }
        if (!counted) reading.fetch_add(1);
        counted = true;
      }
      if (!counted) reading.fetch_add(1);
    });
  }
  while (reading.load() < kThreads) std::this_thread::yield();
  for (int i = 0; i < kCloses; ++i) {
    const char* name = i % 2 == 0 ? "read" : "other";
    varnelo_fh* closing = varnelo_open(Path(name).c_str(), O_RDONLY, 0);
    ASSERT_NE(nullptr, closing) << name << ": " << std::strerror(errno);
    EXPECT_EQ(0, varnelo_close(closing)) << name;
  }
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, varnelo_close(fh));
}

TEST_F(CHandleConcurrencyTest,
       DirectoryCallsWhileAnotherThreadClosesEndInEbadf) {
  constexpr int kRounds = 8;
  constexpr int kThreads = 4;
  for (const char* name : {"a", "b", "c"}) {
    varnelo_fh* fh = varnelo_create(Path(name).c_str(), 0644);
    ASSERT_NE(nullptr, fh);
    ASSERT_EQ(0, varnelo_close(fh));
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    varnelo_dh* dh = varnelo_opendir(directory_.c_str());
    ASSERT_NE(nullptr, dh);
    RaceAgainstClose(
        kThreads,
        [dh](int, int i) {
          // The entry belongs to the handle, which the closer frees: it is
          // not looked at here.
          if (varnelo_readdir(dh) != nullptr) return true;
          if (errno != 0) return false;
          // The end of the listing: again from the start.
          varnelo_seekdir(dh, static_cast<uint64_t>(i % 2));
          return varnelo_telldir(dh) <= 5;
        },
        [dh] { EXPECT_EQ(0, varnelo_closedir(dh)); });
  }
}

TEST_F(CHandleConcurrencyTest, ConcurrentClosesCloseOnce) {
  constexpr int kThreads = 4;
  varnelo_fh* fh = MakeFile("f");
  ASSERT_NE(nullptr, fh);
  varnelo_dh* dh = varnelo_opendir(directory_.c_str());
  ASSERT_NE(nullptr, dh);
  std::atomic<int> go{0};
  std::atomic<int> file_closes{0};
  std::atomic<int> directory_closes{0};
  std::atomic<int> ebadf{0};
  std::vector<std::thread> closers;
  for (int t = 0; t < kThreads; ++t) {
    closers.emplace_back([&] {
      go.fetch_add(1);
      while (go.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < 2; ++i) {
        errno = 0;
        const int result = i == 0 ? varnelo_close(fh) : varnelo_closedir(dh);
        if (result == 0) {
          (i == 0 ? file_closes : directory_closes).fetch_add(1);
        } else if (errno == EBADF) {
          ebadf.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& closer : closers) closer.join();
  EXPECT_EQ(1, file_closes.load());
  EXPECT_EQ(1, directory_closes.load());
  EXPECT_EQ(2 * (kThreads - 1), ebadf.load());
}

TEST_F(CHandleConcurrencyTest, AsyncRequestsOnAFileBeingClosedEndInEbadf) {
  constexpr int kRequests = 32;
  constexpr int kRounds = 4;
  const int aio = varnelo_aio_setup(4);
  ASSERT_LE(0, aio);
  std::vector<char> buffers(kRequests * kBlock);
  varnelo_fh* closed = nullptr;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    varnelo_fh* fh = MakeFile(FileName(round));
    ASSERT_NE(nullptr, fh);
    std::vector<varnelo_iocb> iocbs(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      iocbs[i].op = i % 2 == 0 ? VARNELO_AIO_READ : VARNELO_AIO_WRITE;
      iocbs[i].fh = fh;
      iocbs[i].buf = &buffers[i * kBlock];
      iocbs[i].offset =
          static_cast<int64_t>((i % (kFileSize / kBlock)) * kBlock);
      iocbs[i].size = kBlock;
      ASSERT_EQ(0, varnelo_aio_submit(aio, &iocbs[i]));
    }
    EXPECT_EQ(0, varnelo_close(fh));
    closed = fh;
    std::vector<varnelo_io_event> events(kRequests);
    ASSERT_EQ(kRequests, varnelo_aio_getevents(aio, kRequests, kRequests,
                                               events.data(), nullptr));
    for (const varnelo_io_event& event : events) {
      if (event.result == -EBADF) {
        EXPECT_EQ(EBADF, event.error);
      } else {
        EXPECT_EQ(static_cast<int>(kBlock), event.result);
        EXPECT_EQ(0, event.error);
      }
    }
  }
  // Requests submitted after the close all fail.
  varnelo_iocb late = {};
  late.op = VARNELO_AIO_FSYNC;
  late.fh = closed;
  ASSERT_EQ(0, varnelo_aio_submit(aio, &late));
  varnelo_io_event event = {};
  ASSERT_EQ(1, varnelo_aio_getevents(aio, 1, 1, &event, nullptr));
  EXPECT_EQ(-EBADF, event.result);
  EXPECT_EQ(0, varnelo_aio_destroy(aio));
}

TEST_F(CHandleConcurrencyTest,
       SubmissionsRacingWithDestroyAreCollectedOrRefused) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 10;
  constexpr int kPerThread = 300;
  // Completes at once, without a file.
  varnelo_iocb iocb = {};
  iocb.op = VARNELO_AIO_FALLOCATE;
  iocb.mode = 1;
  iocb.size = 1;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int aio = varnelo_aio_setup(2);
    ASSERT_LE(0, aio);
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          if (varnelo_aio_submit(aio, &iocb) == 0) {
            accepted.fetch_add(1);
            continue;
          }
          // Destroyed: so are all later ones.
          EXPECT_EQ(EINVAL, errno);
          refused.fetch_add(1);
        }
      });
    }
    // Every accepted request's event is collected before the context goes.
    int collected = 0;
    while (varnelo_aio_destroy(aio) != 0) {
      ASSERT_EQ(EAGAIN, errno);
      varnelo_io_event events[64];
      const int taken = varnelo_aio_getevents(aio, 0, 64, events, nullptr);
      ASSERT_LE(0, taken);
      for (int i = 0; i < taken; ++i) EXPECT_EQ(0, events[i].result);
      collected += taken;
    }
    for (std::thread& submitter : submitters) submitter.join();
    EXPECT_EQ(accepted.load(), collected);
    EXPECT_EQ(kThreads * kPerThread, accepted.load() + refused.load());
  }
}

TEST_F(CHandleConcurrencyTest, ACollectorWaitingOnADestroyedContextReturns) {
  const int aio = varnelo_aio_setup(1);
  ASSERT_LE(0, aio);
  std::atomic<int> outcome{0};
  std::thread collector([&] {
    varnelo_io_event event;
    errno = 0;
    const int taken = varnelo_aio_getevents(aio, 1, 1, &event, nullptr);
    outcome.store(taken == -1 ? errno : 1000 + taken);
  });
  // Gives the collector time to wait inside; it returns EINVAL either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(0, varnelo_aio_destroy(aio));
  collector.join();
  EXPECT_EQ(EINVAL, outcome.load());
}

}  // namespace
}  // namespace exported_handles_test
}  // namespace varnelo
