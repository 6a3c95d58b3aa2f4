// Copyright the libvarnelo authors.

#include "data_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "block_bytes.h"
#include "block_crc.h"
#include "write_out_pool.h"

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
// The least a store keeps of the buffers of written-out blocks, whatever
// its limit of unsynced bytes.
constexpr size_t kMinSpareBytes = 16 << 20;
// Writes from this size on keep their whole blocks in the buffer they were
// received in; smaller ones are copied, so that a few bytes kept pending
// never hold a large buffer.
constexpr size_t kMinKeptWrite = 64 << 10;
// Buffers per vectored write, within every system's IOV_MAX.
constexpr size_t kMaxIovecs = 512;
constexpr char kObjectMagic[8] = {'V', 'N', 'D', 'S', 'O', 'B', 'J', '1'};

struct Block {
  BlockRecord record;
  BlockBytes data;  // the whole block when present, else empty
};

// A storage file's blocks not yet written out, by object and block.
using PendingBlocks = std::map<std::pair<int64_t, int32_t>, Block>;
using PendingNode = PendingBlocks::node_type;

struct ObjectInfo {
  int64_t version = 0;
  int64_t persisted_version = 0;
  bool on_disk = false;
};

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
// they were in `out` (zeros for a fresh buffer). Returns the bytes read.
size_t ReadFully(int fd, char* out, size_t len, off_t offset,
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
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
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

// Writes the buffers one after another from offset; empties *buffers.
void WriteVectorFully(int fd, std::vector<iovec>* buffers, off_t offset,
                      const std::string& path) {
  size_t first = 0;
  while (first < buffers->size()) {
    const ssize_t n =
        pwritev(fd, buffers->data() + first,
                static_cast<int>(buffers->size() - first), offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      DiskFailure("cannot write", path);
    }
    offset += n;
    auto left = static_cast<size_t>(n);
    while (first < buffers->size() && left >= (*buffers)[first].iov_len) {
      left -= (*buffers)[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iovec& partial = (*buffers)[first];
      partial.iov_base = static_cast<char*>(partial.iov_base) + left;
      partial.iov_len -= left;
    }
  }
  buffers->clear();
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

// The threads that write-outs spread their objects over, with the calling
// thread: shared by every store of the process, never destroyed (a store
// may write out while the process exits).
WriteOutPool& WriteOutThreads() {
  static WriteOutPool* pool = new WriteOutPool(3);
  return *pool;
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

// The erasure-coding state of one stripe as the store keeps it; object
// commit ids of 0 are not kept.
struct EcRecord {
  bool present = false;  // some coded request touched the stripe
  bool dirty = false;
  int64_t commit_id = 0;
  bool ungracefully_closed = false;
  std::map<int64_t, int64_t> object_commit_ids;

  int64_t ObjectCommitId(int64_t object) const {
    const auto it = object_commit_ids.find(object);
    return it == object_commit_ids.end() ? 0 : it->second;
  }
  void SetObjectCommitId(int64_t object, int64_t id) {
    if (id == 0) {
      object_commit_ids.erase(object);
    } else {
      object_commit_ids[object] = id;
    }
  }
  // The ids as the client keeps them: one per object from object 0 to the
  // last one with an id.
  void Fill(osd::EcState* state, bool include_object_commit_ids) const {
    state->set_dirty(dirty);
    state->set_commit_id(commit_id);
    state->set_ungracefully_closed(ungracefully_closed);
    if (!include_object_commit_ids || object_commit_ids.empty()) {
      return;
    }
    const int64_t count = object_commit_ids.rbegin()->first + 1;
    state->mutable_object_commit_ids()->Reserve(static_cast<int>(count));
    for (int64_t object = 0; object < count; ++object) {
      state->add_object_commit_ids(ObjectCommitId(object));
    }
  }
  // Whether `expected` (one id per object from object 0) is what the
  // stripe has; objects beyond either list count as 0.
  bool Matches(const google::protobuf::RepeatedField<int64_t>& expected) const {
    for (int i = 0; i < expected.size(); ++i) {
      if (ObjectCommitId(i) != expected.Get(i)) {
        return false;
      }
    }
    return object_commit_ids.empty() ||
           object_commit_ids.rbegin()->first < expected.size();
  }
};

// The one EC_LEASE lock of a stripe.
struct Lease {
  std::string owner;
  bool exclusive = false;
  int64_t expiry_ms = 0;  // cluster-global
  bool modified = false;  // the holder changed the stripe under it
};

// The map nodes of written-out blocks with their buffers, shared by the
// store's files: a stream of writes takes them again instead of a fresh
// node and block each, whose page faults cost more than the copy into
// them. Kept up to a bound by capacity; beyond it they go back to the
// system.
//
// Thread-safety: mu guards everything; it is taken with a file's mutex
// held and nothing is taken under it.
struct DataStore::SpareBlocks {
  explicit SpareBlocks(size_t max) : max_bytes(max) {}

  // Appends up to n spare nodes to *out.
  void Take(size_t n, std::vector<PendingNode>* out) {
    std::lock_guard<std::mutex> lock(mu);
    while (n-- > 0 && !nodes.empty()) {
      bytes -= nodes.back().mapped().data.own_capacity();
      out->push_back(std::move(nodes.back()));
      nodes.pop_back();
    }
  }

  // Keeps what fits of *given (empties it).
  void GiveBack(std::vector<PendingNode>* given) {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (PendingNode& node : *given) {
        // A kept node must not hold a received buffer alive.
        node.mapped().data.DropShared();
        const size_t capacity = node.mapped().data.own_capacity();
        if (capacity == 0 || bytes + capacity > max_bytes) {
          continue;
        }
        bytes += capacity;
        nodes.push_back(std::move(node));
      }
    }
    // What did not fit goes outside the lock.
    given->clear();
  }

  const size_t max_bytes;
  std::mutex mu;
  std::vector<PendingNode> nodes GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;
};

struct DataStore::StoredFile {
  std::mutex mu;
  // Reads that go on without mu (see DataStore::Read), which change
  // nothing: everything else waits for them after it takes mu, and holds
  // off new ones while it waits. Both counts guarded by mu.
  int readers = 0;
  int others_waiting = 0;
  std::condition_variable readers_gone;
  // The store's, which outlives the file's use.
  SpareBlocks* spare = nullptr;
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
  PendingBlocks pending;
  int64_t pending_bytes = 0;  // the bytes of the pending blocks' data
  // The coded state now and as on disk: a write's object commit id is
  // durable with its data, so a lost write takes its id with it.
  EcRecord ec;
  EcRecord persisted_ec;
  std::optional<Lease> lease;
  bool lost = false;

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
    ec = persisted_ec = EcRecord();
    lease.reset();
    lost = false;
  }

  // Drops the object commit ids of the objects that a file of new_size no
  // longer has.
  void DropEcObjectsFrom(int64_t new_size) {
    const int64_t os = format->object_size;
    const int64_t first_gone = new_size / os + (new_size % os != 0 ? 1 : 0);
    for (EcRecord* record : {&ec, &persisted_ec}) {
      record->object_commit_ids.erase(
          record->object_commit_ids.lower_bound(first_gone),
          record->object_commit_ids.end());
    }
  }

  // Makes everything durable, coded state included. Returns the unsynced
  // bytes that left memory.
  int64_t Persist() {
    if (format.has_value()) {
      return WriteOut();
    }
    persisted_ec = ec;
    WriteState();
    return 0;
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
        const std::string key = line.substr(0, eq);
        const int64_t value = std::stoll(line.substr(eq + 1));
        if (key.rfind("oci.", 0) == 0) {
          const int64_t object = std::stoll(key.substr(4));
          if (object >= 0 && object < kMaxEcObjects) {
            persisted_ec.SetObjectCommitId(object, value);
          }
          continue;
        }
        values[key] = value;
      } catch (const std::exception&) {
        continue;
      }
    }
    lost = values["lost"] != 0;
    persisted_ec.present = values["ec"] != 0;
    persisted_ec.dirty = values["ec_dirty"] != 0;
    persisted_ec.commit_id = values["ec_commit_id"];
    persisted_ec.ungracefully_closed = values["ec_ungracefully_closed"] != 0;
    ec = persisted_ec;
    epoch = values["epoch"];
    frozen = values["frozen"] != 0;
    if (lost || ec.present) {
      on_disk = true;
    }
    if (values["block_size"] <= 0 || values["object_size"] <= 0) {
      return;  // no data without a format
    }
    Format f;
    f.block_size = static_cast<int32_t>(values["block_size"]);
    f.object_size = values["object_size"];
    f.crc_method = static_cast<CrcMethod>(values["crc_method"]);
    f.persistent_block_length = values["persistent_block_length"] != 0;
    format = f;
    size = persisted_size = values["size"];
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
      if (format.has_value()) {
        out << "block_size=" << format->block_size
            << "\nobject_size=" << format->object_size
            << "\ncrc_method=" << static_cast<int>(format->crc_method)
            << "\npersistent_block_length="
            << (format->persistent_block_length ? 1 : 0) << "\n";
      }
      out << "size=" << persisted_size << "\nepoch=" << epoch
          << "\nfrozen=" << (frozen ? 1 : 0)
          << "\nlast_version=" << last_version << "\nlost=" << (lost ? 1 : 0)
          << "\nec=" << (persisted_ec.present ? 1 : 0)
          << "\nec_dirty=" << (persisted_ec.dirty ? 1 : 0)
          << "\nec_commit_id=" << persisted_ec.commit_id
          << "\nec_ungracefully_closed="
          << (persisted_ec.ungracefully_closed ? 1 : 0) << "\n";
      for (const auto& [object, id] : persisted_ec.object_commit_ids) {
        out << "oci." << object << "=" << id << "\n";
      }
      if (!out.flush()) {
        DiskFailure("cannot write", temporary);
      }
    }
    if (rename(temporary.c_str(), (path + "/state").c_str()) != 0) {
      DiskFailure("cannot rename", temporary);
    }
    on_disk = true;
  }

  // Writes the header of `object` at `version`; the caller records it as
  // persisted once the object is out.
  void WriteObjectHeader(int fd, int64_t object, int64_t version) const {
    char header[kObjectHeaderSize];
    std::memcpy(header, kObjectMagic, sizeof(kObjectMagic));
    std::memcpy(header + 8, &version, sizeof(version));
    WriteFully(fd, header, sizeof(header), 0, TablePath(object));
  }

  // A stored block as a view: of the pending block's own bytes, or of the
  // span read from disk for the whole range.
  struct StoredBlock {
    BlockRecord record;
    std::string_view data;  // the whole block when present, else empty
  };

  // The stored blocks [first, end) of an object, pending ones first. The
  // views stay valid while *span lives and the file is not changed.
  std::vector<StoredBlock> ViewBlocks(int64_t object, int32_t first,
                                      int32_t end, std::string* span) {
    std::vector<StoredBlock> blocks(static_cast<size_t>(end - first));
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
        // Sized without zeroing what the read overwrites when the span
        // is that large already: only what lies beyond the data file's end
        // is zeroed.
        span->resize(blocks.size() * bs);
        size_t got = 0;
        if (data.ok()) {
          got = ReadFully(data.get(), span->data(), span->size(),
                          static_cast<off_t>(first) * format->block_size,
                          data_path);
        }
        std::fill(span->begin() + static_cast<ptrdiff_t>(got), span->end(),
                  '\0');
        for (size_t i = 0; i < blocks.size(); ++i) {
          blocks[i].record = records[i];
          if ((records[i].flags & kPresent) != 0) {
            blocks[i].data = std::string_view(*span).substr(i * bs, bs);
          }
        }
      }
    }
    for (auto it = pending.lower_bound({object, first});
         it != pending.end() && it->first.first == object &&
         it->first.second < end;
         ++it) {
      blocks[static_cast<size_t>(it->first.second - first)] = {
          it->second.record, it->second.data.view()};
    }
    return blocks;
  }

  // One stored block as a copy of its own.
  Block LoadBlock(int64_t object, int32_t block) {
    std::string span;
    const StoredBlock stored = ViewBlocks(object, block, block + 1, &span)[0];
    Block copy;
    copy.record = stored.record;
    copy.data.Assign(stored.data);
    return copy;
  }

  // Writes every pending block to disk and makes the size durable.
  // Returns the unsynced bytes that left memory.
  int64_t WriteOut() {
    if (!format.has_value()) {
      return 0;
    }
    WriteState();  // creates the directory
    // Each object goes to files of its own: they go out side by side, and
    // only then leave memory, one after the other.
    std::vector<std::pair<int64_t, int64_t>> out;  // object, version
    for (auto it = pending.begin(); it != pending.end();
         it = pending.lower_bound({it->first.first + 1, 0})) {
      out.emplace_back(it->first.first, objects[it->first.first].version);
    }
    WriteOutThreads().RunAll(out.size(), [&](size_t i) {
      WriteObjectFiles(out[i].first, out[i].second);
    });
    int64_t written = 0;
    for (const auto& [object, version] : out) {
      written += ReleaseWrittenObject(object, version);
    }
    persisted_size = size;
    persisted_ec = ec;
    WriteState();
    return written;
  }

  // Writes out the pending blocks of one object (the first one that has
  // some), as a service that writes out a little at a time: the durable
  // size grows to cover them, what other objects hold stays unsynced. A
  // coded stripe goes out whole: its state vouches for all its data at
  // once. Returns the unsynced bytes that left memory.
  int64_t WriteOutSome() {
    if (pending.empty() || !format.has_value()) {
      return 0;
    }
    if (ec.present) {
      return WriteOut();
    }
    if (!on_disk) {
      WriteState();  // creates the directory
    }
    const int64_t object = pending.begin()->first.first;
    int64_t end = 0;
    for (auto it = pending.begin();
         it != pending.end() && it->first.first == object; ++it) {
      if ((it->second.record.flags & kPresent) != 0) {
        end = std::max(end, object * format->object_size +
                                it->first.second *
                                    static_cast<int64_t>(format->block_size) +
                                it->second.record.length);
      }
    }
    const int64_t written = WriteOutObject(object);
    // A cut since the write left no pending block beyond the size.
    persisted_size = std::max(persisted_size, std::min(size, end));
    WriteState();
    return written;
  }

  // Writes the pending blocks of `object` to disk with the object's
  // header; their nodes go to the spare ones. The file's directory exists.
  // Returns the unsynced bytes that left memory.
  int64_t WriteOutObject(int64_t object) {
    const int64_t version = objects[object].version;
    WriteObjectFiles(object, version);
    return ReleaseWrittenObject(object, version);
  }

  // Writes the pending blocks of `object` and their table entries to its
  // files, the header at `version`. Changes nothing in memory, so that the
  // objects of one write-out may go out on several threads at once (the
  // caller holds the file's mutex throughout). Throws DataServiceError.
  void WriteObjectFiles(int64_t object, int64_t version) const {
    const int64_t bs = format->block_size;
    const auto first = pending.lower_bound({object, 0});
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
    // Runs of consecutive blocks go out in one write of their data and
    // one of their table entries, as a service batches its writes.
    auto it = first;
    while (it != pending.end() && it->first.first == object) {
      const int32_t run_start = it->first.second;
      std::vector<BlockRecord> records;
      std::vector<iovec> data_run;
      int32_t data_run_start = run_start;
      auto flush_data = [&] {
        WriteVectorFully(data.get(), &data_run, data_run_start * bs,
                         data_path);
        data_run.clear();
      };
      for (; it != pending.end() && it->first.first == object &&
             it->first.second == run_start + static_cast<int32_t>(records.size());
           ++it) {
        const int32_t block = it->first.second;
        const Block& b = it->second;
        records.push_back(b.record);
        if ((b.record.flags & kPresent) != 0) {
          if (data_run.empty()) {
            data_run_start = block;
          } else if (data_run.size() == kMaxIovecs) {
            flush_data();
            data_run_start = block;
          }
          // pwritev only reads the buffers.
          const std::string_view bytes = b.data.view();
          data_run.push_back(
              {const_cast<char*>(bytes.data()), bytes.size()});
          if (b.data.size() != static_cast<size_t>(bs)) {
            flush_data();
          }
          continue;
        }
        if (!data_run.empty()) {
          flush_data();
        }
        if (fallocate(data.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      block * bs, bs) != 0) {
          const std::string zeros(static_cast<size_t>(bs), '\0');
          struct stat st;
          if (fstat(data.get(), &st) == 0 && st.st_size > block * bs) {
            WriteFully(data.get(), zeros.data(), zeros.size(), block * bs,
                       data_path);
          }
        }
      }
      if (!data_run.empty()) {
        flush_data();
      }
      WriteFully(table.get(), reinterpret_cast<const char*>(records.data()),
                 records.size() * sizeof(BlockRecord),
                 kObjectHeaderSize + run_start * static_cast<off_t>(sizeof(BlockRecord)),
                 table_path);
    }
    WriteObjectHeader(table.get(), object, version);
  }

  // Records `object`, written out at `version`, as on disk and lets its
  // pending blocks go. Returns the unsynced bytes that left memory.
  int64_t ReleaseWrittenObject(int64_t object, int64_t version) {
    objects[object].persisted_version = version;
    objects[object].on_disk = true;
    const auto first = pending.lower_bound({object, 0});
    int64_t written = 0;
    std::vector<PendingNode> nodes;
    for (auto it = first; it != pending.end() && it->first.first == object;) {
      written += static_cast<int64_t>(it->second.data.size());
      nodes.push_back(pending.extract(it++));
    }
    pending_bytes -= written;
    spare->GiveBack(&nodes);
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
          WriteObjectHeader(table.get(), last, info->second.version);
          info->second.persisted_version = info->second.version;
        }
      }
    }
    size = persisted_size = new_size;
    pending_bytes -= dropped;
    DropEcObjectsFrom(new_size);
    return dropped;
  }

  // The pending blocks [first, end) of an object when they are all whole
  // slices, one behind the other, of one kept write's buffer; else empty.
  std::vector<StoredBlock> KeptBlocks(
      int64_t object, int32_t first, int32_t end,
      std::shared_ptr<const std::string>* buffer) const {
    const size_t bs = static_cast<size_t>(format->block_size);
    std::vector<StoredBlock> blocks;
    auto it = pending.lower_bound({object, first});
    for (int32_t b = first; b < end; ++b, ++it) {
      if (it == pending.end() || it->first != std::make_pair(object, b)) {
        return {};
      }
      const Block& block = it->second;
      if ((block.record.flags & kPresent) == 0 || !block.data.shared() ||
          block.data.size() != bs) {
        return {};
      }
      if (blocks.empty()) {
        *buffer = block.data.buffer();
      } else if (block.data.buffer() != *buffer ||
                 block.data.view().data() != blocks.back().data.data() + bs) {
        return {};
      }
      blocks.push_back({block.record, block.data.view()});
    }
    return blocks;
  }

  // Fills the block list and data of a read; shared by read and
  // inconsistentRead. With `shared`, blocks that lie in one kept write go
  // out as a slice of its buffer (see DataStore::Read).
  void ReadBlocks(const ReadRange& range,
                  google::protobuf::RepeatedPtrField<osd::BlockMetadata>*
                      block_metadata,
                  std::string* data, std::atomic<int64_t>* checksum_errors,
                  SharedSlice* shared = nullptr) {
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
      data->clear();
      return;
    }
    const auto first = static_cast<int32_t>(range.offset / bs);
    const auto last_end = static_cast<int32_t>((end + bs - 1) / bs);
    std::shared_ptr<const std::string> kept_buffer;
    std::vector<StoredBlock> blocks;
    if (shared != nullptr) {
      blocks = KeptBlocks(range.object, first, last_end, &kept_buffer);
    }
    const bool kept = !blocks.empty();
    if (kept) {
      data->clear();
    } else {
      // Stored data is read straight into the answer, whose memory (an
      // earlier answer's, at the service) is sized without zeroing what
      // the read overwrites; every slot is then written below.
      data->resize(static_cast<size_t>((last_end - first) * bs));
      blocks = ViewBlocks(range.object, first, last_end, data);
    }
    // Where the answer's slots lie: in the answer, or in the kept buffer,
    // whose slots hold their blocks already and are never written.
    const char* const slots = kept ? blocks[0].data.data() : data->data();
    const uint32_t zero_crc =
        BlockCrc(format.crc_method, {}, static_cast<size_t>(bs));
    size_t answer_size = 0;
    for (int32_t b = first; b < last_end; ++b) {
      const StoredBlock& block = blocks[static_cast<size_t>(b - first)];
      const int64_t start = b * bs;
      const int64_t valid = std::min(bs, end_in_object - start);
      const int64_t slot = format.persistent_block_length ? bs : valid;
      // Every slot but the last is a whole block.
      const char* const at = slots + (b - first) * bs;
      answer_size += static_cast<size_t>(slot);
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
        if (block.data.data() != at) {
          // A pending block, whole, over what the disk had.
          std::memcpy(data->data() + (b - first) * bs, block.data.data(),
                      block.data.size());
        }
      } else {
        if ((block.record.flags & kDeallocated) != 0) {
          md->set_deallocated(true);
        } else {
          md->set_padding_block(true);
        }
        md->set_crc(static_cast<int32_t>(zero_crc));
        // Kept blocks are all present: this slot is the answer's own.
        std::memset(data->data() + (b - first) * bs, 0,
                    static_cast<size_t>(bs));
      }
    }
    if (kept) {
      shared->buffer = std::move(kept_buffer);
      shared->bytes = std::string_view(slots, answer_size);
      return;
    }
    data->resize(answer_size);
  }

  // Zeros [from, block size) of one block, in memory and on disk, and
  // takes the checksum anew.
  void ZeroTail(int64_t object, int32_t block, size_t from) {
    const auto key = std::make_pair(object, block);
    const auto it = pending.find(key);
    if (it != pending.end() && (it->second.record.flags & kPresent) != 0) {
      std::string& bytes = it->second.data.Own();
      std::fill(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(),
                '\0');
      it->second.record.crc = BlockCrc(format->crc_method, bytes);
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
    : directory_(std::move(directory)),
      options_(options),
      advisory_locks_([this] { return NowMs(); }, options.lock_timeout_ms),
      spare_(std::make_unique<SpareBlocks>(std::max<size_t>(
          kMinSpareBytes,
          static_cast<size_t>(std::max<int64_t>(0, options.max_unsynced_bytes))))),
      // As many as the unsynced writes may hold: the buffers of a sync's
      // worth of kept writes are what the writes after it are received in.
      received_(ReceivedBuffers::Create(std::max<size_t>(
          kMinSpareBytes,
          static_cast<size_t>(std::max<int64_t>(0, options.max_unsynced_bytes))))) {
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
    file->spare = spare_.get();
    file->path = directory_ + "/" + EncodeId(storage_file_id);
  }
  return file;
}

std::unique_lock<std::mutex> DataStore::LockForChange(StoredFile* file) {
  std::unique_lock<std::mutex> lock(file->mu);
  if (file->readers > 0) {
    ++file->others_waiting;
    file->readers_gone.wait(lock, [file] { return file->readers == 0; });
    --file->others_waiting;
  }
  return lock;
}

std::shared_ptr<DataStore::StoredFile> DataStore::LockFile(
    const osd::StorageServiceRequest& request,
    std::unique_lock<std::mutex>* lock, bool lost_ok, bool reading) {
  const std::string& id = request.storage_file_id();
  if (id.empty()) {
    Invalid("request names no storage file");
  }
  if (id.size() > kMaxStorageFileIdLength) {
    Invalid("storage file id of " + std::to_string(id.size()) +
            " bytes is too long");
  }
  std::shared_ptr<StoredFile> file = GetFile(id);
  *lock = reading ? std::unique_lock<std::mutex>(file->mu)
                  : LockForChange(file.get());
  if (!file->loaded) {
    file->Load();
  }
  if (file->lost && !lost_ok) {
    Fail(pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_NONE,
         "storage file " + id + " is lost");
  }
  return file;
}

int64_t DataStore::NowMs() const {
  if (options_.global_time_ms) {
    return options_.global_time_ms();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void DataStore::ExpireLease(StoredFile* file) {
  if (!file->lease.has_value() || file->lease->expiry_ms > NowMs()) {
    return;
  }
  leases_expired_.fetch_add(1);
  const bool modified = file->lease->modified;
  file->lease.reset();
  if (modified) {
    // The holder went away in the middle of a change: nobody can tell
    // whether data and parity of its rows still belong together.
    file->ec.present = file->persisted_ec.present = true;
    file->ec.ungracefully_closed = file->persisted_ec.ungracefully_closed =
        true;
    file->WriteState();
  }
}

void DataStore::RequireLease(StoredFile* file,
                             const osd::StorageServiceRequest& request) {
  ExpireLease(file);
  const std::string& owner = request.lock_owner_id();
  // A writer that names no owner never took a lease (a single client's
  // tests of the layers below the lease): nobody else can be writing. One
  // that names an owner without a lease held lost its lock (a restart
  // forgot it, or it ran out) and may have missed what another did.
  if (!file->lease.has_value() && owner.empty()) return;
  if (!file->lease.has_value() || file->lease->owner != owner) {
    Fail(pbrpc::LOCK_EXPECTED, pbrpc::POSIX_ERROR_NONE,
         "the EC lease of " + request.storage_file_id() +
             " is not held by " + owner.substr(0, kMaxLockOwnerIdLength));
  }
  file->lease->modified = true;
}

void DataStore::CommitIdMismatch(const std::string& message) {
  commit_id_mismatches_.fetch_add(1);
  Fail(pbrpc::COMMIT_ID_MISMATCH, pbrpc::POSIX_ERROR_NONE, message);
}

namespace {

// The EC_LEASE lock of a request, checked: the lease covers the whole
// stripe and names its owner.
void CheckLeaseLock(const osd::Lock& lock) {
  if (lock.lock_namespace() != osd::Lock::EC_LEASE) {
    Fail(pbrpc::NOT_IMPLEMENTED, pbrpc::POSIX_ERROR_NONE,
         "only EC_LEASE locks are served, not namespace " +
             std::to_string(lock.lock_namespace()));
  }
  if (lock.owner_id().empty() ||
      lock.owner_id().size() > kMaxLockOwnerIdLength) {
    Invalid("lock owner id of " + std::to_string(lock.owner_id().size()) +
            " bytes");
  }
  if (lock.offset() != 0 || lock.length() != -1) {
    Invalid("an EC lease covers the whole stripe, not offset " +
            std::to_string(lock.offset()) + " length " +
            std::to_string(lock.length()));
  }
}

osd::Lock LeaseLock(const Lease& lease) {
  osd::Lock lock;
  lock.set_owner_id(lease.owner);
  lock.set_length(-1);
  lock.set_offset(0);
  lock.set_exclusive(lease.exclusive);
  lock.set_lock_namespace(osd::Lock::EC_LEASE);
  return lock;
}

// Whether a setLock is the lease's: any other goes to AdvisoryLocks.
bool IsLeaseRequest(const osd::SetLockRequest& set) {
  for (const osd::Lock& lock : set.lock()) {
    if (lock.lock_namespace() == osd::Lock::EC_LEASE) return true;
  }
  return false;
}

// The one lock of a request that sets, checks or gives back a lease.
const osd::Lock& OnlyLock(
    const google::protobuf::RepeatedPtrField<osd::Lock>& locks) {
  if (locks.size() != 1) {
    Invalid("a lease request carries one lock, not " +
            std::to_string(locks.size()));
  }
  CheckLeaseLock(locks.Get(0));
  return locks.Get(0);
}

}  // namespace

std::optional<osd::SetLockResponse> DataStore::LockUnmutexed(
    StoredFile* file, const osd::StorageServiceRequest& request, bool last) {
  const osd::SetLockRequest& set = request.set_lock_request();
  if (!IsLeaseRequest(set)) {
    std::optional<osd::SetLockResponse> answer =
        advisory_locks_.Set(request.storage_file_id(), set, last);
    ExpireLease(file);
    if (answer.has_value() && set.lock_size() == 0 && file->lease.has_value()) {
      *answer->add_locks() = LeaseLock(*file->lease);
    }
    return answer;
  }
  const osd::Lock& wanted = OnlyLock(set.lock());
  ExpireLease(file);
  const int64_t now = NowMs();
  if (file->lease.has_value() && file->lease->owner != wanted.owner_id()) {
    if (set.is_lock_renew()) {
      Fail(pbrpc::LOST_LOCK, pbrpc::POSIX_ERROR_NONE,
           "the EC lease of " + request.storage_file_id() +
               " went to another owner");
    }
    if (set.wait_for_lock() && !last) {
      return std::nullopt;
    }
    lock_conflicts_.fetch_add(1);
    Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN,
         "the EC lease of " + request.storage_file_id() +
             " is held by another owner");
  }
  if (!file->lease.has_value()) {
    if (set.is_lock_renew()) {
      Fail(pbrpc::LOST_LOCK, pbrpc::POSIX_ERROR_NONE,
           "no EC lease of " + request.storage_file_id() + " to renew");
    }
    file->lease = Lease{wanted.owner_id(), false, 0, false};
  }
  if (wanted.has_exclusive()) {
    file->lease->exclusive = wanted.exclusive();
  }
  file->lease->expiry_ms = now + options_.lease_timeout_ms;
  locks_granted_.fetch_add(1);
  osd::SetLockResponse answer;
  answer.set_lock_timeout_timestamp_ms(file->lease->expiry_ms);
  *answer.add_locks() = LeaseLock(*file->lease);
  return answer;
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
  // One object at a time, from the file after the last one written out:
  // the request that went over the limit writes out about as much as it
  // added, not every file's pending data.
  while (unsynced_bytes() > options_.max_unsynced_bytes) {
    std::vector<std::pair<std::string, std::shared_ptr<StoredFile>>> files;
    {
      std::lock_guard<std::mutex> lock(mu_);
      files.reserve(files_.size());
      const auto next = files_.upper_bound(writeout_cursor_);
      files.insert(files.end(), next, files_.end());
      files.insert(files.end(), files_.begin(), next);
    }
    const std::string* written_file = nullptr;
    int64_t written = 0;
    for (const auto& [id, file] : files) {
      std::unique_lock<std::mutex> lock = LockForChange(file.get());
      if (!file->pending.empty()) {
        written = file->WriteOutSome();
        written_file = &id;
        break;
      }
    }
    if (written_file == nullptr) {
      return;
    }
    writes_out_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    writeout_cursor_ = *written_file;
    unsynced_bytes_ -= written;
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
    std::unique_lock<std::mutex> lock = LockForChange(file.get());
    if (!file->pending.empty()) {
      AddUnsynced(-file->WriteOut());
      writes_out_.fetch_add(1);
    }
  }
}

void DataStore::ForgetLocks(const std::string& storage_file_id) {
  advisory_locks_.ForgetFile(storage_file_id);
}

void DataStore::LoseUnsyncedWrites() {
  advisory_locks_.ForgetAll();
  std::vector<std::shared_ptr<StoredFile>> files;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, file] : files_) {
      files.push_back(file);
    }
  }
  for (const auto& file : files) {
    std::unique_lock<std::mutex> lock = LockForChange(file.get());
    AddUnsynced(-file->pending_bytes);
    if (!file->on_disk) {
      file->Reset();
      continue;
    }
    file->pending.clear();
    file->pending_bytes = 0;
    file->size = file->persisted_size;
    file->ec = file->persisted_ec;
    // A restarted service remembers no lock.
    file->lease.reset();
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
  std::shared_ptr<StoredFile> file = LockFile(request, &lock, true);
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
  s.locks_granted = locks_granted_.load();
  s.lock_conflicts = lock_conflicts_.load();
  s.leases_expired = leases_expired_.load();
  const AdvisoryLockStats advisory = advisory_locks_.stats();
  s.locks_granted += advisory.granted;
  s.lock_conflicts += advisory.conflicts;
  s.locks_expired = advisory.expired;
  s.ec_commits = ec_commits_.load();
  s.commit_id_mismatches = commit_id_mismatches_.load();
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
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file =
      LockFile(request, &lock, /*lost_ok=*/false, /*reading=*/true);
  FormatFor(file.get(), request);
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
    lock.unlock();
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
  } end{file.get(), &lock, alone};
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
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  FormatFor(file.get(), request);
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
  answer->set_object_version(info == file->objects.end() ? 0
                                                         : info->second.version);
  answer->set_device_id(device_id);
  *response->mutable_file_size_update() = file->SizeRecord();
}

