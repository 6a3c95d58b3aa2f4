// Copyright the libvarnelo authors.
//
// Transfers of one stripe that bypass the cached objects: direct reads
// with checksum re-reads, direct writes and deallocations, the truncating
// block write, and the stripe's size refresh from its data service.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "async_io/async_context.h"
#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/common/block_marker.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "cache/common/quorum_read_handler.h"
#include "cache/common/read_answer_bound.h"
#include "cache/common/read_checksum_sink.h"
#include "cache/common/read_result.h"
#include "cache/common/storage_io.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.stub.h"
#include "metrics/histogram_metric.h"
#include "net/buffer_pool.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "tasks/submit_task.h"
#include "threads/call_on_destruct.h"

namespace varnelo {

namespace {

constexpr int64_t kEio = -EIO;
// The first block of a synchronous direct read's answer arena: the block
// list of an object of 1 MiB in blocks of 4 KiB fits.
constexpr size_t kDirectReadArenaBytes = 24 * 1024;
constexpr char kChecksumMismatchMessage[] =
    "Persistent checksum error while reading object.";

bool IsRetryableDeallocateFailure(const ErrorResponseException& e) {
  return e.error_type() == pbrpc::CONCURRENT_MODIFICATION ||
         (e.error_type() == pbrpc::INVALID_ARGUMENTS &&
          std::string(e.what()).find("Deallocate behind EoF") !=
              std::string::npos);
}

// An encrypted block is stored whole, but only its stored length counts:
// what lies after it (ciphertext of bytes a cut removed, or of nothing)
// must read as zeros, as it does from the cache. `target` holds the
// decrypted answer of the read that starts `begin` bytes into the object.
void ZeroAfterStoredLengths(const osd::StorageServiceResponse& response,
                            int64_t begin, int32_t block_size,
                            BufferView* target) {
  const int64_t end = begin + static_cast<int64_t>(target->size());
  for (const osd::BlockMetadata& md :
       response.read_response().block_metadata()) {
    if (!md.has_block_length() || md.padding_block() || md.deallocated())
      continue;
    // Lengths outside the block were refused when the answer was read.
    if (md.block_length() < 0 || md.block_length() >= block_size) continue;
    const int64_t block_start = int64_t{md.block_number()} * block_size;
    const int64_t from = std::max(begin, block_start + md.block_length());
    const int64_t to = std::min(end, block_start + block_size);
    if (from < to) target->FillRange(Range(from - begin, to - from));
  }
}

}  // namespace

// The state of one asynchronous direct read, owned by its completion.
struct ObjectCacheIO::AsyncDirectRead {
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
  RpcControl control;
  LatencyHistogramMetric::ScopeTimer timer{&GetStorageMetrics().read_latency};
  ReadResultView* view = nullptr;
  int64_t object_no = 0;
  int64_t expected_commit_id = 0;
  Range range;
  IoCallback callback;
  BlockMarkerView* already_read = nullptr;
  int attempt = 1;
  std::unique_ptr<ReadChecksumSink> sink;
};

// The state of one asynchronous direct write, owned by its completion.
struct ObjectCacheIO::AsyncDirectWrite {
  // Keeps the encrypted copy of the caller's data alive.
  BufferView encrypted;
  std::unique_ptr<DirectWriteSource> source;
  // Outlives the request and the control: the request lives on its arena,
  // so that the block list moves into the request instead of being copied
  // entry by entry onto the heap.
  std::unique_ptr<StorageWriteRequest> write_request;
  osd::StorageServiceRequest* request = nullptr;
  osd::StorageServiceResponse response;
  RpcControl control;
  LatencyHistogramMetric::ScopeTimer timer{&GetStorageMetrics().write_latency};
  std::vector<BufferView> data;
  IoCallback callback;
  // Runs before `callback` and before a retried deallocation.
  std::function<void()> answered;
  int64_t object_no = 0;
  int64_t begin = 0;
  int64_t size = 0;
  // The caller's bytes, valid until it is called back.
  const char* caller_bytes = nullptr;
  bool deallocate = false;
  bool prepared = false;
  // The answer and the caller's return from the send, in either order:
  // the sending thread may still read the caller's bytes after the answer
  // came, and the caller may reuse them once called back.
  std::atomic<int> parties{2};
};

int64_t ObjectCacheIO::ReadDirectlyFromDataService(
    int64_t object_no, Range range, ReadResultView* view,
    int64_t expected_object_commit_id, int64_t* block_version,
    IoCallback callback, BlockMarkerView* already_read, int attempt) {
  VN_CHECK(already_read == nullptr ||
           config_->is_padding_block_bookkeeping_enabled());
  if (range.size() == 0) return 0;
  const int64_t offset = (range.Begin() / block_size_) * block_size_;
  const int64_t length =
      (range.End() - offset + block_size_ - 1) / block_size_ * block_size_;
  auto fill_request = [&](osd::StorageServiceRequest* request) {
    osd::ReadRequest* read = request->mutable_read_request();
    read->set_object_number(object_no);
    read->set_offset_in_object(static_cast<int32_t>(offset));
    read->set_bytes_to_read(static_cast<int32_t>(length));
    read->set_verify_crc(attempt > 1);
    if (block_version != nullptr) {
      VN_CHECK(range.size() / block_size_ == 1)
          << "size_cast(range.size() / block_size_) == 1: "
          << range.size() / block_size_;
      read->set_include_block_versions(true);
    }
    if (expected_object_commit_id != 0) {
      read->mutable_read_ec_options()->set_expected_object_commit_id(
          expected_object_commit_id);
    }
  };

  if (callback) {
    auto state = std::make_unique<AsyncDirectRead>();
    fill_request(&state->request);
    state->control.SetPriority(config_->priority());
    BoundReadAnswerBlocks(&state->control, length / block_size_);
    state->view = view;
    state->object_no = object_no;
    state->expected_commit_id = expected_object_commit_id;
    state->range = range;
    state->callback = std::move(callback);
    state->already_read = already_read;
    state->attempt = attempt;
    state->sink = MakeDirectReadSink(range, view, already_read);
    state->control.SetResponseDataSink(state->sink.get());
    operations_in_flight_.Increase();
    if (Executor* executor = GetCurrentAsyncContext()) {
      state->control.SetCallbackExecutor(executor);
    }
    // The completion owns the state and frees it before it tells the
    // caller (see DirectAsyncReadFinished).
    AsyncDirectRead* raw = state.release();
    raw->control.SetCallback(
        [this, raw] {
          DirectAsyncReadFinished(std::unique_ptr<AsyncDirectRead>(raw));
        },
        "ObjectCacheIO::DirectAsyncReadFinished");
    stub_->read(&raw->control, &raw->request, &raw->response,
                static_cast<uint32_t>(range.size()));
    return range.size();
  }

  LatencyHistogramMetric::ScopeTimer timer(&GetStorageMetrics().read_latency);
  osd::StorageServiceRequest request;
  fill_request(&request);
  // The answer's block list (an entry per block, 256 for an object of
  // 1 MiB) is parsed on the caller's thread after the wake-up: on the heap
  // it took an allocation and a free per entry, there. A checksum re-read
  // runs this again on the same thread while the answer lives, so the
  // arena's first block is on the stack rather than kept per thread.
  alignas(std::max_align_t) char arena_block[kDirectReadArenaBytes];
  google::protobuf::ArenaOptions arena_options;
  arena_options.initial_block = arena_block;
  arena_options.initial_block_size = sizeof(arena_block);
  google::protobuf::Arena arena(arena_options);
  osd::StorageServiceResponse& response =
      *google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
          &arena);
  RpcControl control;
  control.SetPriority(config_->priority());
  BoundReadAnswerBlocks(&control, length / block_size_);
  const std::unique_ptr<ReadChecksumSink> sink =
      MakeDirectReadSink(range, view, already_read);
  control.SetResponseDataSink(sink.get());
  bool succeeded = false;
  // A failed read leaves none of an answer's unchecked bytes behind.
  CallOnDestruct scrub([&] {
    if (sink != nullptr && !succeeded) sink->Scrub();
  });
  {
    const bool prepared = prepare_request_cb_();
    CallOnDestruct finish([&] { finish_request_cb_(prepared); });
    stub_->read(&control, &request, &response,
                static_cast<uint32_t>(range.size()));
    control.Wait();
  }
  if (block_version != nullptr) {
    *block_version =
        response.read_response().block_metadata_size() > 0
            ? response.read_response().block_metadata(0).block_version()
            : 0;
  }
  const int64_t result = DirectReadFinished(
      &control, &response, view, object_no, expected_object_commit_id,
      range.Begin(), range.size(), nullptr, already_read, attempt, sink.get());
  succeeded = true;
  return result;
}

