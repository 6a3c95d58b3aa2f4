// Copyright the libvarnelo authors.
//
// Snapshotted files on the test cluster. Its metadata service keeps no
// snapshots, so an older version is played by another file of the
// cluster: the overlay's open response lists that file as its underlay,
// with a read-through limit, exactly as the service would after a freeze.
// The data services are real; freezes come from their fault injection
// (FILE_IS_FROZEN), the metadata service's answer to the confirmed freeze
// from the test volume.

#include "file/snapshotted_file.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "cache/common/read_result.h"
#include "cache/osd_client_factory.h"
#include "cluster_process.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_info_fixture_for_testing.h"
#include "file/file_io.h"
#include "file/file_volume_services.h"
#include "file/snapshot_metrics.h"
#include "io/delete_file_limiter.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "scoped_temp_dir.h"
#include "threads/mutex.h"

namespace varnelo {
namespace snapshotted_file_test {
namespace {

constexpr uint32_t kReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;

pbrpc::SYSTEM_V_FCNTL Flags(uint32_t flags) {
  return static_cast<pbrpc::SYSTEM_V_FCNTL>(flags);
}

// Bytes that differ from offset to offset and from file to file.
std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The volume above the files: it keeps an open-file table of its own for
// the underlays the files open, and records what the files ask of it.
class SnapshotVolume : public FileVolumeServices {
 public:
  using Maker = std::function<std::shared_ptr<FileInfo>(const std::string& id)>;
  using Answer =
      std::function<pbrpc::openResponse(const pbrpc::CreateOrOpenRequest&)>;

  void set_maker(Maker maker) { maker_ = std::move(maker); }
  void set_create_or_open(Answer answer) {
    MutexLock lock(&mutex_);
    create_or_open_ = std::move(answer);
  }
  void FailNextClearOfSpecialCapabilities() {
    MutexLock lock(&mutex_);
    fail_next_clear_ = true;
  }

  std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t, const std::string*,
      const std::string&, const FileInfoOptions&,
      const PreopenPrefetchCallback&,
      const DentryInvalidationCallback&) override {
    MutexLock lock(&mutex_);
    std::shared_ptr<FileInfo>& info = files_[global_file_id];
    if (info == nullptr) info = maker_(global_file_id);
    return info;
  }
  void MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                               std::shared_ptr<FileIO> file_io) override {
    if (file_info->RegisterDeferredWritebackInFlight()) {
      file_info->AsyncFlush(std::move(file_io), 0, 0);
    }
  }
  void AsyncFlushFinished(int64_t, int64_t) override {}
  void InvalidateCachedAttributes(const std::string&) override {}
  void AddSnapshot(const std::string& old_global_file_id,
                   const std::string& path,
                   const pbrpc::openResponse& new_open_response) override {
    MutexLock lock(&mutex_);
    snapshots_.push_back(old_global_file_id + " " + path + " " +
                         new_open_response.file_storage_descriptor()
                             .access_capability()
                             .global_file_id());
  }
  void ClearSpecialCapabilities(int64_t file_id) override {
    MutexLock lock(&mutex_);
    cleared_.push_back(file_id);
    if (fail_next_clear_) {
      fail_next_clear_ = false;
      throw PosixErrorException(EIO, "setAttr failed");
    }
  }
  pbrpc::openResponse CreateOrOpen(
      const pbrpc::UserCredentials&,
      const pbrpc::CreateOrOpenRequest& request) override {
    Answer answer;
    {
      MutexLock lock(&mutex_);
      requests_.push_back(request);
      answer = create_or_open_;
    }
    if (!answer) throw std::logic_error("no answer to createOrOpen");
    return answer(request);
  }

  // Closes the underlays' open-file states.
  void CloseAll() {
    std::map<std::string, std::shared_ptr<FileInfo>> files;
    {
      MutexLock lock(&mutex_);
      files.swap(files_);
    }
    for (auto& [id, info] : files) info->CloseFileInfo();
  }

  std::vector<std::string> snapshots() {
    MutexLock lock(&mutex_);
    return snapshots_;
  }
  std::vector<int64_t> cleared() {
    MutexLock lock(&mutex_);
    return cleared_;
  }
  std::vector<pbrpc::CreateOrOpenRequest> requests() {
    MutexLock lock(&mutex_);
    return requests_;
  }

