// Copyright the libvarnelo authors.

#include "data_service.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "capability_check.h"
#include "control_words.h"
#include "disk_work.h"
#include "fault_list.h"
#include "write_chunk_layout.h"

namespace varnelo::cluster {
namespace {

constexpr uint32_t kServedProcs[] = {kStorageReadProcId,
                                     kStorageWriteProcId,
                                     kStorageTruncateProcId,
                                     kStorageDeleteFileProcId,
                                     kStorageGetFileSizeProcId,
                                     kStorageSetLockProcId,
                                     kStorageCheckLockProcId,
                                     kStorageUnlockProcId,
                                     kStorageSyncFileProcId,
                                     kStorageGetEcStateProcId,
                                     kStorageCommitEcStateProcId,
                                     kStorageNotifyCloseProcId,
                                     kStorageInconsistentReadProcId,
                                     kStorageGetObjectVersionsProcId,
                                     kStorageResetFileForEcRebuildProcId,
                                     kStorageUpdateEcObjectCommitIdProcId,
                                     kStorageFreezeFileProcId};

// The memory a handler thread keeps for the arena of its request and
// answer: a 1 MiB write's or read's block entries fit.
constexpr size_t kArenaBlockSize = 64 << 10;

// Requests of at most this many bytes are parsed into the message their
// thread keeps (Kept); larger ones onto an arena.
constexpr size_t kMaxKeptRequestBytes = kArenaBlockSize;

// A message a thread keeps from call to call (a small request, an answer
// without data), and whether a call on the thread has it now.
template <typename Message>
struct Kept {
  // Marks the message taken (by a call given one) while it lives.
  class Use {
   public:
    explicit Use(Kept* kept) : kept_(kept) {
      if (kept_ != nullptr) kept_->busy = true;
    }
    ~Use() {
      if (kept_ != nullptr) kept_->busy = false;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Kept* const kept_;
  };

  Message message;
  bool busy = false;
};

// The threads that serve the calls which write to disk.
constexpr int kDiskThreads = 4;

// A write-out of at most this many unsynced bytes stays on the I/O
// thread: it lands in the page cache in less time than handing the call
// to another thread and its answer back takes.
constexpr int64_t kInlineWriteOutBytes = 256 << 10;

// Whether the call is served off the I/O threads: one that may write out
// more than kInlineWriteOutBytes (a sync, synced write or coded commit of
// a file with more unsynced, a write that takes the store over its
// unsynced limit), and every one that
// removes or cuts files; reads, lookups and locks never are.
bool WritesToDisk(uint32_t proc_id, const osd::StorageServiceRequest& request,
                  const DataStore& store, size_t data_size,
                  int64_t max_unsynced_bytes) {
  // What a sync of the request's file writes out.
  const auto file_write_out = [&] {
    return store.unsynced_bytes(request.storage_file_id()) +
           static_cast<int64_t>(data_size);
  };
  switch (proc_id) {
    case kStorageWriteProcId: {
      const osd::WriteRequest& write = request.write_request();
      return write.has_piggy_backed_truncate() ||
             store.unsynced_bytes() + static_cast<int64_t>(data_size) >
                 max_unsynced_bytes ||
             (write.sync() && file_write_out() > kInlineWriteOutBytes);
    }
    case kStorageSyncFileProcId:
    case kStorageCommitEcStateProcId:
    case kStorageUpdateEcObjectCommitIdProcId:
      return file_write_out() > kInlineWriteOutBytes;
    case kStorageTruncateProcId:
    case kStorageDeleteFileProcId:
    case kStorageResetFileForEcRebuildProcId:
    case kStorageFreezeFileProcId:
      return true;
    default:
      return false;
  }
}

// How often a waiting lock request looks at the lock again.
constexpr std::chrono::milliseconds kLockPollInterval(10);
// The most interim answers and padding entries that a fault may ask for:
// 16 M entries make a message of 32 MB, half the frame limit.
constexpr int64_t kMaxInterimAnswers = 64;
constexpr int64_t kMaxEmptyBlockEntries = int64_t{16} << 20;

// Whether the request asks for a lock and may wait for it.
bool WaitsForLock(uint32_t proc_id, const osd::StorageServiceRequest& request) {
  return (proc_id == kStorageSetLockProcId ||
          proc_id == kStorageGetFileSizeProcId) &&
         request.has_set_lock_request() &&
         request.set_lock_request().wait_for_lock();
}

// Counts a waiting lock request for as long as its poll exists.
class WaiterToken {
 public:
  explicit WaiterToken(std::shared_ptr<std::atomic<int64_t>> count)
      : count_(std::move(count)) {}
  ~WaiterToken() { count_->fetch_sub(1); }
  WaiterToken(const WaiterToken&) = delete;
  WaiterToken& operator=(const WaiterToken&) = delete;