std::unique_ptr<ReadChecksumSink> ObjectCacheIO::MakeDirectReadSink(
    Range range, ReadResultView* view,
    const BlockMarkerView* already_read) const {
  // The caller's memory may only take the answer as it is: whole blocks
  // from the read's first byte on, no decryption, no bytes the caller has
  // newer than the data service, and checksums to check.
  const int32_t method = config_->crc_method();
  if (view == nullptr || !view->collector()->is_buffer_backed() ||
      config_->is_file_encrypted() || already_read != nullptr ||
      range.Begin() % block_size_ != 0 || !config_->verify_crc_after_read() ||
      (method != pbrpc::OnDiskFormat::CRC_32C &&
       method != pbrpc::OnDiskFormat::CRC_32_ISCSI)) {
    return nullptr;
  }
  return std::make_unique<ReadChecksumSink>(
      view->AllocateOrGetRange(0, range.size()), block_size_, method);
}

void ObjectCacheIO::DirectAsyncReadFinished(
    std::unique_ptr<AsyncDirectRead> state) {
  // Runs last: closing the cache waits for it, and then the cache may go.
  CallOnDestruct release([this] { operations_in_flight_.Decrease(); });
  IoCallback callback = std::move(state->callback);
  VN_CHECK(callback) << "io_callback";
  int64_t result = kEio;
  if (state->control.GetResponseInto(&state->response)) {
    try {
      result = DirectReadFinished(
          &state->control, &state->response, state->view, state->object_no,
          state->expected_commit_id, state->range.Begin(), state->range.size(),
          &callback, state->already_read, state->attempt, state->sink.get());
    } catch (const VarneloException& e) {
      VN_LOG(kLogError) << "Direct async read of file " << file_id_
                        << " has failed: " << e.what();
      result = kEio;
    }
  } else {
    VN_LOG(kLogError) << "Direct async read of file " << file_id_
                      << " has failed "
                      << rpc::ToShortTextRedacted(state->control.error());
  }
  if (result < 0 && state->sink != nullptr) state->sink->Scrub();
  // The caller may tear down the buffer pool, the client and its channel
  // once told, so the answer's views and the control go first.
  state.reset();
  // Empty when a checksum re-read took the callback over.
  if (callback) callback(result);
}