 private:
  Maker maker_;
  Mutex mutex_;
  std::map<std::string, std::shared_ptr<FileInfo>> files_ GUARDED_BY(mutex_);
  Answer create_or_open_ GUARDED_BY(mutex_);
  bool fail_next_clear_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> snapshots_ GUARDED_BY(mutex_);
  std::vector<int64_t> cleared_ GUARDED_BY(mutex_);
  std::vector<pbrpc::CreateOrOpenRequest> requests_ GUARDED_BY(mutex_);
};

class SnapshottedFileTest : public ::testing::Test {
 protected:
  SnapshottedFileTest() {
    volume_.set_maker(
        [this](const std::string& id) { return MakeFileInfo(id); });
  }
  ~SnapshottedFileTest() override {
    for (auto& info : infos_) info->CloseFileInfo();
    volume_.CloseAll();
  }

  pbrpc::openResponse OpenAtService(const std::string& name, uint32_t flags) {
    return cluster_.Open(name, flags);
  }

  std::shared_ptr<FileInfo> MakeFileInfo(const std::string& global_file_id) {
    return cluster_.MakeFileInfo(global_file_id, CreateSnapshottedFile,
                                 &volume_);
  }

  // A handle of a new open-file state for `response`; the state is closed
  // at the end of the test.
  FileHandle* OpenHandle(const pbrpc::openResponse& response, uint32_t flags) {
    std::shared_ptr<FileInfo> info =
        MakeFileInfo(response.file_storage_descriptor()
                         .access_capability()
                         .global_file_id());
    infos_.push_back(info);
    FileOpenOptions options;
    options.mode = FileSizeValidationMode::kSkipValidation;
    return info->CreateFileHandle(response, Flags(flags), credentials_,
                                  options);
  }

  // A file of the cluster holding `data`, written, flushed and closed.
  pbrpc::openResponse MakeFileWith(const std::string& name,
                                   const std::string& data) {
    const pbrpc::openResponse created =
        OpenAtService(name, kCreate | kReadWrite);
    FileHandle* handle = OpenHandle(created, kReadWrite);
    EXPECT_EQ(
        handle->Write(data.data(), Range(0, data.size()), false, false, {}),
        static_cast<int64_t>(data.size()));
    handle->Flush();
    handle->Release(nullptr);
    return OpenAtService(name, kReadOnly);
  }

  // The open response of `overlay` as it would be after a freeze of the
  // version `underlay`: the underlay listed, the limit set, the size the
  // older version's.
  static pbrpc::openResponse WithUnderlay(pbrpc::openResponse overlay,
                                          const pbrpc::openResponse& underlay,
                                          int64_t read_through_limit) {
    *overlay.add_underlay_file_storage_descriptor() =
        underlay.file_storage_descriptor();
    *overlay.add_underlay_stat() = underlay.stat();
    overlay.mutable_stat()->mutable_system_attrs()->set_read_through_limit(
        read_through_limit);
    overlay.mutable_stat()->mutable_posix_attrs()->set_size(
        underlay.stat().posix_attrs().size());
    return overlay;
  }

  static std::string ReadAll(FileHandle* handle, int64_t offset, int64_t size) {
    std::string out(size, '\xee');
    ReadResultCollector collector(size, out.data());
    const int got =
        handle->Read(collector.root_view(), Range(offset, size), {}, nullptr);
    out.resize(got < 0 ? 0 : got);
    return out;
  }

  // What the cluster holds for the file `name` now, read without underlay.
  std::string StoredBytes(const std::string& name, int64_t offset,
                          int64_t size) {
    FileHandle* handle = OpenHandle(OpenAtService(name, kReadOnly), kReadOnly);
    std::string bytes = ReadAll(handle, offset, size);
    handle->Release(nullptr);
    return bytes;
  }

  static int32_t BlockSizeOf(const pbrpc::openResponse& response) {
    return GetEffectiveBlockSize(response);
  }

