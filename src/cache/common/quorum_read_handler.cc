// Copyright the libvarnelo authors.

#include "cache/common/quorum_read_handler.h"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/thread_annotations.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/read_answer_bound.h"
#include "net/buffer_pool.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_channel.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

// The process-wide generator of replica choices: seeded once from the
// system's random device and advanced by every draw, so that successive
// quorum reads do not all pick the same two replicas.
class ReplicaShuffler {
 public:
  ReplicaShuffler() : generator_(std::random_device("default")()) {}

  void Shuffle(std::array<int, 3>* order) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    std::shuffle(order->begin(), order->end(), generator_);
  }

 private:
  Mutex mutex_;
  std::mt19937 generator_ GUARDED_BY(mutex_);
};

ReplicaShuffler& GetReplicaShuffler() {
  static NoDestructor<ReplicaShuffler> shuffler;
  return *shuffler;
}

template <typename Message>
Message* OnArena(google::protobuf::Arena* arena) {
  return google::protobuf::Arena::Create<Message>(arena);
}

}  // namespace

QuorumReadHandler::QuorumReadHandler(
    const std::string* file_name, osd::StorageService* stub,
    int64_t object_size, int32_t block_size,
    const CacheConfiguration* configuration, const StorageIo* storage_io,
    EncryptedBufferOperationFactory* operations_factory)
    : file_name_(file_name),
      object_size_(object_size),
      block_size_(block_size),
      configuration_(configuration),
      storage_io_(storage_io),
      operations_factory_(operations_factory),
      primary_request_(OnArena<osd::StorageServiceRequest>(&arena_)),
      secondary_request_(OnArena<osd::StorageServiceRequest>(&arena_)),
      primary_response_(OnArena<osd::StorageServiceResponse>(&arena_)),
      secondary_response_(OnArena<osd::StorageServiceResponse>(&arena_)),
      padding_blocks_(object_size, block_size) {
  VN_CHECK(stub != nullptr);
  VN_CHECK(configuration != nullptr);
  VN_CHECK(storage_io != nullptr);
  // Candidates: the stub's replica, then the next two of its replica list
  // (a channel copy keeps the request preparation, so the new stubs
  // address the same file).
  RpcChannel* next = stub->channel()->Clone();
  next->MoveToNextTarget();
  RpcChannel* after_next = next->Clone();
  after_next->MoveToNextTarget();
  own_stubs_.push_back(std::make_unique<osd::StorageService>(next));
  own_stubs_.push_back(std::make_unique<osd::StorageService>(after_next));
  const std::array<osd::StorageService*, 3> candidates = {
      stub, own_stubs_[0].get(), own_stubs_[1].get()};

  std::array<int, 3> order = {0, 1, 2};
  GetReplicaShuffler().Shuffle(&order);
  primary_index_ = order[0];
  secondary_index_ = order[1];
  primary_ = candidates[primary_index_];
  secondary_ = candidates[secondary_index_];

  primary_control_.SetPriority(configuration->priority());
  secondary_control_.SetPriority(configuration->priority());
}

QuorumReadHandler::~QuorumReadHandler() {
  // The calls write into this handler's messages until they end.
  if (primary_in_flight_) primary_control_.CancelAndWait();
  if (secondary_in_flight_) secondary_control_.CancelAndWait();
}

pbrpc::OSDWriteResponse QuorumReadHandler::file_size_update() const {
  return primary_response_->file_size_update();
}

void QuorumReadHandler::ReadPrimaryAsync(int64_t bytes_to_read,
                                         int64_t expected_response_size) {
  osd::InconsistentReadRequest* read =
      primary_request_->mutable_inconsistent_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(static_cast<int32_t>(bytes_to_read));
  read->set_read_only_object_version(false);
  read->set_trigger_primary_election(bytes_to_read <
                                     configuration_->file_size_at_open());
  primary_control_.SetRetryMode(kRpcRetryModeNever);
  // The data of an answer may fill one block whatever was asked
  // (VerifyResponseCrc), and so may its list.
  BoundReadAnswerBlocks(
      &primary_control_,
      std::max<int64_t>(BlocksCovered(0, bytes_to_read, block_size_), 1));
  primary_in_flight_ = true;
  primary_->inconsistentRead(
      &primary_control_, primary_request_, primary_response_,
      static_cast<uint32_t>(std::max<int64_t>(expected_response_size, 0)));
}

void QuorumReadHandler::ReadSecondaryAsync() {
  osd::InconsistentReadRequest* read =
      secondary_request_->mutable_inconsistent_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(0);
  read->set_read_only_object_version(true);
  secondary_control_.SetRetryMode(kRpcRetryModeNever);
  // Only the object's version is asked for: no blocks.
  BoundReadAnswerBlocks(&secondary_control_, 0);
  secondary_in_flight_ = true;
  secondary_->inconsistentRead(&secondary_control_, secondary_request_,
                               secondary_response_, 0);
}