int64_t ObjectCacheIO::DirectReadFinished(
    RpcControl* control, osd::StorageServiceResponse* response,
    ReadResultView* view, int64_t object_no, int64_t expected_commit_id,
    int64_t begin, int64_t size, IoCallback* callback,
    BlockMarkerView* already_read, int attempt, ReadChecksumSink* sink) {
  StorageMetrics& storage_metrics = GetStorageMetrics();
  CacheMetrics& metrics = GetCacheMetrics();
  storage_metrics.read_from_osd_blocks.Increment();
  storage_metrics.read_operations.Increment();

  const BufferView data = control->data();
  const int64_t begin_in_block = begin % block_size_;
  // Without a result view the bytes still have to go somewhere for the
  // checks; a pool buffer takes them.
  BufferView scratch;
  auto result_buffer = [&]() -> BufferView {
    if (view != nullptr) return view->AllocateOrGetRange(0, size);
    scratch = GetBufferPool()->AllocateView(size);
    return scratch;
  };
  BufferView target;
  bool in_place = false;
  // Received straight into the caller's memory, checksums taken on the way.
  const bool in_sink = sink != nullptr && sink->Holds(data);
  if (in_sink) {
    target = data;
    in_place = true;
  } else if (config_->is_file_encrypted()) {
    target = result_buffer();
    target.buffer()->SetBufferOperations(CreateDecryptRpcOperations(
        object_no, begin / block_size_,
        (object_no * object_size_ + begin) % block_size_));
  } else if (data.size() >= begin_in_block + size) {
    target = data.CreateView(Range(begin_in_block, size));
    in_place = true;
  } else {
    target = result_buffer();
  }

  DirectReadTarget read_target(block_size_, begin, &target);
  std::string error;
  const int64_t n = storage_io_->Process(
      data, response->read_response().block_metadata(), nullptr, &read_target,
      in_place, already_read, &error, in_sink ? &sink->slot_crcs() : nullptr);
  if (n < 0) {
    VN_LOG(kLogError) << "File " << file_id_ << " object " << object_no
                      << " attempt " << attempt << " " << error;
    metrics.read_crc_errors.Increment();
    // The refused answer's bytes leave the caller's memory before anything
    // else may happen to the read.
    if (sink != nullptr) sink->Scrub();
    if (attempt > 2) {
      metrics.read_crc_errors_fatal.Increment();
      throw ErrorResponseException(pbrpc::OBJECT_CHECKSUM_MISMATCH,
                                   kChecksumMismatchMessage,
                                   pbrpc::POSIX_ERROR_NONE);
    }
    // An asynchronous re-read reports through the caller's callback when
    // it is done; the callback leaves this completion only once the
    // re-read is on its way, so that a failure to send still reaches it.
    IoCallback forwarded;
    if (callback != nullptr) forwarded = *callback;
    const int64_t result = ReadDirectlyFromDataService(
        object_no, Range(begin, size), view, expected_commit_id, nullptr,
        std::move(forwarded), already_read, attempt + 1);
    if (callback != nullptr) *callback = nullptr;
    return result;
  }

  if (config_->is_file_encrypted())
    ZeroAfterStoredLengths(*response, begin, block_size_, &target);

  storage_metrics.read_size.Add(n, 1);
  storage_metrics.bytes_read.IncrementBy(n);
  const int64_t m = std::min(size, n);
  if (view != nullptr) {
    if (already_read != nullptr) {
      const auto& metadata = response->read_response().block_metadata();
      int64_t piece_offset = 0;
      int md_index = 0;
      auto piece_end = [&](int64_t from) {
        const int64_t next_boundary =
            ((begin + from) / block_size_ + 1) * block_size_ - begin;
        return std::min(size, next_boundary);
      };
      while (piece_offset < m && md_index < metadata.size()) {
        const int64_t end = piece_end(piece_offset);
        const osd::BlockMetadata& md = metadata.Get(md_index++);
        const int64_t block_number = (begin + piece_offset) / block_size_;
        // The answer's block list is the data service's word: a list that
        // does not follow the request fails this read, not the process.
        VN_THROW_UNLESS(md.block_number() == block_number,
                        md.block_number()
                            << " != " << block_number
                            << ", range: " << Range(begin, size)
                            << ", buffer_offset: " << piece_offset << " "
                            << rpc::ToShortTextRedacted(*response));
        const Range piece(piece_offset, end - piece_offset);
        if (!already_read->IsRangeMarked(piece)) {
          if (!md.padding_block()) already_read->SetMarkerForRange(piece);
          view->Add(piece_offset,
                    target.CreateView(Range(piece_offset, end - piece_offset)));
        }
        piece_offset = end;
      }
      while (piece_offset < size) {
        const int64_t end = piece_end(piece_offset);
        if (!already_read->IsRangeMarked(
                Range(piece_offset, end - piece_offset))) {
          view->AddZeroRange(piece_offset, end - piece_offset);
        }
        piece_offset = end;
      }
    } else {
      if (m > 0) view->Add(0, target.CreateView(Range(0, m)));
      if (n < size) view->AddZeroRange(n, size - n);
    }
  }
  return n;
}

