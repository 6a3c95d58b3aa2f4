// Copyright the libvarnelo authors.

#include "data_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "block_crc.h"

namespace varnelo::cluster {
namespace {

using CrcMethod = pbrpc::OnDiskFormat::CrcMethod;

// One block's entry in an object's block table ("<object>.m"), after a
// header of kObjectHeaderSize bytes that holds the object's version.
struct BlockRecord {
  uint32_t flags = 0;
  uint32_t crc = 0;
  int32_t length = 0;  // valid bytes as written
  int32_t reserved = 0;
  int64_t version = 0;
  int64_t reserved2 = 0;
};
static_assert(sizeof(BlockRecord) == 32);

constexpr uint32_t kPresent = 1;
constexpr uint32_t kDeallocated = 2;
constexpr off_t kObjectHeaderSize = 16;
constexpr char kObjectMagic[8] = {'V', 'N', 'D', 'S', 'O', 'B', 'J', '1'};

struct Block {
  BlockRecord record;
  std::string data;  // the whole block when present, else empty
};

struct ObjectInfo {
  int64_t version = 0;
  int64_t persisted_version = 0;
  bool on_disk = false;
};

[[noreturn]] void Fail(pbrpc::ErrorType type, pbrpc::POSIXErrno posix_errno,
                       const std::string& message) {
  throw DataServiceError(type, posix_errno, message);
}

[[noreturn]] void Invalid(const std::string& message) {
  Fail(pbrpc::INVALID_ARGUMENTS, pbrpc::POSIX_ERROR_EINVAL, message);
}

[[noreturn]] void DiskFailure(const std::string& what,
                              const std::string& path) {
  const int error = errno;
  Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO,
       what + " " + path + ": " + std::strerror(error));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads up to len bytes at offset; bytes beyond the file's end stay as
// they were in `out` (zeros for a fresh buffer).
void ReadFully(int fd, char* out, size_t len, off_t offset,
               const std::string& path) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(fd, out + done, len - done,
                            offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DiskFailure("cannot read", path);
    }
    if (n == 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void WriteFully(int fd, const char* bytes, size_t len, off_t offset,
                const std::string& path) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pwrite(fd, bytes + done, len - done,
                             offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DiskFailure("cannot write", path);
    }
    done += static_cast<size_t>(n);
  }
}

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

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

// One read's parameters, whichever request carried them.
struct ReadRange {
  int64_t object = 0;
  int64_t offset = 0;
  int64_t length = 0;
  bool verify_crc = false;
  bool include_block_versions = false;
};

}  // namespace

namespace {

// Checks an object number against the format: the object's last byte must
// have a file offset that a signed 64-bit number holds.
void CheckObjectNumber(int64_t object, int64_t object_size) {
  if (object < 0) {
    Invalid("negative object number " + std::to_string(object));
  }
  if (object > (std::numeric_limits<int64_t>::max() - object_size) /
                   object_size) {
    Invalid("object " + std::to_string(object) +
            " lies beyond the largest file size");
  }
}

}  // namespace

struct DataStore::Format {
  int32_t block_size = 0;
  int64_t object_size = 0;
  CrcMethod crc_method = pbrpc::OnDiskFormat::CRC_32C;
  // Blocks are stored and sent whole; the valid length travels in the
  // block metadata (the format of encrypted files).
  bool persistent_block_length = false;

  int32_t blocks_per_object() const {
    return static_cast<int32_t>(object_size / block_size);
  }
  bool operator==(const Format&) const = default;
};

struct DataStore::StoredFile {
  std::mutex mu;
  std::string path;
  bool loaded = false;
  bool on_disk = false;  // the directory and its state file exist
  std::optional<Format> format;
  int64_t size = 0;
  int64_t persisted_size = 0;
  int64_t epoch = 0;
  bool frozen = false;
  int64_t last_version = 0;
  std::map<int64_t, ObjectInfo> objects;
  std::map<std::pair<int64_t, int32_t>, Block> pending;
  int64_t pending_bytes = 0;

  std::string DataPath(int64_t object) const {
    return path + "/" + std::to_string(object) + ".d";
  }
  std::string TablePath(int64_t object) const {
    return path + "/" + std::to_string(object) + ".m";
  }

  int64_t NextVersion() {
    last_version = std::max(last_version + 1, WallMicros());
    return last_version;
  }