void QuorumReadHandler::VerifyResponseCrc() {
  const BufferView response_data = primary_control_.data();
  const int64_t d = response_data.size();
  GetStorageMetrics().bytes_read.IncrementBy(d);
  GetStorageMetrics().quorum_read_bytes.IncrementBy(d);
  if (d == 0) {
    result_ = 0;
    return;
  }
  const bool encrypted = configuration_->is_file_encrypted();
  const osd::InconsistentReadResponse& answer =
      primary_response_->inconsistent_read_response();
  // What the replica sent is checked before it sizes anything here.
  const int64_t asked =
      primary_request_->inconsistent_read_request().bytes_to_read();
  const int64_t most = (asked + block_size_ - 1) / block_size_ * block_size_;
  VN_THROW_UNLESS(d <= std::max<int64_t>(most, block_size_),
                  "Quorum read data of " << d << " bytes, more than the "
                                         << asked << " asked for");
  VN_THROW_UNLESS(!encrypted || d % block_size_ == 0,
                  "Encrypted quorum read data of " << d
                                                   << " bytes is no whole "
                                                      "number of blocks");

  bool in_place = false;
  if (encrypted || d < block_size_) {
    data_ =
        encrypted
            ? GetBufferPool()->AllocateViewWithOperations(
                  std::max<int64_t>(block_size_, d),
                  operations_factory_->CreateDecryptRpcOperations(0, 0, 0))
            : GetBufferPool()->AllocateView(std::max<int64_t>(block_size_, d));
  } else {
    data_ = response_data;
    in_place = true;
  }

  DirectReadTarget target(block_size_, 0, &data_);
  std::string error_text;
  const int64_t n =
      storage_io_->Process(response_data, answer.block_metadata(), nullptr,
                           &target, in_place, nullptr, &error_text);
  if (n == -1) {
    VN_LOG(kLogError) << "Quorum read on"
                      << " object "
                      << "0" << error_text;
    throw VarneloException("Checksum mismatch: " + error_text, false);
  }
  result_ = n;
}

void QuorumReadHandler::SetPaddingBlocks() {
  const auto& block_metadata =
      primary_response_->inconsistent_read_response().block_metadata();
  VN_THROW_UNLESS(
      block_metadata.empty() || block_metadata.Get(0).block_number() == 0,
      "Quorum read answer does not begin with block 0: "
          << rpc::ToShortTextRedacted(*primary_response_));
  for (const osd::BlockMetadata& md : block_metadata) {
    if (!md.padding_block()) continue;
    const int64_t begin = int64_t{block_size_} * md.block_number();
    VN_THROW_UNLESS(
        md.block_number() >= 0 &&
            begin + block_size_ <= padding_blocks_.nr_blocks() * block_size_,
        "Quorum read answer names padding block " << md.block_number()
                                                  << " outside the object");
    padding_blocks_.SetMarkerForRange(Range(begin, block_size_));
  }
}

bool QuorumReadHandler::DoRead(int64_t bytes_to_read,
                               int64_t expected_response_size) {
  try {
    ReadPrimaryAsync(bytes_to_read, expected_response_size);
  } catch (const VarneloException& e) {
    primary_in_flight_ = false;
    VN_LOG(kLogInfo) << "Error during send of primary RPC for fast open, "
                     << "falling back: " << e.what();
    return false;
  }
  try {
    ReadSecondaryAsync();
  } catch (const VarneloException& e) {
    secondary_in_flight_ = false;
    VN_LOG(kLogInfo) << "Error during send of secondary RPC for fast open, "
                     << "falling back: " << e.what();
    try {
      primary_in_flight_ = false;
      primary_control_.Wait();
    } catch (const VarneloException& wait_error) {
      VN_LOG(kLogInfo) << "Error while waiting for a RPC in flight during "
                       << "fast open failure: " << wait_error.what();
    }
    return false;
  }

  try {
    primary_in_flight_ = false;
    primary_control_.Wait();
    VerifyResponseCrc();
    SetPaddingBlocks();
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "Error of primary RPC for fast open, waiting for "
                     << "second RPC "
                     << "and falling back: " << e.what();
    try {
      secondary_in_flight_ = false;
      secondary_control_.Wait();
    } catch (const VarneloException& wait_error) {
      VN_LOG(kLogInfo) << "Error while waiting for a RPC in flight during "
                       << "fast open failure: " << wait_error.what();
    }
    return false;
  }

  try {
    secondary_in_flight_ = false;
    secondary_control_.Wait();
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "Error during fast open, falling back: " << e.what();
    return false;
  }

  const osd::InconsistentReadResponse& p =
      primary_response_->inconsistent_read_response();
  const osd::InconsistentReadResponse& s =
      secondary_response_->inconsistent_read_response();
  const pbrpc::OSDWriteResponse& p_size = primary_response_->file_size_update();
  const pbrpc::OSDWriteResponse& s_size =
      secondary_response_->file_size_update();
  if (p.object_version() == s.object_version() &&
      p.device_id() != s.device_id() &&
      p_size.truncate_epoch() == s_size.truncate_epoch() &&
      p_size.size_in_bytes() == s_size.size_in_bytes()) {
    primary_response_->mutable_file_size_update()
        ->clear_allocated_size_in_bytes();
    return true;
  }
  primary_response_->mutable_inconsistent_read_response()
      ->clear_block_metadata();
  VN_LOG(kLogInfo) << "Attempted fast read " << *file_name_
                   << ", but falling back to normal read: "
                   << rpc::ToShortTextRedacted(*primary_response_) << " vs. "
                   << rpc::ToShortTextRedacted(*secondary_response_);
  return false;
}

}  // namespace varnelo