void ObjectCacheIO::WriteDirectlyToDataService(int64_t object_no, int64_t begin,
                                               int64_t size, const char* data,
                                               bool sync, IoCallback callback,
                                               bool deallocate,
                                               std::function<void()> answered) {
  // Runs `answered` on every path that does not hand it to the completion.
  auto answer_now = [&answered] {
    if (answered) std::exchange(answered, nullptr)();
  };
  CallOnDestruct answer_on_return(answer_now);
  VN_CHECK(!is_ec_file_);
  if (!enable_unaligned_direct_io.Get() || config_->persistent_block_length()) {
    VN_CHECK(Range(begin, size).IsAligned(block_size_))
        << "range.IsAligned(block_size_) " << Range(begin, size);
  }
  auto state = std::make_unique<AsyncDirectWrite>();
  state->object_no = object_no;
  state->begin = begin;
  state->size = size;
  state->caller_bytes = data;
  state->deallocate = deallocate;
  state->callback = std::move(callback);
  const char* source = data;
  if (config_->is_file_encrypted() && !deallocate) {
    state->encrypted = GetBufferPool()->AllocateViewWithOperations(
        size, CreateEncryptDecryptOperations(
                  object_no, static_cast<int32_t>(begin / block_size_), 0));
    state->encrypted.CopyIn(Range(0, size), data);
    source = state->encrypted.memory();
  }
  state->source = std::make_unique<DirectWriteSource>(
      block_size_, static_cast<int32_t>(begin / block_size_),
      begin % block_size_, size, source, deallocate);
  state->write_request =
      storage_write_io_->CreateWriteRequest(size, state->source.get(), nullptr);
  state->request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
          state->write_request->arena());
  osd::WriteRequest* write = state->request->mutable_write_request();
  write->set_object_number(object_no);
  write->set_sync(sync);
  write->set_direct(send_direct_flag.Get());
  if (sync) GetStorageMetrics().write_with_sync.Increment();
  const int32_t first_block = static_cast<int32_t>(begin / block_size_);
  if (deallocate) {
    state->write_request->AddDeallocatedBlocks(first_block,
                                               EofOffsetInObject(object_no));
    write->set_deallocate_blocks(true);
  } else {
    state->write_request->Process(first_block);
  }
  if (state->write_request->entries_added() == 0) {
    IoCallback callback = std::move(state->callback);
    state.reset();
    answer_now();
    if (callback) callback(size);
    return;
  }
  write->mutable_block_metadata()->Swap(state->write_request->block_metadata());
  state->data = std::move(state->write_request->data_views());
  CacheMetrics& metrics = GetCacheMetrics();
  metrics.writes_in_progress.IncrementBy(1);

  if (!state->callback) {
    RpcControl& control = state->control;
    control.SetPriority(config_->priority());
    try {
      {
        const bool prepared = prepare_request_cb_();
        CallOnDestruct finish([&] {
          finish_request_cb_(prepared);
          metrics.writes_in_progress.DecrementBy(1);
        });
        stub_->write(&control, state->request, &state->response,
                     std::move(state->data));
        control.Wait();
      }
    } catch (const ErrorResponseException& e) {
      if (deallocate && IsRetryableDeallocateFailure(e)) {
        answer_now();
        Deallocate(object_no, begin, size, IoCallback());
        return;
      }
      throw;
    }
    // The copy first: a sync that takes the write's epoch finds its
    // bytes.
    NoteDirectWriteAnswered(object_no, Range(begin, size), data, sync,
                            deallocate);
    if (!sync) unsynced_writes_.Add(control.connection_epoch());
    AbsorbWriteResponse(state->response);
    GetStorageMetrics().write_size.Add(size, 1);
    GetStorageMetrics().bytes_written.IncrementBy(size);
    GetStorageMetrics().write_operations.Increment();
    return;
  }

  operations_in_flight_.Increase();
  state->prepared = prepare_request_cb_();
  state->control.SetPriority(config_->priority());
  Executor* finish_executor = AsyncWritePool();
  if (Executor* executor = GetCurrentAsyncContext()) {
    state->control.SetCallbackExecutor(executor);
    finish_executor = executor;
  }
  state->answered = std::exchange(answered, nullptr);
  AsyncDirectWrite* raw = state.release();
  // Whichever comes last finishes the write; the acquire-release count
  // orders the send's last read of the bytes before the caller's reuse.
  raw->control.SetCallback(
      [this, raw] {
        if (raw->parties.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          DirectAsyncWriteFinished(std::unique_ptr<AsyncDirectWrite>(raw));
        }
      },
      "ObjectCacheIO::DirectAsyncWriteFinished");
  stub_->write(&raw->control, raw->request, &raw->response,
               std::move(raw->data));
  metrics.writes_in_progress.DecrementBy(1);
  if (raw->parties.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The answer came first. The caller holds its locks and expects to be
    // called back later, and a retried deallocation takes the cache's
    // locks: finish elsewhere.
    SubmitTask(
        "ObjectCacheIO::DirectAsyncWriteFinished", finish_executor,
        [this, raw] {
          DirectAsyncWriteFinished(std::unique_ptr<AsyncDirectWrite>(raw));
        });
  }
}