 private:
  const std::shared_ptr<std::atomic<int64_t>> count_;
};

bool ParseErrorType(std::string_view text, pbrpc::ErrorType* type) {
  int number = 0;
  if (ParseNumber(text, &number)) {
    if (!pbrpc::ErrorType_IsValid(number)) {
      return false;
    }
    *type = static_cast<pbrpc::ErrorType>(number);
    return true;
  }
  return pbrpc::ErrorType_Parse(std::string(text), type);
}

bool ParseErrno(std::string_view text, pbrpc::POSIXErrno* posix_errno) {
  int number = 0;
  if (ParseNumber(text, &number)) {
    if (!pbrpc::POSIXErrno_IsValid(number)) {
      return false;
    }
    *posix_errno = static_cast<pbrpc::POSIXErrno>(number);
    return true;
  }
  return pbrpc::POSIXErrno_Parse(std::string(text), posix_errno) ||
         pbrpc::POSIXErrno_Parse("POSIX_ERROR_" + std::string(text),
                                 posix_errno);
}

bool ParseSetting(std::string_view key, std::string_view value,
                  DataFault* fault) {
  if (key == "device") {
    int64_t device = 0;
    if (!ParseNumber(value, &device)) {
      return false;
    }
    fault->device = device;
    return true;
  }
  if (key == "method") {
    for (const uint32_t proc : kServedProcs) {
      if (StorageMethodName(proc) == value) {
        fault->method = std::string(value);
        return true;
      }
    }
    return false;
  }
  if (key == "skip") {
    return ParseNumber(value, &fault->skip) && fault->skip >= 0;
  }
  if (key == "count") {
    return ParseNumber(value, &fault->count) && fault->count >= -1;
  }
  if (key == "error") {
    pbrpc::ErrorType type;
    if (!ParseErrorType(value, &type)) {
      return false;
    }
    fault->error = type;
    return true;
  }
  if (key == "errno") {
    return ParseErrno(value, &fault->posix_errno);
  }
  if (key == "silent") {
    return ParseBool(value, &fault->silent);
  }
  if (key == "drop_answer") {
    return ParseBool(value, &fault->drop_answer);
  }
  if (key == "delay_ms") {
    int64_t ms = 0;
    if (!ParseNumber(value, &ms) || ms < 0) {
      return false;
    }
    fault->delay = std::chrono::milliseconds(ms);
    return true;
  }
  if (key == "interim") {
    return ParseNumber(value, &fault->interim) && fault->interim >= 0 &&
           fault->interim <= kMaxInterimAnswers;
  }
  if (key == "empty_block_entries") {
    return ParseNumber(value, &fault->empty_block_entries) &&
           fault->empty_block_entries >= 0 &&
           fault->empty_block_entries <= kMaxEmptyBlockEntries;
  }
  if (key == "short_bytes") {
    return ParseNumber(value, &fault->short_bytes) && fault->short_bytes >= 0;
  }
  if (key == "drop_blocks") {
    return ParseNumber(value, &fault->drop_blocks) && fault->drop_blocks >= 0;
  }
  if (key == "corrupt_data") {
    return ParseBool(value, &fault->corrupt_data);
  }
  if (key == "bad_crc") {
    return ParseBool(value, &fault->bad_crc);
  }
  if (key == "block_length") {
    return ParseNumber(value, &fault->block_length) && fault->block_length >= 0;
  }
  return false;
}

// The block list of a read answer, whichever method answered.
google::protobuf::RepeatedPtrField<osd::BlockMetadata>* ReadBlockList(
    uint32_t proc_id, osd::StorageServiceResponse* response) {
  if (proc_id == kStorageReadProcId) {
    return response->mutable_read_response()->mutable_block_metadata();
  }
  return response->mutable_inconsistent_read_response()
      ->mutable_block_metadata();
}

// Applies the read faults to an answer whose data slots are `block_size`
// long (the last one possibly shorter).
void SpoilReadAnswer(const DataFault& fault, uint32_t proc_id,
                     int64_t block_size, osd::StorageServiceResponse* response,
                     std::string* data) {
  auto* blocks = ReadBlockList(proc_id, response);
  if (fault.drop_blocks > 0 && block_size > 0) {
    const int64_t kept =
        std::max<int64_t>(0, blocks->size() - fault.drop_blocks);
    while (blocks->size() > kept) {
      blocks->RemoveLast();
    }
    // Only ever shorter: erase, which cannot grow the string.
    const auto limit = static_cast<size_t>(kept * block_size);
    if (data->size() > limit) {
      data->erase(limit);
    }
  }
  // The first block whose checksum a client checks.
  int target = 0;
  while (target < blocks->size() && blocks->Get(target).padding_block()) {
    ++target;
  }
  if (target == blocks->size()) {
    target = 0;
  }
  if (fault.corrupt_data && block_size > 0) {
    const auto at = static_cast<size_t>(target * block_size);
    if (at < data->size()) {
      (*data)[at] = static_cast<char>((*data)[at] ^ 0x01);
    }
  }
  if (fault.bad_crc && !blocks->empty()) {
    osd::BlockMetadata* md = blocks->Mutable(target);
    md->set_crc(md->crc() ^ 0x01);
  }
  if (fault.block_length >= 0 && !blocks->empty()) {
    blocks->Mutable(target)->set_block_length(
        static_cast<int32_t>(std::min<int64_t>(
            fault.block_length, std::numeric_limits<int32_t>::max())));
  }
  if (fault.short_bytes > 0) {
    data->erase(
        data->size() -
        std::min<size_t>(data->size(), static_cast<size_t>(fault.short_bytes)));
  }
}

// Appends `count` empty block entries to the read answer `message`: one
// more occurrence of the answer's field, which a parser merges into the
// first, holding nothing but empty entries of the block list.
void AppendEmptyBlockEntries(uint32_t proc_id, int64_t count,
                             std::string* message) {
  using google::protobuf::internal::WireFormatLite;
  const bool read = proc_id == kStorageReadProcId;
  const int answer_field =
      read ? int{osd::StorageServiceResponse::kReadResponseFieldNumber}
           : int{osd::StorageServiceResponse::
                     kInconsistentReadResponseFieldNumber};
  const int list_field =
      read ? int{osd::ReadResponse::kBlockMetadataFieldNumber}
           : int{osd::InconsistentReadResponse::kBlockMetadataFieldNumber};
  const auto entry_tag = static_cast<char>(WireFormatLite::MakeTag(
      list_field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
  std::string entries;
  entries.reserve(static_cast<size_t>(2 * count));
  for (int64_t i = 0; i < count; ++i) {
    entries.push_back(entry_tag);
    entries.push_back('\0');  // an entry of no bytes
  }
  google::protobuf::io::StringOutputStream stream(message);
  google::protobuf::io::CodedOutputStream out(&stream);
  out.WriteTag(WireFormatLite::MakeTag(
      answer_field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
  out.WriteVarint32(static_cast<uint32_t>(entries.size()));
  out.WriteRaw(entries.data(), static_cast<int>(entries.size()));
}

}  // namespace

std::string_view StorageMethodName(uint32_t proc_id) {
  switch (proc_id) {
    case kStorageReadProcId:
      return "read";
    case kStorageWriteProcId:
      return "write";
    case kStorageTruncateProcId:
      return "truncate";
    case kStorageDeleteFileProcId:
      return "deleteFile";
    case kStorageGetFileSizeProcId:
      return "getFileSize";
    case kStorageSetLockProcId:
      return "setLock";
    case kStorageCheckLockProcId:
      return "checkLock";
    case kStorageUnlockProcId:
      return "unlock";
    case kStorageSyncFileProcId:
      return "syncFile";
    case kStorageGetEcStateProcId:
      return "getEcState";
    case kStorageCommitEcStateProcId:
      return "commitEcState";
    case kStorageNotifyCloseProcId:
      return "notifyClose";
    case kStorageInconsistentReadProcId:
      return "inconsistentRead";
    case kStorageGetObjectVersionsProcId:
      return "getObjectVersions";
    case kStorageResetFileForEcRebuildProcId:
      return "resetFileForEcRebuild";
    case kStorageUpdateEcObjectCommitIdProcId:
      return "updateEcObjectCommitId";
    case kStorageFreezeFileProcId:
      return "freezeFile";
    default:
      return "";
  }
}

bool ParseDataFault(std::string_view words, DataFault* fault,
                    std::string* error) {
  return ParseSettings(
      words,
      [fault](std::string_view key, std::string_view value) {
        return ParseSetting(key, value, fault);
      },
      "data fault", error);
}

DataService::DataService(RpcPeer* peer, DataStoreOptions options)
    : peer_(peer),
      options_(options),
      anchor_(std::make_shared<Anchor>()),
      disk_work_(std::make_unique<DiskWork>(kDiskThreads)) {
  anchor_->service = this;
  RegisterOn(peer_, std::nullopt);
}

void DataService::ServeOn(RpcPeer* peer, int64_t device) {
  if (peer != peer_) {
    std::lock_guard<std::mutex> lock(mu_);
    device_peers_.push_back(peer);
  }
  RegisterOn(peer, device);
}

void DataService::RegisterOn(RpcPeer* peer, std::optional<int64_t> device) {
  peer->SetChunkLayoutFor(&WriteChunkLayout);
  for (const uint32_t proc : kServedProcs) {
    peer->Register(kStorageInterfaceId, proc,
                   [anchor = anchor_, proc, device](Call& call) {
                     std::shared_lock<std::shared_mutex> lock(anchor->mu);
                     if (anchor->service == nullptr) {
                       return Reply::Error(pbrpc::DEVICE_NOT_AVAILABLE,
                                           "the data service has gone",
                                           pbrpc::POSIX_ERROR_ENODEV);
                     }
                     return anchor->service->Handle(proc, call, device);
                   });
  }
}

DataService::~DataService() {
  std::unique_lock<std::shared_mutex> lock(anchor_->mu);
  anchor_->service = nullptr;
  // disk_work_ goes after the lock: its last jobs take the anchor.
}

void DataService::AddDevice(int64_t id, const std::string& directory) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<DataStore>& store = stores_[directory];
  if (!store) {
    store = std::make_shared<DataStore>(directory, options_);
  }
  devices_[id] = store;
}

std::vector<int64_t> DataService::devices() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int64_t> ids;
  for (const auto& [id, store] : devices_) {
    ids.push_back(id);
  }
  return ids;
}

DataStore* DataService::store(int64_t device) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = devices_.find(device);
  return it == devices_.end() ? nullptr : it->second.get();
}

void DataService::AddFault(DataFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(fault));
}

void DataService::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void DataService::SetDeviceDown(int64_t device, bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  down_[device] = silent;
}

void DataService::SetDeviceUp(int64_t device) {
  std::lock_guard<std::mutex> lock(mu_);
  down_.erase(device);
  for (auto it = redirects_.begin(); it != redirects_.end();) {
    it = it->first.first == device ? redirects_.erase(it) : std::next(it);
  }
}

void DataService::RedirectFile(int64_t device, const std::string& file,
                               const std::string& other) {
  std::lock_guard<std::mutex> lock(mu_);
  redirects_[{device, file}] = other;
}

bool DataService::LoseFile(int64_t device, const std::string& file) {
  std::shared_ptr<DataStore> store;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = devices_.find(device);
    if (it == devices_.end()) {
      return false;
    }
    store = it->second;
  }
  store->LoseFile(file);
  return true;
}

void DataService::Crash() {
  // As one step for every request: none is served meanwhile, the
  // connections made before answer nothing from here on (not even what
  // they queued), and only then is anything lost. So no answer of the old
  // run comes after the loss, and none of the new run on an old connection.
  std::unique_lock<std::shared_mutex> serving(anchor_->mu);
  ++anchor_->crashes;
  peer_->ResetConnections();
  // A run that lost writes is over: pings name the next one before the
  // loss, so no ping answered after it names a run that held them.
  peer_->BeginNewRun();
  std::vector<RpcPeer*> peers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    peers = device_peers_;
  }
  for (RpcPeer* peer : peers) {
    peer->ResetConnections();
    peer->BeginNewRun();
  }
  std::vector<std::shared_ptr<DataStore>> stores;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [directory, store] : stores_) {
      stores.push_back(store);
    }
  }
  for (const auto& store : stores) {
    store->LoseUnsyncedWrites();
  }
}

