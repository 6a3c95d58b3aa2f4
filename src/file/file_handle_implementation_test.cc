// Copyright the libvarnelo authors.
//
// File handles of open files on the test cluster: the access-mode checks,
// the application's ranges, allocation and hole punches, syncs, advisory
// and share-mode locks, duplicates and the release of a handle.

#include "file/file_handle_implementation.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/common/read_result.h"
#include "file/file_info.h"
#include "file/file_info_fixture_for_testing.h"
#include "file/file_info_metrics.h"
#include "file/file_io.h"
#include "file/global_file_id.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace file_handle_implementation_test {
namespace {

using testing_files::AddEncryption;
using testing_files::FileCluster;
using testing_files::kCreate;
using testing_files::kReadOnly;
using testing_files::kReadWrite;
using testing_files::kWriteOnly;

constexpr uint32_t kUndefinedAccessMode = 3;

// "ok", or the errno and message of the PosixErrorException, or "other"
// for another exception.
std::string Outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const PosixErrorException& e) {
    return std::to_string(e.posix_errno()) + ": " + e.what();
  } catch (const VarneloException& e) {
    return "other";
  }
  return "ok";
}

int ErrnoOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const PosixErrorException& e) {
    return e.posix_errno();
  }
  return 0;
}

class FileHandleTest : public ::testing::Test {
 protected:
  static pbrpc::SYSTEM_V_FCNTL Flags(uint32_t flags) {
    return static_cast<pbrpc::SYSTEM_V_FCNTL>(flags);
  }

  // The FileInfo of a new read-write file `name`, with `edit` applied to
  // the open's policy.
  void CreateFile(const std::string& name,
                  const std::function<void(pbrpc::IoPolicy*)>& edit = {}) {
    response_ = cluster_.Open(name, kCreate | kReadWrite);
    if (edit) edit(response_.mutable_effective_io_policy());
    info_ = cluster_.MakeFileInfo(response_, CreatePlainFile);
  }
  // A handle with the open flags `flags`, whatever the open allowed.
  FileHandleImplementation* Handle(uint32_t flags) {
    return static_cast<FileHandleImplementation*>(info_->CreateFileHandle(
        response_, Flags(flags), cluster_.credentials(), {}));
  }

  std::string Read(FileHandle* handle, int64_t offset, int64_t size) {
    std::string out(size, '\xee');
    ReadResultCollector collector(size, out.data());
    const int got =
        handle->Read(collector.root_view(), Range(offset, size), {}, nullptr);
    out.resize(got < 0 ? 0 : got);
    return out;
  }
  int64_t Write(FileHandle* handle, int64_t offset, const std::string& data) {
    return handle->Write(data.data(),
                         Range(offset, static_cast<int64_t>(data.size())),
                         false, false, {});
  }

  void TearDown() override {
    if (info_ != nullptr) info_->CloseFileInfo();
  }

  FileCluster cluster_;
  pbrpc::openResponse response_;
  std::shared_ptr<FileInfo> info_;
};

TEST_F(FileHandleTest, AccessModesGateEveryOperation) {
  CreateFile("modes");
  const std::string kReadRefused =
      "1: Trying to read on a write-only file handle.";
  const std::string kWriteRefused =
      "1: Trying to write on a read-only file handle.";
  const std::string kTruncateRefused =
      "1: Trying to truncate on a read-only file handle.";
  struct Operation {
    const char* name;
    std::function<void(FileHandle*)> call;
    bool reads;
    bool refused_only;  // only the refusal is checked
    std::string refusal;
  };
  const std::vector<Operation> operations = {
      {"read", [this](FileHandle* h) { Read(h, 0, 4); }, true, false,
       kReadRefused},
      {"write", [this](FileHandle* h) { Write(h, 0, "data"); }, false, false,
       kWriteRefused},
      {"truncate", [](FileHandle* h) { h->Truncate(2, false); }, false, true,
       kTruncateRefused},
      {"fallocate", [](FileHandle* h) { h->Fallocate(false, 0, 8, {}); }, false,
       false, kWriteRefused},
      {"punch", [](FileHandle* h) { h->Fallocate(true, 0, 2, {}); }, false,
       true, kWriteRefused},
      {"merge", [](FileHandle* h) { h->Merge(Range(0, 4096), 0); }, false, true,
       kWriteRefused},
      {"catch-up", [](FileHandle* h) { h->CatchUp(0, {}); }, false, true,
       kWriteRefused},
      {"rebuild-object", [](FileHandle* h) { h->RebuildObject(0, 0, {}); },
       false, true, kWriteRefused},
      {"rebuild-stripes", [](FileHandle* h) { h->RebuildStripes(0, {}); },
       false, true, kWriteRefused},
      {"convert", [](FileHandle* h) { h->ConvertEcEncryption(0); }, false, true,
       kWriteRefused},
      {"check", [](FileHandle* h) { h->CheckConsistencyAndRepair(0); }, false,
       true, kWriteRefused},
  };
  for (const uint32_t flags :
       {kReadOnly, kWriteOnly, kReadWrite, kUndefinedAccessMode}) {
    for (const bool disabled : {false, true}) {
      FileHandleImplementation* handle = Handle(flags);
      if (disabled) handle->DisableAccessModeChecks();
      for (const Operation& op : operations) {
        SCOPED_TRACE(std::string(op.name) + " flags " + std::to_string(flags) +
                     (disabled ? " unchecked" : ""));
        const bool allowed =
            disabled ||
            (op.reads ? (flags == kReadOnly || flags == kReadWrite)
                      : (flags == kWriteOnly || flags == kReadWrite));
        const std::string outcome = Outcome([&] { op.call(handle); });
        if (!allowed) {
          EXPECT_EQ(op.refusal, outcome);
        } else if (!op.refused_only) {
          EXPECT_EQ("ok", outcome);
        } else {
          EXPECT_NE(op.refusal, outcome);
        }
      }
      handle->Release(nullptr);
    }
  }
}