void ObjectCacheIO::DirectAsyncWriteFinished(
    std::unique_ptr<AsyncDirectWrite> state) {
  // Runs last: closing the cache waits for it, and then the cache may go.
  CallOnDestruct release([this] { operations_in_flight_.Decrease(); });
  IoCallback callback = std::move(state->callback);
  VN_CHECK(callback) << "io_callback";
  std::function<void()> answered = std::move(state->answered);
  finish_request_cb_(state->prepared);
  const int64_t object_no = state->object_no;
  const int64_t begin = state->begin;
  const int64_t size = state->size;
  int64_t result = kEio;
  bool retry_deallocate = false;
  if (state->control.GetResponseInto(&state->response)) {
    const bool synced = state->request->write_request().sync();
    NoteDirectWriteAnswered(object_no, Range(begin, size), state->caller_bytes,
                            synced, state->deallocate);
    if (!synced) unsynced_writes_.Add(state->control.connection_epoch());
    try {
      AbsorbWriteResponse(state->response);
      GetStorageMetrics().write_size.Add(size, 1);
      GetStorageMetrics().bytes_written.IncrementBy(size);
      GetStorageMetrics().write_operations.Increment();
      result = size;
    } catch (const VarneloException& e) {
      // A size update the data service cannot have meant: the write itself
      // did reach it, but the caller must not trust the outcome.
      VN_LOG(kLogError) << "Direct async write of file " << file_id_
                        << " has failed: " << e.what();
    }
  } else {
    const pbrpc::RPCHeader_ErrorResponse error = state->control.error();
    retry_deallocate = state->deallocate &&
                       (error.error_type() == pbrpc::CONCURRENT_MODIFICATION ||
                        (error.error_type() == pbrpc::INVALID_ARGUMENTS &&
                         error.error_message().find("Deallocate behind EoF") !=
                             std::string::npos));
    if (!retry_deallocate) {
      VN_LOG(kLogError) << "Direct async write of file " << file_id_
                        << " has failed " << rpc::ToShortTextRedacted(error);
    }
  }
  // The caller may tear down the buffer pool, the client and its channel
  // once told, so the encrypted copy, the data views and the control go
  // first.
  state.reset();
  if (answered) answered();
  if (retry_deallocate) {
    // Retried through the cache, which reports here rather than under its
    // locks.
    try {
      Deallocate(object_no, begin, size, IoCallback());
      result = size;
    } catch (const VarneloException& e) {
      VN_LOG(kLogError) << "Direct async write of file " << file_id_
                        << " has failed: " << e.what();
    }
  }
  callback(result);
}