void DataService::RequireCapabilities(std::string key) {
  auto check = std::make_shared<const CapabilityCheck>(std::move(key),
                                                       options_.global_time_ms);
  std::lock_guard<std::mutex> lock(mu_);
  capability_check_ = std::move(check);
}

std::vector<RecordedRequest> DataService::recorded_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> requests(recorded_.size());
  for (size_t i = 0; i < recorded_.size(); ++i) {
    requests[i].device = recorded_[i].device;
    requests[i].method = std::string(recorded_[i].method);
    // Only messages that parsed were recorded.
    requests[i].request.ParseFromString(recorded_[i].message);
    requests[i].data_size = recorded_[i].data_size;
  }
  return requests;
}

int64_t DataService::calls(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

int64_t DataService::total_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t total = 0;
  for (const auto& [method, count] : calls_) total += count;
  return total;
}

std::optional<DataFault> DataService::TakeFault(int64_t device,
                                                std::string_view method) {
  std::lock_guard<std::mutex> lock(mu_);
  return TakeMatchingFault(faults_, [device, method](const DataFault& fault) {
    return (!fault.device.has_value() || *fault.device == device) &&
           (fault.method.empty() || fault.method == method);
  });
}

Reply DataService::Handle(uint32_t proc_id, Call& call,
                          std::optional<int64_t> default_device) {
  const std::string_view method = StorageMethodName(proc_id);
  // A large request and a read's answer live on an arena in memory the
  // thread keeps: a 1 MiB write or read carries 256 block entries, each a
  // heap object of its own otherwise. What outgrows the block is the
  // arena's own and goes with it. Made only when needed: setting it up
  // and taking it down cost a small request as much as its parse.
  thread_local const std::unique_ptr<char[]> arena_block(
      new char[kArenaBlockSize]);
  std::optional<google::protobuf::Arena> arena;
  const auto on_arena = [&]() -> google::protobuf::Arena* {
    if (!arena.has_value()) {
      google::protobuf::ArenaOptions arena_options;
      arena_options.initial_block = arena_block.get();
      arena_options.initial_block_size = kArenaBlockSize;
      arena.emplace(arena_options);
    }
    return &*arena;
  };
  // A small request is parsed into the message the thread keeps for it:
  // the parse clears it and keeps its parts, so that a request of the
  // shape the thread saw before allocates nothing. Its parts are bounded
  // by the largest such request; a handler that runs inside another on
  // the same thread parses afresh.
  thread_local Kept<osd::StorageServiceRequest> kept;
  const bool keep = !kept.busy && call.message.size() <= kMaxKeptRequestBytes;
  Kept<osd::StorageServiceRequest>::Use use(keep ? &kept : nullptr);
  osd::StorageServiceRequest& request =
      keep
          ? kept.message
          : *google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
                on_arena());
  if (!request.ParseFromString(call.message)) {
    return Reply::Error(pbrpc::INVALID_ARGUMENTS,
                        "request message does not parse",
                        pbrpc::POSIX_ERROR_EINVAL);
  }
  std::shared_ptr<DataStore> store;
  int64_t device = 0;
  std::optional<bool> down_silent;
  std::shared_ptr<const CapabilityCheck> capability_check;
  // No fault set when the call arrived: none is looked for below.
  bool faults_set = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    capability_check = capability_check_;
    faults_set = !faults_.empty();
    const auto counted = calls_.find(method);
    if (counted != calls_.end()) {
      ++counted->second;
    } else {
      calls_.emplace(std::string(method), 1);
    }
    if (request.has_device_id()) {
      device = request.device_id();
      const auto it = devices_.find(device);
      if (it != devices_.end()) {
        store = it->second;
      }
    } else if (default_device.has_value()) {
      device = *default_device;
      const auto it = devices_.find(device);
      if (it != devices_.end()) {
        store = it->second;
      }
    } else if (devices_.size() == 1) {
      device = devices_.begin()->first;
      store = devices_.begin()->second;
    }
    // The record keeps the call's own message memory, whose pages the
    // frame reader touched while the data arrived; once the record is
    // full, the entry that leaves it hands its memory to the call, which
    // frees it for the next frame: recording then grows nothing.
    RecordedCall record;
    if (recorded_.size() >= kMaxRecorded) {
      record = std::move(recorded_.front());
      recorded_.pop_front();
    }
    record.device = device;
    record.method = method;
    record.message.swap(call.message);
    record.data_size = call.data.size();
    recorded_.push_back(std::move(record));
    const auto down = down_.find(device);
    if (down != down_.end()) {
      down_silent = down->second;
    }
    if (!redirects_.empty()) {
      const auto redirect =
          redirects_.find({device, request.storage_file_id()});
      if (redirect != redirects_.end()) {
        request.set_storage_file_id(redirect->second);
      }
    }
  }
  if (!store) {
    return Reply::Error(pbrpc::INVALID_ARGUMENTS,
                        request.has_device_id()
                            ? "no device " + std::to_string(device) + " here"
                            : std::string("request names no device"),
                        pbrpc::POSIX_ERROR_ENODEV);
  }
  if (down_silent.has_value()) {
    if (*down_silent) {
      return Reply::None();
    }
    return Reply::Error(pbrpc::DEVICE_NOT_AVAILABLE,
                        "device " + std::to_string(device) + " is down");
  }
  if (capability_check != nullptr) {
    const std::string refusal = capability_check->Refusal(proc_id, request);
    if (!refusal.empty()) {
      return Reply::Error(pbrpc::CAPABILITY_INVALID, refusal,
                          pbrpc::POSIX_ERROR_EACCES);
    }
  }
  const std::optional<DataFault> fault =
      faults_set ? TakeFault(device, method) : std::nullopt;
  if (fault.has_value() && fault->silent) {
    return Reply::None();
  }
  if (fault.has_value() && fault->error.has_value()) {
    return std::move(Reply::Error(*fault->error,
                                  "injected " + std::string(method) + " error",
                                  fault->posix_errno)
                         .WithDelay(fault->delay));
  }
  if (!WaitsForLock(proc_id, request) &&
      WritesToDisk(proc_id, request, *store, call.data.size(),
                   options_.max_unsynced_bytes)) {
    return Defer(proc_id, device, std::move(store),
                 std::make_shared<osd::StorageServiceRequest>(request), call,
                 fault);
  }
  // Reads replace the answer memory's bytes in place: a clear here would
  // have them zeroed again before the stored data overwrites them.
  std::string data = std::move(call.answer_memory);
  if (proc_id != kStorageReadProcId &&
      proc_id != kStorageInconsistentReadProcId) {
    data.clear();
  }
  const bool read = proc_id == kStorageReadProcId ||
                    proc_id == kStorageInconsistentReadProcId;
  const bool waits = WaitsForLock(proc_id, request);
  // Other calls answer with the response the store returns (Serve).
  osd::StorageServiceResponse* const response =
      read || waits
          ? google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
                on_arena())
          : nullptr;
  if (waits && lock_waiters_->load() < kMaxLockWaiters) {
    try {
      std::optional<osd::StorageServiceResponse> locked =
          proc_id == kStorageSetLockProcId
              ? store->SetLockOrWait(request, false)
              : store->GetFileSizeOrWait(request, false);
      if (!locked.has_value()) {
        // The wait outlives the arena.
        return WaitForLock(proc_id, store, osd::StorageServiceRequest(request));
      }
      *response = *std::move(locked);
    } catch (const DataServiceError& e) {
      return Reply::Error(e.type(), e.what(), e.posix_errno());
    }
    return Answer(proc_id, request, fault, response, std::move(data), {});
  }
  return Serve(proc_id, device, store.get(), request, &call.data,
               call.chunk_crcs, std::move(data), fault, response);
}