TEST_F(FileHandleTest, ApplicationRangesAreCheckedBeforeTheFile) {
  CreateFile("ranges");
  FileHandleImplementation* handle = Handle(kReadWrite);
  ASSERT_EQ(8, Write(handle, 0, "contents"));
  char buffer[8];
  ReadResultCollector collector(8, buffer);
  const int64_t kMax = INT64_MAX;
  struct Case {
    const char* name;
    std::function<void()> call;
    int error;
  };
  for (const Case& c : {
           Case{"read at -1",
                [&] {
                  handle->Read(collector.root_view(), Range(-1, 8), {},
                               nullptr);
                },
                EINVAL},
           Case{"read of -8",
                [&] {
                  handle->Read(collector.root_view(), Range(0, -8), {},
                               nullptr);
                },
                EINVAL},
           Case{"write at -4096",
                [&] {
                  handle->Write(buffer, Range(-4096, 8), false, false, {});
                },
                EINVAL},
           Case{"write past the largest offset",
                [&] {
                  handle->Write(buffer, Range(kMax - 4, 8), false, false, {});
                },
                EFBIG},
           Case{"truncate to -1", [&] { handle->Truncate(-1, false); }, EINVAL},
           Case{"merge at -4096", [&] { handle->Merge(Range(-4096, 4096), 0); },
                EINVAL},
           Case{"fallocate at -1", [&] { handle->Fallocate(false, -1, 8, {}); },
                EINVAL},
           Case{"fallocate of -1", [&] { handle->Fallocate(false, 0, -1, {}); },
                EINVAL},
           Case{"fallocate of 0", [&] { handle->Fallocate(false, 0, 0, {}); },
                EINVAL},
           Case{"punch of 0", [&] { handle->Fallocate(true, 5, 0, {}); },
                EINVAL},
           Case{"fallocate past the largest offset",
                [&] { handle->Fallocate(false, kMax, 2, {}); }, EFBIG},
       }) {
    EXPECT_EQ(c.error, ErrnoOf(c.call)) << c.name;
  }
  // Nothing reached the file.
  EXPECT_EQ("contents", Read(handle, 0, 8));
  EXPECT_EQ(8, info_->GetFileSize());
  handle->Release(nullptr);
}