  testing_files::FileCluster cluster_;
  const pbrpc::UserCredentials& credentials_ = cluster_.credentials();
  SnapshotVolume volume_;
  std::vector<std::shared_ptr<FileInfo>> infos_;
};

// ---- Reads
// ------------------------------------------------------------------------

TEST_F(SnapshottedFileTest, ReadsFallThroughToTheUnderlayBelowTheLimitOnly) {
  const pbrpc::openResponse probe =
      OpenAtService("probe", kCreate | kReadWrite);
  const int64_t bs = BlockSizeOf(probe);
  const std::string old_data = Pattern(3 * bs + 500, 1);
  const pbrpc::openResponse under = MakeFileWith("under", old_data);
  const int64_t limit = 2 * bs;
  FileHandle* over = OpenHandle(
      WithUnderlay(OpenAtService("over", kCreate | kReadWrite), under, limit),
      kReadWrite);
  ASSERT_NE(over, nullptr);

  // Below the limit the old version shows; at and above it nothing does.
  const int64_t misses = GetSnapshotMetrics().read_misses.Get();
  EXPECT_EQ(ReadAll(over, 0, limit), old_data.substr(0, limit));
  EXPECT_GT(GetSnapshotMetrics().read_misses.Get(), misses);
  const std::string across = ReadAll(over, bs, 2 * bs);
  ASSERT_GE(across.size(), static_cast<size_t>(bs));
  EXPECT_EQ(across.substr(0, bs), old_data.substr(bs, bs));
  EXPECT_EQ(across.substr(bs), std::string(across.size() - bs, '\0'));

  // Blocks the overlay holds are its own, the others still the old ones.
  const std::string block = Pattern(bs, 2);
  ASSERT_EQ(over->Write(block.data(), Range(0, bs), false, false, {}), bs);
  EXPECT_EQ(ReadAll(over, 0, 2 * bs), block + old_data.substr(bs, bs));

  // An asynchronous read through an underlay is refused, not fatal.
  std::string out(10, '\0');
  ReadResultCollector collector(10, out.data());
  EXPECT_THROW(over->Read(
                   collector.root_view(), Range(0, 10), [](int) {}, nullptr),
               VarneloException);
  over->Release(nullptr);
}

TEST_F(SnapshottedFileTest, AFileWithoutUnderlayReadsAndWritesAsItsInnerFile) {
  const pbrpc::openResponse created =
      OpenAtService("plain", kCreate | kReadWrite);
  FileHandle* handle = OpenHandle(created, kReadWrite);
  const std::string data = Pattern(5000, 3);
  const int64_t copies = GetSnapshotMetrics().write_copy_to_overlay.Get();
  ASSERT_EQ(
      handle->Write(data.data(), Range(100, data.size()), false, false, {}),
      static_cast<int64_t>(data.size()));
  EXPECT_EQ(ReadAll(handle, 100, data.size()), data);
  EXPECT_EQ(GetSnapshotMetrics().write_copy_to_overlay.Get(), copies);
  // A hole may be punched: the inner file does it.
  EXPECT_NO_THROW(handle->Fallocate(true, 0, 4096, nullptr));
  handle->Release(nullptr);
}

// ---- Writes
// -----------------------------------------------------------------------

TEST_F(SnapshottedFileTest, PartialBlocksBelowTheLimitAreCopiedUpWhole) {
  const int64_t bs = BlockSizeOf(OpenAtService("probe", kCreate | kReadWrite));
  const std::string old_data = Pattern(3 * bs, 4);
  const pbrpc::openResponse under = MakeFileWith("under", old_data);
  const int64_t limit = 2 * bs + bs / 2;
  FileHandle* over = OpenHandle(
      WithUnderlay(OpenAtService("over", kCreate | kReadWrite), under, limit),
      kReadWrite);
  const std::string patch = Pattern(100, 5);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t size;
    bool copies_up;
  };
  const Case cases[] = {
      {"part of the second block", bs + 904, 100, true},
      {"whole first block", 0, bs, false},
      {"above the limit", 2 * bs + bs / 2 + 10, 100, false},
  };
  std::string expected = old_data.substr(0, 2 * bs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.size, 6 + c.offset);
    const int64_t copies = GetSnapshotMetrics().write_copy_to_overlay.Get();
    EXPECT_EQ(
        over->Write(data.data(), Range(c.offset, c.size), false, false, {}),
        c.size);
    EXPECT_EQ(GetSnapshotMetrics().write_copy_to_overlay.Get() - copies,
              c.copies_up ? 1 : 0);
    if (c.offset + c.size <= 2 * bs) expected.replace(c.offset, c.size, data);
  }
  over->Flush();
  over->Release(nullptr);
  // The overlay itself holds the whole copied block, not only the patch.
  EXPECT_EQ(StoredBytes("over", 0, 2 * bs), expected);
}