void ObjectCacheIO::NoteDirectWriteAnswered(int64_t object_no, Range range,
                                            const char* data, bool synced,
                                            bool deallocate) {
  if (deallocate) {
    // A deallocation runs to the object's end of file: not kept.
    unsynced_copies_.Drop();
  } else if (synced) {
    unsynced_copies_.Synced(object_no, range);
  } else {
    KeepUnsyncedCopy(object_no, range, data);
  }
}

void ObjectCacheIO::AbsorbWriteResponse(
    const osd::StorageServiceResponse& response) {
  if (response.has_file_size_update()) {
    file_size_holder_.UpdateFileSize(response.file_size_update(), false, false);
    file_size_holder_.ReportFileSize(response.file_size_update());
  } else {
    file_size_holder_.NotifyFileSizeSink();
  }
}

void ObjectCacheIO::Deallocate(int64_t object_no, int64_t begin, int64_t size,
                               IoCallback callback) {
  VN_CHECK(!is_ec_file_);
  const bool quiet = file_size_holder_.last_update_was_truncate();
  try {
    DeallocateInObject(object_no, begin, size, callback);
    DropIfCleanByNumber(object_no);
    return;
  } catch (const ErrorResponseException& e) {
    if (!IsRetryableDeallocateFailure(e)) throw;
    const pbrpc::OSDWriteResponse latest = GetCurrentFileSizeFromStorage();
    if (!quiet) {
      VN_LOG(kLogInfo) << "Deallocate failed for file " << file_id_ << " with "
                       << e.what() << ". Retrying with latest file size "
                       << rpc::ToShortTextRedacted(latest)
                       << "; current local file size "
                       << rpc::ToShortTextRedacted(
                              file_size_holder_.MaybeAdjustFileSize());
    }
    file_size_holder_.OverwriteFileSize(latest);
  }
  try {
    DeallocateInObject(object_no, begin, size, callback);
    DropIfCleanByNumber(object_no);
  } catch (const ErrorResponseException& e) {
    VN_LOG(kLogError) << "Failed to deallocate " << file_id_ << " with "
                      << e.what();
    throw;
  }
  if (!quiet) {
    VN_LOG(kLogInfo) << "Successfully retried deallocate for " << file_id_;
  }
}