// Ranges at the extremes of the offsets on every layout, on a file of 5
// bytes: whatever ends past the largest file the layout can hold is
// refused with EFBIG before it reaches the file, reads there find
// nothing, and a hole punch of any length costs what the file holds. The
// bytes are read back after every call.
TEST_F(FileHandleTest, RangesAtTheLargestOffsetsOnEveryLayout) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Layout {
    const char* name;
    const char* volume;
    bool encrypted;
  };
  for (const Layout& layout : {
           Layout{"replicated", FileCluster::kVolume, false},
           Layout{"replicated-encrypted", FileCluster::kVolume, true},
           Layout{"striped", FileCluster::kStripedVolume, false},
           Layout{"striped-encrypted", FileCluster::kStripedVolume, true},
           Layout{"coded", FileCluster::kCodedVolume, false},
       }) {
    SCOPED_TRACE(layout.name);
    pbrpc::openResponse response =
        cluster_.Open(layout.name, kCreate | kReadWrite, layout.volume);
    if (layout.encrypted) AddEncryption(&response);
    // The layout grows by whole objects, by whole rows when coded.
    const pbrpc::FileStorageDescriptor& descriptor =
        response.file_storage_descriptor();
    int64_t unit = descriptor.on_disk_format().object_size_bytes();
    if (descriptor.distribution().code_stripe_count() > 0) {
      unit *= descriptor.distribution().data_stripe_count();
    }
    const int64_t largest = kMax - kMax % unit;
    std::shared_ptr<FileInfo> info =
        cluster_.MakeFileInfo(response, CreateSnapshottedFile);
    FileHandle* handle = info->CreateFileHandle(response, Flags(kReadWrite),
                                                cluster_.credentials(), {});
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(5, Write(handle, 0, "hello"));
    char buffer[4096] = {};
    struct Case {
      const char* name;
      std::function<void()> call;
      int error;
      std::string contents;  // the file's bytes after the call
    };
    for (const Case& c : {
             Case{"write ending at the largest offset",
                  [&] {
                    handle->Write(buffer, Range(kMax - 4096, 4096), false,
                                  false, {});
                  },
                  EFBIG, "hello"},
             Case{"write of a byte at the largest file size",
                  [&] {
                    handle->Write(buffer, Range(largest, 1), false, false, {});
                  },
                  EFBIG, "hello"},
             Case{"write wrapping past the largest offset",
                  [&] {
                    handle->Write(buffer, Range(kMax - 4, 8), false, false, {});
                  },
                  EFBIG, "hello"},
             Case{"allocation of the largest length",
                  [&] { handle->Fallocate(false, 0, kMax, {}); }, EFBIG,
                  "hello"},
             Case{"allocation of a byte at the largest file size",
                  [&] { handle->Fallocate(false, largest, 1, {}); }, EFBIG,
                  "hello"},
             Case{"allocation wrapping past the largest offset",
                  [&] { handle->Fallocate(false, 1, kMax, {}); }, EFBIG,
                  "hello"},
             Case{"punch of the largest length",
                  [&] { handle->Fallocate(true, 0, kMax, {}); }, EFBIG,
                  "hello"},
             Case{"truncate past the largest file size",
                  [&] { handle->Truncate(largest + 1, false); }, EFBIG,
                  "hello"},
             Case{"truncate to the largest offset",
                  [&] { handle->Truncate(kMax, false); }, EFBIG, "hello"},
             Case{"read ending at the largest offset",
                  [&] { EXPECT_EQ("", Read(handle, kMax - 4096, 4096)); }, 0,
                  "hello"},
             Case{"punch past the end up to the largest file size",
                  [&] { handle->Fallocate(true, 5, largest - 5, {}); }, 0,
                  "hello"},
             Case{"punch from inside up to the largest file size",
                  [&] { handle->Fallocate(true, 3, largest - 3, {}); }, 0,
                  std::string("hel\0\0", 5)},
             Case{"punch of 2^62 bytes",
                  [&] { handle->Fallocate(true, 1, int64_t{1} << 62, {}); }, 0,
                  std::string("h\0\0\0\0", 5)},
         }) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.error, ErrnoOf(c.call));
      EXPECT_EQ(c.contents, Read(handle, 0, 4096));
      EXPECT_EQ(5, info->GetFileSize());
    }
    handle->Sync(false);
    EXPECT_EQ(std::string("h\0\0\0\0", 5), Read(handle, 0, 4096));
    handle->Release(nullptr);
    info->CloseFileInfo();
  }
}

TEST_F(FileHandleTest, AllocationWritesOneZeroByteOnlyPastTheEnd) {
  CreateFile("allocate");
  FileHandleImplementation* handle = Handle(kReadWrite);
  ASSERT_EQ(100, Write(handle, 0, std::string(100, 'a')));
  EXPECT_EQ(0, handle->Fallocate(false, 0, 50, {}));
  EXPECT_EQ(0, handle->Fallocate(false, 60, 40, {})) << "ends at the last byte";
  EXPECT_EQ(100, info_->GetFileSize());
  EXPECT_EQ(1, handle->Fallocate(false, 90, 100, {}));
  EXPECT_EQ(190, info_->GetFileSize());
  EXPECT_EQ(std::string(10, 'a') + std::string(90, '\0'),
            Read(handle, 90, 100));
  // A read-only handle cannot extend the file.
  FileHandleImplementation* reader = Handle(kReadOnly);
  EXPECT_EQ(EPERM, ErrnoOf([&] { reader->Fallocate(false, 0, 4096, {}); }));
  EXPECT_EQ(190, info_->GetFileSize());
  reader->Release(nullptr);
  handle->Release(nullptr);
}

