// Copyright the libvarnelo authors.
//
// Open files on the test cluster through FileInfo: the life of the FileIO
// across opens, pre-opens, teardowns and reopenings from the stored open
// state; the policy an open applies; deferred write-back with its
// bookkeeping and its failure; the queries of other layers.

#include "file/file_info.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/common/read_result.h"
#include "file/file_handle.h"
#include "file/file_info_fixture_for_testing.h"
#include "file/file_info_metrics.h"
#include "file/file_io.h"
#include "file/global_file_id.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace file_info_test {
namespace {

using testing_files::AddEncryption;
using testing_files::FileCluster;
using testing_files::kCreate;
using testing_files::kReadOnly;
using testing_files::kReadWrite;
using testing_files::kWriteOnly;

// The library's factory of plain files, counting the FileIOs it makes.
struct CountingMaker {
  std::shared_ptr<int> made = std::make_shared<int>(0);
  FileIOMaker maker() {
    return [made = made](const FileIOContext& context,
                         const pbrpc::openResponse& response, bool direct,
                         FileSizeValidationMode mode,
                         const PageCacheStoreCallback& cb) {
      ++*made;
      return CreatePlainFile(context, response, direct, mode, cb);
    };
  }
};

std::string ReadAll(FileHandle* handle, int64_t offset, int64_t size) {
  std::string out(size, '\xee');
  ReadResultCollector collector(size, out.data());
  const int got =
      handle->Read(collector.root_view(), Range(offset, size), {}, nullptr);
  out.resize(got < 0 ? 0 : got);
  return out;
}

void WriteAll(FileHandle* handle, int64_t offset, const std::string& data) {
  ASSERT_EQ(static_cast<int64_t>(data.size()),
            handle->Write(data.data(),
                          Range(offset, static_cast<int64_t>(data.size())),
                          false, false, {}));
}

// Closes the handle the way the adapter does: flush, then release.
void CloseHandle(FileHandle* handle) {
  handle->Flush();
  handle->Release(nullptr);
}

class FileInfoTest : public ::testing::Test {
 protected:
  pbrpc::SYSTEM_V_FCNTL Flags(uint32_t flags) {
    return static_cast<pbrpc::SYSTEM_V_FCNTL>(flags);
  }
  // createOrOpen, then a handle of a fresh or the given FileInfo.
  FileHandle* Open(const std::string& name, uint32_t flags,
                   std::shared_ptr<FileInfo>* info,
                   const FileOpenOptions& options = {}) {
    const pbrpc::openResponse response = cluster_.Open(name, flags);
    if (*info == nullptr)
      *info = cluster_.MakeFileInfo(response, maker_.maker());
    return (*info)->CreateFileHandle(response, Flags(flags),
                                     cluster_.credentials(), options);
  }