  // Back to a file that never existed.
  void Reset() {
    on_disk = false;
    format.reset();
    size = persisted_size = epoch = 0;
    frozen = false;
    objects.clear();
    pending.clear();
    pending_bytes = 0;
  }

  pbrpc::OSDWriteResponse SizeRecord() const {
    pbrpc::OSDWriteResponse record;
    record.set_size_in_bytes(size);
    record.set_truncate_epoch(epoch);
    return record;
  }

  void Load() {
    loaded = true;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return;
    }
    std::ifstream in(path + "/state");
    std::map<std::string, int64_t> values;
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) {
        continue;
      }
      try {
        values[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
      } catch (const std::exception&) {
        continue;
      }
    }
    if (values["block_size"] <= 0 || values["object_size"] <= 0) {
      return;  // a directory without a readable state is no file
    }
    Format f;
    f.block_size = static_cast<int32_t>(values["block_size"]);
    f.object_size = values["object_size"];
    f.crc_method = static_cast<CrcMethod>(values["crc_method"]);
    f.persistent_block_length = values["persistent_block_length"] != 0;
    format = f;
    size = persisted_size = values["size"];
    epoch = values["epoch"];
    frozen = values["frozen"] != 0;
    last_version = values["last_version"];
    on_disk = true;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      return;
    }
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() < 3 || name.substr(name.size() - 2) != ".m") {
        continue;
      }
      int64_t object = 0;
      try {
        object = std::stoll(name.substr(0, name.size() - 2));
      } catch (const std::exception&) {
        continue;
      }
      Fd fd(open(TablePath(object).c_str(), O_RDONLY | O_CLOEXEC));
      char header[kObjectHeaderSize] = {};
      if (fd.ok()) {
        ReadFully(fd.get(), header, sizeof(header), 0, TablePath(object));
      }
      ObjectInfo& info = objects[object];
      std::memcpy(&info.version, header + 8, sizeof(info.version));
      info.persisted_version = info.version;
      info.on_disk = true;
    }
    closedir(dir);
  }

  void WriteState() {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      DiskFailure("cannot create", path);
    }
    const std::string temporary = path + "/state.tmp";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << "block_size=" << format->block_size
          << "\nobject_size=" << format->object_size
          << "\ncrc_method=" << static_cast<int>(format->crc_method)
          << "\npersistent_block_length="
          << (format->persistent_block_length ? 1 : 0)
          << "\nsize=" << persisted_size << "\nepoch=" << epoch
          << "\nfrozen=" << (frozen ? 1 : 0)
          << "\nlast_version=" << last_version << "\n";
      if (!out.flush()) {
        DiskFailure("cannot write", temporary);
      }
    }
    if (rename(temporary.c_str(), (path + "/state").c_str()) != 0) {
      DiskFailure("cannot rename", temporary);
    }
    on_disk = true;
  }

  void WriteObjectHeader(int fd, int64_t object) {
    char header[kObjectHeaderSize];
    std::memcpy(header, kObjectMagic, sizeof(kObjectMagic));
    const int64_t version = objects[object].version;
    std::memcpy(header + 8, &version, sizeof(version));
    WriteFully(fd, header, sizeof(header), 0, TablePath(object));
    objects[object].persisted_version = version;
    objects[object].on_disk = true;
  }

  // The stored blocks [first, end) of an object, pending ones first.
  std::vector<Block> LoadBlocks(int64_t object, int32_t first, int32_t end) {
    std::vector<Block> blocks(static_cast<size_t>(end - first));
    const auto info = objects.find(object);
    if (info != objects.end() && info->second.on_disk) {
      const std::string table_path = TablePath(object);
      Fd table(open(table_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (table.ok()) {
        std::vector<BlockRecord> records(blocks.size());
        ReadFully(table.get(), reinterpret_cast<char*>(records.data()),
                  records.size() * sizeof(BlockRecord),
                  kObjectHeaderSize + first * static_cast<off_t>(sizeof(BlockRecord)),
                  table_path);
        const std::string data_path = DataPath(object);
        Fd data(open(data_path.c_str(), O_RDONLY | O_CLOEXEC));
        // One read for the whole span; holes in it cost nothing.
        const size_t bs = static_cast<size_t>(format->block_size);
        std::string span(blocks.size() * bs, '\0');
        if (data.ok()) {
          ReadFully(data.get(), span.data(), span.size(),
                    static_cast<off_t>(first) * format->block_size, data_path);
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
          blocks[i].record = records[i];
          if ((records[i].flags & kPresent) != 0) {
            blocks[i].data.assign(span, i * bs, bs);
          }
        }
      }
    }
    for (auto it = pending.lower_bound({object, first});
         it != pending.end() && it->first.first == object &&
         it->first.second < end;
         ++it) {
      blocks[static_cast<size_t>(it->first.second - first)] = it->second;
    }
    return blocks;
  }

  // Writes every pending block to disk and makes the size durable.
  // Returns the unsynced bytes that left memory.
  int64_t WriteOut() {
    if (!format.has_value()) {
      return 0;
    }
    WriteState();  // creates the directory
    const int64_t bs = format->block_size;
    auto it = pending.begin();
    while (it != pending.end()) {
      const int64_t object = it->first.first;
      const std::string data_path = DataPath(object);
      const std::string table_path = TablePath(object);
      Fd data(open(data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      Fd table(open(table_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (!data.ok()) {
        DiskFailure("cannot open", data_path);
      }
      if (!table.ok()) {
        DiskFailure("cannot open", table_path);
      }
      for (; it != pending.end() && it->first.first == object; ++it) {
        const int32_t block = it->first.second;
        const Block& b = it->second;
        if ((b.record.flags & kPresent) != 0) {
          WriteFully(data.get(), b.data.data(), b.data.size(), block * bs,
                     data_path);
        } else if (fallocate(data.get(),
                             FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                             block * bs, bs) != 0) {
          const std::string zeros(static_cast<size_t>(bs), '\0');
          struct stat st;
          if (fstat(data.get(), &st) == 0 && st.st_size > block * bs) {
            WriteFully(data.get(), zeros.data(), zeros.size(), block * bs,
                       data_path);
          }
        }
        WriteFully(table.get(), reinterpret_cast<const char*>(&b.record),
                   sizeof(b.record),
                   kObjectHeaderSize + block * static_cast<off_t>(sizeof(BlockRecord)),
                   table_path);
      }
      WriteObjectHeader(table.get(), object);
    }
    pending.clear();
    persisted_size = size;
    WriteState();
    const int64_t written = pending_bytes;
    pending_bytes = 0;
    return written;
  }

  // Cuts the file to new_size: objects beyond go, the blocks of the new
  // last object beyond its end go, and (unless blocks are kept whole) the
  // bytes of its last block beyond the end become zeros, so that the
  // block's checksum is that of its remaining bytes padded with zeros.
  // Returns the unsynced bytes dropped. The size is made durable.
  int64_t Cut(int64_t new_size) {
    const int64_t os = format->object_size;
    const int32_t bs = format->block_size;
    int64_t dropped = 0;
    auto drop_pending = [&](int64_t object, int32_t first_block) {
      auto it = pending.lower_bound({object, first_block});
      while (it != pending.end() && it->first.first == object) {
        dropped += it->second.data.size();
        it = pending.erase(it);
      }
    };
    for (auto it = objects.begin(); it != objects.end();) {
      const int64_t object = it->first;
      if (object < new_size / os || (object == new_size / os && new_size % os != 0)) {
        ++it;
        continue;
      }
      unlink(DataPath(object).c_str());
      unlink(TablePath(object).c_str());
      drop_pending(object, 0);
      it = objects.erase(it);
    }
    const int64_t last = new_size / os;
    const int64_t in_object = new_size % os;
    const auto info = objects.find(last);
    if (in_object > 0 && info != objects.end()) {
      const int32_t first_gone =
          static_cast<int32_t>((in_object + bs - 1) / bs);
      drop_pending(last, first_gone);
      if (info->second.on_disk) {
        if (truncate(DataPath(last).c_str(),
                     static_cast<off_t>(first_gone) * bs) != 0 &&
            errno != ENOENT) {
          DiskFailure("cannot truncate", DataPath(last));
        }
        if (truncate(TablePath(last).c_str(),
                     kObjectHeaderSize + first_gone * static_cast<off_t>(sizeof(BlockRecord))) != 0 &&
            errno != ENOENT) {
          DiskFailure("cannot truncate", TablePath(last));
        }
      }
      if (!format->persistent_block_length && in_object % bs != 0) {
        ZeroTail(last, static_cast<int32_t>(in_object / bs),
                 static_cast<size_t>(in_object % bs));
      }
      info->second.version = NextVersion();
      if (info->second.on_disk) {
        Fd table(open(TablePath(last).c_str(), O_RDWR | O_CLOEXEC));
        if (table.ok()) {
          WriteObjectHeader(table.get(), last);
        }
      }
    }
    size = persisted_size = new_size;
    pending_bytes -= dropped;
    return dropped;
  }

  // Fills the block list and data of a read; shared by read and
  // inconsistentRead.
  void ReadBlocks(const ReadRange& range,
                  google::protobuf::RepeatedPtrField<osd::BlockMetadata>*
                      block_metadata,
                  std::string* data, std::atomic<int64_t>* checksum_errors) {
    const Format& format = *this->format;
    const int64_t os = format.object_size;
    const int64_t bs = format.block_size;
    CheckObjectNumber(range.object, os);
    if (range.offset < 0 || range.length < 0 || range.offset > os) {
      Invalid("read of " + std::to_string(range.length) + " bytes at " +
              std::to_string(range.offset) + " does not fit the object");
    }
    const int64_t object_start = range.object * os;
    const int64_t end_in_object =
        std::clamp<int64_t>(size - object_start, 0, os);
    const int64_t end = std::min(range.offset + range.length, end_in_object);
    if (end <= range.offset) {
      return;
    }
    const auto first = static_cast<int32_t>(range.offset / bs);
    const auto last_end = static_cast<int32_t>((end + bs - 1) / bs);
    std::vector<Block> blocks = LoadBlocks(range.object, first, last_end);
    const uint32_t zero_crc =
        BlockCrc(format.crc_method, {}, static_cast<size_t>(bs));
    data->reserve(static_cast<size_t>((last_end - first) * bs));
    for (int32_t b = first; b < last_end; ++b) {
      const Block& block = blocks[static_cast<size_t>(b - first)];
      const int64_t start = b * bs;
      const int64_t valid = std::min(bs, end_in_object - start);
      const int64_t slot = format.persistent_block_length ? bs : valid;
      osd::BlockMetadata* md = block_metadata->Add();
      md->set_block_number(b);
      md->set_block_length(static_cast<int32_t>(valid));
      if (range.include_block_versions) {
        md->set_block_version(block.record.version);
      }
      if ((block.record.flags & kPresent) != 0) {
        if (range.verify_crc && format.crc_method != pbrpc::OnDiskFormat::NO_CRC &&
            BlockCrc(format.crc_method, block.data) != block.record.crc) {
          checksum_errors->fetch_add(1);
          Fail(pbrpc::OBJECT_CHECKSUM_MISMATCH, pbrpc::POSIX_ERROR_EIO,
               "stored block " + std::to_string(b) + " of object " +
                   std::to_string(range.object) + " fails its checksum");
        }
        md->set_crc(static_cast<int32_t>(block.record.crc));
        data->append(block.data, 0, static_cast<size_t>(slot));
      } else {
        if ((block.record.flags & kDeallocated) != 0) {
          md->set_deallocated(true);
        } else {
          md->set_padding_block(true);
        }
        md->set_crc(static_cast<int32_t>(zero_crc));
        data->append(static_cast<size_t>(slot), '\0');
      }
    }
  }

  // Zeros [from, block size) of one block, in memory and on disk, and
  // takes the checksum anew.
  void ZeroTail(int64_t object, int32_t block, size_t from) {
    const auto key = std::make_pair(object, block);
    const auto it = pending.find(key);
    if (it != pending.end() && (it->second.record.flags & kPresent) != 0) {
      std::fill(it->second.data.begin() + static_cast<ptrdiff_t>(from),
                it->second.data.end(), '\0');
      it->second.record.crc = BlockCrc(format->crc_method, it->second.data);
    }
    if (!objects[object].on_disk) {
      return;
    }
    const std::string table_path = TablePath(object);
    Fd table(open(table_path.c_str(), O_RDWR | O_CLOEXEC));
    if (!table.ok()) {
      return;
    }
    BlockRecord record;
    const off_t at =
        kObjectHeaderSize + block * static_cast<off_t>(sizeof(BlockRecord));
    ReadFully(table.get(), reinterpret_cast<char*>(&record), sizeof(record),
              at, table_path);
    if ((record.flags & kPresent) == 0) {
      return;
    }
    const std::string data_path = DataPath(object);
    Fd data(open(data_path.c_str(), O_RDWR | O_CLOEXEC));
    if (!data.ok()) {
      return;
    }
    std::string bytes(static_cast<size_t>(format->block_size), '\0');
    const off_t start = static_cast<off_t>(block) * format->block_size;
    ReadFully(data.get(), bytes.data(), bytes.size(), start, data_path);
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(),
              '\0');
    record.crc = BlockCrc(format->crc_method, bytes);
    WriteFully(data.get(), bytes.data(), bytes.size(), start, data_path);
    WriteFully(table.get(), reinterpret_cast<const char*>(&record),
               sizeof(record), at, table_path);
  }
};


DataStore::DataStore(std::string directory, DataStoreOptions options)
    : directory_(std::move(directory)), options_(options) {
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);
}

DataStore::~DataStore() = default;

std::shared_ptr<DataStore::StoredFile> DataStore::GetFile(
    const std::string& storage_file_id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<StoredFile>& file = files_[storage_file_id];
  if (!file) {
    file = std::make_shared<StoredFile>();
    file->path = directory_ + "/" + EncodeId(storage_file_id);
  }
  return file;
}

std::shared_ptr<DataStore::StoredFile> DataStore::LockFile(
    const osd::StorageServiceRequest& request,
    std::unique_lock<std::mutex>* lock) {
  const std::string& id = request.storage_file_id();
  if (id.empty()) {
    Invalid("request names no storage file");
  }
  if (id.size() > kMaxStorageFileIdLength) {
    Invalid("storage file id of " + std::to_string(id.size()) +
            " bytes is too long");
  }
  std::shared_ptr<StoredFile> file = GetFile(id);
  *lock = std::unique_lock<std::mutex>(file->mu);
  if (!file->loaded) {
    file->Load();
  }
  return file;
}

const DataStore::Format& DataStore::FormatFor(
    StoredFile* file, const osd::StorageServiceRequest& request) {
  if (!request.has_on_disk_format()) {
    if (!file->format.has_value()) {
      Invalid("request carries no on-disk format for a new storage file");
    }
    return *file->format;
  }
  const pbrpc::OnDiskFormat& given = request.on_disk_format();
  Format f;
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

void DataStore::AddUnsynced(int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  unsynced_bytes_ += delta;
}

int64_t DataStore::unsynced_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unsynced_bytes_;
}

void DataStore::MaybeWriteOut() {
  if (unsynced_bytes() > options_.max_unsynced_bytes) {
    SyncAll();
  }
}

void DataStore::SyncAll() {
  std::vector<std::shared_ptr<StoredFile>> files;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, file] : files_) {
      files.push_back(file);
    }
  }
  for (const auto& file : files) {
    std::lock_guard<std::mutex> lock(file->mu);
    if (!file->pending.empty()) {
      AddUnsynced(-file->WriteOut());
      writes_out_.fetch_add(1);
    }
  }
}

