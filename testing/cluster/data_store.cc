// Copyright the libvarnelo authors.

#include "data_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "block_bytes.h"
#include "block_crc.h"
#include "descriptor_cache.h"
#include "pending_blocks.h"
#include "store_disk_io.h"
#include "stored_file.h"
#include "write_entries.h"

namespace varnelo::cluster {
namespace {

// The least a store keeps of the buffers of written-out blocks, whatever
// its limit of unsynced bytes.
constexpr size_t kMinSpareBytes = 16 << 20;
// Writes from this size on keep their whole blocks in the buffer they were
// received in; smaller ones are copied, so that a few bytes kept pending
// never hold a large buffer.
constexpr size_t kMinKeptWrite = 64 << 10;

// A storage file id as one directory name: letters, digits, '-' and '_'
// stay, every other byte becomes %XX, so no id can name a path outside
// the store.
std::string EncodeId(const std::string& id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_') {
      name.push_back(c);
    } else {
      name.push_back('%');
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 0xF]);
    }
  }
  return name;
}

// Locks the file's mutex for anything but a read, once no read goes on
// without it.
std::unique_lock<std::mutex> LockForChange(StoredFile* file) {
  std::unique_lock<std::mutex> lock(file->mu);
  if (file->readers > 0) {
    ++file->others_waiting;
    file->readers_gone.wait(lock, [file] { return file->readers == 0; });
    --file->others_waiting;
  }
  return lock;
}

// The format the file has, or the one the request names for a file that
// has none yet (then adopted). Throws when neither exists or they differ.
// The file's mutex held.
const StoredFile::Format& FormatFor(StoredFile* file,
                                    const osd::StorageServiceRequest& request) {
  if (!request.has_on_disk_format()) {
    if (!file->format.has_value()) {
      Invalid("request carries no on-disk format for a new storage file");
    }
    return *file->format;
  }
  const pbrpc::OnDiskFormat& given = request.on_disk_format();
  StoredFile::Format f;
  if (given.block_size_bytes() <= 0 || given.object_size_bytes() <= 0 ||
      given.object_size_bytes() > kMaxObjectSize ||
      given.object_size_bytes() % given.block_size_bytes() != 0 ||
      given.object_size_bytes() / given.block_size_bytes() >
          kMaxBlocksPerObject) {
    Invalid("unusable on-disk format: block size " +
            std::to_string(given.block_size_bytes()) + ", object size " +
            std::to_string(given.object_size_bytes()));
  }
  if (!IsKnownCrcMethod(given.crc_method())) {
    Invalid("unknown CRC method " + std::to_string(given.crc_method()));
  }
  f.block_size = given.block_size_bytes();
  f.object_size = given.object_size_bytes();
  f.crc_method = given.crc_method();
  f.persistent_block_length =
      given.persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  if (file->format.has_value() && !(*file->format == f)) {
    Invalid("on-disk format differs from the storage file's");
  }
  if (!file->format.has_value()) {
    file->format = f;
  }
  return *file->format;
}

// The answer every request that names a frozen file gets.
[[noreturn]] void FileIsFrozen(const osd::StorageServiceRequest& request) {
  Fail(pbrpc::FILE_IS_FROZEN, pbrpc::POSIX_ERROR_EROFS,
       "storage file " + request.storage_file_id() + " is frozen");
}

}  // namespace

size_t OpenFilesPerStore(size_t stores) {
  constexpr size_t kLeast = 16;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return kOpenObjectFiles;
  }
  return std::max<size_t>(kLeast, static_cast<size_t>(limit.rlim_cur) / 2 /
                                      std::max<size_t>(1, stores));
}

DataStore::DataStore(std::string directory, DataStoreOptions options)
    : directory_(std::move(directory)),
      options_(options),
      advisory_locks_([this] { return NowMs(); }, options.lock_timeout_ms),
      leases_([this] { return NowMs(); }, options.lease_timeout_ms),
      spare_(std::make_unique<SpareBlocks>(std::max<size_t>(
          kMinSpareBytes, static_cast<size_t>(std::max<int64_t>(
                              0, options.max_unsynced_bytes))))),
      descriptors_(
          std::make_unique<DescriptorCache>(options.open_object_files)),
      // As many as the unsynced writes may hold: the buffers of a sync's
      // worth of kept writes are what the writes after it are received in.
      received_(ReceivedBuffers::Create(std::max<size_t>(
          kMinSpareBytes, static_cast<size_t>(std::max<int64_t>(
                              0, options.max_unsynced_bytes))))) {
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);
}

DataStore::~DataStore() = default;

std::shared_ptr<StoredFile> DataStore::GetFile(
    const std::string& storage_file_id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<StoredFile>& file = files_[storage_file_id];
  if (!file) {
    file = std::make_shared<StoredFile>();
    file->spare = spare_.get();
    file->descriptors = descriptors_.get();
    file->path = directory_ + "/" + EncodeId(storage_file_id);
  }
  return file;
}