osd::StorageServiceResponse DataStore::Write(
    const osd::StorageServiceRequest& request, std::string_view data) {
  return WriteBlocks(request, data, nullptr, nullptr);
}

osd::StorageServiceResponse DataStore::Write(
    const osd::StorageServiceRequest& request, std::string* data,
    const ChunkCrcs* chunks) {
  return WriteBlocks(request, *data, data, chunks);
}

osd::StorageServiceResponse DataStore::WriteBlocks(
    const osd::StorageServiceRequest& request, std::string_view data,
    std::string* received, const ChunkCrcs* chunks) {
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
    const bool coded = write.has_write_ec_options();
    const osd::WriteEcOptions& ec_options = write.write_ec_options();
    if (coded) {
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
      RequireLease(file.get(), request);
      if (!ec_options.repair_overwrite()) {
        if (ec_options.object_commit_id() < file->ec.commit_id) {
          CommitIdMismatch("object commit id " +
                           std::to_string(ec_options.object_commit_id()) +
                           " is below the stripe's commit id " +
                           std::to_string(file->ec.commit_id));
        }
        if (ec_options.expected_object_commit_id_size() == 1 &&
            ec_options.expected_object_commit_id(0) !=
                file->ec.ObjectCommitId(object)) {
          CommitIdMismatch(
              "object " + std::to_string(object) + " has commit id " +
              std::to_string(file->ec.ObjectCommitId(object)) +
              ", not the expected " +
              std::to_string(ec_options.expected_object_commit_id(0)));
        }
      }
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
    // Kept by the thread from write to write: a list made per write grew
    // the handling thread's heap (a system call and fresh pages) on most
    // large writes.
    thread_local std::vector<Entry> entries;
    entries.clear();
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
      const size_t slot_offset = consumed;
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
        std::optional<uint32_t> taken;
        if (chunks != nullptr && padding == 0) {
          taken = chunks->Find(slot_offset, slot_length, format.crc_method);
        }
        const uint32_t actual =
            taken.has_value()
                ? *taken
                : BlockCrc(format.crc_method, entry.slot, padding);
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
      std::string span;
      const std::vector<StoredFile::StoredBlock> current = file->ViewBlocks(
          object, md.block_number(), md.block_number() + 1, &span);
      if (current[0].record.version != md.expected_block_version()) {
        Fail(pbrpc::BLOCK_VERSION_MISMATCH, pbrpc::POSIX_ERROR_NONE,
             "block " + std::to_string(md.block_number()) + " has version " +
                 std::to_string(current[0].record.version) + ", expected " +
                 std::to_string(md.expected_block_version()));
      }
    }

    const int64_t version = entries.empty() ? 0 : file->NextVersion();
    bool changed = false;
    // A large write of whole blocks is kept in the buffer it was received
    // in (moving a string of that size keeps its bytes where they are, so
    // the entries' slots stay valid).
    const bool keep_received =
        received != nullptr && data.size() >= kMinKeptWrite &&
        !write.overwrite_only_padding_blocks() &&
        std::all_of(entries.begin(), entries.end(), [&](const Entry& entry) {
          return entry.deallocate || format.persistent_block_length ||
                 (entry.offset == 0 &&
                  entry.slot.size() == static_cast<size_t>(bs));
        });
    const std::shared_ptr<const std::string> shared =
        keep_received ? received_->Adopt(received) : nullptr;
    // A block replaces a pending one in place or takes a spare node with
    // its buffer, taken for the rest of the write at the first miss: a
    // stream of writes allocates nothing per block.
    std::vector<PendingNode> spare_nodes;
    // The entries come in block order: the pending blocks they replace are
    // found walking forward from the first, not looked up one by one.
    auto cursor = entries.empty()
                      ? file->pending.end()
                      : file->pending.lower_bound({object, entries[0].block});
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      const auto key = std::make_pair(object, entry.block);
      while (cursor != file->pending.end() && cursor->first < key) {
        ++cursor;
      }
      const bool whole = format.persistent_block_length ||
                         (entry.offset == 0 &&
                          entry.slot.size() == static_cast<size_t>(bs));
      std::optional<Block> existing;
      if (write.overwrite_only_padding_blocks() || (!whole && !entry.deallocate)) {
        existing = file->LoadBlock(object, entry.block);
        if (write.overwrite_only_padding_blocks() &&
            existing->record.flags != 0) {
          continue;
        }
      }
      const auto it = cursor != file->pending.end() && cursor->first == key
                          ? cursor
                          : file->pending.end();
      Block block;
      PendingNode node;
      int64_t replaced_bytes = 0;
      if (it != file->pending.end()) {
        replaced_bytes = static_cast<int64_t>(it->second.data.size());
        block.data = std::move(it->second.data);
      } else {
        if (spare_nodes.empty()) {
          file->spare->Take(entries.size() - i, &spare_nodes);
        }
        if (!spare_nodes.empty()) {
          node = std::move(spare_nodes.back());
          spare_nodes.pop_back();
          block.data = std::move(node.mapped().data);
        }
      }
      block.record.version = version;
      if (entry.deallocate) {
        block.data.Clear();
        block.record.flags = kDeallocated;
        block.record.crc =
            BlockCrc(format.crc_method, {}, static_cast<size_t>(bs));
      } else {
        if (whole && shared != nullptr) {
          block.data.Share(shared, entry.slot);
        } else if (whole) {
          block.data.Assign(entry.slot);
        } else {
          std::string& bytes = block.data.Own();
          if (existing.has_value() &&
              (existing->record.flags & kPresent) != 0) {
            bytes.assign(existing->data.view());
          } else {
            bytes.assign(static_cast<size_t>(bs), '\0');
          }
          std::copy(entry.slot.begin(), entry.slot.end(),
                    bytes.begin() + entry.offset);
        }
        block.record.flags = kPresent;
        block.record.length = static_cast<int32_t>(entry.valid_end);
        // A whole block's checked checksum is its stored one; any other
        // block's is taken over the merged block.
        block.record.crc = whole && entry.whole_block_crc.has_value()
                               ? *entry.whole_block_crc
                               : BlockCrc(format.crc_method, block.data.view());
        file->size = std::max(file->size,
                              object * os + entry.block * static_cast<int64_t>(bs) +
                                  entry.valid_end);
      }
      const int64_t delta =
          static_cast<int64_t>(block.data.size()) - replaced_bytes;
      unsynced_delta += delta;
      file->pending_bytes += delta;
      if (it != file->pending.end()) {
        it->second = std::move(block);
      } else if (node.empty()) {
        file->pending.emplace_hint(cursor, key, std::move(block));
      } else {
        node.key() = key;
        node.mapped() = std::move(block);
        file->pending.insert(cursor, std::move(node));
      }
      changed = true;
    }
    if (!spare_nodes.empty()) {
      file->spare->GiveBack(&spare_nodes);
    }
    if (received != nullptr && shared != nullptr) {
      // The frame reader receives the next frame into it.
      *received = received_->Take();
    }
    if (changed) {
      file->objects[object].version = version;
    }
    if (has_truncate && truncate.truncate_epoch() > file->epoch) {
      truncates_.fetch_add(1);
      unsynced_delta -= file->Cut(truncate.new_file_size());
      file->epoch = truncate.truncate_epoch();
      file->WriteState();
    }
    if (coded) {
      // Pending like the data it describes: written out with it.
      file->ec.present = true;
      file->ec.dirty = true;
      if (object * os < file->size) {
        file->ec.SetObjectCommitId(object, ec_options.object_commit_id());
      }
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
    const Format& format = FormatFor(file.get(), request);
    const osd::TruncateEcOptions& ec_options = truncate.truncate_ec_options();
    if (file->frozen && !ec_options.repair_overwrite()) {
      Fail(pbrpc::FILE_IS_FROZEN, pbrpc::POSIX_ERROR_EROFS,
           "storage file " + request.storage_file_id() + " is frozen");
    }
    const bool coded = truncate.has_truncate_ec_options();
    if (coded) {
      if (ec_options.ec_commit_id() < 0) {
        Invalid("truncate to commit id " +
                std::to_string(ec_options.ec_commit_id()));
      }
      if (ec_options.expected_object_commit_id_size() > kMaxEcObjects) {
        Invalid("more expected object commit ids than objects");
      }
      RequireLease(file.get(), request);
      if (!ec_options.repair_overwrite()) {
        if (ec_options.ec_commit_id() < file->ec.commit_id) {
          CommitIdMismatch("truncate at commit id " +
                           std::to_string(ec_options.ec_commit_id()) +
                           " below the stripe's " +
                           std::to_string(file->ec.commit_id));
        }
        if (ec_options.expected_object_commit_id_size() > 0 &&
            !file->ec.Matches(ec_options.expected_object_commit_id())) {
          CommitIdMismatch("object commit ids of " +
                           request.storage_file_id() +
                           " are not the expected ones");
        }
      }
    }
    // The lease holder's repair cuts a coded stripe back to the size the
    // file has at the epoch the stripe already has (a restore or catch-up
    // after a writer went away mid-extension), and expects exactly that
    // size in the answer.
    const bool repair_at_epoch = coded && ec_options.repair_overwrite() &&
                                 truncate.truncate_epoch() == file->epoch;
    if (truncate.truncate_epoch() <= file->epoch && !repair_at_epoch) {
      // A replay of the current truncate or one overtaken by a later one:
      // the answer's epoch tells the client which truncate the file has.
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
        // The last object that holds bytes takes the truncate's commit id,
        // also when the cut falls on its end: the client records it so and
        // expects it with its next commit.
        const int64_t new_size = truncate.new_file_size();
        if (new_size > 0 && ec_options.ec_commit_id() > 0) {
          file->ec.SetObjectCommitId((new_size - 1) / format.object_size,
                                     ec_options.ec_commit_id());
        }
        file->persisted_ec = file->ec;
      }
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
  return *GetFileSizeOrWait(request, true);
}