TEST_F(FileHandleTest, HolePunchesLeaveZeros) {
  CreateFile("punch");
  FileHandleImplementation* handle = Handle(kReadWrite);
  ASSERT_EQ(50, Write(handle, 0, std::string(50, 'x')));
  handle->Fallocate(true, 10, 20, {});
  EXPECT_EQ(std::string(10, 'x') + std::string(20, '\0') + std::string(20, 'x'),
            Read(handle, 0, 50));
  EXPECT_EQ(50, info_->GetFileSize());
  handle->Release(nullptr);
}

TEST_F(FileHandleTest, HolePunchesTheServiceCannotDoBecomeZeroWrites) {
  struct Case {
    int64_t offset;
    int64_t length;
  };
  const int64_t kBig = FileHandleImplementation::kMaxZeroWriteBytes + 100;
  CreateFile("zeros");
  FileHandleImplementation* handle =
      Handle(kReadWrite | pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT);
  ASSERT_EQ(kBig + 200, Write(handle, 0, std::string(kBig + 200, 'x')));
  for (const Case& c : {Case{10, 100}, Case{150, kBig}}) {
    SCOPED_TRACE(c.length);
    cluster_.process().Control(
        "data-fault method=write error=NOT_IMPLEMENTED count=1");
    EXPECT_EQ(c.length, handle->Fallocate(true, c.offset, c.length, {}));
    const std::string data = Read(handle, 0, kBig + 200);
    EXPECT_EQ(std::string(c.length, '\0'), data.substr(c.offset, c.length));
    EXPECT_EQ('x', data[c.offset - 1]);
    EXPECT_EQ('x', data[c.offset + c.length]);
  }
  EXPECT_EQ(kBig + 200, info_->GetFileSize());
  handle->Release(nullptr);
}

TEST_F(FileHandleTest, WritesOfAnOSyncHandleReachTheDataServiceAtOnce) {
  CreateFile("osync");
  FileHandleImplementation* handle =
      Handle(kReadWrite | pbrpc::SYSTEM_V_FCNTL_H_O_SYNC);
  // Asked for an asynchronous write, without a flush after it.
  ASSERT_EQ(6, Write(handle, 0, "synced"));
  // Another client's open sees the data.
  const pbrpc::openResponse other = cluster_.Open("osync", kReadOnly);
  std::shared_ptr<FileInfo> elsewhere =
      cluster_.MakeFileInfo(other, CreatePlainFile);
  FileHandle* reader = elsewhere->CreateFileHandle(other, Flags(kReadOnly),
                                                   cluster_.credentials(), {});
  EXPECT_EQ("synced", Read(reader, 0, 6));
  reader->Release(nullptr);
  elsewhere->CloseFileInfo();
  handle->Release(nullptr);
}

TEST_F(FileHandleTest, FullSyncsDropCachedAttributesUnlessThePolicyForbids) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool datasync;
    bool disabled_by_policy;
    size_t invalidations;
  };
  size_t expected = 0;
  for (const Case& c : {
           Case{"read-only", kReadOnly, false, false, 0},
           Case{"datasync", kReadWrite, true, false, 0},
           Case{"fsync", kReadWrite, false, false, 1},
           Case{"write-only fsync", kWriteOnly, false, false, 1},
           Case{"policy", kReadWrite, false, true, 0},
       }) {
    SCOPED_TRACE(c.name);
    CreateFile(c.name, [&c](pbrpc::IoPolicy* policy) {
      if (c.disabled_by_policy)
        policy->set_fsync_behavior(pbrpc::DISABLE_ALWAYS);
    });
    FileHandleImplementation* handle = Handle(c.flags);
    handle->Sync(c.datasync);
    expected += c.invalidations;
    ASSERT_EQ(expected, cluster_.volume().invalidated().size());
    if (c.invalidations > 0) {
      EXPECT_EQ(info_->GetGlobalFileId(),
                cluster_.volume().invalidated().back());
    }
    handle->Release(nullptr);
    info_->CloseFileInfo();
    info_.reset();
  }
}