DataStore::LockedFile DataStore::LockFile(
    const osd::StorageServiceRequest& request, const FileAccess& access) {
  const std::string& id = request.storage_file_id();
  if (id.empty()) {
    Invalid("request names no storage file");
  }
  if (id.size() > kMaxStorageFileIdLength) {
    Invalid("storage file id of " + std::to_string(id.size()) +
            " bytes is too long");
  }
  LockedFile locked;
  // A deletion that went first let go of the entry taken: the id's entry
  // now is another.
  do {
    locked.lock = {};
    locked.file = GetFile(id);
    locked.lock = access.reading ? std::unique_lock<std::mutex>(locked.file->mu)
                                 : LockForChange(locked.file.get());
  } while (locked.file->dropped);
  StoredFile* file = locked.file.get();
  if (!file->loaded) {
    file->Load();
  }
  if (file->deleted && !access.deleted_ok) {
    Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT,
         "storage file " + id + " has been deleted");
  }
  if (file->lost && !access.lost_ok) {
    Fail(pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_NONE,
         "storage file " + id + " is lost");
  }
  return locked;
}

template <typename Handle>
void DataStore::OnFileInto(const osd::StorageServiceRequest& request,
                           const FileAccess& access, Handle handle,
                           osd::StorageServiceResponse* response) {
  int64_t unsynced_delta = 0;
  {
    LockedFile locked = LockFile(request, access);
    unsynced_delta = handle(locked.file.get(), response);
  }
  if (unsynced_delta != 0) {
    AddUnsynced(unsynced_delta);
  }
}

template <typename Handle>
osd::StorageServiceResponse DataStore::OnFile(
    const osd::StorageServiceRequest& request, const FileAccess& access,
    Handle handle) {
  osd::StorageServiceResponse response;
  OnFileInto(request, access, std::move(handle), &response);
  return response;
}

int64_t DataStore::NowMs() const {
  if (options_.global_time_ms) {
    return options_.global_time_ms();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void DataStore::ExpireLease(StoredFile* file,
                            const std::string& storage_file_id) {
  if (leases_.Expire(storage_file_id)) {
    LeaseRanOutUnderAChange(file);
  }
}

void DataStore::LeaseRanOutUnderAChange(StoredFile* file) {
  // The holder went away in the middle of a change: nobody can tell
  // whether data and parity of its rows still belong together.
  file->ec.present = file->persisted_ec.present = true;
  file->ec.ungracefully_closed = file->persisted_ec.ungracefully_closed = true;
  file->WriteState();
}

void DataStore::RequireLease(StoredFile* file,
                             const osd::StorageServiceRequest& request) {
  bool expired = false;
  const bool holds = leases_.ExpireAndHolds(request.storage_file_id(),
                                            request.lock_owner_id(), &expired);
  if (expired) {
    LeaseRanOutUnderAChange(file);
  }
  if (!holds) {
    LeaseTable::NotHeld(request.storage_file_id(), request.lock_owner_id());
  }
}

void DataStore::CommitIdMismatch(const std::string& message) {
  commit_id_mismatches_.fetch_add(1);
  Fail(pbrpc::COMMIT_ID_MISMATCH, pbrpc::POSIX_ERROR_NONE, message);
}

std::optional<osd::SetLockResponse> DataStore::SetLockUnmutexed(
    StoredFile* file, const osd::StorageServiceRequest& request, bool last) {
  const std::string& id = request.storage_file_id();
  const osd::SetLockRequest& set = request.set_lock_request();
  if (!IsLeaseRequest(set)) {
    std::optional<osd::SetLockResponse> answer =
        advisory_locks_.Set(id, set, last);
    ExpireLease(file, id);
    if (answer.has_value() && set.lock_size() == 0) {
      if (std::optional<osd::Lock> lease = leases_.Holder(id)) {
        *answer->add_locks() = *std::move(lease);
      }
    }
    return answer;
  }
  const osd::Lock& wanted = OnlyLeaseLock(set.lock());
  ExpireLease(file, id);
  return leases_.Set(id, wanted, set, last);
}

void DataStore::AddUnsynced(int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  unsynced_bytes_ += delta;
}

int64_t DataStore::unsynced_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unsynced_bytes_;
}

int64_t DataStore::unsynced_bytes(const std::string& storage_file_id) const {
  std::shared_ptr<StoredFile> file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = files_.find(storage_file_id);
    if (it == files_.end()) {
      return 0;
    }
    file = it->second;
  }
  std::lock_guard<std::mutex> lock(file->mu);
  return file->pending_bytes;
}

void DataStore::DropEntry(const std::string& storage_file_id,
                          StoredFile* file) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = files_.find(storage_file_id);
  if (it != files_.end() && it->second.get() == file) {
    files_.erase(it);
  }
  file->dropped = true;
}

void DataStore::ListPending(const std::string& storage_file_id,
                            StoredFile* file) {
  if (file->listed || file->pending.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = files_.find(storage_file_id);
  if (it != files_.end() && it->second.get() == file) {
    pending_files_[storage_file_id] = it->second;
    file->listed = true;
  }
}

void DataStore::UnlistPending(const std::string& storage_file_id,
                              StoredFile* file) {
  if (!file->listed) {
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = pending_files_.find(storage_file_id);
  if (it != pending_files_.end() && it->second.get() == file) {
    pending_files_.erase(it);
  }
  file->listed = false;
}

void DataStore::MaybeWriteOut() {
  // One object at a time, from the file after the one looked at last: the
  // request that went over the limit writes out about as much as it
  // added, not every file's pending data.
  while (unsynced_bytes() > options_.max_unsynced_bytes) {
    std::string id;
    std::shared_ptr<StoredFile> file;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_files_.empty()) {
        return;
      }
      auto next = pending_files_.upper_bound(writeout_cursor_);
      if (next == pending_files_.end()) {
        next = pending_files_.begin();
      }
      id = next->first;
      file = next->second;
      writeout_cursor_ = id;
    }
    write_out_visits_.fetch_add(1);
    int64_t written = 0;
    {
      std::unique_lock<std::mutex> lock = LockForChange(file.get());
      if (!file->pending.empty()) {
        written = file->WriteOutSome();
        writes_out_.fetch_add(1);
      }
      if (file->pending.empty()) {
        UnlistPending(id, file.get());
      }
    }
    AddUnsynced(-written);
  }
}