Reply DataService::Serve(uint32_t proc_id, int64_t device, DataStore* store,
                         const osd::StorageServiceRequest& request,
                         std::string* in_data, const ChunkCrcs& in_chunks,
                         std::string data,
                         const std::optional<DataFault>& fault,
                         osd::StorageServiceResponse* response) {
  SharedSlice shared;
  // The answers of writes and commit id updates, small and of one shape,
  // go into the message the thread keeps for them, cleared: its parts
  // stay from answer to answer, where a message made per answer allocated
  // and freed each of them. Other answers (some as large as a stripe's
  // commit ids) are messages of their own.
  thread_local Kept<osd::StorageServiceResponse> kept;
  std::optional<osd::StorageServiceResponse> own;
  const bool read = proc_id == kStorageReadProcId ||
                    proc_id == kStorageInconsistentReadProcId;
  const bool keep = (proc_id == kStorageWriteProcId ||
                     proc_id == kStorageUpdateEcObjectCommitIdProcId) &&
                    !kept.busy;
  Kept<osd::StorageServiceResponse>::Use use(keep ? &kept : nullptr);
  if (keep) {
    kept.message.Clear();
    response = &kept.message;
  } else if (!read) {
    response = &own.emplace();
  }
  try {
    if (read) {
      ExecuteRead(proc_id, device, store, request, &data, &shared, response);
    } else {
      Execute(proc_id, store, request, in_data, in_chunks, response);
    }
  } catch (const DataServiceError& e) {
    return Reply::Error(e.type(), e.what(), e.posix_errno());
  }
  return Answer(proc_id, request, fault, response, std::move(data),
                std::move(shared));
}

