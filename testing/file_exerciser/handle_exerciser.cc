// Copyright the libvarnelo authors.
//
// The exerciser's run through the handles of a whole file (see
// file_exerciser.h): the same operations, crashes and faults as over a
// segment, but each one an application's call on a FileHandle of a file
// that the test cluster's metadata service created.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/range.h"
#include "cache/common/read_result.h"
#include "cache/osd_client_factory.h"
#include "cluster_process.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_info_fixture_for_testing.h"
#include "file/file_io.h"
#include "file_exerciser.h"
#include "file_model.h"
#include "io/delete_file_limiter.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"

namespace varnelo {

namespace {

constexpr size_t kMaxHandleProblems = 5;
constexpr char kExercisedFileName[] = "exercised-file";

// Transient faults of one call each; the client retries them all.
constexpr const char* kHandleFaults[] = {
    "data-fault method=write error=IO_ERROR count=1",
    "data-fault method=read error=IO_ERROR count=1",
    "data-fault method=read corrupt_data=1 count=1",
    "data-fault method=read bad_crc=1 count=1",
    "data-fault method=getFileSize error=IO_ERROR count=1",
    "data-fault method=truncate error=IO_ERROR count=1",
    "data-fault method=syncFile error=IO_ERROR count=1",
};

// The errno is what the application would see, so a failure names it.
std::string DescribeHandleFailure(const std::exception& e) {
  const auto* posix = dynamic_cast<const PosixErrorException*>(&e);
  if (posix == nullptr) return e.what();
  return std::string(std::strerror(posix->posix_errno())) + ": " + e.what();
}

}  // namespace

// One open of the exercised file as an application holds it: the file's
// FileInfo, a read-write handle and a read-only one, over channels of
// their own that ride out the cluster's crashes and restarts.
class FileExerciser::HandleFile {
 public:
  // `port` is the registry's, `metadata_port` the metadata service's.
  HandleFile(uint16_t port, uint16_t metadata_port,
             const ExerciserOptions& options)
      : options_(options) {
    RPCOptions rpc;
    // Enough attempts to ride out a crash or restart of the services and
    // an injected error on top.
    rpc.max_attempts = 1000;
    rpc.retry_delay_s = options.retry_delay_s;
    rpc.request_timeout_s = 60;
    channels_ = RpcChannelFactory::CreateWithTargetResolver(
        "exerciser", {"127.0.0.1:" + std::to_string(port)}, {5, 600}, rpc,
        std::make_shared<rpc::SSLOptions>(), true);
    channels_->Start();
    const std::vector<std::string> metadata = {"direct:127.0.0.1:" +
                                               std::to_string(metadata_port)};
    mrc_ = std::make_unique<pbrpc::MRCService>(
        channels_->CreateChannel(metadata).release());
    posix_ = std::make_unique<pbrpc::PosixFileService>(
        channels_->CreateChannel(metadata).release());
    osd_clients_ = std::make_unique<OsdClientFactory>(channels_.get());
    credentials_.set_username("alice");
    credentials_.add_groups("staff");
  }
  // An open file is dropped as a process that goes away drops it: the
  // handles are released without a flush of their own.
  ~HandleFile() {
    try {
      Release();
    } catch (const std::exception&) {
    }
    channels_->Stop();
  }
  HandleFile(const HandleFile&) = delete;
  HandleFile& operator=(const HandleFile&) = delete;

  // Opens the file (creating it the first time) with a new FileInfo;
  // `validate` off opens it whatever size the data services report.
  void Open(bool create, bool validate = true) {
    const uint32_t read_write = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    const pbrpc::openResponse opened = CreateOrOpen(
        create ? read_write | pbrpc::SYSTEM_V_FCNTL_H_O_CREAT : read_write);
    info_ = MakeFileInfo(opened);
    FileOpenOptions open;
    open.direct = !options_.caching;
    if (!validate) open.mode = FileSizeValidationMode::kSkipValidation;
    try {
      writer_ = info_->CreateFileHandle(opened, Flags(read_write), credentials_,
                                        open);
    } catch (...) {
      info_->CloseFileInfo();
      info_.reset();
      throw;
    }
    if (writer_ == nullptr) throw std::runtime_error("no read-write handle");
    reader_ = info_->CreateFileHandle(
        CreateOrOpen(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY),
        Flags(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY), credentials_, open);
    if (reader_ == nullptr) throw std::runtime_error("no read-only handle");
  }