void DataStore::SyncAll() {
  std::vector<std::pair<std::string, std::shared_ptr<StoredFile>>> files;
  {
    std::lock_guard<std::mutex> lock(mu_);
    files.assign(pending_files_.begin(), pending_files_.end());
  }
  for (const auto& [id, file] : files) {
    std::unique_lock<std::mutex> lock = LockForChange(file.get());
    if (!file->pending.empty()) {
      AddUnsynced(-file->WriteOut());
      writes_out_.fetch_add(1);
    }
    UnlistPending(id, file.get());
  }
}

void DataStore::ForgetLocks(const std::string& storage_file_id) {
  advisory_locks_.ForgetFile(storage_file_id);
}

void DataStore::LoseUnsyncedWrites() {
  advisory_locks_.ForgetAll();
  std::vector<std::pair<std::string, std::shared_ptr<StoredFile>>> files;
  {
    std::lock_guard<std::mutex> lock(mu_);
    files.assign(files_.begin(), files_.end());
  }
  for (const auto& [id, file] : files) {
    std::unique_lock<std::mutex> lock = LockForChange(file.get());
    AddUnsynced(-file->pending_bytes);
    // A restarted service remembers no lock.
    leases_.Forget(id);
    if (!file->on_disk) {
      file->Reset();
      continue;
    }
    file->pending.clear();
    file->pending_bytes = 0;
    file->size = file->persisted_size;
    file->ec = file->persisted_ec;
    file->ec.changed.clear();
    for (auto it = file->objects.begin(); it != file->objects.end();) {
      if (!it->second.on_disk) {
        it = file->objects.erase(it);
      } else {
        it->second.version = it->second.persisted_version;
        ++it;
      }
    }
  }
}

bool DataStore::CorruptStoredByte(const std::string& storage_file_id,
                                  int64_t object_number,
                                  int64_t offset_in_object) {
  osd::StorageServiceRequest request;
  request.set_storage_file_id(storage_file_id);
  LockedFile locked = LockFile(request, {.lost_ok = true});
  StoredFile* file = locked.file.get();
  if (!file->pending.empty()) {
    AddUnsynced(-file->WriteOut());
  }
  const std::string path = file->ObjectPath(object_number);
  Fd data(open(path.c_str(), O_RDWR | O_CLOEXEC));
  char byte = 0;
  if (!data.ok() || pread(data.get(), &byte, 1, offset_in_object) != 1) {
    return false;
  }
  byte = static_cast<char>(byte ^ 0x01);
  return pwrite(data.get(), &byte, 1, offset_in_object) == 1;
}

DataStoreStats DataStore::stats() const {
  DataStoreStats s;
  s.reads = reads_.load();
  s.writes = writes_.load();
  s.truncates = truncates_.load();
  s.truncates_not_applied = truncates_not_applied_.load();
  s.syncs = syncs_.load();
  s.close_notices = close_notices_.load();
  s.deletes = deletes_.load();
  s.freezes = freezes_.load();
  s.checksum_errors = checksum_errors_.load();
  s.writes_out = writes_out_.load();
  const LeaseTableStats lease = leases_.stats();
  const AdvisoryLockStats advisory = advisory_locks_.stats();
  s.locks_granted = lease.granted + advisory.granted;
  s.lock_conflicts = lease.conflicts + advisory.conflicts;
  s.leases_expired = lease.expired;
  s.locks_expired = advisory.expired;
  s.ec_commits = ec_commits_.load();
  s.commit_id_mismatches = commit_id_mismatches_.load();
  s.write_out_visits = write_out_visits_.load();
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.files_held = static_cast<int64_t>(files_.size());
  }
  return s;
}

osd::StorageServiceResponse DataStore::Read(
    const osd::StorageServiceRequest& request, std::string* data) {
  osd::StorageServiceResponse response;
  Read(request, data, &response);
  return response;
}

osd::StorageServiceResponse DataStore::InconsistentRead(
    const osd::StorageServiceRequest& request, int64_t device_id,
    std::string* data) {
  osd::StorageServiceResponse response;
  InconsistentRead(request, device_id, data, &response);
  return response;
}

void DataStore::Read(const osd::StorageServiceRequest& request,
                     std::string* data, osd::StorageServiceResponse* response,
                     SharedSlice* shared) {
  reads_.fetch_add(1);
  if (!request.has_read_request()) {
    Invalid("read without read_request");
  }
  const osd::ReadRequest& read = request.read_request();
  LockedFile locked = LockFile(request, {.reading = true});
  StoredFile* file = locked.file.get();
  FormatFor(file, request);
  ReadRange range;
  range.object = read.object_number();
  range.offset = read.offset_in_object();
  range.length = read.bytes_to_read();
  range.verify_crc = read.verify_crc();
  range.include_block_versions = read.include_block_versions();
  if (read.read_ec_options().expected_object_commit_id() != 0) {
    const int64_t expected = read.read_ec_options().expected_object_commit_id();
    const int64_t stored = file->ec.ObjectCommitId(range.object);
    if (stored != expected) {
      CommitIdMismatch("object " + std::to_string(range.object) +
                       " has commit id " + std::to_string(stored) +
                       ", not the expected " + std::to_string(expected));
    }
  }
  // Reads of one file go on side by side: the copy out of the disk's
  // files is most of a large read.
  const bool alone = file->others_waiting > 0;
  if (!alone) {
    ++file->readers;
    locked.lock.unlock();
  }
  struct ReadEnd {
    ~ReadEnd() {
      if (alone) {
        return;
      }
      lock->lock();
      if (--file->readers == 0) {
        file->readers_gone.notify_all();
      }
    }
    StoredFile* file;
    std::unique_lock<std::mutex>* lock;
    bool alone;
  } end{file, &locked.lock, alone};
  file->ReadBlocks(range,
                   response->mutable_read_response()->mutable_block_metadata(),
                   data, &checksum_errors_, shared);
}