TEST_F(SnapshottedFileTest, PunchingAHoleThroughAnUnderlayIsNotSupported) {
  const int64_t bs = BlockSizeOf(OpenAtService("probe", kCreate | kReadWrite));
  const pbrpc::openResponse under = MakeFileWith("under", Pattern(2 * bs, 7));
  std::shared_ptr<FileInfo> info =
      MakeFileInfo(OpenAtService("over", kCreate | kReadWrite)
                       .file_storage_descriptor()
                       .access_capability()
                       .global_file_id());
  infos_.push_back(info);
  FileOpenOptions options;
  options.mode = FileSizeValidationMode::kSkipValidation;
  FileHandle* over = info->CreateFileHandle(
      WithUnderlay(OpenAtService("over", kReadWrite), under, 2 * bs),
      Flags(kReadWrite), credentials_, options);
  std::shared_ptr<FileIO> file = info->GetFileIO();
  try {
    file->Write(nullptr, Range(0, bs), WriteOptions{.deallocate = true}, {});
    ADD_FAILURE() << "punched";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::NOT_IMPLEMENTED);
  }
  over->Release(nullptr);
}

TEST_F(SnapshottedFileTest,
       SpecialCapabilitiesAreClearedOnceAndAgainAfterAFailure) {
  pbrpc::openResponse response = OpenAtService("special", kCreate | kReadWrite);
  response.set_has_special_capabilites(true);
  std::shared_ptr<FileInfo> info = MakeFileInfo(
      response.file_storage_descriptor().access_capability().global_file_id());
  infos_.push_back(info);
  FileHandle* handle =
      info->CreateFileHandle(response, Flags(kReadWrite), credentials_, {});
  std::shared_ptr<FileIO> file = info->GetFileIO();
  const char byte = 'x';
  volume_.FailNextClearOfSpecialCapabilities();
  EXPECT_THROW(
      file->Write(&byte, Range(0, 1),
                  WriteOptions{.clear_special_capabilities = true}, {}),
      PosixErrorException);
  EXPECT_EQ(file->Write(&byte, Range(0, 1),
                        WriteOptions{.clear_special_capabilities = true}, {}),
            1);
  EXPECT_EQ(file->Write(&byte, Range(1, 1),
                        WriteOptions{.clear_special_capabilities = true}, {}),
            1);
  EXPECT_EQ(volume_.cleared().size(), 2u);
  handle->Release(nullptr);
}

// ---- Merge
// ------------------------------------------------------------------------

TEST_F(SnapshottedFileTest, MergeCopiesTheMissingBlocksIntoTheOverlay) {
  const int64_t bs = BlockSizeOf(OpenAtService("probe", kCreate | kReadWrite));
  const std::string old_data = Pattern(3 * bs, 8);
  const pbrpc::openResponse under = MakeFileWith("under", old_data);
  std::shared_ptr<FileInfo> info =
      MakeFileInfo(OpenAtService("over", kCreate | kReadWrite)
                       .file_storage_descriptor()
                       .access_capability()
                       .global_file_id());
  infos_.push_back(info);
  FileOpenOptions options;
  options.mode = FileSizeValidationMode::kSkipValidation;
  FileHandle* over = info->CreateFileHandle(
      WithUnderlay(OpenAtService("over", kReadWrite), under, 3 * bs),
      Flags(kReadWrite), credentials_, options);
  std::shared_ptr<FileIO> file = info->GetFileIO();
  const std::string own = Pattern(bs, 9);
  ASSERT_EQ(over->Write(own.data(), Range(bs, bs), false, false, {}), bs);
  const int64_t epoch = file->GetFileSizeRecord().truncate_epoch();

  struct Refusal {
    const char* name;
    Range range;
    int64_t epoch;
    int error;
  };
  for (const Refusal& r :
       {Refusal{"stale epoch", Range(0, bs), epoch + 1, ESTALE},
        Refusal{"not at a block", Range(1, bs), epoch, EINVAL},
        Refusal{"negative", Range(-bs, bs), epoch, EINVAL}}) {
    SCOPED_TRACE(r.name);
    try {
      file->Merge(r.range, r.epoch);
      ADD_FAILURE() << "merged";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), r.error);
    }
  }
  file->Merge(Range(0, 3 * bs), epoch);
  over->Flush();
  over->Release(nullptr);
  EXPECT_EQ(StoredBytes("over", 0, 3 * bs),
            old_data.substr(0, bs) + own + old_data.substr(2 * bs, bs));
}