pbrpc::OSDWriteResponse ObjectCacheIO::WriteTruncateDirectlyToDataService(
    int64_t object_no, int32_t block_no_in_object, int32_t block_length,
    const BufferView& buffer, int64_t truncate_to_size, int64_t truncate_epoch,
    int64_t expected_block_version, const osd::WriteEcOptions* ec_options,
    const char* lock_owner_id) {
  VN_CHECK(block_length > 0) << "block_length " << block_length;
  VN_CHECK(buffer.size() == block_size_) << "buffer.size() " << buffer.size();
  VN_CHECK(truncate_to_size > 0) << "truncate_to_size " << truncate_to_size;
  const int64_t sum = object_no * object_size_ +
                      int64_t{block_no_in_object} * block_size_ + block_length;
  VN_CHECK(sum == truncate_to_size)
      << " o:" << object_no << " bo:" << block_no_in_object
      << " bl:" << block_length << " o+bo+bl:" << sum
      << " t:" << truncate_to_size;
  GetCacheMetrics().encrypted_write_truncate.Increment();
  LatencyHistogramMetric::ScopeTimer timer(&GetStorageMetrics().write_latency);

  osd::StorageServiceRequest request;
  if (lock_owner_id != nullptr) request.set_lock_owner_id(lock_owner_id);
  osd::WriteRequest* write = request.mutable_write_request();
  write->set_object_number(object_no);
  write->mutable_piggy_backed_truncate()->set_new_file_size(truncate_to_size);
  write->mutable_piggy_backed_truncate()->set_truncate_epoch(truncate_epoch);
  // The service keeps the new size at once; the rewritten end block, which
  // zeros the cut-off bytes, must last as long, or a crash leaves the old
  // bytes inside the file once it grows again.
  write->set_sync(true);
  GetStorageMetrics().write_with_sync.Increment();
  if (is_ec_file_) {
    VN_CHECK(ec_options != nullptr) << "ec_options != nullptr";
    *write->mutable_write_ec_options() = *ec_options;
  }
  osd::BlockMetadata* md = write->add_block_metadata();
  md->set_block_number(block_no_in_object);
  md->set_block_length(block_length);
  if (expected_block_version >= 0 && !is_ec_file_) {
    md->set_expected_block_version(expected_block_version);
  }
  if (config_->io_policy().enable_client_checksum_computation_before_write() &&
      config_->crc_method() != pbrpc::OnDiskFormat::NO_CRC) {
    md->set_crc(static_cast<int32_t>(ComputeBlockCrc(
        config_->crc_method(), buffer.memory(), block_size_, 0)));
  }

  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->priority());
  {
    CacheMetrics& metrics = GetCacheMetrics();
    metrics.writes_in_progress.IncrementBy(1);
    const bool prepared = prepare_request_cb_();
    CallOnDestruct finish([&] {
      finish_request_cb_(prepared);
      metrics.writes_in_progress.DecrementBy(1);
    });
    stub_->write(&control, &request, &response, {buffer});
    control.Wait();
  }
  // A data service that confirms the write without a size is broken, but
  // that is its answer, not our invariant: fail the call, not the process.
  VN_THROW_UNLESS(
      IsValidTruncateResponse(response, truncate_epoch, truncate_to_size),
      "Truncate (f:" << file_id_
                     << ") response is missing a valid file size "
                        "update. request:"
                     << rpc::ToShortTextRedacted(request)
                     << " response: " << rpc::ToShortTextRedacted(response));
  GetStorageMetrics().write_size.Add(block_size_, 1);
  GetStorageMetrics().bytes_written.IncrementBy(block_size_);
  GetStorageMetrics().write_operations.Increment();
  return response.file_size_update();
}

