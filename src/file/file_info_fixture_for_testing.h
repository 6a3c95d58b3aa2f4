// Copyright the libvarnelo authors.
//
// Open files over the test cluster, for the tests of FileInfo and the file
// handles: a ClusterProcess runs a registry, the metadata service and data
// services on loopback; the client's channels resolve the volumes and
// devices through that registry, files are created and opened with the
// metadata service's createOrOpen, and each open file is a FileInfo whose
// FileIO is made by the library's own factory.
//
// RecordingVolume stands for the volume layer above the files: it keeps
// the volume's side of deferred write-backs (the registration under its
// lock, the queue, the pending counts) and records what the files ask of
// it; the test runs the queued write-backs when it wants them to run.
//
// Thread-safety: the fixture belongs to the test's thread; RecordingVolume
// locks itself.

#ifndef VARNELO_FILE_FILE_INFO_FIXTURE_FOR_TESTING_H_
#define VARNELO_FILE_FILE_INFO_FIXTURE_FOR_TESTING_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cache/osd_client_factory.h"
#include "cluster_process.h"
#include "file/file_info.h"
#include "file/file_io.h"
#include "file/file_volume_services.h"
#include "io/delete_file_limiter.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/buffer_pool.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "scoped_temp_dir.h"
#include "threads/mutex.h"

namespace varnelo::testing_files {

class RecordingVolume : public FileVolumeServices {
 public:
  struct Scheduled {
    std::shared_ptr<FileInfo> file_info;
    std::shared_ptr<FileIO> file_io;
    int64_t key;
  };

  std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const std::string&, file_id_t, const std::string*, const std::string&,
      const FileInfoOptions&, const PreopenPrefetchCallback&,
      const DentryInvalidationCallback&) override {
    throw std::logic_error("no file tables in the test volume");
  }

  void MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                               std::shared_ptr<FileIO> file_io) override {
    MutexLock lock(&mutex_);
    ++schedule_requests_;
    if (!file_info->RegisterDeferredWritebackInFlight()) return;
    queue_.push_back({std::move(file_info), std::move(file_io), ++next_key_});
    ++pending_files_;
  }

  void AsyncFlushFinished(int64_t pending_key, int64_t) override {
    MutexLock lock(&mutex_);
    finished_.push_back(pending_key);
    --pending_files_;
  }

  void InvalidateCachedAttributes(const std::string& global_file_id) override {
    MutexLock lock(&mutex_);
    invalidated_.push_back(global_file_id);
  }

  void AddSnapshot(const std::string&, const std::string&,
                   const pbrpc::openResponse&) override {}
  void ClearSpecialCapabilities(int64_t) override {}
  pbrpc::openResponse CreateOrOpen(const pbrpc::UserCredentials&,
                                   const pbrpc::CreateOrOpenRequest&) override {
    throw std::logic_error("no inode operations in the test volume");
  }

  // Runs the queued write-backs on the calling thread, as the volume's
  // pool would; returns how many ran.
  int RunScheduled() {
    int runs = 0;
    for (;;) {
      Scheduled next;
      {
        MutexLock lock(&mutex_);
        if (queue_.empty()) return runs;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next.file_info->AsyncFlush(std::move(next.file_io), next.key, 0);
      ++runs;
    }
  }

  int64_t pending_files() {
    MutexLock lock(&mutex_);
    return pending_files_;
  }
  int64_t schedule_requests() {
    MutexLock lock(&mutex_);
    return schedule_requests_;
  }
  size_t queued() {
    MutexLock lock(&mutex_);
    return queue_.size();
  }
  std::vector<int64_t> finished() {
    MutexLock lock(&mutex_);
    return finished_;
  }
  std::vector<std::string> invalidated() {
    MutexLock lock(&mutex_);
    return invalidated_;
  }

 private:
  Mutex mutex_;
  std::deque<Scheduled> queue_ GUARDED_BY(mutex_);
  int64_t next_key_ GUARDED_BY(mutex_) = 0;
  int64_t pending_files_ GUARDED_BY(mutex_) = 0;
  int64_t schedule_requests_ GUARDED_BY(mutex_) = 0;
  std::vector<int64_t> finished_ GUARDED_BY(mutex_);
  std::vector<std::string> invalidated_ GUARDED_BY(mutex_);
};

// The open flags of the schema.
constexpr uint32_t kReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr uint32_t kWriteOnly = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr int64_t kRootDirectoryId = 1;

