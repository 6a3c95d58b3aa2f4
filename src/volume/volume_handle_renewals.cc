// Copyright the libvarnelo authors.
//
// Renewal of the capabilities and external URLs of a volume's open files,
// and the reopening of a file whose capability signature became invalid.

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "file/file_info.h"
#include "file/file_io.h"
#include "file/layout_answer_bounds.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metrics/scalar_metrics.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/submit_task.h"
#include "threads/rpc_retry_mode.h"
#include "util/oft/open_file_info.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_settings.h"
#include "volume/volume_path_utils.h"

namespace varnelo {

struct VolumeHandle::RenewalCall {
  RpcControl control;
  std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> request;
  pbrpc::RenewMultipleCredentialsResponse response;
  // A triggered renewal keeps its file until the renewal has ended: a file
  // that closes meanwhile still learns that it ended.
  std::shared_ptr<FileInfo> triggered_file;
};

struct VolumeHandle::UrlRenewalCall {
  RpcControl control;
  std::unique_ptr<pbrpc::RenewMultipleExternalUrlsRequest> request;
  pbrpc::RenewMultipleExternalUrlsResponse response;
};

namespace {

// The open file of a global file id the service answered; none for an id
// that does not parse.
std::shared_ptr<FileInfo> LookUpAnsweredFile(
    VolumeHandle* volume, const std::string& global_file_id) {
  try {
    return volume->MaybeGetFileInfo(
        file_id_t(ExtractGlobalFileId(global_file_id).file_id), false);
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Renewal answer with a malformed file id: "
                      << e.what();
    return nullptr;
  }
}

}  // namespace

void VolumeHandle::RenewAllOpenFiles(size_t batch_size) {
  auto credentials = std::make_unique<pbrpc::RenewMultipleCredentialsRequest>();
  auto urls = std::make_unique<pbrpc::RenewMultipleExternalUrlsRequest>();
  for (const std::shared_ptr<FileInfo>& file : LiveOpenFiles()) {
    file->MaybePushFileSize();
    if (file->GetCredentialsFlag()) continue;
    std::shared_ptr<FileIO> io = file->GetFileIO();
    if (io != nullptr && io->IsExternalFile()) {
      pbrpc::CurrentExternalUrl* url = urls->add_current_external_url();
      url->set_global_file_id(file->GetGlobalFileId());
      url->set_url(io->GetExternalUrl());
    } else {
      *credentials->add_file_access_capability() =
          file->GetFileAccessCapability();
      if (file->no_atime_update()) credentials->set_no_atime_update(true);
    }
    if (static_cast<size_t>(urls->current_external_url_size()) >= batch_size) {
      SendExternalUrlRenewal(std::move(urls));
      urls = std::make_unique<pbrpc::RenewMultipleExternalUrlsRequest>();
    }
    if (static_cast<size_t>(credentials->file_access_capability_size()) >=
        batch_size) {
      SendCredentialsRenewal(std::move(credentials), nullptr);
      credentials = std::make_unique<pbrpc::RenewMultipleCredentialsRequest>();
    }
  }
  if (credentials->file_access_capability_size() > 0) {
    SendCredentialsRenewal(std::move(credentials), nullptr);
  }
  if (urls->current_external_url_size() > 0)
    SendExternalUrlRenewal(std::move(urls));
}

void VolumeHandle::TriggerCredentialsRenewal(
    const pbrpc::FileAccessCapability& capability) {
  auto request = std::make_unique<pbrpc::RenewMultipleCredentialsRequest>();
  *request->add_file_access_capability() = capability;
  request->set_no_atime_update(true);
  std::shared_ptr<FileInfo> file =
      LookUpAnsweredFile(this, capability.global_file_id());
  SendCredentialsRenewal(std::move(request), std::move(file));
}

void VolumeHandle::SendCredentialsRenewal(
    std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> request,
    std::shared_ptr<FileInfo> triggered_file) {
  renewals_in_flight_.Increase();
  auto call = std::make_unique<RenewalCall>();
  call->request = std::move(request);
  call->triggered_file = std::move(triggered_file);
  call->control.SetRetryMode(kRpcRetryModeNever);
  BoundRenewalAnswerLayouts(&call->control,
                            call->request->file_access_capability_size());
  RenewalCall* raw = call.release();
  raw->control.SetCallback([this, raw] { CredentialsRenewalFinished(raw); },
                           "VolumeHandle::CredentialsRenewalFinished");
  mrc_service_->renew_multiple_credentials(&raw->control, raw->request.get(),
                                           &raw->response);
}

void VolumeHandle::CredentialsRenewalFinished(RenewalCall* raw) {
  std::unique_ptr<RenewalCall> call(raw);
  const bool triggered = call->triggered_file != nullptr;
  if (call->control.GetResponseInto(&call->response)) {
    for (const pbrpc::RenewedCredentials& entry :
         call->response.renewed_credentials()) {
      if (entry.file_id().empty()) {
        VN_LOG(kLogError) << "Received invalid file ID with capability update.";
        continue;
      }
      std::shared_ptr<FileInfo> file =
          LookUpAnsweredFile(this, entry.file_id());
      if (file == nullptr && triggered &&
          call->triggered_file->GetGlobalFileId() == entry.file_id()) {
        file = call->triggered_file;
      }
      if (file == nullptr) continue;
      if (entry.has_permanent_error()) {
        HandlePermanentRenewalError(entry.permanent_error(), file, triggered);
        continue;
      }
      file->UpdateCredentials(entry.file_access_capability(),
                              entry.file_layout(), triggered);
    }
  } else {
    const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
    VN_LOG(kLogError) << "Renewing file access capabilities failed. Error: "
                      << rpc::ToShortTextRedacted(error);
    for (const pbrpc::FileAccessCapability& capability :
         call->request->file_access_capability()) {
      std::shared_ptr<FileInfo> file =
          LookUpAnsweredFile(this, capability.global_file_id());
      if (file == nullptr && triggered) file = call->triggered_file;
      if (file == nullptr) continue;
      if (error.error_type() == pbrpc::ENTITY_NOT_FOUND)
        file->MarkVolumeDeleted();
      if (auto record = file->GetOpenFileInfo()) {
        record->SetUpdateError(rpc::ToShortTextRedacted(error));
      }
      file->FinishCredentialsRenewal(triggered);
    }
  }
  call.reset();
  renewals_in_flight_.Decrease();
}

void VolumeHandle::SendExternalUrlRenewal(
    std::unique_ptr<pbrpc::RenewMultipleExternalUrlsRequest> request) {
  renewals_in_flight_.Increase();
  auto call = std::make_unique<UrlRenewalCall>();
  call->request = std::move(request);
  call->control.SetRetryMode(kRpcRetryModeNever);
  UrlRenewalCall* raw = call.release();
  raw->control.SetCallback([this, raw] { ExternalUrlsRenewalFinished(raw); },
                           "VolumeHandle::CredentialsRenewalFinished");
  mrc_service_->renew_multiple_external_urls(&raw->control, raw->request.get(),
                                             &raw->response);
}

void VolumeHandle::ExternalUrlsRenewalFinished(UrlRenewalCall* raw) {
  std::unique_ptr<UrlRenewalCall> call(raw);
  if (call->control.GetResponseInto(&call->response)) {
    for (const pbrpc::RenewedExternalUrl& entry :
         call->response.external_url()) {
      if (entry.global_file_id().empty()) {
        VN_LOG(kLogError)
            << "Received invalid file ID with external urls renew.";
        continue;
      }
      std::shared_ptr<FileInfo> file =
          LookUpAnsweredFile(this, entry.global_file_id());
      if (file == nullptr) continue;
      if (entry.has_permanent_error()) {
        HandlePermanentRenewalError(entry.permanent_error(), file, false);
        continue;
      }
      std::shared_ptr<FileIO> io = file->GetFileIO();
      if (io != nullptr && io->IsExternalFile()) {
        io->SetExternalLocationDetails(entry.url(),
                                       entry.expiration_timestamp_ms());
      }
    }
  } else {
    const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
    VN_LOG(kLogError) << "Renewing external urls failed. Error: "
                      << rpc::ToShortTextRedacted(error);
    for (const pbrpc::CurrentExternalUrl& url :
         call->request->current_external_url()) {
      std::shared_ptr<FileInfo> file =
          LookUpAnsweredFile(this, url.global_file_id());
      if (file == nullptr) continue;
      if (error.error_type() == pbrpc::ENTITY_NOT_FOUND)
        file->MarkVolumeDeleted();
      if (auto record = file->GetOpenFileInfo()) {
        record->SetUpdateError(rpc::ToShortTextRedacted(error));
      }
      file->FinishCredentialsRenewal(false);
    }
  }
  call.reset();
  renewals_in_flight_.Decrease();
}

void VolumeHandle::HandlePermanentRenewalError(
    pbrpc::RenewedCredentialsError error, const std::shared_ptr<FileInfo>& file,
    bool triggered) {
  const std::string name = pbrpc::RenewedCredentialsError_Name(error);
  if (auto record = file->GetOpenFileInfo()) record->SetUpdateError(name);
  file->FinishCredentialsRenewal(triggered);
  if (error == pbrpc::INVALID_SIGNATURE) {
    // The capability holds a signature: printed redacted.
    VN_LOG(kLogWarning)
        << "Credentials renew of " << file->GetGlobalFileId()
        << " failed with invalid signature. Trying to reopen the file. "
        << rpc::ToShortTextRedacted(file->GetFileAccessCapability());
    // Not on the completion thread: the reopen waits for the metadata
    // service.
    std::weak_ptr<VolumeHandle> self = weak_from_this();
    std::weak_ptr<FileInfo> weak_file = file;
    reopens_in_flight_.Increase();
    SubmitTask(
        "VolumeHandle::TryReOpenFileInfo", nullptr, [self, weak_file, this] {
          // Held until the count is lowered: the destructor waits for it.
          std::shared_ptr<VolumeHandle> volume = self.lock();
          std::shared_ptr<FileInfo> reopened = weak_file.lock();
          if (volume != nullptr && reopened != nullptr) {
            try {
              volume->TryReOpenFileInfo(reopened);
            } catch (const std::exception& e) {
              VN_LOG(kLogWarning) << "Reopening " << reopened->GetGlobalFileId()
                                  << " failed: " << e.what();
            }
          }
          reopened.reset();
          reopens_in_flight_.Decrease();
        });
    return;
  }
  VN_LOG(kLogWarning) << "Credentials renew of " << file->GetGlobalFileId()
                      << " failed with permanent error " << name;
  file->SetCredentialsFlag(error);
}

void VolumeHandle::TryReOpenFileInfo(const std::shared_ptr<FileInfo>& file) {
  const LastSuccessfulOpenParameters last =
      file->GetLastSuccessfulOpenParameters();
  GetVolumeHandleMetrics().reopen_invalid_signature.Increment();
  const std::string global_file_id = file->GetGlobalFileId();
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(global_file_id.substr(0, global_file_id.find(':')));
  request.set_open_file_id(file->GetFileId());
  request.set_snapshot_version(last.snapshot_version);
  std::shared_ptr<InodeOperations> operations = GetInodeOperations();
  VN_CHECK(operations);
  try {
    const pbrpc::openResponse response =
        operations->CreateOrOpen(request, last.credentials);
    file->ReplaceCapability(response);
  } catch (const PosixErrorException& e) {
    GetVolumeHandleMetrics().reopen_invalid_signature_failures.Increment();
    VN_LOG(kLogWarning)
        << "current user: " << last.credentials.username()
        << " cannot reopen the file " << global_file_id
        << " Please open the file again with a valid username (or root) to "
           "resume current file operations: "
        << e.what();
  }
}

}  // namespace varnelo