TEST_F(SnapshottedFileTest, MergeWithoutUnderlayIsStale) {
  const pbrpc::openResponse created =
      OpenAtService("alone", kCreate | kReadWrite);
  std::shared_ptr<FileInfo> info = MakeFileInfo(
      created.file_storage_descriptor().access_capability().global_file_id());
  infos_.push_back(info);
  FileHandle* handle =
      info->CreateFileHandle(created, Flags(kReadWrite), credentials_, {});
  try {
    info->GetFileIO()->Merge(Range(0, 4096), 0);
    ADD_FAILURE() << "merged";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ESTALE);
    EXPECT_NE(std::string(e.what()).find("has no underlay"), std::string::npos);
  }
  handle->Release(nullptr);
}

// ---- Truncate
// ---------------------------------------------------------------------

TEST_F(SnapshottedFileTest, TruncationKeepsTheLastBlockInTheOverlay) {
  const int64_t bs = BlockSizeOf(OpenAtService("probe", kCreate | kReadWrite));
  const std::string old_data = Pattern(4 * bs, 10);
  const pbrpc::openResponse under = MakeFileWith("under", old_data);
  FileHandle* over = OpenHandle(
      WithUnderlay(OpenAtService("over", kCreate | kReadWrite), under, 4 * bs),
      kReadWrite);
  const int64_t new_size = 2 * bs + 100;
  over->Truncate(new_size, false);
  EXPECT_EQ(ReadAll(over, 0, 4 * bs), old_data.substr(0, new_size));
  over->Flush();
  over->Release(nullptr);
  // The block of the new last byte was rewritten into the overlay.
  EXPECT_EQ(StoredBytes("over", 2 * bs, 100), old_data.substr(2 * bs, 100));
}

TEST_F(SnapshottedFileTest, TruncationToZeroRewritesNothing) {
  const int64_t bs = BlockSizeOf(OpenAtService("probe", kCreate | kReadWrite));
  const pbrpc::openResponse under = MakeFileWith("under", Pattern(2 * bs, 11));
  FileHandle* over = OpenHandle(
      WithUnderlay(OpenAtService("over", kCreate | kReadWrite), under, 2 * bs),
      kReadWrite);
  const int64_t copies = GetSnapshotMetrics().write_copy_to_overlay.Get();
  over->Truncate(0, false);
  EXPECT_EQ(ReadAll(over, 0, 2 * bs), "");
  EXPECT_EQ(GetSnapshotMetrics().write_copy_to_overlay.Get(), copies);
  over->Release(nullptr);
  EXPECT_EQ(StoredBytes("over", 0, bs), "");
}

// ---- Freezes
// ----------------------------------------------------------------------