void DataStore::InconsistentRead(const osd::StorageServiceRequest& request,
                                 int64_t device_id, std::string* data,
                                 osd::StorageServiceResponse* response) {
  reads_.fetch_add(1);
  if (!request.has_inconsistent_read_request()) {
    Invalid("inconsistentRead without inconsistent_read_request");
  }
  const osd::InconsistentReadRequest& read =
      request.inconsistent_read_request();
  LockedFile locked = LockFile(request, {});
  StoredFile* file = locked.file.get();
  FormatFor(file, request);
  ReadRange range;
  range.object = read.object_number();
  range.offset = read.offset_in_object();
  range.length = read.read_only_object_version() ? 0 : read.bytes_to_read();
  range.include_block_versions = read.include_block_versions();
  osd::InconsistentReadResponse* answer =
      response->mutable_inconsistent_read_response();
  file->ReadBlocks(range, answer->mutable_block_metadata(), data,
                   &checksum_errors_);
  const auto info = file->objects.find(range.object);
  answer->set_object_version(
      info == file->objects.end() ? 0 : info->second.version);
  answer->set_device_id(device_id);
  *response->mutable_file_size_update() = file->SizeRecord();
}

osd::StorageServiceResponse DataStore::Write(
    const osd::StorageServiceRequest& request, std::string_view data) {
  osd::StorageServiceResponse response;
  WriteBlocks(request, data, nullptr, nullptr, &response);
  return response;
}

osd::StorageServiceResponse DataStore::Write(
    const osd::StorageServiceRequest& request, std::string* data,
    const ChunkCrcs* chunks) {
  osd::StorageServiceResponse response;
  WriteBlocks(request, *data, data, chunks, &response);
  return response;
}

void DataStore::Write(const osd::StorageServiceRequest& request,
                      std::string* data, const ChunkCrcs* chunks,
                      osd::StorageServiceResponse* response) {
  WriteBlocks(request, *data, data, chunks, response);
}

void DataStore::WriteBlocks(const osd::StorageServiceRequest& request,
                            std::string_view data, std::string* received,
                            const ChunkCrcs* chunks,
                            osd::StorageServiceResponse* response) {
  writes_.fetch_add(1);
  if (!request.has_write_request()) {
    Invalid("write without write_request");
  }
  bool applied = false;
  OnFileInto(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* answer) -> int64_t {
        int64_t unsynced_delta = 0;
        CheckWrite(file, request);
        if (!TruncateOvertaken(file, request.write_request())) {
          applied = true;
          unsynced_delta = PutWrite(file, request, data, received, chunks);
          unsynced_delta += FinishWrite(file, request.write_request());
          ListPending(request.storage_file_id(), file);
        }
        *answer->mutable_file_size_update() = file->SizeRecord();
        answer->mutable_write_response();
        return unsynced_delta;
      },
      response);
  if (applied) {
    MaybeWriteOut();
  }
}

void DataStore::CheckWrite(StoredFile* file,
                           const osd::StorageServiceRequest& request) {
  const osd::WriteRequest& write = request.write_request();
  const StoredFile::Format& format = FormatFor(file, request);
  CheckObjectNumber(write.object_number(), format.object_size);
  if (file->frozen && !write.overwrite_only_padding_blocks() &&
      !write.write_ec_options().repair_overwrite()) {
    FileIsFrozen(request);
  }
  if (write.has_write_ec_options()) {
    CheckCodedWrite(file, request);
  }
}

void DataStore::CheckCodedWrite(StoredFile* file,
                                const osd::StorageServiceRequest& request) {
  const osd::WriteRequest& write = request.write_request();
  const int64_t object = write.object_number();
  const osd::WriteEcOptions& ec_options = write.write_ec_options();
  if (ec_options.object_commit_id() <= 0) {
    Invalid("coded write with object commit id " +
            std::to_string(ec_options.object_commit_id()));
  }
  if (object >= kMaxEcObjects) {
    Invalid("coded write to object " + std::to_string(object) +
            " beyond the last one with a commit id");
  }
  if (ec_options.expected_object_commit_id_size() > 1) {
    Invalid("a coded write expects one object commit id, not " +
            std::to_string(ec_options.expected_object_commit_id_size()));
  }
  RequireLease(file, request);
  if (ec_options.repair_overwrite()) {
    return;
  }
  if (ec_options.object_commit_id() < file->ec.commit_id) {
    CommitIdMismatch("object commit id " +
                     std::to_string(ec_options.object_commit_id()) +
                     " is below the stripe's commit id " +
                     std::to_string(file->ec.commit_id));
  }
  if (ec_options.expected_object_commit_id_size() == 1 &&
      ec_options.expected_object_commit_id(0) !=
          file->ec.ObjectCommitId(object)) {
    CommitIdMismatch("object " + std::to_string(object) + " has commit id " +
                     std::to_string(file->ec.ObjectCommitId(object)) +
                     ", not the expected " +
                     std::to_string(ec_options.expected_object_commit_id(0)));
  }
}