void DataStore::LoseUnsyncedWrites() {
  std::vector<std::shared_ptr<StoredFile>> files;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, file] : files_) {
      files.push_back(file);
    }
  }
  for (const auto& file : files) {
    std::lock_guard<std::mutex> lock(file->mu);
    AddUnsynced(-file->pending_bytes);
    if (!file->on_disk) {
      file->Reset();
      continue;
    }
    file->pending.clear();
    file->pending_bytes = 0;
    file->size = file->persisted_size;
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
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  if (!file->pending.empty()) {
    AddUnsynced(-file->WriteOut());
  }
  const std::string path = file->DataPath(object_number);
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
  return s;
}


osd::StorageServiceResponse DataStore::Read(
    const osd::StorageServiceRequest& request, std::string* data) {
  reads_.fetch_add(1);
  if (!request.has_read_request()) {
    Invalid("read without read_request");
  }
  const osd::ReadRequest& read = request.read_request();
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  FormatFor(file.get(), request);
  ReadRange range;
  range.object = read.object_number();
  range.offset = read.offset_in_object();
  range.length = read.bytes_to_read();
  range.verify_crc = read.verify_crc();
  range.include_block_versions = read.include_block_versions();
  osd::StorageServiceResponse response;
  file->ReadBlocks(range,
                   response.mutable_read_response()->mutable_block_metadata(),
                   data, &checksum_errors_);
  return response;
}