Reply DataService::Answer(uint32_t proc_id,
                          const osd::StorageServiceRequest& request,
                          const std::optional<DataFault>& fault,
                          osd::StorageServiceResponse* answer, std::string data,
                          SharedSlice shared) {
  osd::StorageServiceResponse& response = *answer;
  if (!fault.has_value()) {
    Reply reply = Reply::Success(response, std::move(data));
    if (shared.buffer != nullptr) {
      reply.WithSharedData(std::move(shared.buffer), shared.bytes);
    }
    return reply;
  }
  if (shared.buffer != nullptr) {
    // A spoiled answer is the answer's own copy, never the kept write.
    data.assign(shared.bytes);
  }
  if (fault->drop_answer) {
    return Reply::None();
  }
  const bool read_answer = proc_id == kStorageReadProcId ||
                           proc_id == kStorageInconsistentReadProcId;
  if (read_answer) {
    SpoilReadAnswer(*fault, proc_id,
                    request.on_disk_format().block_size_bytes(), &response,
                    &data);
  }
  std::string message = response.SerializeAsString();
  if (read_answer && fault->empty_block_entries > 0) {
    AppendEmptyBlockEntries(proc_id, fault->empty_block_entries, &message);
  }
  Reply reply = Reply::Raw(message, std::move(data));
  for (int64_t i = 0; i < fault->interim; ++i) reply.WithInterim(message);
  return std::move(reply.WithDelay(fault->delay));
}