bool DataStore::TruncateOvertaken(StoredFile* file,
                                  const osd::WriteRequest& write) {
  const bool has_truncate = write.has_piggy_backed_truncate();
  const osd::WriteRequest::TruncateParameter& truncate =
      write.piggy_backed_truncate();
  if (has_truncate && truncate.new_file_size() < 0) {
    Invalid("truncate to negative size " +
            std::to_string(truncate.new_file_size()));
  }
  if (has_truncate && truncate.truncate_epoch() < file->epoch) {
    // Overtaken by a later truncate: neither the block nor the size
    // applies any more; the answer tells the newer epoch.
    truncates_not_applied_.fetch_add(1);
    return true;
  }
  if (write.has_expected_filesize() &&
      write.expected_filesize().has_truncate_epoch() &&
      write.expected_filesize().truncate_epoch() != file->epoch) {
    // Not CONCURRENT_MODIFICATION: clients reload and retry that one
    // without a bound, and a reload cannot change the epoch.
    Fail(pbrpc::INCONSISTENT_FILESIZE, pbrpc::POSIX_ERROR_NONE,
         "truncate epoch is " + std::to_string(file->epoch) +
             ", not the expected " +
             std::to_string(write.expected_filesize().truncate_epoch()));
  }
  return false;
}

int64_t DataStore::PutWrite(StoredFile* file,
                            const osd::StorageServiceRequest& request,
                            std::string_view data, std::string* received,
                            const ChunkCrcs* chunks) {
  const osd::WriteRequest& write = request.write_request();
  const int64_t object = write.object_number();
  // Kept by the thread from write to write: a list made per write grew
  // the handling thread's heap (a system call and fresh pages) on most
  // large writes.
  thread_local std::vector<WriteEntry> entries;
  CheckWriteEntries(write, *file, object, WriteData{data, chunks},
                    &checksum_errors_, &entries);
  CheckExpectedBlockVersions(write, file, object);
  BlockPut put;
  put.only_padding = write.overwrite_only_padding_blocks();
  // A large write of whole blocks is kept in the buffer it was received
  // in (moving a string of that size keeps its bytes where they are, so
  // the entries' slots stay valid).
  const bool keep_received =
      received != nullptr && data.size() >= kMinKeptWrite &&
      !put.only_padding &&
      std::all_of(entries.begin(), entries.end(), [](const WriteEntry& entry) {
        return entry.deallocate || entry.whole;
      });
  if (keep_received) {
    put.shared = received_->Adopt(received);
  }
  const int64_t added = file->PutBlocks(object, entries, put);
  if (received != nullptr && put.shared != nullptr) {
    // The frame reader receives the next frame into it.
    *received = received_->Take();
  }
  return added;
}

int64_t DataStore::FinishWrite(StoredFile* file,
                               const osd::WriteRequest& write) {
  int64_t unsynced_delta = 0;
  const osd::WriteRequest::TruncateParameter& truncate =
      write.piggy_backed_truncate();
  if (write.has_piggy_backed_truncate() &&
      truncate.truncate_epoch() > file->epoch) {
    truncates_.fetch_add(1);
    unsynced_delta -= file->Cut(truncate.new_file_size());
    file->epoch = truncate.truncate_epoch();
    file->WriteState();
  }
  if (write.has_write_ec_options()) {
    // Pending like the data it describes: written out with it.
    file->ec.present = true;
    file->ec.dirty = true;
    if (write.object_number() * file->format->object_size < file->size) {
      file->ec.SetObjectCommitId(write.object_number(),
                                 write.write_ec_options().object_commit_id());
    }
  }
  if (write.notifyclose()) {
    close_notices_.fetch_add(1);
  }
  if (write.sync()) {
    syncs_.fetch_add(1);
    unsynced_delta -= file->WriteOut();
  }
  return unsynced_delta;
}