osd::StorageServiceResponse DataStore::InconsistentRead(
    const osd::StorageServiceRequest& request, int64_t device_id,
    std::string* data) {
  reads_.fetch_add(1);
  if (!request.has_inconsistent_read_request()) {
    Invalid("inconsistentRead without inconsistent_read_request");
  }
  const osd::InconsistentReadRequest& read =
      request.inconsistent_read_request();
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  FormatFor(file.get(), request);
  ReadRange range;
  range.object = read.object_number();
  range.offset = read.offset_in_object();
  range.length = read.read_only_object_version() ? 0 : read.bytes_to_read();
  range.include_block_versions = read.include_block_versions();
  osd::StorageServiceResponse response;
  osd::InconsistentReadResponse* answer =
      response.mutable_inconsistent_read_response();
  file->ReadBlocks(range, answer->mutable_block_metadata(), data,
                   &checksum_errors_);
  const auto info = file->objects.find(range.object);
  answer->set_object_version(info == file->objects.end() ? 0
                                                         : info->second.version);
  answer->set_device_id(device_id);
  *response.mutable_file_size_update() = file->SizeRecord();
  return response;
}

osd::StorageServiceResponse DataStore::Write(
    const osd::StorageServiceRequest& request, std::string_view data) {
  writes_.fetch_add(1);
  if (!request.has_write_request()) {
    Invalid("write without write_request");
  }
  const osd::WriteRequest& write = request.write_request();
  osd::StorageServiceResponse response;
  int64_t unsynced_delta = 0;
  {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<StoredFile> file = LockFile(request, &lock);
    const Format& format = FormatFor(file.get(), request);
    const int64_t os = format.object_size;
    const int32_t bs = format.block_size;
    const int64_t object = write.object_number();
    CheckObjectNumber(object, os);
    if (file->frozen && !write.overwrite_only_padding_blocks() &&
        !write.write_ec_options().repair_overwrite()) {
      Fail(pbrpc::FILE_IS_FROZEN, pbrpc::POSIX_ERROR_EROFS,
           "storage file " + request.storage_file_id() + " is frozen");
    }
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
      *response.mutable_file_size_update() = file->SizeRecord();
      response.mutable_write_response();
      return response;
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

    // Checks every entry before anything changes.
    struct Entry {
      int32_t block;
      bool deallocate;
      int64_t offset;  // in block
      std::string_view slot;
      int64_t valid_end;  // in block
      // The writer's checksum, checked, when it covers the whole block.
      std::optional<uint32_t> whole_block_crc;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(std::min<int64_t>(
        write.block_metadata_size(), format.blocks_per_object())));
    size_t consumed = 0;
    int32_t previous = -1;
    for (const osd::BlockMetadata& md : write.block_metadata()) {
      const int32_t b = md.block_number();
      if (b < 0 || b >= format.blocks_per_object() || b <= previous) {
        Invalid("block " + std::to_string(b) +
                " out of order or outside the object");
      }
      previous = b;
      Entry entry{b, md.deallocated(), 0, {}, 0, std::nullopt};
      if (entry.deallocate) {
        if (object * os + (b + 1) * static_cast<int64_t>(bs) > file->size) {
          Invalid("Deallocate behind EoF: block " + std::to_string(b) +
                  " of object " + std::to_string(object) + ", file size " +
                  std::to_string(file->size));
        }
        entries.push_back(entry);
        continue;
      }
      entry.offset = md.block_offset();
      if (entry.offset < 0 || entry.offset >= bs ||
          (format.persistent_block_length && entry.offset != 0)) {
        Invalid("block offset " + std::to_string(entry.offset) +
                " of block " + std::to_string(b));
      }
      const size_t slot_length = std::min<size_t>(
          static_cast<size_t>(bs - entry.offset), data.size() - consumed);
      if (slot_length == 0) {
        Invalid("write data ends before block " + std::to_string(b));
      }
      entry.slot = data.substr(consumed, slot_length);
      consumed += slot_length;
      if (format.persistent_block_length) {
        if (entry.slot.size() != static_cast<size_t>(bs) ||
            md.block_length() <= 0 || md.block_length() > bs) {
          Invalid("block " + std::to_string(b) +
                  " is not a whole block with a valid block length");
        }
        entry.valid_end = md.block_length();
      } else {
        entry.valid_end = entry.offset + static_cast<int64_t>(slot_length);
      }
      if (md.has_crc() && format.crc_method != pbrpc::OnDiskFormat::NO_CRC) {
        const size_t padding =
            format.persistent_block_length || md.has_block_offset()
                ? 0
                : static_cast<size_t>(bs) - slot_length;
        const uint32_t actual =
            BlockCrc(format.crc_method, entry.slot, padding);
        if (actual != static_cast<uint32_t>(md.crc())) {
          checksum_errors_.fetch_add(1);
          Fail(pbrpc::OBJECT_CHECKSUM_MISMATCH, pbrpc::POSIX_ERROR_EIO,
               "CRC mismatch of written block " + std::to_string(b) +
                   " of object " + std::to_string(object) + ": sent " +
                   std::to_string(md.crc()) + ", data has " +
                   std::to_string(static_cast<int32_t>(actual)));
        }
        if (format.persistent_block_length ||
            (!md.has_block_offset() &&
             slot_length == static_cast<size_t>(bs))) {
          entry.whole_block_crc = actual;
        }
      }
      entries.push_back(entry);
    }
    if (consumed != data.size()) {
      Invalid("write data of " + std::to_string(data.size()) +
              " bytes, blocks take " + std::to_string(consumed));
    }
    for (const osd::BlockMetadata& md : write.block_metadata()) {
      if (!md.has_expected_block_version()) {
        continue;
      }
      const std::vector<Block> current =
          file->LoadBlocks(object, md.block_number(), md.block_number() + 1);
      if (current[0].record.version != md.expected_block_version()) {
        Fail(pbrpc::BLOCK_VERSION_MISMATCH, pbrpc::POSIX_ERROR_NONE,
             "block " + std::to_string(md.block_number()) + " has version " +
                 std::to_string(current[0].record.version) + ", expected " +
                 std::to_string(md.expected_block_version()));
      }
    }

    const int64_t version = entries.empty() ? 0 : file->NextVersion();
    for (const Entry& entry : entries) {
      const auto key = std::make_pair(object, entry.block);
      const bool whole = format.persistent_block_length ||
                         (entry.offset == 0 &&
                          entry.slot.size() == static_cast<size_t>(bs));
      std::optional<Block> existing;
      if (write.overwrite_only_padding_blocks() || (!whole && !entry.deallocate)) {
        existing = std::move(
            file->LoadBlocks(object, entry.block, entry.block + 1)[0]);
        if (write.overwrite_only_padding_blocks() &&
            existing->record.flags != 0) {
          continue;
        }
      }
      Block block;
      block.record.version = version;
      if (entry.deallocate) {
        block.record.flags = kDeallocated;
        block.record.crc =
            BlockCrc(format.crc_method, {}, static_cast<size_t>(bs));
      } else {
        if (whole) {
          block.data.assign(entry.slot);
        } else {
          if (existing.has_value() &&
              (existing->record.flags & kPresent) != 0) {
            block.data = std::move(existing->data);
          } else {
            block.data.assign(static_cast<size_t>(bs), '\0');
          }
          std::copy(entry.slot.begin(), entry.slot.end(),
                    block.data.begin() + entry.offset);
        }
        block.record.flags = kPresent;
        block.record.length = static_cast<int32_t>(entry.valid_end);
        // A whole block's checked checksum is its stored one; any other
        // block's is taken over the merged block.
        block.record.crc = whole && entry.whole_block_crc.has_value()
                               ? *entry.whole_block_crc
                               : BlockCrc(format.crc_method, block.data);
        file->size = std::max(file->size,
                              object * os + entry.block * static_cast<int64_t>(bs) +
                                  entry.valid_end);
      }
      const auto it = file->pending.find(key);
      if (it == file->pending.end()) {
        unsynced_delta += static_cast<int64_t>(block.data.size());
        file->pending_bytes += static_cast<int64_t>(block.data.size());
        file->pending.emplace(key, std::move(block));
      } else {
        unsynced_delta += static_cast<int64_t>(block.data.size()) -
                          static_cast<int64_t>(it->second.data.size());
        file->pending_bytes += static_cast<int64_t>(block.data.size()) -
                               static_cast<int64_t>(it->second.data.size());
        it->second = std::move(block);
      }
      file->objects[object].version = version;
    }
    if (has_truncate && truncate.truncate_epoch() > file->epoch) {
      truncates_.fetch_add(1);
      unsynced_delta -= file->Cut(truncate.new_file_size());
      file->epoch = truncate.truncate_epoch();
      file->WriteState();
    }
    if (write.notifyclose()) {
      close_notices_.fetch_add(1);
    }
    if (write.sync()) {
      syncs_.fetch_add(1);
      unsynced_delta -= file->WriteOut();
    }
    *response.mutable_file_size_update() = file->SizeRecord();
    response.mutable_write_response();
  }
  AddUnsynced(unsynced_delta);
  MaybeWriteOut();
  return response;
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
  osd::StorageServiceResponse response;
  int64_t dropped = 0;
  {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<StoredFile> file = LockFile(request, &lock);
    FormatFor(file.get(), request);
    if (file->frozen && !truncate.truncate_ec_options().repair_overwrite()) {
      Fail(pbrpc::FILE_IS_FROZEN, pbrpc::POSIX_ERROR_EROFS,
           "storage file " + request.storage_file_id() + " is frozen");
    }
    if (truncate.truncate_epoch() <= file->epoch) {
      // A replay of the current truncate or one overtaken by a later one:
      // the answer's epoch tells the client which truncate the file has.
      truncates_not_applied_.fetch_add(1);
    } else {
      dropped = file->Cut(truncate.new_file_size());
      file->epoch = truncate.truncate_epoch();
      file->WriteState();
    }
    *response.mutable_file_size_update() = file->SizeRecord();
    response.mutable_truncate_response();
  }
  AddUnsynced(-dropped);
  return response;
}