Reply DataService::Defer(
    uint32_t proc_id, int64_t device, std::shared_ptr<DataStore> store,
    std::shared_ptr<const osd::StorageServiceRequest> request, Call& call,
    const std::optional<DataFault>& fault) {
  // The handler that calls this holds anchor_->mu shared.
  const uint64_t crashes = anchor_->crashes;
  auto received = std::make_shared<std::string>(std::move(call.data));
  auto chunks = std::make_shared<ChunkCrcs>(std::move(call.chunk_crcs));
  return Reply::Deferred([anchor = anchor_, work = disk_work_.get(), proc_id,
                          device, store = std::move(store),
                          request = std::move(request), received, chunks, fault,
                          crashes](Reply::Finish finish) mutable {
    work->Post([anchor = std::move(anchor), proc_id, device,
                store = std::move(store), request = std::move(request),
                received = std::move(received), chunks = std::move(chunks),
                fault, crashes, finish = std::move(finish)] {
      Reply reply = Reply::None();
      {
        std::shared_lock<std::shared_mutex> lock(anchor->mu);
        if (anchor->service == nullptr) {
          reply = Reply::Error(pbrpc::DEVICE_NOT_AVAILABLE,
                               "the data service has gone",
                               pbrpc::POSIX_ERROR_ENODEV);
        } else if (anchor->crashes == crashes) {
          // A crash since the call arrived lost it with the rest; its
          // connection is gone, so nobody waits for the answer.
          osd::StorageServiceResponse response;
          reply = Serve(proc_id, device, store.get(), *request, received.get(),
                        *chunks, std::string(), fault, &response);
        }
      }
      finish(std::move(reply));
    });
  });
}

