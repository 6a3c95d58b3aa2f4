// Copyright the libvarnelo authors.

#include "cache/object_transfer.h"

#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/read_answer_bound.h"
#include "data/STORAGESERVICE.stub.h"
#include "threads/call_on_destruct.h"

namespace varnelo {
namespace {

google::protobuf::ArenaOptions TransferArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  return options;
}

const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&
NoTransferBlockMetadata() {
  static const google::protobuf::RepeatedPtrField<osd::BlockMetadata>* empty =
      new google::protobuf::RepeatedPtrField<osd::BlockMetadata>();
  return *empty;
}

// A request and its answer on an arena of their own.
struct ArenaCall {
  ArenaCall()
      : arena(TransferArenaOptions()),
        request(
            google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
                &arena)),
        response(
            google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
                &arena)) {}

  google::protobuf::Arena arena;
  osd::StorageServiceRequest* const request;
  osd::StorageServiceResponse* const response;
};

}  // namespace

ObjectTransfer::ObjectTransfer(osd::StorageService* storage,
                               const std::string* file_id, int64_t object_no,
                               int32_t block_size, CacheConfiguration* config,
                               std::function<bool()> prepare_request_cb,
                               std::function<void(bool)> finish_request_cb)
    : storage_(storage),
      file_id_(file_id),
      object_no_(object_no),
      block_size_(block_size),
      config_(config),
      prepare_request_cb_(std::move(prepare_request_cb)),
      finish_request_cb_(std::move(finish_request_cb)) {
  VN_CHECK(prepare_request_cb_) << "prepare_request_cb_";
  VN_CHECK(finish_request_cb_) << "finish_request_cb_";
}

int32_t ObjectTransfer::priority() const { return config_->priority(); }

void ObjectTransfer::Bracketed(const std::function<void()>& send) const {
  const bool prepared = prepare_request_cb_();
  CallOnDestruct finish([this, prepared] { finish_request_cb_(prepared); });
  send();
}

std::unique_ptr<google::protobuf::Arena> ObjectTransfer::NewRequestArena() {
  return std::make_unique<google::protobuf::Arena>(TransferArenaOptions());
}

BufferView ObjectTransfer::SendRead(const Range& to_read, bool verify_crc,
                                    osd::StorageServiceRequest* request,
                                    osd::StorageServiceResponse* response,
                                    RpcControl* rpc) const {
  osd::ReadRequest* read = request->mutable_read_request();
  read->set_object_number(object_no_);
  read->set_offset_in_object(static_cast<int32_t>(to_read.Begin()));
  read->set_bytes_to_read(static_cast<int32_t>(to_read.size()));
  read->set_verify_crc(verify_crc);
  rpc->SetPriority(priority());
  BoundReadAnswerBlocks(
      rpc, BlocksCovered(to_read.Begin(), to_read.size(), block_size_));
  Bracketed([&] {
    storage_->read(rpc, request, response,
                   static_cast<uint32_t>(to_read.size()));
    rpc->Wait();
  });
  BufferView data = rpc->data();
  VN_THROW_UNLESS(data.size() <= to_read.size(),
                  "Received too much data: " << data.size() << " vs. "
                                             << to_read << " from "
                                             << *file_id_);
  return data;
}

int64_t ObjectTransfer::ReadWithRetry(Range to_read,
                                      const ObjectReadAbsorb& absorb) const {
  StorageMetrics& metrics = GetStorageMetrics();
  for (int attempt = 1; attempt <= kObjectReadAttempts; ++attempt) {
    LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
    ArenaCall call;
    RpcControl rpc;
    // The first read trusts the stored checksums; a retry asks the service
    // to verify them.
    const BufferView data = SendRead(to_read, /*verify_crc=*/attempt > 1,
                                     call.request, call.response, &rpc);
    metrics.read_operations.Increment();
    const int64_t result = absorb(
        ObjectReadAnswer{data,
                         call.response->has_read_response()
                             ? call.response->read_response().block_metadata()
                             : NoTransferBlockMetadata(),
                         &rpc});
    if (result >= 0) return result;
    GetCacheMetrics().read_crc_errors.Increment();
  }
  GetCacheMetrics().read_crc_errors_fatal.Increment();
  throw ErrorResponseException(
      pbrpc::OBJECT_CHECKSUM_MISMATCH,
      "Persistent checksum error while reading object.",
      pbrpc::POSIX_ERROR_NONE);
}