osd::StorageServiceResponse DataStore::Truncate(
    const osd::StorageServiceRequest& request) {
  truncates_.fetch_add(1);
  if (!request.has_truncate_request()) {
    Invalid("truncate without truncate_request");
  }
  const osd::TruncateRequest& truncate = request.truncate_request();
  if (truncate.new_file_size() < 0) {
    Invalid("truncate to negative size " +
            std::to_string(truncate.new_file_size()));
  }
  return OnFile(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        const StoredFile::Format& format = FormatFor(file, request);
        const osd::TruncateEcOptions& ec_options =
            truncate.truncate_ec_options();
        if (file->frozen && !ec_options.repair_overwrite()) {
          FileIsFrozen(request);
        }
        const bool coded = truncate.has_truncate_ec_options();
        if (coded) {
          CheckCodedTruncate(file, request);
          // The last object left takes the truncate's commit id.
          const int64_t new_size = truncate.new_file_size();
          if (new_size > 0 && ec_options.ec_commit_id() > 0 &&
              (new_size - 1) / format.object_size >= kMaxEcObjects) {
            Invalid("coded truncate to " + std::to_string(new_size) +
                    " bytes, beyond the last object with a commit id");
          }
        }
        int64_t dropped = 0;
        // The lease holder's repair cuts a coded stripe back to the size
        // the file has at the epoch the stripe already has (a restore or
        // catch-up after a writer went away mid-extension), and expects
        // exactly that size in the answer.
        const bool repair_at_epoch = coded && ec_options.repair_overwrite() &&
                                     truncate.truncate_epoch() == file->epoch;
        if (truncate.truncate_epoch() <= file->epoch && !repair_at_epoch) {
          // A replay of the current truncate or one overtaken by a later
          // one: the answer's epoch tells the client which truncate the
          // file has.
          truncates_not_applied_.fetch_add(1);
        } else {
          if (coded) {
            // The coded state below describes durable data only.
            dropped = file->WriteOut();
          }
          dropped += file->Cut(truncate.new_file_size());
          file->epoch = truncate.truncate_epoch();
          if (coded) {
            file->ec.present = true;
            file->ec.dirty = true;
            // The last object that holds bytes takes the truncate's commit
            // id, also when the cut falls on its end: the client records
            // it so and expects it with its next commit.
            const int64_t new_size = truncate.new_file_size();
            if (new_size > 0 && ec_options.ec_commit_id() > 0) {
              file->ec.SetObjectCommitId((new_size - 1) / format.object_size,
                                         ec_options.ec_commit_id());
            }
            file->PersistEc();
          }
          file->WriteState();
        }
        *response->mutable_file_size_update() = file->SizeRecord();
        response->mutable_truncate_response();
        return -dropped;
      });
}

void DataStore::CheckCodedTruncate(StoredFile* file,
                                   const osd::StorageServiceRequest& request) {
  const osd::TruncateEcOptions& ec_options =
      request.truncate_request().truncate_ec_options();
  if (ec_options.ec_commit_id() < 0) {
    Invalid("truncate to commit id " +
            std::to_string(ec_options.ec_commit_id()));
  }
  if (ec_options.expected_object_commit_id_size() > kMaxEcObjects) {
    Invalid("more expected object commit ids than objects");
  }
  RequireLease(file, request);
  if (ec_options.repair_overwrite()) {
    return;
  }
  if (ec_options.ec_commit_id() < file->ec.commit_id) {
    CommitIdMismatch(
        "truncate at commit id " + std::to_string(ec_options.ec_commit_id()) +
        " below the stripe's " + std::to_string(file->ec.commit_id));
  }
  if (ec_options.expected_object_commit_id_size() > 0 &&
      !file->ec.Matches(ec_options.expected_object_commit_id())) {
    CommitIdMismatch("object commit ids of " + request.storage_file_id() +
                     " are not the expected ones");
  }
}

osd::StorageServiceResponse DataStore::GetFileSize(
    const osd::StorageServiceRequest& request) {
  return *GetFileSizeOrWait(request, true);
}

std::optional<osd::StorageServiceResponse> DataStore::GetFileSizeOrWait(
    const osd::StorageServiceRequest& request, bool last) {
  LockedFile locked = LockFile(request, {});
  StoredFile* file = locked.file.get();
  osd::StorageServiceResponse response;
  if (request.has_set_lock_request()) {
    std::optional<osd::SetLockResponse> set =
        SetLockUnmutexed(file, request, last);
    if (!set.has_value()) {
      return std::nullopt;
    }
    *response.mutable_set_lock_response() = *std::move(set);
  }
  *response.mutable_file_size_update() = file->SizeRecord();
  osd::GetFileSizeResponse* answer = response.mutable_get_file_size_response();
  answer->set_frozen(file->frozen);
  if (file->ec.present) {
    file->ec.Fill(answer->mutable_ec_state(), true);
  }
  return response;
}

osd::StorageServiceResponse DataStore::SetLock(
    const osd::StorageServiceRequest& request) {
  return *SetLockOrWait(request, true);
}

std::optional<osd::StorageServiceResponse> DataStore::SetLockOrWait(
    const osd::StorageServiceRequest& request, bool last) {
  if (!request.has_set_lock_request()) {
    Invalid("setLock without set_lock_request");
  }
  LockedFile locked = LockFile(request, {});
  std::optional<osd::SetLockResponse> set =
      SetLockUnmutexed(locked.file.get(), request, last);
  if (!set.has_value()) {
    return std::nullopt;
  }
  osd::StorageServiceResponse response;
  *response.mutable_set_lock_response() = *std::move(set);
  return response;
}

osd::StorageServiceResponse DataStore::CheckLock(
    const osd::StorageServiceRequest& request) {
  if (!request.has_check_lock_request()) {
    Invalid("checkLock without check_lock_request");
  }
  const osd::Lock& asked = request.check_lock_request().lock();
  return OnFile(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        const std::string& id = request.storage_file_id();
        if (asked.lock_namespace() != osd::Lock::EC_LEASE) {
          *response->mutable_check_lock_response() =
              advisory_locks_.Check(id, asked);
          return 0;
        }
        CheckLeaseLock(asked);
        ExpireLease(file, id);
        // The lock that stands in the way, or the asked one when none
        // does.
        *response->mutable_check_lock_response()->mutable_lock() =
            leases_.Check(id, asked);
        return 0;
      });
}

osd::StorageServiceResponse DataStore::Unlock(
    const osd::StorageServiceRequest& request) {
  if (!request.has_unlock_request()) {
    Invalid("unlock without unlock_request");
  }
  const osd::Lock& given = request.unlock_request().lock();
  return OnFile(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        const std::string& id = request.storage_file_id();
        if (given.lock_namespace() != osd::Lock::EC_LEASE) {
          *response->mutable_unlock_response() =
              advisory_locks_.Unlock(id, given);
          return 0;
        }
        CheckLeaseLock(given);
        ExpireLease(file, id);
        leases_.Release(id, given.owner_id());
        response->mutable_unlock_response();
        return 0;
      });
}