Reply DataService::WaitForLock(uint32_t proc_id,
                               std::shared_ptr<DataStore> store,
                               osd::StorageServiceRequest request) {
  lock_waiters_->fetch_add(1);
  auto token = std::make_shared<WaiterToken>(lock_waiters_);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(options_.lock_wait_ms);
  auto poll = [anchor = anchor_, token, store = std::move(store),
               request = std::move(request), proc_id,
               deadline]() -> std::optional<Reply> {
    std::shared_lock<std::shared_mutex> lock(anchor->mu);
    if (anchor->service == nullptr) {
      return Reply::Error(pbrpc::DEVICE_NOT_AVAILABLE,
                          "the data service has gone",
                          pbrpc::POSIX_ERROR_ENODEV);
    }
    const bool last = std::chrono::steady_clock::now() >= deadline;
    try {
      std::optional<osd::StorageServiceResponse> locked =
          proc_id == kStorageSetLockProcId
              ? store->SetLockOrWait(request, last)
              : store->GetFileSizeOrWait(request, last);
      if (!locked.has_value()) {
        return std::nullopt;
      }
      return Reply::Success(*locked);
    } catch (const DataServiceError& e) {
      return Reply::Error(e.type(), e.what(), e.posix_errno());
    }
  };
  return Reply::Later(std::move(poll), kLockPollInterval);
}