// What an open of an encrypted file answers: a system-owned key context,
// the format with stored block lengths and the key of 16 `first` and 16
// `second` bytes for every segment.
inline void AddEncryption(pbrpc::openResponse* response, char first = 'k',
                          char second = 'l') {
  pbrpc::FileEncryptionContext* context =
      response->mutable_encryption_context();
  context->set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  context->set_file_encryption_method(pbrpc::AES_XTS_128);
  pbrpc::FileStorageDescriptor* descriptor =
      response->mutable_file_storage_descriptor();
  descriptor->mutable_on_disk_format()->set_persistent_format(
      pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  for (pbrpc::Segment& segment :
       *descriptor->mutable_file_layout()->mutable_segment()) {
    if (segment.has_on_disk_format()) {
      segment.mutable_on_disk_format()->set_persistent_format(
          pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
    }
    segment.mutable_encryption_key()->set_segment_key(std::string(16, first) +
                                                      std::string(16, second));
  }
}

class FileCluster {
 public:
  static constexpr char kVolume[] = "uuid-v";
  static constexpr char kStripedVolume[] = "uuid-s";
  static constexpr char kCodedVolume[] = "uuid-ec";
  // The names every FileInfo of the fixture is given.
  static constexpr char kFileName[] = "f";
  static constexpr char kPath[] = "/f";
  static constexpr char kClientUuid[] = "client-uuid";

  FileCluster()
      : cluster_(
            {"--registry", "--metadata-service=" + metadata_dir_.path(),
             "--data-service=1:" + data1_.path(),
             "--data-service=2:" + data2_.path(),
             "--data-service=3:" + data3_.path(),
             // v's replicas share a store; s's and ec's stripes keep one each.
             "--data-service=4:" + data1_.path(), "--volume=v:replicated=2@1,4",
             "--volume=s:striped=3,object=65536",
             "--volume=ec:rs=2+1,object=65536"}) {
    RPCOptions options;
    options.max_attempts = 5;
    options.retry_delay_s = 1;
    options.request_timeout_s = 30;
    channels_ = RpcChannelFactory::CreateWithTargetResolver(
        "files", {"127.0.0.1:" + std::to_string(cluster_.tcp_port())}, {5, 600},
        options, std::make_shared<rpc::SSLOptions>(), true);
    channels_->Start();
    const std::vector<std::string> metadata = {
        "direct:127.0.0.1:" + std::to_string(cluster_.metadata_port())};
    mrc_ = std::make_unique<pbrpc::MRCService>(
        channels_->CreateChannel(metadata).release());
    posix_ = std::make_unique<pbrpc::PosixFileService>(
        channels_->CreateChannel(metadata).release());
    osd_clients_ = std::make_unique<OsdClientFactory>(channels_.get());
    credentials_.set_username("alice");
    credentials_.add_groups("staff");
  }
  ~FileCluster() { channels_->Stop(); }
  FileCluster(const FileCluster&) = delete;
  FileCluster& operator=(const FileCluster&) = delete;

  // createOrOpen of `name` in the volume's root directory.
  pbrpc::openResponse Open(const std::string& name, uint32_t flags,
                           const std::string& volume = kVolume) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(volume);
    request.set_parent_id(kRootDirectoryId);
    request.set_file_name(name);
    request.set_flags(flags);
    request.set_mode(0644);
    pbrpc::openResponse response;
    RpcControl control;
    control.SetUserCredentials(credentials_);
    control.SetResponseMessage(&response);
    posix_->createOrOpen(&control, &request, &response);
    control.Wait();
    return response;
  }

  // The open-file state of a file, its FileIO made by `make_file_io`.
  std::shared_ptr<FileInfo> MakeFileInfo(const pbrpc::openResponse& response,
                                         FileIOMaker make_file_io) {
    return MakeFileInfo(
        response.file_storage_descriptor().access_capability().global_file_id(),
        std::move(make_file_io), &volume_);
  }

  // Likewise for the file `global_file_id` of `volume` (not owned).
  std::shared_ptr<FileInfo> MakeFileInfo(const std::string& global_file_id,
                                         FileIOMaker make_file_io,
                                         FileVolumeServices* volume) {
    FileInfoParameters parameters;
    parameters.volume = volume;
    parameters.mrc_service = mrc_.get();
    parameters.osd_client_factory = osd_clients_.get();
    parameters.delete_file_limiter = &delete_limiter_;
    parameters.global_file_id = global_file_id;
    // Moved in whole: gcc 12 sees false overlaps in assignments of
    // literals here (-Wrestrict).
    parameters.file_name = std::string(kFileName);
    parameters.parent_id = kRootDirectoryId;
    parameters.client_uuid = std::string(kClientUuid);
    parameters.path = std::string(kPath);
    parameters.renewal_trigger = [](const pbrpc::FileAccessCapability&) {};
    parameters.update_cached_filesize_cb =
        [](const std::string&, const pbrpc::OSDWriteResponse&, int64_t) {};
    parameters.make_file_io = std::move(make_file_io);
    return std::make_shared<FileInfo>(std::move(parameters));
  }

  const pbrpc::UserCredentials& credentials() const { return credentials_; }
  RecordingVolume& volume() { return volume_; }
  cluster::ClusterProcess& process() { return cluster_; }

 private:
  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data1_;
  cluster::ScopedTempDir data2_;
  cluster::ScopedTempDir data3_;
  cluster::ClusterProcess cluster_;
  std::unique_ptr<RpcChannelFactory> channels_;
  std::unique_ptr<pbrpc::MRCService> mrc_;
  std::unique_ptr<pbrpc::PosixFileService> posix_;
  std::unique_ptr<OsdClientFactory> osd_clients_;
  DeleteFileLimiter delete_limiter_;
  RecordingVolume volume_;
  pbrpc::UserCredentials credentials_;
};

}  // namespace varnelo::testing_files

#endif  // VARNELO_FILE_FILE_INFO_FIXTURE_FOR_TESTING_H_