std::optional<osd::StorageServiceResponse> DataStore::GetFileSizeOrWait(
    const osd::StorageServiceRequest& request, bool last) {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  osd::StorageServiceResponse response;
  if (request.has_set_lock_request()) {
    std::optional<osd::SetLockResponse> locked =
        LockUnmutexed(file.get(), request, last);
    if (!locked.has_value()) {
      return std::nullopt;
    }
    *response.mutable_set_lock_response() = *std::move(locked);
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
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  std::optional<osd::SetLockResponse> locked =
      LockUnmutexed(file.get(), request, last);
  if (!locked.has_value()) {
    return std::nullopt;
  }
  osd::StorageServiceResponse response;
  *response.mutable_set_lock_response() = *std::move(locked);
  return response;
}

osd::StorageServiceResponse DataStore::CheckLock(
    const osd::StorageServiceRequest& request) {
  if (!request.has_check_lock_request()) {
    Invalid("checkLock without check_lock_request");
  }
  const osd::Lock& asked = request.check_lock_request().lock();
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  if (asked.lock_namespace() != osd::Lock::EC_LEASE) {
    osd::StorageServiceResponse response;
    *response.mutable_check_lock_response() =
        advisory_locks_.Check(request.storage_file_id(), asked);
    return response;
  }
  CheckLeaseLock(asked);
  ExpireLease(file.get());
  osd::StorageServiceResponse response;
  // The lock that stands in the way, or the asked one when none does.
  *response.mutable_check_lock_response()->mutable_lock() =
      file->lease.has_value() && file->lease->owner != asked.owner_id()
          ? LeaseLock(*file->lease)
          : asked;
  return response;
}

osd::StorageServiceResponse DataStore::Unlock(
    const osd::StorageServiceRequest& request) {
  if (!request.has_unlock_request()) {
    Invalid("unlock without unlock_request");
  }
  const osd::Lock& given = request.unlock_request().lock();
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  if (given.lock_namespace() != osd::Lock::EC_LEASE) {
    osd::StorageServiceResponse response;
    *response.mutable_unlock_response() =
        advisory_locks_.Unlock(request.storage_file_id(), given);
    return response;
  }
  CheckLeaseLock(given);
  ExpireLease(file.get());
  // Giving back a lock one does not hold changes nothing: a retried
  // unlock must not fail.
  if (file->lease.has_value() && file->lease->owner == given.owner_id()) {
    file->lease.reset();
  }
  osd::StorageServiceResponse response;
  response.mutable_unlock_response();
  return response;
}

osd::StorageServiceResponse DataStore::GetEcState(
    const osd::StorageServiceRequest& request) {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<StoredFile> file = LockFile(request, &lock);
  osd::StorageServiceResponse response;
  osd::GetEcStateResponse* answer = response.mutable_get_ec_state_response();
  file->ec.Fill(answer->mutable_ec_state(),
                request.get_ec_state_request().include_object_commit_ids());
  answer->set_frozen(file->frozen);
  *response.mutable_file_size_update() = file->SizeRecord();
  return response;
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
  osd::StorageServiceResponse response;
  int64_t written = 0;
  {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<StoredFile> file = LockFile(request, &lock);
    if (file->frozen && !commit.repair_overwrite()) {
      Fail(pbrpc::FILE_IS_FROZEN, pbrpc::POSIX_ERROR_EROFS,
           "storage file " + request.storage_file_id() + " is frozen");
    }
    RequireLease(file.get(), request);
    if (!commit.repair_overwrite()) {
      if (commit.commit_id() < file->ec.commit_id) {
        CommitIdMismatch("commit to id " + std::to_string(commit.commit_id()) +
                         " below the stripe's " +
                         std::to_string(file->ec.commit_id));
      }
      if (!file->ec.Matches(commit.expected_object_commit_id())) {
        CommitIdMismatch("object commit ids of " + request.storage_file_id() +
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
    // A committed state vouches for the data: both are durable together.
    written = file->Persist();
    *response.mutable_file_size_update() = file->SizeRecord();
    response.mutable_commit_ec_state_response();
  }
  AddUnsynced(-written);
  return response;
}

osd::StorageServiceResponse DataStore::UpdateEcObjectCommitId(
    const osd::StorageServiceRequest& request) {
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
  osd::StorageServiceResponse response;
  int64_t written = 0;
  {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<StoredFile> file = LockFile(request, &lock);
    if (file->frozen) {
      Fail(pbrpc::FILE_IS_FROZEN, pbrpc::POSIX_ERROR_EROFS,
           "storage file " + request.storage_file_id() + " is frozen");
    }
    RequireLease(file.get(), request);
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
    written = file->Persist();
    *response.mutable_file_size_update() = file->SizeRecord();
    response.mutable_update_ec_object_commit_id_response();
  }
  AddUnsynced(-written);
  return response;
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
  osd::StorageServiceResponse response;
  int64_t dropped = 0;
  {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<StoredFile> file = LockFile(request, &lock, true);
    if (!file->lost) {
      RequireLease(file.get(), request);
    } else if (request.lock_owner_id().empty() ||
               request.lock_owner_id().size() > kMaxLockOwnerIdLength) {
      Fail(pbrpc::LOCK_EXPECTED, pbrpc::POSIX_ERROR_NONE,
           "a rebuild of " + request.storage_file_id() +
               " names no lock owner");
    } else {
      // A lost stripe can hold no lock, so its rebuild could never take
      // one: the rebuilding holder gets it with the fresh stripe.
      file->lease = Lease{request.lock_owner_id(), true,
                          NowMs() + options_.lease_timeout_ms, true};
    }
    if (epoch < file->epoch) {
      CommitIdMismatch("reset to truncate epoch " + std::to_string(epoch) +
                       " below the stripe's " + std::to_string(file->epoch));
    }
    if (request.has_on_disk_format()) {
      FormatFor(file.get(), request);  // checked before anything goes
    }
    const std::optional<Format> format = file->format;
    const bool frozen = file->frozen;
    const std::optional<Lease> lease = file->lease;
    std::error_code error;
    std::filesystem::remove_all(file->path, error);
    if (error) {
      Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO,
           "cannot reset " + file->path + ": " + error.message());
    }
    dropped = file->pending_bytes;
    file->Reset();
    file->format = format;
    file->frozen = frozen;
    file->lease = lease;
    file->epoch = epoch;
    file->ec.present = true;
    file->Persist();
    *response.mutable_file_size_update() = file->SizeRecord();
    response.mutable_reset_ec_file_response();
  }
  AddUnsynced(-dropped);
  return response;
}

void DataStore::LoseFile(const std::string& storage_file_id) {
  osd::StorageServiceRequest request;
  request.set_storage_file_id(storage_file_id);
  int64_t dropped = 0;
  {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<StoredFile> file = LockFile(request, &lock, true);
    std::error_code ignored;
    std::filesystem::remove_all(file->path, ignored);
    dropped = file->pending_bytes;
    file->Reset();
    file->lost = true;
    file->WriteState();
  }
  AddUnsynced(-dropped);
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
    const osd::FreezeFileRequest& freeze = request.freeze_file_request();
    if (freeze.has_expected_ec_commit_id() &&
        freeze.expected_ec_commit_id() != file->ec.commit_id) {
      // Freezing a stripe whose coded state is not the one the client
      // committed would freeze data that does not belong to the file.
      CommitIdMismatch("stripe has commit id " +
                       std::to_string(file->ec.commit_id) + ", not the expected " +
                       std::to_string(freeze.expected_ec_commit_id()));
    }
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
    std::shared_ptr<StoredFile> file = LockFile(request, &lock, true);
    std::error_code error;
    std::filesystem::remove_all(file->path, error);
    if (error) {
      Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO,
           "cannot delete " + file->path + ": " + error.message());
    }
    dropped = file->pending_bytes;
    file->Reset();
    advisory_locks_.ForgetFile(request.storage_file_id());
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