TEST_F(SnapshottedFileTest,
       AFrozenVersionSwitchesToTheNewOneWithItsUnwrittenData) {
  const int64_t bs = BlockSizeOf(OpenAtService("probe", kCreate | kReadWrite));
  const pbrpc::openResponse first = OpenAtService("file", kCreate | kReadWrite);
  std::shared_ptr<FileInfo> info = MakeFileInfo(
      first.file_storage_descriptor().access_capability().global_file_id());
  infos_.push_back(info);
  FileHandle* handle =
      info->CreateFileHandle(first, Flags(kReadWrite), credentials_, {});
  const std::string before = Pattern(bs, 12);
  ASSERT_EQ(handle->Write(before.data(), Range(0, bs), false, false, {}), bs);

  // The metadata service's answer to the confirmed freeze: the next
  // version, "file.v2", with the frozen one as its underlay.
  const pbrpc::openResponse next =
      OpenAtService("file.v2", kCreate | kReadWrite);
  volume_.set_create_or_open([&](const pbrpc::CreateOrOpenRequest&) {
    return WithUnderlay(next, OpenAtService("file", kReadOnly), 0);
  });
  cluster_.process().Control(
      "data-fault method=write error=FILE_IS_FROZEN count=1");
  handle->Flush();
  const std::string after = Pattern(bs, 13);
  ASSERT_EQ(handle->Write(after.data(), Range(bs, bs), false, false, {}), bs);
  handle->Flush();

  const auto requests = volume_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].confirm_freeze_and_create_overlay());
  EXPECT_EQ(requests[0].open_file_id(), first.stat().file_id());
  EXPECT_EQ(volume_.snapshots().size(), 1u);
  EXPECT_EQ(
      info->GetGlobalFileId(),
      next.file_storage_descriptor().access_capability().global_file_id());
  auto* file = dynamic_cast<SnapshottedFile*>(info->GetFileIO().get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->generation(), 1);
  handle->Release(nullptr);
  EXPECT_EQ(StoredBytes("file.v2", 0, 2 * bs), before + after);
}

TEST_F(SnapshottedFileTest, AnAnswerToTheFreezeWithTheSameFileIsRefused) {
  const pbrpc::openResponse first = OpenAtService("file", kCreate | kReadWrite);
  std::shared_ptr<FileInfo> info = MakeFileInfo(
      first.file_storage_descriptor().access_capability().global_file_id());
  infos_.push_back(info);
  FileHandle* handle =
      info->CreateFileHandle(first, Flags(kReadWrite), credentials_, {});
  const std::string data = Pattern(100, 14);
  ASSERT_EQ(handle->Write(data.data(), Range(0, 100), false, false, {}), 100);
  volume_.set_create_or_open([&](const pbrpc::CreateOrOpenRequest&) {
    return OpenAtService("file", kReadWrite);
  });
  cluster_.process().Control(
      "data-fault method=write error=FILE_IS_FROZEN count=1");
  try {
    handle->Flush();
    ADD_FAILURE() << "switched to the same file";
  } catch (const VarneloException& e) {
    EXPECT_NE(
        std::string(e.what()).find("Unexpected identical file id after freeze"),
        std::string::npos)
        << e.what();
  }
  auto* file = dynamic_cast<SnapshottedFile*>(info->GetFileIO().get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->generation(), 0);
  EXPECT_EQ(
      info->GetGlobalFileId(),
      first.file_storage_descriptor().access_capability().global_file_id());
  handle->Release(nullptr);
}

TEST_F(SnapshottedFileTest, ReconfigureSwitchesVersionsAfterFlushingTheOldOne) {
  const int64_t bs = BlockSizeOf(OpenAtService("probe", kCreate | kReadWrite));
  const pbrpc::openResponse first = OpenAtService("file", kCreate | kReadWrite);
  std::shared_ptr<FileInfo> info = MakeFileInfo(
      first.file_storage_descriptor().access_capability().global_file_id());
  infos_.push_back(info);
  FileHandle* handle =
      info->CreateFileHandle(first, Flags(kReadWrite), credentials_, {});
  const std::string data = Pattern(bs, 15);
  ASSERT_EQ(handle->Write(data.data(), Range(0, bs), false, false, {}), bs);

  const pbrpc::openResponse next =
      OpenAtService("file.v2", kCreate | kReadWrite);
  std::shared_ptr<FileIO> file = info->GetFileIO();
  file->Reconfigure(WithUnderlay(next, OpenAtService("file", kReadOnly), bs));
  // The old version was flushed before the switch: the new one reads its
  // data through the underlay.
  EXPECT_EQ(StoredBytes("file", 0, bs), data);
  EXPECT_EQ(ReadAll(handle, 0, bs), data);
  EXPECT_EQ(
      info->GetGlobalFileId(),
      next.file_storage_descriptor().access_capability().global_file_id());
  EXPECT_EQ(file->GetGlobalFileId(), info->GetGlobalFileId());
  EXPECT_EQ(volume_.snapshots().size(), 1u);
  auto* snapshotted = dynamic_cast<SnapshottedFile*>(file.get());
  ASSERT_NE(snapshotted, nullptr);
  EXPECT_EQ(snapshotted->generation(), 1);
  EXPECT_TRUE(snapshotted->has_underlay());
  EXPECT_EQ(snapshotted->read_through_limit(), bs);
  handle->Release(nullptr);
}