pbrpc::OSDWriteResponse ObjectCacheIO::GetCurrentFileSizeFromStorage() {
  VN_CHECK(!is_ec_file_);
  osd::StorageServiceRequest request;
  request.mutable_get_file_size_request();
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->priority());
  {
    const bool prepared = prepare_request_cb_();
    CallOnDestruct finish([&] { finish_request_cb_(prepared); });
    stub_->getFileSize(&control, &request, &response);
    control.Wait();
  }
  return response.file_size_update();
}

FileSizeRecord ObjectCacheIO::ReadFileSizeFromStorage(
    int64_t known_logical_size) {
  // A small file is read whole while its size is learned: the first object
  // of the first stripe comes with the size, from two of three replicas
  // at once, and the separate size query is saved.
  int32_t window = 0;
  if (!file_size_holder_.file_size_initialized() &&
      segment_start_offset_ <= 0 && stripe_index_ <= 0) {
    window = static_cast<int32_t>(
        std::min<int64_t>(config_->quorum_read_size_limit(), object_size_));
    if (window > known_logical_size) {
      window = static_cast<int32_t>(object_size_);
    }
  }
  if (QuorumReadPossible(stub_->channel()->GetTargetCount(), *config_)) {
    QuorumReadHandler quorum(&file_id_, stub_, object_size_, block_size_,
                             config_, storage_io_, this);
    GetCacheMetrics().quorum_read.Increment();
    if (quorum.DoRead(window, std::min<int64_t>(window, known_logical_size))) {
      file_size_holder_.UpdateFileSize(quorum.file_size_update(), false, false);
      if (quorum.result() > 0 && !has_object_offset_) {
        WriteVolatile(0, Range(0, quorum.result()), quorum.data().memory(),
                      /*inject=*/true, quorum.padding_blocks());
      }
      return file_size_holder_.MaybeAdjustFileSize();
    }
    GetCacheMetrics().quorum_read_fallback.Increment();
  }
  file_size_holder_.UpdateFileSize(GetCurrentFileSizeFromStorage(), false,
                                   false);
  return file_size_holder_.MaybeAdjustFileSize();
}

}  // namespace varnelo