TEST_F(FileHandleTest, LocksOfTwoOwnersConflictUntilReleased) {
  CreateFile("locks");
  FileHandleImplementation* first = Handle(kReadWrite);
  FileHandleImplementation* second = Handle(kReadWrite);
  ASSERT_NE(nullptr, first->SetLock(1, 0, 100, true, false));
  EXPECT_EQ(EAGAIN, ErrnoOf([&] { second->SetLock(2, 50, 10, false, false); }));
  std::unique_ptr<osd::Lock> conflicting = second->CheckLock(2, 50, 10, false);
  ASSERT_NE(nullptr, conflicting);
  EXPECT_EQ(info_->lock_manager()->MakeGlobalOwnerId(uint64_t{1}),
            conflicting->owner_id());
  first->Unlock(1, 0, 100, true);
  EXPECT_NE(nullptr, second->SetLock(2, 50, 10, false, false));
  second->ReleaseLocks(2);
  EXPECT_EQ(0u, info_->lock_manager()->GetNumberOfLocks());
  first->Release(nullptr);
  second->Release(nullptr);
}

TEST_F(FileHandleTest, ALockIsNotKeptWhenTheFlushAfterItFails) {
  CreateFile("lock-flush");
  FileHandleImplementation* handle = Handle(kReadWrite);
  ASSERT_EQ(5, Write(handle, 0, "dirty"));
  cluster_.process().Control("data-fault method=write error=ERRNO errno=EIO");
  {
    ScopedRpcRetryMode no_retries(kRpcRetryModeOnlyRedirect, true);
    EXPECT_EQ(EIO, ErrnoOf([&] { handle->SetLock(1, 0, 10, true, false); }));
  }
  EXPECT_EQ(0u, info_->lock_manager()->GetNumberOfLocks());
  cluster_.process().Control("data-clear");
  EXPECT_NE(nullptr, handle->SetLock(1, 0, 10, true, false));
  handle->Release(nullptr);
}

TEST_F(FileHandleTest, ShareModeLocksOfALocalOnlyFileNeedNoService) {
  CreateFile("share", [](pbrpc::IoPolicy* policy) {
    policy->set_lock_scope(pbrpc::IoPolicy::CLIENT);
  });
  FileHandleImplementation* handle = Handle(kReadWrite);
  ASSERT_TRUE(info_->lock_manager()->local_only());
  cluster_.process().Control("data-fault method=setLock error=ERRNO errno=EIO");
  cluster_.process().Control(
      "data-fault method=checkLock error=ERRNO errno=EIO");
  std::unique_ptr<osd::Lock> share = handle->SetShareModeLock(
      3, /*shared=*/true, true, /*allow_deletion=*/false, true);
  ASSERT_NE(nullptr, share);
  EXPECT_EQ(osd::Lock::SHARE_MODE, share->lock_namespace());
  EXPECT_FALSE(share->exclusive());
  EXPECT_TRUE(share->prevent_deletion());
  std::unique_ptr<osd::Lock> deletion = handle->CheckShareModeDeletion(3);
  ASSERT_NE(nullptr, deletion);
  EXPECT_FALSE(deletion->prevent_deletion());
  EXPECT_EQ(info_->lock_manager()->MakeGlobalOwnerId(uint64_t{3}),
            deletion->owner_id());
  handle->Release(nullptr);
}

TEST_F(FileHandleTest, DuplicatesAndReleaseTexts) {
  CreateFile("dup");
  FileHandleImplementation* handle = Handle(kReadOnly);
  handle->DisableAccessModeChecks();
  handle->SetReleaseText("/shown/path");
  const int64_t handles = GetFileInfoMetrics().current_file_handles.Get();
  FileHandle* duplicate = handle->DuplicateFileHandle();
  EXPECT_EQ(handles + 1, GetFileInfoMetrics().current_file_handles.Get());
  // Neither the lifted checks nor the release text are inherited.
  EXPECT_EQ(EPERM, ErrnoOf([&] { Write(duplicate, 0, "x"); }));
  EXPECT_EQ(1, Write(handle, 0, "x"));
  std::string text = "unchanged";
  duplicate->Release(&text);
  EXPECT_EQ("", text);
  EXPECT_EQ(handles, GetFileInfoMetrics().current_file_handles.Get());

  EXPECT_EQ("uuid-v", handle->GetVolumeUuid());
  EXPECT_EQ(ExtractFileIdFromGlobalFileId(info_->GetGlobalFileId()),
            handle->GetFileId());
  EXPECT_EQ(info_->GetGlobalFileId(), handle->GetGlobalFileId());
  EXPECT_EQ(1, handle->GetCurrentFileSize().size_in_bytes());
  handle->Release(&text);
  EXPECT_EQ("/shown/path", text);
  EXPECT_EQ(nullptr, info_->GetFileIO());
}

}  // namespace
}  // namespace file_handle_implementation_test
}  // namespace varnelo