TEST_F(SnapshottedFileTest, AFrozenTruncationIsRepeatedWithTheFreezeConfirmed) {
  const pbrpc::openResponse first = OpenAtService("file", kCreate | kReadWrite);
  FileHandle* handle = OpenHandle(first, kReadWrite);
  const std::string data = Pattern(5000, 16);
  ASSERT_EQ(handle->Write(data.data(), Range(0, 5000), false, false, {}), 5000);
  handle->Flush();
  // The unconfirmed attempt meets the freeze; the confirmed one is
  // refused by the service, which froze nothing: the truncation fails and
  // the file stays as it was.
  cluster_.process().Control(
      "metadata-fault method=ftruncate error=FILE_IS_FROZEN count=1");
  try {
    handle->Truncate(100, false);
    ADD_FAILURE() << "truncated";
  } catch (const VarneloException& e) {
    EXPECT_NE(std::string(e.what()).find("is not frozen"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(ReadAll(handle, 0, 5000), data);
  auto* file = dynamic_cast<SnapshottedFile*>(infos_.back()->GetFileIO().get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->generation(), 0);
  handle->Release(nullptr);
}

// ---- Texts and sizes that need no cluster
// ---------------------------------------------

TEST(SnapshottedFileGeometryTest, BlockSizesAndUnderlayResponses) {
  pbrpc::openResponse response;
  auto* descriptor = response.mutable_file_storage_descriptor();
  descriptor->mutable_on_disk_format()->set_block_size_bytes(4096);
  descriptor->mutable_file_layout()->add_segment();
  EXPECT_EQ(GetEffectiveBlockSize(response), 4096);

  // A segment's own format wins when it carries format and distribution.
  auto* second = descriptor->mutable_file_layout()->add_segment();
  second->mutable_on_disk_format()->set_block_size_bytes(8192);
  second->mutable_distribution();
  EXPECT_EQ(GetEffectiveBlockSize(response), 4096);
  // Over underlays every segment must agree.
  response.add_underlay_file_storage_descriptor();
  response.add_underlay_stat();
  EXPECT_THROW(GetEffectiveBlockSize(response), VarneloException);

  pbrpc::openResponse external;
  external.mutable_external_location();
  EXPECT_EQ(GetEffectiveBlockSize(external), 8388608);

  pbrpc::openResponse zero;
  zero.mutable_file_storage_descriptor()->mutable_file_layout()->add_segment();
  EXPECT_THROW(GetEffectiveBlockSize(zero), VarneloException);
  EXPECT_THROW(GetEffectiveBlockSize(pbrpc::openResponse()), VarneloException);

  // Three underlays, encrypted: the first becomes the response itself.
  pbrpc::openResponse chain;
  chain.mutable_encryption_context()->set_file_encryption_method(
      pbrpc::AES_XTS_256);
  for (int i = 0; i < 3; ++i) {
    chain.add_underlay_file_storage_descriptor()->set_replication_factor(i + 1);
    chain.add_underlay_stat()->set_file_id(10 + i);
    chain.add_underlay_encryption_context()->set_file_encryption_method(
        pbrpc::AES_XTS_128);
  }
  chain.mutable_effective_io_policy();
  const pbrpc::openResponse underlay = MakeUnderlayOpenResponse(chain);
  EXPECT_EQ(underlay.file_storage_descriptor().replication_factor(), 1);
  EXPECT_EQ(underlay.stat().file_id(), 10);
  EXPECT_TRUE(underlay.has_encryption_context());
  ASSERT_EQ(underlay.underlay_stat_size(), 2);
  EXPECT_EQ(underlay.underlay_stat(1).file_id(), 12);
  EXPECT_EQ(underlay.underlay_encryption_context_size(), 2);
  EXPECT_FALSE(underlay.has_effective_io_policy());

  chain.clear_encryption_context();
  EXPECT_FALSE(MakeUnderlayOpenResponse(chain).has_encryption_context());
  EXPECT_EQ(MakeUnderlayOpenResponse(chain).underlay_encryption_context_size(),
            0);
}

}  // namespace
}  // namespace snapshotted_file_test
}  // namespace varnelo