  // Closes the file as the adapter closes each handle (flush, then
  // release), runs the write-backs the close deferred, then closes the
  // file's open state.
  void Close() {
    if (info_ == nullptr) return;
    for (FileHandle** handle : {&reader_, &writer_}) {
      if (*handle == nullptr) continue;
      (*handle)->Flush();
      (*handle)->Release(nullptr);
      *handle = nullptr;
    }
    volume_.RunScheduled();
    info_->CloseFileInfo();
    info_.reset();
  }

  // The write-backs that the file deferred to the volume, run now.
  void RunWriteBacks() { volume_.RunScheduled(); }

  FileHandle* writer() { return writer_; }
  FileHandle* reader() { return reader_; }
  int64_t size() { return writer_->GetCurrentFileSize().size_in_bytes(); }

 private:
  static pbrpc::SYSTEM_V_FCNTL Flags(uint32_t flags) {
    return static_cast<pbrpc::SYSTEM_V_FCNTL>(flags);
  }

  void Release() {
    for (FileHandle** handle : {&reader_, &writer_}) {
      if (*handle != nullptr) (*handle)->Release(nullptr);
      *handle = nullptr;
    }
    if (info_ != nullptr) info_->CloseFileInfo();
    info_.reset();
  }

  pbrpc::openResponse CreateOrOpen(uint32_t flags) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(std::string("uuid-") + kHandleExerciserVolume);
    request.set_parent_id(testing_files::kRootDirectoryId);
    request.set_file_name(kExercisedFileName);
    request.set_flags(flags);
    request.set_mode(0644);
    pbrpc::openResponse response;
    RpcControl control;
    control.SetUserCredentials(credentials_);
    control.SetResponseMessage(&response);
    posix_->createOrOpen(&control, &request, &response);
    control.Wait();
    // The client checks what it reads against the stored checksums, as
    // the volume's policy asks of it: the injected corrupted reads are
    // then refused and read again, not handed to the application.
    pbrpc::IoPolicy* policy = response.mutable_effective_io_policy();
    policy->set_enable_client_checksum_verification_after_read(true);
    policy->set_enable_client_checksum_computation_before_write(true);
    if (options_.encrypted) {
      // The same key at every open.
      testing_files::AddEncryption(&response, 'x', 'e');
    }
    return response;
  }

  std::shared_ptr<FileInfo> MakeFileInfo(const pbrpc::openResponse& response) {
    FileInfoParameters parameters;
    parameters.volume = &volume_;
    parameters.mrc_service = mrc_.get();
    parameters.osd_client_factory = osd_clients_.get();
    parameters.delete_file_limiter = &delete_limiter_;
    parameters.global_file_id =
        response.file_storage_descriptor().access_capability().global_file_id();
    parameters.file_name = kExercisedFileName;
    parameters.parent_id = testing_files::kRootDirectoryId;
    parameters.client_uuid = "exerciser-client";
    parameters.path = std::string("/") + kExercisedFileName;
    parameters.renewal_trigger = [](const pbrpc::FileAccessCapability&) {};
    parameters.update_cached_filesize_cb =
        [](const std::string&, const pbrpc::OSDWriteResponse&, int64_t) {};
    parameters.make_file_io = CreateSnapshottedFile;
    return std::make_shared<FileInfo>(std::move(parameters));
  }

  const ExerciserOptions options_;
  std::unique_ptr<RpcChannelFactory> channels_;
  std::unique_ptr<pbrpc::MRCService> mrc_;
  std::unique_ptr<pbrpc::PosixFileService> posix_;
  std::unique_ptr<OsdClientFactory> osd_clients_;
  DeleteFileLimiter delete_limiter_;
  testing_files::RecordingVolume volume_;
  pbrpc::UserCredentials credentials_;
  std::shared_ptr<FileInfo> info_;
  FileHandle* writer_ = nullptr;
  FileHandle* reader_ = nullptr;
};