osd::StorageServiceResponse DataStore::GetEcState(
    const osd::StorageServiceRequest& request) {
  return OnFile(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        osd::GetEcStateResponse* answer =
            response->mutable_get_ec_state_response();
        file->ec.Fill(
            answer->mutable_ec_state(),
            request.get_ec_state_request().include_object_commit_ids());
        answer->set_frozen(file->frozen);
        *response->mutable_file_size_update() = file->SizeRecord();
        return 0;
      });
}

osd::StorageServiceResponse DataStore::CommitEcState(
    const osd::StorageServiceRequest& request) {
  if (!request.has_commit_ec_state_request()) {
    Invalid("commitEcState without commit_ec_state_request");
  }
  const osd::CommitEcStateRequest& commit = request.commit_ec_state_request();
  if (commit.commit_id() < 0) {
    Invalid("commit to id " + std::to_string(commit.commit_id()));
  }
  if (commit.expected_object_commit_id_size() > kMaxEcObjects) {
    Invalid("more expected object commit ids than objects");
  }
  return OnFile(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        if (file->frozen && !commit.repair_overwrite()) {
          FileIsFrozen(request);
        }
        RequireLease(file, request);
        if (!commit.repair_overwrite()) {
          if (commit.commit_id() < file->ec.commit_id) {
            CommitIdMismatch(
                "commit to id " + std::to_string(commit.commit_id()) +
                " below the stripe's " + std::to_string(file->ec.commit_id));
          }
          if (!file->ec.Matches(commit.expected_object_commit_id())) {
            CommitIdMismatch("object commit ids of " +
                             request.storage_file_id() +
                             " are not the expected ones");
          }
        }
        if (commit.has_expected_stripe_length() &&
            commit.expected_stripe_length() != file->size) {
          Fail(pbrpc::INCONSISTENT_FILESIZE, pbrpc::POSIX_ERROR_NONE,
               "stripe length is " + std::to_string(file->size) + ", not " +
                   std::to_string(commit.expected_stripe_length()));
        }
        ec_commits_.fetch_add(1);
        file->ec.present = true;
        file->ec.commit_id = commit.commit_id();
        file->ec.dirty = false;
        file->ec.ungracefully_closed = false;
        // A committed state vouches for the data: both are durable
        // together.
        const int64_t written = file->Persist();
        *response->mutable_file_size_update() = file->SizeRecord();
        response->mutable_commit_ec_state_response();
        return -written;
      });
}

osd::StorageServiceResponse DataStore::UpdateEcObjectCommitId(
    const osd::StorageServiceRequest& request) {
  osd::StorageServiceResponse response;
  UpdateEcObjectCommitId(request, &response);
  return response;
}

void DataStore::UpdateEcObjectCommitId(
    const osd::StorageServiceRequest& request,
    osd::StorageServiceResponse* response) {
  if (!request.has_update_ec_object_commit_id_request()) {
    Invalid("updateEcObjectCommitId without its request");
  }
  const osd::UpdateEcObjectCommitIdRequest& update =
      request.update_ec_object_commit_id_request();
  if (update.object_number() < 0 || update.object_number() >= kMaxEcObjects) {
    Invalid("object " + std::to_string(update.object_number()) +
            " cannot carry a commit id");
  }
  if (update.new_object_commit_id() < 0 ||
      update.expected_object_commit_id() < 0) {
    Invalid("negative object commit id");
  }
  OnFileInto(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* answer) -> int64_t {
        if (file->frozen) {
          FileIsFrozen(request);
        }
        RequireLease(file, request);
        const int64_t stored = file->ec.ObjectCommitId(update.object_number());
        if (!update.repair_overwrite() &&
            stored != update.expected_object_commit_id()) {
          CommitIdMismatch("object " + std::to_string(update.object_number()) +
                           " has commit id " + std::to_string(stored) +
                           ", not the expected " +
                           std::to_string(update.expected_object_commit_id()));
        }
        file->ec.present = true;
        file->ec.dirty = true;
        file->ec.SetObjectCommitId(update.object_number(),
                                   update.new_object_commit_id());
        const int64_t written = file->Persist();
        *answer->mutable_file_size_update() = file->SizeRecord();
        answer->mutable_update_ec_object_commit_id_response();
        return -written;
      },
      response);
}