ObjectWriteCall ObjectTransfer::BuildWrite(
    std::unique_ptr<StorageWriteRequest> blocks, ObjectWriteKind kind,
    const ObjectWriteOptions& options) const {
  ObjectWriteCall call;
  call.blocks = std::move(blocks);
  call.request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
          call.blocks->arena());
  call.response =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
          call.blocks->arena());
  osd::WriteRequest* write = call.request->mutable_write_request();
  write->set_object_number(object_no_);
  switch (kind) {
    case ObjectWriteKind::kWriteBack:
      write->set_sync(options.sync);
      write->set_direct(
          config_->send_direct_flag() &&
          (options.direct || config_->enable_direct_writebacks()));
      write->set_notifyclose(options.notify_close);
      if (options.truncate_epoch.has_value()) {
        write->set_overwrite_only_padding_blocks(true);
        write->mutable_expected_filesize()->set_truncate_epoch(
            *options.truncate_epoch);
      }
      if (options.ec.has_value()) {
        VN_CHECK(options.ec->commit_id > 0)
            << "ec_object_commit_id > 0 " << *file_id_;
        osd::WriteEcOptions* ec = write->mutable_write_ec_options();
        ec->set_object_commit_id(options.ec->commit_id);
        ec->set_repair_overwrite(options.ec->repair_overwrite);
        if (options.ec->expected_commit_id > 0) {
          ec->add_expected_object_commit_id(options.ec->expected_commit_id);
        }
      }
      if (options.lock_owner_id != nullptr) {
        call.request->set_lock_owner_id(*options.lock_owner_id);
      }
      break;
    case ObjectWriteKind::kBackgroundWriteBack:
      write->set_sync(false);
      write->set_direct(config_->send_direct_flag() &&
                        config_->enable_direct_writebacks());
      break;
    case ObjectWriteKind::kDeallocate:
      write->set_deallocate_blocks(true);
      break;
  }
  write->mutable_block_metadata()->Swap(call.blocks->block_metadata());
  return call;
}

void ObjectTransfer::SendWrite(ObjectWriteCall* call, RpcControl* rpc) const {
  rpc->SetPriority(priority());
  const bool deallocate = call->request->write_request().deallocate_blocks();
  Bracketed([&] {
    storage_->write(
        rpc, call->request, call->response,
        deallocate ? std::vector<BufferView>{} : call->blocks->data_views());
    rpc->Wait();
  });
}

bool ObjectTransfer::StartWrite(ObjectWriteCall* call, RpcControl* rpc) const {
  rpc->SetPriority(priority());
  const bool prepared = prepare_request_cb_();
  storage_->write(rpc, call->request, call->response,
                  call->blocks->data_views());
  return prepared;
}

void ObjectTransfer::UpdateEcObjectCommit(const std::string* lock_owner_id,
                                          int64_t expected_commit_id,
                                          int64_t new_commit_id) const {
  ArenaCall call;
  osd::UpdateEcObjectCommitIdRequest* update =
      call.request->mutable_update_ec_object_commit_id_request();
  update->set_object_number(object_no_);
  update->set_new_object_commit_id(new_commit_id);
  update->set_expected_object_commit_id(expected_commit_id);
  if (lock_owner_id != nullptr) {
    call.request->set_lock_owner_id(*lock_owner_id);
  }
  RpcControl rpc;
  rpc.SetPriority(priority());
  LatencyHistogramMetric::ScopeTimer timer(&GetStorageMetrics().write_latency);
  Bracketed([&] {
    storage_->updateEcObjectCommitId(&rpc, call.request, call.response);
    rpc.Wait();
  });
}

int64_t ObjectTransfer::GetStoredEcObjectCommitId() const {
  osd::StorageServiceRequest request;
  request.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  osd::StorageServiceResponse response;
  RpcControl rpc;
  rpc.SetPriority(priority());
  Bracketed([&] {
    storage_->getEcState(&rpc, &request, &response);
    rpc.Wait();
  });
  const osd::EcState& state = response.get_ec_state_response().ec_state();
  // The answer is outside input: an object it does not list has no id.
  if (object_no_ < 0 || object_no_ >= state.object_commit_ids_size()) return 0;
  return state.object_commit_ids(static_cast<int>(object_no_));
}

}  // namespace varnelo