ExerciserResult FileExerciser::RunThroughHandles() {
  ExerciserResult result;
  std::mt19937_64 random(options_.seed);
  auto uniform = [&](int64_t low, int64_t high) {  // [low, high]
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  const bool coded = options_.coding_stripes > 0;
  const int64_t max_size = options_.max_file_size;
  // Pieces up to a little over two objects: they cross objects, blocks
  // and stripes.
  const int64_t max_length = 2 * options_.object_size + options_.block_size;
  FileModel model(max_size);
  int64_t op = 0;
  auto problem = [&](const std::string& text) {
    if (result.problems.size() < kMaxHandleProblems) {
      result.problems.push_back("operation " + std::to_string(op) + ": " +
                                text);
    }
  };
  auto trace = [&](const std::string& text) {
    if (options_.trace) {
      std::fprintf(stderr, "op %lld: %s\n", static_cast<long long>(op),
                   text.c_str());
    }
  };

  // One buffer pool per process, which outlives the file's channels.
  std::unique_ptr<ScopedGlobalBufferPool> pool;
  if (!ScopedGlobalBufferPool::IsActive())
    pool = std::make_unique<ScopedGlobalBufferPool>();
  auto file = std::make_unique<HandleFile>(cluster_->tcp_port(),
                                           cluster_->metadata_port(), options_);

  // A read through one of the handles, checked against the model: the
  // count may lie anywhere a crash leaves the size, every byte counted
  // must be one the model allows.
  auto check_read = [&](int64_t begin, int64_t length, bool by_reader,
                        const char* when) {
    std::string out(length, '\x77');
    ReadResultCollector collector(length, out.data());
    FileHandle* handle = by_reader ? file->reader() : file->writer();
    const int64_t count =
        handle->Read(collector.root_view(), Range(begin, length), {}, nullptr);
    const std::string wrong =
        model.ExplainRead(begin, length, count, out.data());
    if (!wrong.empty()) {
      ++result.mismatches;
      problem(std::string(when) +
              (by_reader ? " (read-only handle): " : " (read-write handle): ") +
              wrong);
    }
  };

  // Whether the metadata service may know of a size larger than the data
  // services keep: a crash that found writes not yet synced left it so
  // (also once the model has taken the smaller size at a reopen), until a
  // truncate sets both.
  bool size_may_be_cut = false;

  // A reopened file takes the size the services report, which a crash may
  // have cut short.
  auto reopen = [&](const char* when) {
    file->Close();
    try {
      file->Open(/*create=*/false);
    } catch (const ErrorResponseException& e) {
      if (e.error_type() != pbrpc::INCONSISTENT_FILESIZE) throw;
      ++result.refused_opens;
      if (!size_may_be_cut && model.min_size() == model.size()) {
        ++result.mismatches;
        problem(
            std::string(when) +
            " refused although no crash can have cut the file: " + e.what());
        return;
      }
      file->Open(/*create=*/false, /*validate=*/false);
    }
    model.Reopen();
    const int64_t size = file->size();
    if (!model.AdoptSize(size)) {
      ++result.mismatches;
      problem(std::string("size after ") + when + " is " +
              std::to_string(size) + ", the model says " +
              std::to_string(model.min_size()) + " to " +
              std::to_string(model.size()));
    }
  };

  // What an fsync of a file without a code may answer after crashes, as
  // over a segment: EIO only when a crash came after a write of this open
  // that no sync has covered since. Unlike a segment's, the file's writes
  // may go out synced of the file's own accord (its write pattern
  // detection), so no crash makes an fsync certain to fail.
  bool wrote_since_sync = false;
  bool sync_may_fail = false;

  try {
    file->Open(/*create=*/true);
    for (op = 0; op < options_.operations && result.mismatches == 0; ++op) {
      ++result.operations;
      const int64_t crash_weight =
          options_.restarts ? options_.crashes_per_mille : 0;
      const int64_t fault_weight = options_.faults ? 30 : 0;
      const int64_t kind = uniform(0, 940 + crash_weight + fault_weight - 1);
      if (kind < 400) {
        ++result.writes;
        const int64_t begin = uniform(0, max_size - 1);
        const int64_t length =
            std::min(max_size - begin, uniform(1, max_length));
        std::string data(length, '\0');
        const char base = static_cast<char>(uniform(1, 255));
        for (int64_t i = 0; i < length; ++i)
          data[i] = static_cast<char>(base + i * 7);
        const bool sync = uniform(0, 9) == 0;
        trace("write " + std::to_string(length) + " at " +
              std::to_string(begin) + (sync ? " sync" : ""));
        const int64_t written = file->writer()->Write(
            data.data(), Range(begin, length), sync, false, {});
        if (written != length) {
          ++result.mismatches;
          problem("a write of " + std::to_string(length) + " bytes at " +
                  std::to_string(begin) + " reported " +
                  std::to_string(written));
        }
        model.Write(begin, data, sync);
        wrote_since_sync = true;
      } else if (kind < 750) {
        ++result.reads;
        const int64_t begin = uniform(0, max_size - 1);
        const int64_t length =
            std::min(max_size - begin, uniform(1, max_length));
        const bool by_reader = uniform(0, 1) == 0;
        trace("read " + std::to_string(length) + " at " +
              std::to_string(begin) + (by_reader ? " by the reader" : ""));
        check_read(begin, length, by_reader, "read");
      } else if (kind < 800) {
        ++result.truncates;
        const int64_t new_size = uniform(0, max_size);
        trace("truncate to " + std::to_string(new_size));
        file->writer()->Truncate(new_size, false);
        model.Truncate(new_size);
        size_may_be_cut = false;
        const int64_t size = file->size();
        if (size != model.size()) {
          ++result.mismatches;
          problem("size after truncate is " + std::to_string(size) +
                  ", the model says " + std::to_string(model.size()));
        }
      } else if (kind < 870) {
        ++result.syncs;
        const bool datasync = uniform(0, 1) == 0;
        trace(datasync ? "fdatasync" : "fsync");
        bool synced = false;
        try {
          file->writer()->Sync(datasync);
          synced = true;
        } catch (const PosixErrorException& e) {
          if (e.posix_errno() != EIO) throw;
          ++result.failed_syncs;
        }
        if (synced) {
          model.Sync();
        } else {
          model.SyncFailed();
        }
        if (!coded && !synced && !sync_may_fail) {
          ++result.unexplained_syncs;
          problem(
              "an fsync failed with EIO although no crash came after an "
              "unsynced write");
        }
        wrote_since_sync = false;
        sync_may_fail = false;
      } else if (kind < 910) {
        ++result.flushes;
        trace("flush");
        file->writer()->Flush();
      } else if (kind < 940) {
        ++result.reopens;
        trace("close and reopen");
        reopen("reopen");
        wrote_since_sync = false;
      } else if (kind < 940 + crash_weight) {
        // No sync first: what was written since the last one may be lost.
        if (model.has_pending()) {
          ++result.unsynced_crashes;
          size_may_be_cut = true;
        }
        if (uniform(0, 7) == 0) {
          ++result.restarts;
          trace("restart");
          cluster_->Restart();
        } else {
          ++result.crashes;
          trace("crash");
          cluster_->Control("data-crash");
        }
        model.Crash();
        sync_may_fail = sync_may_fail || wrote_since_sync;
      } else {
        ++result.faults;
        const char* fault =
            kHandleFaults[uniform(0, std::size(kHandleFaults) - 1)];
        trace(fault);
        cluster_->Control(fault);
      }
      file->RunWriteBacks();
      if (options_.trace) {
        trace("size " + std::to_string(file->size()) + ", the model " +
              std::to_string(model.min_size()) + " to " +
              std::to_string(model.size()));
      }
    }
    if (result.mismatches == 0) {
      // Everything once more from the data service, after a last crash
      // that loses what was never synced.
      if (options_.restarts) {
        size_may_be_cut = size_may_be_cut || model.has_pending();
        cluster_->Control("data-crash");
        model.Crash();
      }
      reopen("the final reopen");
      for (int64_t begin = 0; begin < model.size() && result.mismatches == 0;
           begin += max_length) {
        check_read(begin, std::min(max_length, model.size() - begin), false,
                   "the final read");
      }
    }
    file->Close();
  } catch (const std::exception& e) {
    ++result.failures;
    problem("failed: " + DescribeHandleFailure(e));
  }
  try {
    file.reset();
  } catch (const std::exception& e) {
    ++result.failures;
    problem("closing failed: " + DescribeHandleFailure(e));
  }
  try {
    cluster_->Control("data-clear");
  } catch (const std::exception& e) {
    ++result.failures;
    problem(std::string("clearing the faults failed: ") + e.what());
  }
  return result;
}

}  // namespace varnelo