  FileCluster cluster_;
  CountingMaker maker_;
};

TEST_F(FileInfoTest, OpensShareOneFileIOUntilTheLastHandleGoes) {
  std::shared_ptr<FileInfo> info;
  FileHandle* first = Open("shared", kCreate | kReadWrite, &info);
  ASSERT_NE(first, nullptr);
  WriteAll(first, 0, "hello world");
  FileIO* const live = info->GetFileIO().get();
  FileHandle* second = Open("shared", kReadOnly, &info);
  EXPECT_EQ(live, info->GetFileIO().get());
  EXPECT_EQ(1, *maker_.made);
  EXPECT_EQ("hello world", ReadAll(second, 0, 11));

  const int64_t handles = GetFileInfoMetrics().current_file_handles.Get();
  CloseHandle(first);
  EXPECT_EQ(handles - 1, GetFileInfoMetrics().current_file_handles.Get());
  EXPECT_NE(nullptr, info->GetFileIO()) << "the second handle holds it";
  CloseHandle(second);
  EXPECT_EQ(nullptr, info->GetFileIO());

  // The next open builds a new FileIO that sees the data.
  FileHandle* third = Open("shared", kReadOnly, &info);
  EXPECT_EQ(2, *maker_.made);
  EXPECT_EQ("hello world", ReadAll(third, 0, 11));
  CloseHandle(third);
  info->CloseFileInfo();
}

TEST_F(FileInfoTest, PreopenKeepsTheFileIOForTheNextOpen) {
  std::shared_ptr<FileInfo> info;
  FileOpenOptions preopen;
  preopen.preopen = true;
  EXPECT_EQ(nullptr, Open("pre", kCreate | kReadWrite, &info, preopen));
  FileIO* const preopened = info->GetFileIO().get();
  ASSERT_NE(nullptr, preopened);
  FileHandle* handle = Open("pre", kReadWrite, &info);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(preopened, info->GetFileIO().get());
  EXPECT_EQ(1, *maker_.made);
  // The open let the pre-open's reference go: the handle is the last one.
  CloseHandle(handle);
  EXPECT_EQ(nullptr, info->GetFileIO());
  info->CloseFileInfo();
}

TEST_F(FileInfoTest, AFileInfoDroppedWithAPreopenedFileIOTearsItDown) {
  std::shared_ptr<FileInfo> info;
  FileOpenOptions preopen;
  preopen.preopen = true;
  EXPECT_EQ(nullptr, Open("dropped", kCreate | kReadWrite, &info, preopen));
  ASSERT_NE(nullptr, info->GetFileIO());
  const int64_t open_files = GetFileInfoMetrics().current_open_files.Get();
  info.reset();
  EXPECT_EQ(open_files - 1, GetFileInfoMetrics().current_open_files.Get());
}

TEST_F(FileInfoTest, ReopeningFromTheStoredStateFollowsTheUsersAccessModes) {
  struct Case {
    const char* name;
    uint32_t first_flags;
    std::string user;
    uint32_t reopen_flags;
    bool reopened;
    bool entry_kept;
  };
  for (const Case& c : {
           Case{"rw-then-ro", kReadWrite, "alice", kReadOnly, true, true},
           Case{"rw-then-wo", kReadWrite, "alice", kWriteOnly, true, true},
           Case{"wo-then-wo", kWriteOnly, "alice", kWriteOnly, true, true},
           Case{"wo-then-ro", kWriteOnly, "alice", kReadOnly, false, false},
           Case{"ro-then-rw", kReadOnly, "alice", kReadWrite, false, false},
           Case{"other-user", kReadWrite, "bob", kReadOnly, false, true},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::shared_ptr<FileInfo> writer;
      FileHandle* handle = Open(c.name, kCreate | kReadWrite, &writer);
      WriteAll(handle, 0, "stored");
      CloseHandle(handle);
      writer->CloseFileInfo();
    }
    std::shared_ptr<FileInfo> info;
    CloseHandle(Open(c.name, c.first_flags, &info));
    ASSERT_EQ(nullptr, info->GetFileIO());
    const int64_t reopens =
        GetFileInfoMetrics().reopen_lazily_closed_file.Get();
    FileHandle* reopened = info->MaybeCreateFileHandleFromOpenState(
        c.user, Flags(c.reopen_flags), {});
    EXPECT_EQ(c.reopened, reopened != nullptr);
    EXPECT_EQ(c.reopened ? reopens + 1 : reopens,
              GetFileInfoMetrics().reopen_lazily_closed_file.Get());
    EXPECT_EQ(c.entry_kept, info->GetOpenModesByUser().count("alice") == 1);
    if (reopened != nullptr) {
      // The stored state carries the size the last FileIO knew.
      EXPECT_EQ(6, info->GetFileSize());
      if ((c.reopen_flags & 1) == 0) {
        EXPECT_EQ("stored", ReadAll(reopened, 0, 6));
      }
      CloseHandle(reopened);
    }
    info->CloseFileInfo();
  }
}

TEST_F(FileInfoTest, ReopeningWhileHandlesHoldTheFileNeedsForce) {
  std::shared_ptr<FileInfo> info;
  FileHandle* held = Open("held", kCreate | kReadWrite, &info);
  EXPECT_EQ(nullptr, info->MaybeCreateFileHandleFromOpenState(
                         "alice", Flags(kReadWrite), {}));
  FileReopenOptions force;
  force.force = true;
  FileHandle* forced = info->MaybeCreateFileHandleFromOpenState(
      "alice", Flags(kReadWrite), force);
  ASSERT_NE(nullptr, forced);
  EXPECT_EQ(1, *maker_.made) << "the live FileIO is shared";
  CloseHandle(forced);
  CloseHandle(held);

  // Without a handle the re-created FileIO is torn down at once, after
  // the reopening let its lock go.
  FileReopenOptions no_handle;
  no_handle.no_handle = true;
  EXPECT_EQ(nullptr, info->MaybeCreateFileHandleFromOpenState(
                         "alice", Flags(kReadWrite), no_handle));
  EXPECT_EQ(2, *maker_.made);
  EXPECT_EQ(nullptr, info->GetFileIO());
  info->CloseFileInfo();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void SetObsoleteInteractiveMode(pbrpc::IoPolicy* policy) {
  policy->set_obsolete_interactive_mode(true);
}
#pragma GCC diagnostic pop

TEST_F(FileInfoTest, TheOpensPolicySetsRetryModeLocksAndDeferral) {
  struct Case {
    const char* name;
    std::function<void(pbrpc::IoPolicy*)> policy;
    RpcRetryMode retry_mode;
    uint32_t locks_at_open;
    bool local_locks;
    int64_t deferral_s;
  };
  for (const Case& c : {
           Case{"none", [](pbrpc::IoPolicy*) {}, kRpcRetryModeUndefined, 0,
                false, 0},
           Case{"retry-never",
                [](pbrpc::IoPolicy* p) {
                  p->set_rpc_retry_mode(pbrpc::RETRY_NEVER);
                },
                kRpcRetryModeOnlyRedirect, 0, false, 0},
           Case{"obsolete-interactive", SetObsoleteInteractiveMode,
                kRpcRetryModeInteractive, 0, false, 0},
           Case{"retry-mode-wins",
                [](pbrpc::IoPolicy* p) {
                  SetObsoleteInteractiveMode(p);
                  p->set_rpc_retry_mode(pbrpc::RETRY_FOREVER);
                },
                kRpcRetryModeForever, 0, false, 0},
           Case{"file-non-blocking",
                [](pbrpc::IoPolicy* p) {
                  p->set_implicit_locking_mode(pbrpc::FILE_NON_BLOCKING);
                },
                kRpcRetryModeUndefined, 1, false, 0},
           Case{"file-blocking",
                [](pbrpc::IoPolicy* p) {
                  p->set_implicit_locking_mode(pbrpc::FILE_BLOCKING);
                },
                kRpcRetryModeUndefined, 1, false, 0},
           Case{"io-blocking",
                [](pbrpc::IoPolicy* p) {
                  p->set_implicit_locking_mode(pbrpc::IO_BLOCKING);
                },
                kRpcRetryModeUndefined, 0, false, 0},
           Case{"client-scope",
                [](pbrpc::IoPolicy* p) {
                  p->set_lock_scope(pbrpc::IoPolicy::CLIENT);
                  p->set_implicit_locking_mode(pbrpc::FILE_NON_BLOCKING);
                },
                kRpcRetryModeUndefined, 1, true, 0},
           Case{"deferred",
                [](pbrpc::IoPolicy* p) {
                  p->set_defer_writeback_after_close_up_to_s(30);
                },
                kRpcRetryModeUndefined, 0, false, 30},
       }) {
    SCOPED_TRACE(c.name);
    pbrpc::openResponse response = cluster_.Open(c.name, kCreate | kReadWrite);
    c.policy(response.mutable_effective_io_policy());
    std::shared_ptr<FileInfo> info =
        cluster_.MakeFileInfo(response, maker_.maker());
    FileHandle* handle = info->CreateFileHandle(response, Flags(kReadWrite),
                                                cluster_.credentials(), {});
    EXPECT_EQ(c.retry_mode, info->GetRpcRetryMode());
    EXPECT_EQ(c.locks_at_open, info->lock_manager()->GetNumberOfLocks());
    EXPECT_EQ(c.local_locks, info->lock_manager()->local_only());
    EXPECT_EQ(c.deferral_s, info->GetDeferWritebackAfterCloseSeconds());
    handle->Release(nullptr);
    // The teardown released every lock.
    EXPECT_EQ(0u, info->lock_manager()->GetNumberOfLocks());
    info->CloseFileInfo();
  }
}

class DeferredWritebackTest : public FileInfoTest {
 protected:
  FileHandle* OpenDeferred(const std::string& name,
                           std::shared_ptr<FileInfo>* info) {
    pbrpc::openResponse response = cluster_.Open(name, kCreate | kReadWrite);
    response.mutable_effective_io_policy()
        ->set_defer_writeback_after_close_up_to_s(30);
    *info = cluster_.MakeFileInfo(response, maker_.maker());
    return (*info)->CreateFileHandle(response, Flags(kReadWrite),
                                     cluster_.credentials(), {});
  }
  // What a fresh client reads of the file: only flushed data.
  std::string ReadElsewhere(const std::string& name, int64_t size) {
    std::shared_ptr<FileInfo> reader;
    FileHandle* handle = Open(name, kReadOnly, &reader);
    const std::string data = ReadAll(handle, 0, size);
    CloseHandle(handle);
    reader->CloseFileInfo();
    return data;
  }
};

TEST_F(DeferredWritebackTest, WithoutDeferralEveryFlushIsSynchronous) {
  std::shared_ptr<FileInfo> info;
  FileHandle* handle = Open("sync", kCreate | kReadWrite, &info);
  WriteAll(handle, 0, "now");
  handle->Flush();
  handle->Flush();
  EXPECT_EQ(0, cluster_.volume().schedule_requests());
  EXPECT_EQ(0, info->deferred_flush_requests());
  EXPECT_EQ("now", ReadElsewhere("sync", 3));
  handle->Release(nullptr);
  info->CloseFileInfo();
}

TEST_F(DeferredWritebackTest, FlushesAreHandedToTheVolumeOneWritebackAtATime) {
  std::shared_ptr<FileInfo> info;
  FileHandle* handle = OpenDeferred("deferred", &info);
  WriteAll(handle, 0, "later");
  handle->Flush();
  handle->Flush();
  EXPECT_EQ(2, info->deferred_flush_requests());
  EXPECT_EQ(2, cluster_.volume().schedule_requests());
  EXPECT_EQ(1u, cluster_.volume().queued()) << "one write-back per file";
  EXPECT_EQ(1, cluster_.volume().pending_files());
  EXPECT_TRUE(info->IsDeferredWritebackBusyOrFailed());

  EXPECT_EQ(1, cluster_.volume().RunScheduled());
  EXPECT_EQ(0, cluster_.volume().pending_files());
  EXPECT_EQ(std::vector<int64_t>{1}, cluster_.volume().finished());
  EXPECT_EQ(0, info->deferred_flush_requests());
  EXPECT_FALSE(info->IsDeferredWritebackBusyOrFailed());
  EXPECT_EQ("later", ReadElsewhere("deferred", 5));

  // Closing with no write-back in flight flushes at once.
  WriteAll(handle, 5, "+close");
  handle->Flush();
  EXPECT_EQ(1, info->deferred_flush_requests());
  cluster_.volume().RunScheduled();
  WriteAll(handle, 11, "!");
  handle->Release(nullptr);
  EXPECT_EQ(0, info->deferred_flush_requests());
  EXPECT_EQ("later+close!", ReadElsewhere("deferred", 12));
  info->CloseFileInfo();
}

TEST_F(DeferredWritebackTest,
       AFailedWritebackIsReportedOnceAndCountsStayRight) {
  std::shared_ptr<FileInfo> info;
  FileHandle* handle = OpenDeferred("failing", &info);
  WriteAll(handle, 0, "doomed");
  handle->Flush();
  cluster_.process().Control("data-fault method=write error=ERRNO errno=EIO");
  {
    ScopedRpcRetryMode no_retries(kRpcRetryModeOnlyRedirect, true);
    EXPECT_EQ(1, cluster_.volume().RunScheduled());
  }
  EXPECT_EQ(0, cluster_.volume().pending_files()) << "the volume's counts";
  EXPECT_EQ(1u, cluster_.volume().finished().size());
  EXPECT_TRUE(info->IsDeferredWritebackBusyOrFailed());
  EXPECT_FALSE(info->RegisterDeferredWritebackInFlight());

  cluster_.process().Control("data-clear");
  const int64_t scheduled = cluster_.volume().schedule_requests();
  try {
    handle->Flush();
    FAIL() << "the failed write-back was not reported";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("Failed to write back "))
        << e.what();
  }
  // Reported once; from now on flushes are synchronous.
  handle->Flush();
  EXPECT_EQ(scheduled, cluster_.volume().schedule_requests());
  EXPECT_EQ("doomed", ReadElsewhere("failing", 6));
  handle->Release(nullptr);
  info->CloseFileInfo();
}

TEST_F(DeferredWritebackTest, FlushesRacingAWritebackAreCoveredByIt) {
  std::shared_ptr<FileInfo> info;
  FileHandle* handle = OpenDeferred("racing", &info);
  std::atomic<bool> done{false};
  // The volume's pool: runs write-backs while the application flushes.
  std::thread pool([&] {
    while (!done.load()) {
      if (cluster_.volume().RunScheduled() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    const std::string piece(1, static_cast<char>('a' + i % 26));
    WriteAll(handle, i, piece);
    expected += piece;
    handle->Flush();
  }
  done.store(true);
  pool.join();
  cluster_.volume().RunScheduled();
  EXPECT_EQ(0, cluster_.volume().pending_files());
  EXPECT_FALSE(info->IsDeferredWritebackBusyOrFailed());
  EXPECT_EQ(0, info->deferred_flush_requests());
  EXPECT_EQ(expected, ReadElsewhere("racing", 30));
  handle->Release(nullptr);
  info->CloseFileInfo();
}

TEST_F(DeferredWritebackTest, AWritebackWithoutFileIOOnlyReportsItsEnd) {
  std::shared_ptr<FileInfo> info;
  FileHandle* handle = OpenDeferred("gone", &info);
  handle->Release(nullptr);
  ASSERT_TRUE(info->RegisterDeferredWritebackInFlight());
  info->AsyncFlush(nullptr, 7, 0);
  EXPECT_EQ(std::vector<int64_t>{7}, cluster_.volume().finished());
  EXPECT_FALSE(info->IsDeferredWritebackBusyOrFailed());
  info->CloseFileInfo();
}

// A FakeClock at the monotonic clock's time, so that connections and
// timers made before go on as they were until the test moves it.
struct ScopedFakeFileClock {
  ScopedFakeFileClock() {
    FakeClock::Install();
    FakeClock::SetNowMillis(Clock::Get()->SteadyCoarseNanos() / 1000000);
  }
  ~ScopedFakeFileClock() { FakeClock::Shutdown(); }
};

TEST_F(FileInfoTest, IdlenessCountsFromTheLastTeardown) {
  struct Case {
    int64_t defer_close_s;
    int64_t limit_s;
    int64_t idle_s;
    bool idle_longer;
  };
  int64_t now_ms = Clock::Get()->SteadyCoarseNanos() / 1000000;
  ScopedFakeFileClock clock;
  for (const Case& c : {
           Case{30, 5, 20, false},
           Case{30, 5, 31, true},
           Case{0, 5, 5, false},
           Case{0, 5, 6, true},
       }) {
    SCOPED_TRACE(c.defer_close_s * 100 + c.idle_s);
    pbrpc::openResponse response = cluster_.Open("idle", kCreate | kReadWrite);
    response.mutable_effective_io_policy()->set_defer_close_up_to_s(
        c.defer_close_s);
    std::shared_ptr<FileInfo> info =
        cluster_.MakeFileInfo(response, maker_.maker());
    FakeClock::SetNowMillis(now_ms);
    info->CreateFileHandle(response, Flags(kReadWrite), cluster_.credentials(),
                           {})
        ->Release(nullptr);
    FakeClock::SetNowMillis(now_ms + c.idle_s * 1000);
    EXPECT_EQ(c.idle_longer, info->IsIdleLongerThan(c.limit_s));
    info->CloseFileInfo();
    now_ms += c.idle_s * 1000;
  }
}

TEST_F(FileInfoTest, QueriesBeforeAndAfterTheFirstOpen) {
  const pbrpc::openResponse response = cluster_.Open("q", kCreate | kReadWrite);
  std::shared_ptr<FileInfo> info =
      cluster_.MakeFileInfo(response, maker_.maker());
  pbrpc::OSDWriteResponse size;
  size.set_size_in_bytes(99);
  int64_t mtime_ns = 5;
  info->ApplyWriteResponse(&size, &mtime_ns, false);
  EXPECT_FALSE(size.has_size_in_bytes());
  EXPECT_EQ(0, mtime_ns);
  EXPECT_EQ(0, info->GetFileSize());
  EXPECT_EQ("", info->GetLastSuccessfulOpenParameters().credentials.username());
  EXPECT_EQ(0, info->GetLastSuccessfulOpenParameters().snapshot_version);

  info->ReplacePath("/other", "/moved");
  EXPECT_EQ("/f", info->GetPath());
  info->ReplacePath("/f", "/g");
  EXPECT_EQ("/g", info->GetPath());
  info->ClearPath();
  EXPECT_EQ("", info->GetPath());

  pbrpc::UserCredentials writer = cluster_.credentials();
  writer.add_groups("writer");
  FileHandle* handle =
      info->CreateFileHandle(response, Flags(kReadWrite), writer, {});
  WriteAll(handle, 0, "0123456789");
  EXPECT_EQ(10, info->GetFileSize());
  info->ApplyWriteResponse(&size, &mtime_ns, /*no_refresh=*/true);
  EXPECT_EQ(10, size.size_in_bytes());
  EXPECT_EQ(ExtractFileIdFromGlobalFileId(response.file_storage_descriptor()
                                              .access_capability()
                                              .global_file_id()),
            info->GetFileId());

  // A read-only open keeps the read-write open's credentials; a read-write
  // open after it replaces them.
  pbrpc::UserCredentials reader = cluster_.credentials();
  reader.add_groups("reader");
  FileHandle* read_only = info->CreateFileHandle(cluster_.Open("q", kReadOnly),
                                                 Flags(kReadOnly), reader, {});
  EXPECT_EQ("writer",
            info->GetLastSuccessfulOpenParameters().credentials.groups(1));
  pbrpc::UserCredentials second_writer = cluster_.credentials();
  second_writer.add_groups("second");
  FileHandle* read_write = info->CreateFileHandle(
      cluster_.Open("q", kReadWrite), Flags(kReadWrite), second_writer, {});
  EXPECT_EQ("second",
            info->GetLastSuccessfulOpenParameters().credentials.groups(1));
  CloseHandle(read_write);
  CloseHandle(read_only);
  CloseHandle(handle);
  info->CloseFileInfo();
}

TEST_F(FileInfoTest, ReconfigureTakesTheNewVersionsIdAndRefusesBrokenAnswers) {
  pbrpc::openResponse response = cluster_.Open("r", kCreate | kReadWrite);
  std::shared_ptr<FileInfo> info =
      cluster_.MakeFileInfo(response, maker_.maker());
  EXPECT_THROW(info->Reconfigure(pbrpc::openResponse()), VarneloException);
  EXPECT_THROW(info->Reconfigure(response), VarneloException) << "same id";
  response.mutable_file_storage_descriptor()
      ->mutable_access_capability()
      ->set_global_file_id("uuid-v:424242");
  info->Reconfigure(response);
  EXPECT_EQ("uuid-v:424242", info->GetGlobalFileId());
  EXPECT_EQ(424242, info->GetFileId());
  EXPECT_EQ("uuid-v", info->GetVolumeUuid());
  info->CloseFileInfo();
}

TEST_F(FileInfoTest, CloseFileInfoSurvivesAFailingOnCloseCallback) {
  const pbrpc::openResponse response = cluster_.Open("c", kCreate | kReadWrite);
  std::shared_ptr<FileInfo> info =
      cluster_.MakeFileInfo(response, maker_.maker());
  int calls = 0;
  info->SetOnCloseCallback([&calls] {
    ++calls;
    throw VarneloException("no such file");
  });
  info->CreateFileHandle(response, Flags(kReadWrite), cluster_.credentials(),
                         {})
      ->Release(nullptr);
  info->CloseFileInfo();
  EXPECT_EQ(1, calls);
}

std::string Pattern(int64_t size, int seed) {
  std::string data(size, '\0');
  for (int64_t i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 7 + seed) % 251);
  return data;
}

// The whole road of a file through its handles with the library's own
// factory (a snapshotted file over a plain file), for every layout.
TEST_F(FileInfoTest, WholeFilesThroughTheirHandlesOnEveryLayout) {
  struct Case {
    const char* name;
    const char* volume;
    bool encrypted;
  };
  constexpr int64_t kSize = 200 * 1024;
  for (const Case& c : {
           Case{"replicated", FileCluster::kVolume, false},
           Case{"replicated-encrypted", FileCluster::kVolume, true},
           Case{"striped", FileCluster::kStripedVolume, false},
           Case{"striped-encrypted", FileCluster::kStripedVolume, true},
           Case{"coded", FileCluster::kCodedVolume, false},
       }) {
    SCOPED_TRACE(c.name);
    auto open = [&](uint32_t flags) {
      pbrpc::openResponse response = cluster_.Open(c.name, flags, c.volume);
      if (c.encrypted) AddEncryption(&response);
      return response;
    };
    const pbrpc::openResponse created = open(kCreate | kReadWrite);
    std::shared_ptr<FileInfo> info =
        cluster_.MakeFileInfo(created, CreateSnapshottedFile);
    FileHandle* writer = info->CreateFileHandle(created, Flags(kReadWrite),
                                                cluster_.credentials(), {});
    ASSERT_NE(nullptr, writer);
    const std::string data = Pattern(kSize, 3);
    WriteAll(writer, 0, data);
    writer->Sync(false);
    EXPECT_EQ(kSize, writer->GetCurrentFileSize().size_in_bytes());
    FileHandle* reader = info->CreateFileHandle(
        open(kReadOnly), Flags(kReadOnly), cluster_.credentials(), {});
    EXPECT_EQ(data.substr(1000, 70000), ReadAll(reader, 1000, 70000));
    CloseHandle(reader);
    CloseHandle(writer);
    ASSERT_EQ(nullptr, info->GetFileIO());

    // Reopened from the stored state, the file has its data and size.
    FileHandle* reopened = info->MaybeCreateFileHandleFromOpenState(
        "alice", Flags(kReadWrite), {});
    ASSERT_NE(nullptr, reopened);
    EXPECT_EQ(kSize, info->GetFileSize());
    EXPECT_EQ(data, ReadAll(reopened, 0, kSize));
    EXPECT_EQ(std::string(), ReadAll(reopened, kSize, 100)) << "past the end";
    CloseHandle(reopened);
    info->CloseFileInfo();
  }
}

}  // namespace
}  // namespace file_info_test
}  // namespace varnelo