osd::StorageServiceResponse DataStore::ResetEcFile(
    const osd::StorageServiceRequest& request) {
  if (!request.has_reset_ec_file_request()) {
    Invalid("resetFileForEcRebuild without reset_ec_file_request");
  }
  const int64_t epoch = request.reset_ec_file_request().truncate_epoch();
  if (epoch < 0) {
    Invalid("reset to truncate epoch " + std::to_string(epoch));
  }
  return OnFile(
      request, {.lost_ok = true},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        const std::string& owner = request.lock_owner_id();
        if (!file->lost) {
          RequireLease(file, request);
        } else if (owner.empty() || owner.size() > kMaxLockOwnerIdLength) {
          Fail(pbrpc::LOCK_EXPECTED, pbrpc::POSIX_ERROR_NONE,
               "a rebuild of " + request.storage_file_id() +
                   " names no lock owner");
        } else {
          // A lost stripe can hold no lock, so its rebuild could never
          // take one: the rebuilding holder gets it with the fresh stripe.
          leases_.Grant(request.storage_file_id(), owner);
        }
        if (epoch < file->epoch) {
          CommitIdMismatch("reset to truncate epoch " + std::to_string(epoch) +
                           " below the stripe's " +
                           std::to_string(file->epoch));
        }
        if (request.has_on_disk_format()) {
          FormatFor(file, request);  // checked before anything goes
        }
        const std::optional<StoredFile::Format> format = file->format;
        const bool frozen = file->frozen;
        std::error_code error;
        std::filesystem::remove_all(file->path, error);
        if (error) {
          Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO,
               "cannot reset " + file->path + ": " + error.message());
        }
        // The lease stays with the fresh stripe.
        const int64_t dropped = file->pending_bytes;
        file->Reset();
        file->format = format;
        file->frozen = frozen;
        file->epoch = epoch;
        file->ec.present = true;
        file->Persist();
        *response->mutable_file_size_update() = file->SizeRecord();
        response->mutable_reset_ec_file_response();
        return -dropped;
      });
}

void DataStore::LoseFile(const std::string& storage_file_id) {
  osd::StorageServiceRequest request;
  request.set_storage_file_id(storage_file_id);
  OnFile(request, {.lost_ok = true},
         [&](StoredFile* file, osd::StorageServiceResponse*) -> int64_t {
           std::error_code ignored;
           std::filesystem::remove_all(file->path, ignored);
           const int64_t dropped = file->pending_bytes;
           file->Reset();
           leases_.Forget(storage_file_id);
           file->lost = true;
           file->WriteState();
           return -dropped;
         });
}

osd::StorageServiceResponse DataStore::SyncFile(
    const osd::StorageServiceRequest& request) {
  syncs_.fetch_add(1);
  return OnFile(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        const int64_t written = file->pending.empty() ? 0 : file->WriteOut();
        *response->mutable_file_size_update() = file->SizeRecord();
        response->mutable_sync_file_response();
        return -written;
      });
}

osd::StorageServiceResponse DataStore::NotifyClose(
    const osd::StorageServiceRequest& request) {
  close_notices_.fetch_add(1);
  return OnFile(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        *response->mutable_file_size_update() = file->SizeRecord();
        response->mutable_notify_close_response();
        return 0;
      });
}

osd::StorageServiceResponse DataStore::FreezeFile(
    const osd::StorageServiceRequest& request) {
  freezes_.fetch_add(1);
  return OnFile(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        FormatFor(file, request);
        const osd::FreezeFileRequest& freeze = request.freeze_file_request();
        if (freeze.has_expected_ec_commit_id() &&
            freeze.expected_ec_commit_id() != file->ec.commit_id) {
          // Freezing a stripe whose coded state is not the one the client
          // committed would freeze data that does not belong to the file.
          CommitIdMismatch("stripe has commit id " +
                           std::to_string(file->ec.commit_id) +
                           ", not the expected " +
                           std::to_string(freeze.expected_ec_commit_id()));
        }
        file->frozen = true;
        // The frozen state and the data it freezes are durable together.
        const int64_t written = file->WriteOut();
        *response->mutable_file_size_update() = file->SizeRecord();
        response->mutable_freeze_file_response();
        return -written;
      });
}

void DataStore::MarkDeleted(StoredFile* file) {
  const std::string marker = file->DeletedMarkerPath();
  Fd created(open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!created.ok() || fsync(created.get()) != 0) {
    Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO,
         "cannot mark " + file->path + " deleted: " + std::strerror(errno));
  }
  file->deleted = true;
}

osd::StorageServiceResponse DataStore::DeleteFile(
    const osd::StorageServiceRequest& request) {
  deletes_.fetch_add(1);
  return OnFile(
      request, {.lost_ok = true, .deleted_ok = true},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        // Marked first: no crash leaves the file's data gone without it.
        if (request.access_capability().file_deleted() && !file->deleted) {
          MarkDeleted(file);
        }
        std::error_code error;
        std::filesystem::remove_all(file->path, error);
        if (error) {
          Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO,
               "cannot delete " + file->path + ": " + error.message());
        }
        const int64_t dropped = file->pending_bytes;
        file->Reset();
        leases_.Forget(request.storage_file_id());
        advisory_locks_.ForgetFile(request.storage_file_id());
        // Nothing of it is left to remember: the entry goes too, so that
        // the files a store held once cost it nothing.
        UnlistPending(request.storage_file_id(), file);
        DropEntry(request.storage_file_id(), file);
        response->mutable_delete_file_response();
        return -dropped;
      });
}

osd::StorageServiceResponse DataStore::GetObjectVersions(
    const osd::StorageServiceRequest& request) {
  const int64_t minimum =
      request.get_object_versions_request().minimum_object_version();
  return OnFile(
      request, {},
      [&](StoredFile* file, osd::StorageServiceResponse* response) -> int64_t {
        osd::GetObjectVersionsResponse* answer =
            response->mutable_get_object_versions_response();
        std::vector<std::pair<int64_t, int64_t>> changed;
        for (const auto& [object, info] : file->objects) {
          if (info.version > minimum) {
            changed.emplace_back(object, info.version);
          }
        }
        // By object number.
        std::sort(changed.begin(), changed.end());
        for (const auto& [object, version] : changed) {
          auto* entry = answer->add_object_version();
          entry->set_object_number(object);
          entry->set_object_version(version);
        }
        return 0;
      });
}

}  // namespace varnelo::cluster
