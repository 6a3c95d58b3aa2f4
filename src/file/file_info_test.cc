// Copyright the libvarnelo authors.
//
// Open files on the test cluster through FileInfo: the life of the FileIO
// across opens, pre-opens, teardowns and reopenings from the stored open
// state; the policy an open applies; deferred write-back with its
// bookkeeping and its failure; the queries of other layers.

#include "file/file_info.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/common/read_result.h"
#include "file/file_handle.h"
#include "file/file_info_fixture_for_testing.h"
#include "file/file_info_metrics.h"
#include "file/file_io.h"
#include "threads/rpc_retry_mode.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace file_info_test {
namespace {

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
  const int got = handle->Read(collector.root_view(), Range(offset, size), {},
                               nullptr);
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
    if (*info == nullptr) *info = cluster_.MakeFileInfo(response, maker_.maker());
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

}  // namespace
}  // namespace file_info_test
}  // namespace varnelo