osd::StorageServiceResponse DataStore::GetFileSize(
    const osd::StorageServiceRequest& request) {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  osd::StorageServiceResponse response;
  *response.mutable_file_size_update() = file->SizeRecord();
  response.mutable_get_file_size_response()->set_frozen(file->frozen);
  return response;
}

osd::StorageServiceResponse DataStore::SyncFile(
    const osd::StorageServiceRequest& request) {
  syncs_.fetch_add(1);
  osd::StorageServiceResponse response;
  int64_t written = 0;
  {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<StoredFile> file = LockFile(request, &lock);
    if (!file->pending.empty()) {
      written = file->WriteOut();
    }
    *response.mutable_file_size_update() = file->SizeRecord();
    response.mutable_sync_file_response();
  }
  AddUnsynced(-written);
  return response;
}

osd::StorageServiceResponse DataStore::NotifyClose(
    const osd::StorageServiceRequest& request) {
  close_notices_.fetch_add(1);
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  osd::StorageServiceResponse response;
  *response.mutable_file_size_update() = file->SizeRecord();
  response.mutable_notify_close_response();
  return response;
}

osd::StorageServiceResponse DataStore::FreezeFile(
    const osd::StorageServiceRequest& request) {
  freezes_.fetch_add(1);
  osd::StorageServiceResponse response;
  int64_t written = 0;
  {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<StoredFile> file = LockFile(request, &lock);
    FormatFor(file.get(), request);
    file->frozen = true;
    // The frozen state and the data it freezes are durable together.
    written = file->WriteOut();
    *response.mutable_file_size_update() = file->SizeRecord();
    response.mutable_freeze_file_response();
  }
  AddUnsynced(-written);
  return response;
}

osd::StorageServiceResponse DataStore::DeleteFile(
    const osd::StorageServiceRequest& request) {
  deletes_.fetch_add(1);
  int64_t dropped = 0;
  {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<StoredFile> file = LockFile(request, &lock);
    std::error_code error;
    std::filesystem::remove_all(file->path, error);
    if (error) {
      Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO,
           "cannot delete " + file->path + ": " + error.message());
    }
    dropped = file->pending_bytes;
    file->Reset();
  }
  AddUnsynced(-dropped);
  osd::StorageServiceResponse response;
  response.mutable_delete_file_response();
  return response;
}

osd::StorageServiceResponse DataStore::GetObjectVersions(
    const osd::StorageServiceRequest& request) {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  const int64_t minimum =
      request.get_object_versions_request().minimum_object_version();
  osd::StorageServiceResponse response;
  osd::GetObjectVersionsResponse* answer =
      response.mutable_get_object_versions_response();
  for (const auto& [object, info] : file->objects) {
    if (info.version > minimum) {
      auto* entry = answer->add_object_version();
      entry->set_object_number(object);
      entry->set_object_version(info.version);
    }
  }
  return response;
}

}  // namespace varnelo::cluster