void DataService::ExecuteRead(uint32_t proc_id, int64_t device,
                              DataStore* store,
                              const osd::StorageServiceRequest& request,
                              std::string* out_data, SharedSlice* shared,
                              osd::StorageServiceResponse* response) {
  if (proc_id == kStorageReadProcId) {
    store->Read(request, out_data, response, shared);
  } else {
    store->InconsistentRead(request, device, out_data, response);
  }
}

void DataService::Execute(uint32_t proc_id, DataStore* store,
                          const osd::StorageServiceRequest& request,
                          std::string* in_data, const ChunkCrcs& in_chunks,
                          osd::StorageServiceResponse* response) {
  switch (proc_id) {
    case kStorageWriteProcId:
      // May keep the received data and leave a buffer to receive into.
      store->Write(request, in_data, &in_chunks, response);
      return;
    case kStorageUpdateEcObjectCommitIdProcId:
      store->UpdateEcObjectCommitId(request, response);
      return;
    default:
      break;
  }
  *response = ExecuteOther(proc_id, store, request);
}

osd::StorageServiceResponse DataService::ExecuteOther(
    uint32_t proc_id, DataStore* store,
    const osd::StorageServiceRequest& request) {
  switch (proc_id) {
    case kStorageTruncateProcId:
      return store->Truncate(request);
    case kStorageDeleteFileProcId:
      return store->DeleteFile(request);
    case kStorageGetFileSizeProcId:
      return store->GetFileSize(request);
    case kStorageSetLockProcId:
      return store->SetLock(request);
    case kStorageCheckLockProcId:
      return store->CheckLock(request);
    case kStorageUnlockProcId:
      return store->Unlock(request);
    case kStorageSyncFileProcId:
      return store->SyncFile(request);
    case kStorageGetEcStateProcId:
      return store->GetEcState(request);
    case kStorageCommitEcStateProcId:
      return store->CommitEcState(request);
    case kStorageNotifyCloseProcId:
      return store->NotifyClose(request);
    case kStorageGetObjectVersionsProcId:
      return store->GetObjectVersions(request);
    case kStorageResetFileForEcRebuildProcId:
      return store->ResetEcFile(request);
    case kStorageFreezeFileProcId:
      return store->FreezeFile(request);
    default:
      throw DataServiceError(pbrpc::INVALID_PROC_ID, pbrpc::POSIX_ERROR_NONE,
                             "not served");
  }
}

}  // namespace varnelo::cluster
