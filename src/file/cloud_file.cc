// Copyright the libvarnelo authors.

#include "file/cloud_file.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/credentials_holder.h"
#include "crash/minidump_upload.h"

namespace varnelo {

namespace {

// A response that reaches the factory without what a stub needs breaks
// the metadata service's invariant: logged as the failed check it is, and
// refused without ending the process.
void RequireInCloudResponse(bool holds, const char* expression) {
  if (holds) return;
  VN_LOG(kLogError) << "Assertion has failed " << expression;
  throw VarneloException(std::string("Open response of an external file: ") +
                         expression + " does not hold");
}

}  // namespace

CloudFile::CloudFile(std::string global_file_id, std::string location_id,
                     std::string bucket_url, CredentialsHolder* credentials,
                     CloudFileOptions options)
    : global_file_id_(std::move(global_file_id)),
      location_id_(std::move(location_id)),
      bucket_url_(std::move(bucket_url)),
      credentials_(credentials),
      options_(options) {}

CloudFile::~CloudFile() = default;

void CloudFile::Open(pbrpc::SYSTEM_V_FCNTL flags,
                     const pbrpc::openResponse& open_response, bool,
                     const std::shared_ptr<OpenFileInfo>& open_file_info, bool,
                     const std::function<void()>&) {
  const int init_result = GetCurlGlobalInitResult();
  if (init_result != 0) {
    VN_LOG(kLogError) << "Unable to initialize libcurl with error code "
                      << init_result;
    throw PosixErrorException(
        ENXIO, "Curl cannot be initialized, so cannot read external file");
  }
  credentials_->UpdateFromOpenResponse(open_response);
  OpenFromOpenState(flags, open_response,
                    pbrpc::UpdateFileSizeRequest_FileSizeRecord(),
                    open_file_info);
}

void CloudFile::OpenFromOpenState(
    pbrpc::SYSTEM_V_FCNTL, const pbrpc::openResponse& open_response,
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord&,
    const std::shared_ptr<OpenFileInfo>&) {
  MutexLock lock(&mutex_);
  file_size_record_.set_logical_size_in_bytes(
      open_response.stat().posix_attrs().size());
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord CloudFile::GetFileSizeRecord() {
  MutexLock lock(&mutex_);
  return file_size_record_;
}

std::string CloudFile::GetExternalUrl() {
  return credentials_->GetExternalUrl();
}

void CloudFile::SetExternalLocationDetails(const std::string& url,
                                           int64_t expiration_timestamp_ms) {
  credentials_->SetExternalUrl(url, expiration_timestamp_ms);
}

int64_t CloudFile::Write(const char*, const Range&, const WriteOptions&,
                         const IoCallback&) {
  ThrowNotAvailableForFileStub();
}
void CloudFile::Merge(const Range&, int64_t) { ThrowNotAvailableForFileStub(); }
void CloudFile::Truncate(int64_t, bool) { ThrowNotAvailableForFileStub(); }
void CloudFile::Truncate(int64_t, int64_t) { ThrowNotAvailableForFileStub(); }
void CloudFile::Sync(bool) { ThrowNotAvailableForFileStub(); }
void CloudFile::Flush(bool) { ThrowNotAvailableForFileStub(); }
void CloudFile::DeleteFileData() { ThrowNotAvailableForFileStub(); }
void CloudFile::Reconfigure(const pbrpc::openResponse&) {
  ThrowNotAvailableForFileStub();
}
void CloudFile::MaybeReconfigure(const pbrpc::FileLayout&) {
  ThrowNotAvailableForFileStub();
}
void CloudFile::CatchUpIfNeeded() { ThrowNotAvailableForFileStub(); }
void CloudFile::CatchUp(int64_t, const std::vector<int>&) {
  ThrowNotAvailableForFileStub();
}
void CloudFile::GetRebuildState(int64_t, jni::EcRebuildState*) {
  ThrowNotAvailableForFileStub();
}
void CloudFile::RebuildObject(int64_t, int64_t, const std::vector<int>&) {
  ThrowNotAvailableForFileStub();
}
void CloudFile::RebuildStripes(int64_t, const std::vector<int>&) {
  ThrowNotAvailableForFileStub();
}
bool CloudFile::ConvertEcEncryption(int64_t) { ThrowNotAvailableForFileStub(); }
void CloudFile::CheckConsistencyAndRepair(int64_t) {
  ThrowNotAvailableForFileStub();
}
void CloudFile::UpdateEcState() { ThrowNotAvailableForFileStub(); }
void CloudFile::OnLockAcquired() { ThrowNotAvailableForFileStub(); }
void CloudFile::SetModificationTime(int64_t) { ThrowNotAvailableForFileStub(); }
bool CloudFile::GetClientXattr(const std::string&, std::string*) {
  ThrowNotAvailableForFileStub();
}
int32_t CloudFile::GetChangedObjects(int64_t*, int64_t*, int32_t, uint8_t*,
                                     int64_t) {
  ThrowNotAvailableForFileStub();
}
int64_t CloudFile::GetObjectSize() { ThrowNotAvailableForFileStub(); }

int64_t CloudFile::LargestFileSize() {
  return std::numeric_limits<int64_t>::max();
}
int CloudFile::GetObjectCount() { ThrowNotAvailableForFileStub(); }
void CloudFile::ClearCacheConfigurationFlag() {
  ThrowNotAvailableForFileStub();
}
int64_t CloudFile::ValidateFileSize() { ThrowNotAvailableForFileStub(); }
void CloudFile::HandleLostLock() { ThrowNotAvailableForFileStub(); }
int64_t CloudFile::ReadDirtyAndDiscard(const Range&, ReadResultView*,
                                       BlockMarker*) {
  ThrowNotAvailableForFileStub();
}

std::unique_ptr<FileIO> CreateCloudFile(
    const FileIOContext& context, const pbrpc::openResponse& open_response) {
  RequireInCloudResponse(open_response.has_external_location(),
                         "open_response.has_external_location()");
  const auto& location = open_response.external_location();
  RequireInCloudResponse(location.has_object_url(),
                         "open_response.external_location().has_object_url()");
  RequireInCloudResponse(
      location.has_location_type(),
      "open_response.external_location().has_location_type()");
  RequireInCloudResponse(location.has_location_id(),
                         "open_response.external_location().has_location_id()");
  RequireInCloudResponse(open_response.has_file_storage_descriptor(),
                         "open_response.has_file_storage_descriptor()");
  RequireInCloudResponse(
      open_response.file_storage_descriptor().has_access_capability(),
      "open_response.file_storage_descriptor().has_access_capability()");
  VN_CHECK(context.credentials_holder != nullptr);
  return std::make_unique<CloudFile>(open_response.file_storage_descriptor()
                                         .access_capability()
                                         .global_file_id(),
                                     location.location_id(),
                                     location.bucket_url(),
                                     context.credentials_holder);
}

}  // namespace varnelo
