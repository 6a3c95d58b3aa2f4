// Copyright the libvarnelo authors.

#include "stored_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "block_crc.h"
#include "crc32c.h"
#include "data_store.h"
#include "descriptor_cache.h"
#include "store_disk_io.h"
#include "write_out_pool.h"

namespace varnelo::cluster {
namespace {

// The whole file at `path` into *text, opened as the store's descriptors
// allow (DescriptorCache::OpenUnkept); false when there is none. Throws
// DataServiceError when one is there but cannot be read: a state taken
// for missing would be written over.
bool ReadWholeFile(DescriptorCache* descriptors, const std::string& path,
                   std::string* text) {
  text->clear();
  Fd in(descriptors->OpenUnkept(path, O_RDONLY | O_CLOEXEC));
  if (!in.ok()) {
    if (errno == ENOENT) {
      return false;
    }
    DiskFailure("cannot read", path);
  }
  char buffer[8192];
  while (true) {
    const ssize_t n = read(in.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      DiskFailure("cannot read", path);
    }
    if (n == 0) {
      return true;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
}

using CrcMethod = pbrpc::OnDiskFormat::CrcMethod;

// Buffers per vectored write, within every system's IOV_MAX.
constexpr size_t kMaxIovecs = 512;
// The block records that one file keeps in memory at most (8 MiB).
constexpr size_t kMaxTableRecords = size_t{1} << 18;
constexpr char kObjectMagic[8] = {'V', 'N', 'D', 'S', 'O', 'B', 'J', '2'};
// Where the header's fields lie; the checksum covers commit id and state
// sequence number.
constexpr size_t kHeaderVersionAt = 8;
constexpr size_t kHeaderCommitIdAt = 16;
constexpr size_t kHeaderStateSeqAt = 24;
constexpr size_t kHeaderCrcAt = 32;
// State sequence numbers a header may carry: far below the largest, so
// that no number read from a file makes the next one overflow.
constexpr int64_t kMaxStateSeq = INT64_C(1) << 60;

// The kObjectHeaderSize bytes of an object's header at `version`, with
// the object's commit id as of state write `state_seq`.
void FillObjectHeader(int64_t version, int64_t commit_id, int64_t state_seq,
                      char* header) {
  std::memset(header, 0, kObjectHeaderSize);
  std::memcpy(header, kObjectMagic, sizeof(kObjectMagic));
  std::memcpy(header + kHeaderVersionAt, &version, sizeof(version));
  std::memcpy(header + kHeaderCommitIdAt, &commit_id, sizeof(commit_id));
  std::memcpy(header + kHeaderStateSeqAt, &state_seq, sizeof(state_seq));
  const uint32_t crc =
      Crc32c(header + kHeaderCommitIdAt, kHeaderCrcAt - kHeaderCommitIdAt);
  std::memcpy(header + kHeaderCrcAt, &crc, sizeof(crc));
}

// What a header read back from disk (`got` of its bytes) says of the
// object's commit id.
struct HeaderCommitId {
  int64_t commit_id = 0;
  int64_t state_seq = 0;
};

// None unless the header is whole, ours and intact, with a commit id and
// a sequence number in bounds: a damaged header tells nothing of them.
std::optional<HeaderCommitId> ParseHeaderCommitId(const char* header,
                                                  size_t got) {
  if (got < static_cast<size_t>(kObjectHeaderSize) ||
      std::memcmp(header, kObjectMagic, sizeof(kObjectMagic)) != 0) {
    return std::nullopt;
  }
  uint32_t crc = 0;
  std::memcpy(&crc, header + kHeaderCrcAt, sizeof(crc));
  if (crc !=
      Crc32c(header + kHeaderCommitIdAt, kHeaderCrcAt - kHeaderCommitIdAt)) {
    return std::nullopt;
  }
  HeaderCommitId parsed;
  std::memcpy(&parsed.commit_id, header + kHeaderCommitIdAt,
              sizeof(parsed.commit_id));
  std::memcpy(&parsed.state_seq, header + kHeaderStateSeqAt,
              sizeof(parsed.state_seq));
  if (parsed.commit_id < 0 || parsed.state_seq < 0 ||
      parsed.state_seq > kMaxStateSeq) {
    return std::nullopt;
  }
  return parsed;
}

// What an object's file says in its header: the version, and the commit
// id where the header tells one. A missing file says nothing (version 0).
struct ObjectHeader {
  int64_t version = 0;
  std::optional<HeaderCommitId> carried;
};

ObjectHeader ReadObjectHeader(const OpenFile* file, off_t at,
                              const std::string& path) {
  ObjectHeader read;
  if (file == nullptr) return read;
  char header[kObjectHeaderSize] = {};
  const size_t got = ReadFully(file->get(), header, sizeof(header), at, path);
  std::memcpy(&read.version, header + kHeaderVersionAt, sizeof(read.version));
  read.carried = ParseHeaderCommitId(header, got);
  return read;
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

void CheckObjectNumber(int64_t object, int64_t object_size) {
  if (object < 0) {
    Invalid("negative object number " + std::to_string(object));
  }
  if (object >
      (std::numeric_limits<int64_t>::max() - object_size) / object_size) {
    Invalid("object " + std::to_string(object) +
            " lies beyond the largest file size");
  }
}

int64_t EcRecord::ObjectCommitId(int64_t object) const {
  return object >= 0 && static_cast<size_t>(object) < object_commit_ids.size()
             ? object_commit_ids[static_cast<size_t>(object)]
             : 0;
}

void EcRecord::SetObjectCommitId(int64_t object, int64_t id) {
  changed.insert(object);
  const auto at = static_cast<size_t>(object);
  if (id != 0) {
    if (at >= object_commit_ids.size()) {
      object_commit_ids.resize(at + 1, 0);
    }
    object_commit_ids[at] = id;
    return;
  }
  if (at < object_commit_ids.size()) {
    object_commit_ids[at] = 0;
    while (!object_commit_ids.empty() && object_commit_ids.back() == 0) {
      object_commit_ids.pop_back();
    }
  }
}

void EcRecord::Fill(osd::EcState* state, bool include_object_commit_ids) const {
  state->set_dirty(dirty);
  state->set_commit_id(commit_id);
  state->set_ungracefully_closed(ungracefully_closed);
  if (!include_object_commit_ids || object_commit_ids.empty()) {
    return;
  }
  state->mutable_object_commit_ids()->Add(object_commit_ids.begin(),
                                          object_commit_ids.end());
}

bool EcRecord::Matches(
    const google::protobuf::RepeatedField<int64_t>& expected) const {
  for (int i = 0; i < expected.size(); ++i) {
    if (ObjectCommitId(i) != expected.Get(i)) {
      return false;
    }
  }
  return object_commit_ids.size() <= static_cast<size_t>(expected.size());
}

std::string StoredFile::ObjectPath(int64_t object) const {
  return path + "/" + std::to_string(object) + ".o";
}

std::string StoredFile::DeletedMarkerPath() const { return path + ".deleted"; }

off_t StoredFile::TableOffset() const { return format->object_size; }

bool StoredFile::MayHaveCommitId(int64_t object) const {
  const int64_t objects_in_size =
      persisted_size <= 0 ? 0 : (persisted_size - 1) / format->object_size + 1;
  return object < kMaxEcObjects && object < objects_in_size;
}

int64_t StoredFile::NextVersion() {
  last_version = std::max(last_version + 1, WallMicros());
  return last_version;
}

void StoredFile::Reset() {
  // Its files are gone or go now.
  log_file.reset();
  descriptors->ForgetUnder(path);
  written_state.reset();
  state_lines = log_lines = 0;
  ClearIdsInHeaders();
  on_disk = false;
  format.reset();
  size = persisted_size = epoch = 0;
  frozen = false;
  objects.clear();
  {
    std::lock_guard<std::mutex> lock(tables_mu);
    tables.clear();
    table_records = 0;
  }
  pending.clear();
  pending_bytes = 0;
  ec = persisted_ec = EcRecord();
  lost = false;
}

void StoredFile::DropEcObjectsFrom(int64_t new_size) {
  const int64_t os = format->object_size;
  const int64_t first_gone = new_size / os + (new_size % os != 0 ? 1 : 0);
  for (EcRecord* record : {&ec, &persisted_ec}) {
    auto& ids = record->object_commit_ids;
    for (int64_t object = first_gone; static_cast<size_t>(object) < ids.size();
         ++object) {
      if (ids[static_cast<size_t>(object)] != 0) {
        record->changed.insert(object);
      }
    }
    if (static_cast<size_t>(first_gone) < ids.size()) {
      ids.resize(static_cast<size_t>(first_gone));
    }
    while (!ids.empty() && ids.back() == 0) {
      ids.pop_back();
    }
  }
}

int64_t StoredFile::Persist() {
  if (format.has_value()) {
    return WriteOut();
  }
  PersistEc();
  WriteState();
  return 0;
}

void StoredFile::PersistEc() {
  persisted_ec.present = ec.present;
  persisted_ec.dirty = ec.dirty;
  persisted_ec.commit_id = ec.commit_id;
  persisted_ec.ungracefully_closed = ec.ungracefully_closed;
  for (const int64_t object : ec.changed) {
    persisted_ec.SetObjectCommitId(object, ec.ObjectCommitId(object));
  }
  ec.changed.clear();
}

void StoredFile::AddIdInHeader(int64_t object) {
  const auto at = static_cast<size_t>(object);
  if (at >= in_headers.size()) {
    in_headers.resize(at + 1, false);
  }
  if (!in_headers[at]) {
    in_headers[at] = true;
    ids_in_headers.push_back(object);
  }
}

void StoredFile::ClearIdsInHeaders() {
  for (const int64_t object : ids_in_headers) {
    in_headers[static_cast<size_t>(object)] = false;
  }
  ids_in_headers.clear();
}

pbrpc::OSDWriteResponse StoredFile::SizeRecord() const {
  pbrpc::OSDWriteResponse record;
  record.set_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  return record;
}

void StoredFile::Load() {
  try {
    LoadFromDisk();
  } catch (...) {
    // Read in part: none of it holds, and the next request reads it anew.
    Reset();
    throw;
  }
  loaded = true;
}

void StoredFile::LoadFromDisk() {
  struct stat st;
  deleted = stat(DeletedMarkerPath().c_str(), &st) == 0;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return;
  }
  std::map<std::string, int64_t> values;
  // Every line of a state file, and of a log that counts.
  auto apply = [&](const std::string& line) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return;
    }
    try {
      const std::string key = line.substr(0, eq);
      const int64_t value = std::stoll(line.substr(eq + 1));
      if (key.rfind("oci.", 0) == 0) {
        const int64_t object = std::stoll(key.substr(4));
        if (object >= 0 && object < kMaxEcObjects) {
          persisted_ec.SetObjectCommitId(object, value);
        }
        return;
      }
      values[key] = value;
    } catch (const std::exception&) {
    }
  };
  std::string text;
  const bool have_state = ReadWholeFile(descriptors, path + "/state", &text);
  std::istringstream in(text);
  std::string line;
  int64_t lines = 0;
  while (std::getline(in, line)) {
    apply(line);
    ++lines;
  }
  state_lines = lines;
  log_generation = values["log_generation"];
  // The log counts when it names the state file's generation, and so
  // does each of its appends that ends with its sequence number; a line
  // that a crash left unfinished does not, nor the append it began.
  bool log_usable = true;
  log_lines = 0;
  log_bytes = 0;
  std::string log_text;
  const bool have_log =
      ReadWholeFile(descriptors, path + "/state.log", &log_text);
  std::istringstream log(log_text);
  if (have_log && std::getline(log, line)) {
    if (log.eof() || line != "generation=" + std::to_string(log_generation)) {
      log_usable = false;
    } else {
      log_lines = 1;
      std::vector<std::string> append;
      while (std::getline(log, line)) {
        if (log.eof()) {
          log_usable = false;
          break;
        }
        ++log_lines;
        if (line.rfind("state_seq=", 0) != 0) {
          append.push_back(std::move(line));
          continue;
        }
        for (const std::string& earlier : append) {
          apply(earlier);
        }
        append.clear();
        apply(line);
      }
      if (!append.empty()) {
        log_usable = false;
      }
      struct stat log_st;
      if (log_usable && stat((path + "/state.log").c_str(), &log_st) == 0) {
        log_bytes = log_st.st_size;
      }
    }
  }
  persisted_ec.changed.clear();
  LoadValues(values);
  if (have_state && log_usable) {
    written_state = StateValues();
  }
}

void StoredFile::LoadValues(std::map<std::string, int64_t>& values) {
  lost = values["lost"] != 0;
  persisted_ec.present = values["ec"] != 0;
  persisted_ec.dirty = values["ec_dirty"] != 0;
  persisted_ec.commit_id = values["ec_commit_id"];
  persisted_ec.ungracefully_closed = values["ec_ungracefully_closed"] != 0;
  ec = persisted_ec;
  epoch = values["epoch"];
  frozen = values["frozen"] != 0;
  // A state of ours names a number in bounds; the next write goes above
  // it and above every header's (LoadObjects).
  const int64_t written_seq =
      std::clamp<int64_t>(values["state_seq"], 0, kMaxStateSeq);
  state_seq = std::max(state_seq, written_seq + 1);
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
  const int listing =
      descriptors->OpenUnkept(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0 && errno == ENOENT) {
    return;
  }
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    DiskFailure("cannot list", path);
  }
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 3 || name.substr(name.size() - 2) != ".o" ||
        (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)) {
      continue;
    }
    int64_t object = 0;
    try {
      object = std::stoll(name.substr(0, name.size() - 2));
    } catch (const std::exception&) {
      continue;
    }
    if (object < 0) {
      continue;
    }
    const std::string object_path = ObjectPath(object);
    const ObjectHeader header = ReadObjectHeader(
        descriptors->Get(object_path, false).get(), TableOffset(), object_path);
    ObjectInfo& info = objects[object];
    info.version = header.version;
    info.persisted_version = info.version;
    info.on_disk = true;
    // An object written out after the state last was (see WriteOut).
    last_version = std::max(last_version, info.version);
    const std::optional<HeaderCommitId>& carried = header.carried;
    if (!carried.has_value()) {
      continue;
    }
    state_seq = std::max(state_seq, carried->state_seq);
    // Newer than the state where written after it.
    if (carried->state_seq > written_seq && MayHaveCommitId(object) &&
        carried->commit_id != persisted_ec.ObjectCommitId(object)) {
      persisted_ec.SetObjectCommitId(object, carried->commit_id);
      AddIdInHeader(object);
    }
  }
  closedir(dir);
  persisted_ec.changed.clear();
  ec = persisted_ec;
}

std::vector<std::pair<std::string_view, int64_t>> StoredFile::StateValues()
    const {
  std::vector<std::pair<std::string_view, int64_t>> values;
  StateValuesInto(&values);
  return values;
}

void StoredFile::StateValuesInto(
    std::vector<std::pair<std::string_view, int64_t>>* values) const {
  values->clear();
  if (format.has_value()) {
    values->emplace_back("block_size", format->block_size);
    values->emplace_back("object_size", format->object_size);
    values->emplace_back("crc_method", static_cast<int>(format->crc_method));
    values->emplace_back("persistent_block_length",
                         format->persistent_block_length ? 1 : 0);
  }
  values->emplace_back("size", persisted_size);
  values->emplace_back("epoch", epoch);
  values->emplace_back("frozen", frozen ? 1 : 0);
  values->emplace_back("last_version", last_version);
  values->emplace_back("lost", lost ? 1 : 0);
  values->emplace_back("ec", persisted_ec.present ? 1 : 0);
  values->emplace_back("ec_dirty", persisted_ec.dirty ? 1 : 0);
  values->emplace_back("ec_commit_id", persisted_ec.commit_id);
  values->emplace_back("ec_ungracefully_closed",
                       persisted_ec.ungracefully_closed ? 1 : 0);
}

namespace {

void AppendLine(std::string_view key, int64_t value, std::string* out) {
  char number[24];
  const auto [end, ec] = std::to_chars(number, number + sizeof(number), value);
  out->append(key);
  out->push_back('=');
  out->append(number, end);
  out->push_back('\n');
}

void AppendObjectLine(int64_t object, int64_t value, std::string* out) {
  char key[32] = "oci.";
  const auto [end, ec] = std::to_chars(key + 4, key + sizeof(key), object);
  AppendLine(std::string_view(key, static_cast<size_t>(end - key)), value, out);
}

// The log is written anew with the state file once it has as many lines
// as the state file, or this many: a file of a few objects then folds its
// log in once every few hundred commits, not every few dozen.
constexpr int64_t kMinStateLogLines = 1024;

}  // namespace

void StoredFile::WriteState() {
  // In memory the thread keeps: most calls (every write-out's) find that
  // nothing but the last version changed, and write nothing.
  thread_local std::vector<std::pair<std::string_view, int64_t>> values;
  StateValuesInto(&values);
  if (written_state.has_value() && persisted_ec.changed.empty() &&
      !StateChanged(values)) {
    return;
  }
  if (!written_state.has_value() && mkdir(path.c_str(), 0755) != 0 &&
      errno != EEXIST) {
    DiskFailure("cannot create", path);
  }
  if (!written_state.has_value() ||
      log_lines >= std::max(kMinStateLogLines, state_lines)) {
    RewriteState(values);
  } else {
    AppendState(values);
  }
  persisted_ec.changed.clear();
  ClearIdsInHeaders();
  written_state = values;
  on_disk = true;
  ++state_seq;
}

bool StoredFile::StateChanged(
    const std::vector<std::pair<std::string_view, int64_t>>& values) const {
  if (written_state->size() != values.size()) {
    return true;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [key, value] = values[i];
    const auto& [was_key, was] = (*written_state)[i];
    if (was_key != key || (was != value && key != "last_version")) {
      return true;
    }
  }
  return false;
}

void StoredFile::RewriteState(
    const std::vector<std::pair<std::string_view, int64_t>>& values) {
  // The log of the state file replaced names another generation: should
  // its removal not happen, it no longer counts.
  const int64_t generation = log_generation + 1;
  std::string text;
  for (const auto& [key, value] : values) {
    AppendLine(key, value, &text);
  }
  AppendLine("log_generation", generation, &text);
  AppendLine("state_seq", state_seq, &text);
  int64_t object_lines = 0;
  const std::vector<int64_t>& ids = persisted_ec.object_commit_ids;
  for (size_t object = 0; object < ids.size(); ++object) {
    if (ids[object] != 0) {
      AppendObjectLine(static_cast<int64_t>(object), ids[object], &text);
      ++object_lines;
    }
  }
  const std::string temporary = path + "/state.tmp";
  {
    Fd out(descriptors->OpenUnkept(
        temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.ok()) {
      DiskFailure("cannot write", temporary);
    }
    WriteFully(out.get(), text.data(), text.size(), 0, temporary);
  }
  if (rename(temporary.c_str(), (path + "/state").c_str()) != 0) {
    DiskFailure("cannot rename", temporary);
  }
  log_file.reset();
  descriptors->Forget(path + "/state.log");
  if (unlink((path + "/state.log").c_str()) != 0 && errno != ENOENT) {
    // Appending to the old log would lose what follows: it must go.
    written_state.reset();
    DiskFailure("cannot remove", path + "/state.log");
  }
  log_generation = generation;
  log_bytes = 0;
  state_lines = static_cast<int64_t>(values.size()) + 2 + object_lines;
  log_lines = 0;
}

void StoredFile::AppendState(
    const std::vector<std::pair<std::string_view, int64_t>>& values) {
  std::string text;
  int64_t lines = 0;
  if (log_lines == 0) {
    AppendLine("generation", log_generation, &text);
    ++lines;
  }
  // The keys come in a fixed order: with the same keys as last time each
  // is compared with the one at its place, not looked for.
  const bool same_keys = written_state->size() == values.size();
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [key, value] = values[i];
    const auto was =
        same_keys && (*written_state)[i].first == key
            ? written_state->begin() + static_cast<ptrdiff_t>(i)
            : std::find_if(written_state->begin(), written_state->end(),
                           [key = key](const auto& entry) {
                             return entry.first == key;
                           });
    if (was == written_state->end() || was->second != value) {
      AppendLine(key, value, &text);
      ++lines;
    }
  }
  for (const int64_t object : persisted_ec.changed) {
    AppendObjectLine(object, persisted_ec.ObjectCommitId(object), &text);
    ++lines;
  }
  for (const int64_t object : ids_in_headers) {
    if (persisted_ec.changed.count(object) == 0) {
      AppendObjectLine(object, persisted_ec.ObjectCommitId(object), &text);
      ++lines;
    }
  }
  // Last: the append counts once this line is in.
  AppendLine("state_seq", state_seq, &text);
  ++lines;
  const std::string log_path = path + "/state.log";
  std::shared_ptr<const OpenFile> log = log_file.lock();
  if (log != nullptr) {
    log->MarkUsed();
  } else {
    log = descriptors->Get(log_path, true);
    log_file = log;
  }
  // One write: the lines of an update arrive together.
  const ssize_t n = pwrite(log->get(), text.data(), text.size(), log_bytes);
  if (n != static_cast<ssize_t>(text.size())) {
    // What went out in part must not be appended to.
    written_state.reset();
    DiskFailure("cannot write", log_path);
  }
  log_lines += lines;
  log_bytes += n;
}

void StoredFile::WriteObjectHeader(int fd, int64_t object,
                                   int64_t version) const {
  char header[kObjectHeaderSize];
  FillObjectHeader(version, persisted_ec.ObjectCommitId(object), state_seq,
                   header);
  WriteFully(fd, header, sizeof(header), TableOffset(), ObjectPath(object));
}

std::vector<StoredFile::StoredBlock> StoredFile::ViewBlocks(int64_t object,
                                                            int32_t first,
                                                            int32_t end,
                                                            std::string* span) {
  std::vector<StoredBlock> blocks(static_cast<size_t>(end - first));
  std::vector<BlockRecord> records(blocks.size());
  // A kept table is of an object on disk: most reads need not look for the
  // object among all of the file's, nor for its file in the cache.
  std::shared_ptr<const OpenFile> file;
  const bool kept =
      CopyKeptRecords(object, first, records.data(), records.size(), &file);
  bool on_disk = kept;
  if (!kept) {
    const auto info = objects.find(object);
    on_disk = info != objects.end() && info->second.on_disk;
  }
  if (on_disk) {
    const std::string object_path = ObjectPath(object);
    if (file == nullptr) {
      file = descriptors->Get(object_path, false);
      if (file != nullptr) {
        CopyTableRecords(object, file, object_path, first, records.data(),
                         records.size());
      }
    }
    if (file != nullptr) {
      // One read for the whole span; holes in it cost nothing.
      const size_t bs = static_cast<size_t>(format->block_size);
      // Sized without zeroing what the read overwrites when the span
      // is that large already: only what lies beyond the file's end is
      // zeroed.
      span->resize(blocks.size() * bs);
      const size_t got = ReadFully(
          file->get(), span->data(), span->size(),
          static_cast<off_t>(first) * format->block_size, object_path);
      std::fill(span->begin() + static_cast<ptrdiff_t>(got), span->end(), '\0');
      for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i].record = records[i];
        if ((records[i].flags & kBlockPresent) != 0) {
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

namespace {

// Records [first, first + count) of `records` into `out`; those beyond
// its end are empty.
void CopyRecords(const std::vector<BlockRecord>& records, int32_t first,
                 BlockRecord* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(first) + i;
    out[i] = at < records.size() ? records[at] : BlockRecord{};
  }
}

}  // namespace

bool StoredFile::CopyKeptRecords(int64_t object, int32_t first,
                                 BlockRecord* out, size_t count,
                                 std::shared_ptr<const OpenFile>* file) const {
  std::lock_guard<std::mutex> lock(tables_mu);
  const auto table = tables.find(object);
  if (table == tables.end()) {
    return false;
  }
  CopyRecords(table->second.records, first, out, count);
  *file = table->second.file.lock();
  if (*file != nullptr) {
    (*file)->MarkUsed();
  }
  return true;
}

void StoredFile::CopyTableRecords(int64_t object,
                                  const std::shared_ptr<const OpenFile>& file,
                                  const std::string& object_path, int32_t first,
                                  BlockRecord* out, size_t count) {
  std::lock_guard<std::mutex> lock(tables_mu);
  auto table = tables.find(object);
  if (table == tables.end()) {
    // One object's table is at most a record per block of the format.
    std::vector<BlockRecord> records(
        static_cast<size_t>(format->blocks_per_object()));
    const size_t got =
        ReadFully(file->get(), reinterpret_cast<char*>(records.data()),
                  records.size() * sizeof(BlockRecord),
                  TableOffset() + kObjectHeaderSize, object_path);
    records.resize(got / sizeof(BlockRecord));
    records.shrink_to_fit();
    KeepTableUnmutexed(object, std::move(records), file);
    table = tables.find(object);
  } else {
    table->second.file = file;
  }
  CopyRecords(table->second.records, first, out, count);
}

std::shared_ptr<const OpenFile> StoredFile::ObjectFile(int64_t object,
                                                       bool create) const {
  {
    std::lock_guard<std::mutex> lock(tables_mu);
    const auto table = tables.find(object);
    if (table != tables.end()) {
      if (std::shared_ptr<const OpenFile> file = table->second.file.lock()) {
        file->MarkUsed();
        return file;
      }
    }
  }
  return descriptors->Get(ObjectPath(object), create);
}

void StoredFile::ForgetTable(int64_t object) {
  std::lock_guard<std::mutex> lock(tables_mu);
  const auto table = tables.find(object);
  if (table != tables.end()) {
    table_records -= table->second.records.size();
    tables.erase(table);
  }
}

void StoredFile::KeepTableUnmutexed(int64_t object,
                                    std::vector<BlockRecord> records,
                                    std::shared_ptr<const OpenFile> file) {
  if (table_records + records.size() > kMaxTableRecords) {
    // A file larger than the bound keeps the tables of its latest reads
    // and write-outs only.
    tables.clear();
    table_records = 0;
  }
  table_records += records.size();
  tables.insert_or_assign(object, KeptTable{std::move(records), file});
}

void StoredFile::TableWrittenOut(int64_t object, bool made,
                                 std::shared_ptr<const OpenFile> file) {
  const auto first = pending.lower_bound({object, 0});
  std::lock_guard<std::mutex> lock(tables_mu);
  const auto table = tables.find(object);
  if (table == tables.end() && !made) {
    return;
  }
  // A made object's file holds exactly the records that went out.
  std::vector<BlockRecord> fresh;
  std::vector<BlockRecord>& records =
      table == tables.end() ? fresh : table->second.records;
  const size_t had = records.size();
  for (auto it = first; it != pending.end() && it->first.first == object;
       ++it) {
    const auto block = static_cast<size_t>(it->first.second);
    if (block >= records.size()) {
      records.resize(block + 1);
    }
    records[block] = it->second.record;
  }
  if (table == tables.end()) {
    KeepTableUnmutexed(object, std::move(fresh), std::move(file));
  } else {
    table_records += records.size() - had;
    table->second.file = std::move(file);
  }
}

Block StoredFile::LoadBlock(int64_t object, int32_t block) {
  std::string span;
  const StoredBlock stored = ViewBlocks(object, block, block + 1, &span)[0];
  Block copy;
  copy.record = stored.record;
  copy.data.Assign(stored.data);
  return copy;
}

int64_t StoredFile::WriteOut() {
  if (!format.has_value()) {
    return 0;
  }
  // Data that the stripe's last commit does not vouch for goes out below:
  // the stripe is durably dirty first, so that no crash in between leaves
  // a clean stripe with data and commit ids past its commit.
  const bool dirties =
      ec.present && ec.dirty && !persisted_ec.dirty && !pending.empty();
  if (dirties) {
    persisted_ec.present = persisted_ec.dirty = true;
  }
  if (!on_disk || !written_state.has_value() || dirties) {
    WriteState();  // creates the directory
  }
  // Each object goes to files of its own: they go out side by side, and
  // only then leave memory, one after the other. The versions they carry
  // may be newer than the state's last one, which is written only when
  // something else changes: Load takes the newest of both. Their headers
  // carry their commit ids as they become durable now.
  // Both lists in memory the thread keeps: a coded commit writes out one
  // object, and allocated nothing else here. The files leave the list
  // before the call returns, so that it holds no descriptor open.
  thread_local std::vector<std::pair<int64_t, int64_t>> out;  // object, version
  thread_local std::vector<std::shared_ptr<const OpenFile>> files;
  out.clear();
  for (auto it = pending.begin(); it != pending.end();
       it = pending.lower_bound({it->first.first + 1, 0})) {
    out.emplace_back(it->first.first, objects[it->first.first].version);
  }
  files.assign(out.size(), nullptr);
  struct DropFiles {
    ~DropFiles() { files.clear(); }
  } drop_files;
  try {
    if (out.size() == 1) {
      files[0] = WriteObjectFiles(out[0].first, out[0].second,
                                  ec.ObjectCommitId(out[0].first));
    } else {
      // The pool's threads have lists of their own: the job names these.
      auto& out_here = out;
      auto& files_here = files;
      WriteOutThreads().RunAll(out.size(), [&](size_t i) {
        files_here[i] = WriteObjectFiles(out_here[i].first, out_here[i].second,
                                         ec.ObjectCommitId(out_here[i].first));
      });
    }
  } catch (...) {
    for (const auto& [object, version] : out) AfterFailedWriteOut(object);
    throw;
  }
  int64_t written = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    written +=
        ReleaseWrittenObject(out[i].first, out[i].second, std::move(files[i]));
  }
  persisted_size = size;
  PersistEc();
  for (const auto& [object, version] : out) {
    // Durable in its header: the state need not write for it.
    if (object < kMaxEcObjects && persisted_ec.changed.erase(object) > 0) {
      AddIdInHeader(object);
    }
  }
  WriteState();
  return written;
}

int64_t StoredFile::WriteOutSome() {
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
    if ((it->second.record.flags & kBlockPresent) != 0) {
      end = std::max(
          end, object * format->object_size +
                   it->first.second * static_cast<int64_t>(format->block_size) +
                   it->second.record.length);
    }
  }
  const int64_t written = WriteOutObject(object);
  // A cut since the write left no pending block beyond the size.
  persisted_size = std::max(persisted_size, std::min(size, end));
  WriteState();
  return written;
}

int64_t StoredFile::WriteOutObject(int64_t object) {
  const int64_t version = objects[object].version;
  std::shared_ptr<const OpenFile> file;
  try {
    file =
        WriteObjectFiles(object, version, persisted_ec.ObjectCommitId(object));
  } catch (...) {
    AfterFailedWriteOut(object);
    throw;
  }
  return ReleaseWrittenObject(object, version, std::move(file));
}

std::shared_ptr<const OpenFile> StoredFile::WriteObjectFiles(
    int64_t object, int64_t version, int64_t commit_id) const {
  const int64_t bs = format->block_size;
  const off_t table_at = TableOffset();
  const auto first = pending.lower_bound({object, 0});
  // Named by a failure only: the file is mostly reached without its path.
  const std::function<std::string()> object_path = [this, object] {
    return ObjectPath(object);
  };
  std::shared_ptr<const OpenFile> file = ObjectFile(object, true);
  const int fd = file->get();
  // Runs of consecutive blocks go out in one write of their data and
  // one of their table entries, as a service batches its writes; a run
  // from the first block to the last goes out in one write of both, the
  // table lying right behind the data.
  bool header_written = false;
  // In memory the thread keeps (each write-out of an object runs on one
  // thread throughout): a write-out of one run allocates nothing here.
  thread_local std::vector<BlockRecord> records;
  thread_local std::vector<iovec> data_run;
  auto it = first;
  while (it != pending.end() && it->first.first == object) {
    const int32_t run_start = it->first.second;
    records.clear();
    data_run.clear();
    int32_t data_run_start = run_start;
    off_t data_run_end = 0;
    auto flush_data = [&] {
      WriteVectorFully(fd, &data_run, data_run_start * bs, object_path);
      data_run.clear();
    };
    for (; it != pending.end() && it->first.first == object &&
           it->first.second == run_start + static_cast<int32_t>(records.size());
         ++it) {
      const int32_t block = it->first.second;
      const Block& b = it->second;
      records.push_back(b.record);
      if ((b.record.flags & kBlockPresent) != 0) {
        if (data_run.empty()) {
          data_run_start = block;
        } else if (data_run.size() == kMaxIovecs) {
          flush_data();
          data_run_start = block;
        }
        // pwritev only reads the buffers.
        const std::string_view bytes = b.data.view();
        data_run.push_back({const_cast<char*>(bytes.data()), bytes.size()});
        data_run_end = block * bs + static_cast<off_t>(bytes.size());
        if (b.data.size() != static_cast<size_t>(bs)) {
          flush_data();
        }
        continue;
      }
      if (!data_run.empty()) {
        flush_data();
      }
      if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block * bs,
                    bs) != 0) {
        const std::string zeros(static_cast<size_t>(bs), '\0');
        WriteFully(fd, zeros.data(), zeros.size(), block * bs, object_path);
      }
    }
    if (run_start == 0) {
      // The header lies right before the first block's entry: both go in
      // one write, behind the run's data when that ends at the table.
      char header[kObjectHeaderSize];
      FillObjectHeader(version, commit_id, state_seq, header);
      const iovec head[] = {
          {header, sizeof(header)},
          {records.data(), records.size() * sizeof(BlockRecord)}};
      if (!data_run.empty() && data_run_end == table_at) {
        data_run.insert(data_run.end(), std::begin(head), std::end(head));
        flush_data();
      } else {
        if (!data_run.empty()) {
          flush_data();
        }
        data_run.assign(std::begin(head), std::end(head));
        WriteVectorFully(fd, &data_run, table_at, object_path);
      }
      header_written = true;
      continue;
    }
    if (!data_run.empty()) {
      flush_data();
    }
    WriteFully(fd, reinterpret_cast<const char*>(records.data()),
               records.size() * sizeof(BlockRecord),
               table_at + kObjectHeaderSize +
                   run_start * static_cast<off_t>(sizeof(BlockRecord)),
               object_path);
  }
  if (!header_written) {
    char header[kObjectHeaderSize];
    FillObjectHeader(version, commit_id, state_seq, header);
    WriteFully(fd, header, sizeof(header), table_at, object_path);
  }
  return file;
}

void StoredFile::AfterFailedWriteOut(int64_t object) {
  ForgetTable(object);
  ObjectInfo& info = objects[object];
  const std::string object_path = ObjectPath(object);
  if (!info.on_disk) {
    descriptors->Forget(object_path);
    if (unlink(object_path.c_str()) == 0 || errno == ENOENT) {
      return;
    }
    // Left behind: the disk's from now on, as a restart finds it.
    info.on_disk = true;
  }
  try {
    const std::shared_ptr<const OpenFile> file =
        descriptors->Get(object_path, false);
    if (file == nullptr) {
      return;
    }
    const ObjectHeader header =
        ReadObjectHeader(file.get(), TableOffset(), object_path);
    info.persisted_version = header.version;
    const std::optional<HeaderCommitId>& carried = header.carried;
    // A header of this write-out is newer than the state (see Load).
    if (carried.has_value() && carried->state_seq == state_seq &&
        MayHaveCommitId(object)) {
      persisted_ec.SetObjectCommitId(object, carried->commit_id);
      persisted_ec.changed.erase(object);
      AddIdInHeader(object);
    }
  } catch (const DataServiceError&) {
    // Unreadable: the disk is broken, the next write-out tries again.
  }
}

int64_t StoredFile::ReleaseWrittenObject(int64_t object, int64_t version,
                                         std::shared_ptr<const OpenFile> file) {
  ObjectInfo& info = objects[object];
  const bool made = !info.on_disk;
  info.persisted_version = version;
  info.on_disk = true;
  TableWrittenOut(object, made, std::move(file));
  const auto first = pending.lower_bound({object, 0});
  int64_t written = 0;
  // The thread's, empty between write-outs (GiveBack empties it).
  thread_local std::vector<PendingNode> nodes;
  nodes.clear();
  for (auto it = first; it != pending.end() && it->first.first == object;) {
    written += static_cast<int64_t>(it->second.data.size());
    nodes.push_back(pending.extract(it++));
  }
  pending_bytes -= written;
  spare->GiveBack(&nodes);
  return written;
}

int64_t StoredFile::Cut(int64_t new_size) {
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
    if (object < new_size / os ||
        (object == new_size / os && new_size % os != 0)) {
      ++it;
      continue;
    }
    descriptors->Forget(ObjectPath(object));
    ForgetTable(object);
    unlink(ObjectPath(object).c_str());
    drop_pending(object, 0);
    it = objects.erase(it);
  }
  const int64_t last = new_size / os;
  const int64_t in_object = new_size % os;
  const auto info = objects.find(last);
  if (in_object > 0 && info != objects.end()) {
    const int32_t first_gone = static_cast<int32_t>((in_object + bs - 1) / bs);
    drop_pending(last, first_gone);
    const std::string object_path = ObjectPath(last);
    const std::shared_ptr<const OpenFile> file =
        info->second.on_disk ? descriptors->Get(object_path, false) : nullptr;
    if (info->second.on_disk) {
      ForgetTable(last);
    }
    if (file != nullptr) {
      // The table loses the blocks' records, which makes them read as
      // never written; their bytes go too, as far as the disk can punch
      // them out (none of them is read without its record).
      if (ftruncate(file->get(), TableOffset() + kObjectHeaderSize +
                                     first_gone * static_cast<off_t>(sizeof(
                                                      BlockRecord))) != 0) {
        DiskFailure("cannot truncate", object_path);
      }
      const off_t cut_from = static_cast<off_t>(first_gone) * bs;
      if (cut_from < os) {
        fallocate(file->get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  cut_from, os - cut_from);
      }
    }
    if (!format->persistent_block_length && in_object % bs != 0) {
      ZeroTail(last, static_cast<int32_t>(in_object / bs),
               static_cast<size_t>(in_object % bs));
    }
    info->second.version = NextVersion();
    if (file != nullptr) {
      WriteObjectHeader(file->get(), last, info->second.version);
      info->second.persisted_version = info->second.version;
    }
  }
  size = persisted_size = new_size;
  pending_bytes -= dropped;
  DropEcObjectsFrom(new_size);
  return dropped;
}

std::vector<StoredFile::StoredBlock> StoredFile::KeptBlocks(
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
    if ((block.record.flags & kBlockPresent) == 0 || !block.data.shared() ||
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

void StoredFile::ReadBlocks(
    const ReadRange& range,
    google::protobuf::RepeatedPtrField<osd::BlockMetadata>* block_metadata,
    std::string* data, std::atomic<int64_t>* checksum_errors,
    SharedSlice* shared) {
  const Format& format = *this->format;
  const int64_t os = format.object_size;
  const int64_t bs = format.block_size;
  CheckObjectNumber(range.object, os);
  if (range.offset < 0 || range.length < 0 || range.offset > os) {
    Invalid("read of " + std::to_string(range.length) + " bytes at " +
            std::to_string(range.offset) + " does not fit the object");
  }
  const int64_t object_start = range.object * os;
  const int64_t end_in_object = std::clamp<int64_t>(size - object_start, 0, os);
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
  // Taken the first time a block needs it: most reads have none unwritten.
  std::optional<uint32_t> zero_crc;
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
    if ((block.record.flags & kBlockPresent) != 0) {
      if (range.verify_crc &&
          format.crc_method != pbrpc::OnDiskFormat::NO_CRC &&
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
      if ((block.record.flags & kBlockDeallocated) != 0) {
        md->set_deallocated(true);
      } else {
        md->set_padding_block(true);
      }
      if (!zero_crc.has_value()) {
        zero_crc = BlockCrc(format.crc_method, {}, static_cast<size_t>(bs));
      }
      md->set_crc(static_cast<int32_t>(*zero_crc));
      // Kept blocks are all present: this slot is the answer's own.
      std::memset(data->data() + (b - first) * bs, 0, static_cast<size_t>(bs));
    }
  }
  if (kept) {
    shared->buffer = std::move(kept_buffer);
    shared->bytes = std::string_view(slots, answer_size);
    return;
  }
  data->resize(answer_size);
}

void StoredFile::ZeroTail(int64_t object, int32_t block, size_t from) {
  const auto key = std::make_pair(object, block);
  const auto it = pending.find(key);
  if (it != pending.end() && (it->second.record.flags & kBlockPresent) != 0) {
    std::string& bytes = it->second.data.Own();
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(), '\0');
    it->second.record.crc = BlockCrc(format->crc_method, bytes);
  }
  if (!objects[object].on_disk) {
    return;
  }
  ForgetTable(object);
  const std::string object_path = ObjectPath(object);
  const std::shared_ptr<const OpenFile> file =
      descriptors->Get(object_path, false);
  if (file == nullptr) {
    return;
  }
  BlockRecord record;
  const off_t at = TableOffset() + kObjectHeaderSize +
                   block * static_cast<off_t>(sizeof(BlockRecord));
  ReadFully(file->get(), reinterpret_cast<char*>(&record), sizeof(record), at,
            object_path);
  if ((record.flags & kBlockPresent) == 0) {
    return;
  }
  std::string bytes(static_cast<size_t>(format->block_size), '\0');
  const off_t start = static_cast<off_t>(block) * format->block_size;
  ReadFully(file->get(), bytes.data(), bytes.size(), start, object_path);
  std::fill(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(), '\0');
  record.crc = BlockCrc(format->crc_method, bytes);
  WriteFully(file->get(), bytes.data(), bytes.size(), start, object_path);
  WriteFully(file->get(), reinterpret_cast<const char*>(&record),
             sizeof(record), at, object_path);
}

int64_t StoredFile::PutBlocks(int64_t object,
                              const std::vector<WriteEntry>& entries,
                              const BlockPut& put) {
  const int64_t version = entries.empty() ? 0 : NextVersion();
  bool changed = false;
  int64_t added = 0;
  // A block replaces a pending one in place or takes a spare node with
  // its buffer, taken for the rest of the write at the first miss: a
  // stream of writes allocates nothing per block. The list is the
  // thread's, empty between writes: a write allocates none of its own.
  thread_local std::vector<PendingNode> spare_nodes;
  spare_nodes.clear();
  // The entries come in block order: the pending blocks they replace are
  // found walking forward from the first, not looked up one by one.
  auto cursor = entries.empty()
                    ? pending.end()
                    : pending.lower_bound({object, entries[0].block});
  for (size_t i = 0; i < entries.size(); ++i) {
    const WriteEntry& entry = entries[i];
    const auto key = std::make_pair(object, entry.block);
    while (cursor != pending.end() && cursor->first < key) {
      ++cursor;
    }
    std::optional<Block> existing;
    if (put.only_padding || (!entry.whole && !entry.deallocate)) {
      existing = LoadBlock(object, entry.block);
      if (put.only_padding && existing->record.flags != 0) {
        continue;
      }
    }
    const auto it = cursor != pending.end() && cursor->first == key
                        ? cursor
                        : pending.end();
    Block block;
    PendingNode node;
    int64_t replaced_bytes = 0;
    if (it != pending.end()) {
      replaced_bytes = static_cast<int64_t>(it->second.data.size());
      block.data = std::move(it->second.data);
    } else {
      if (spare_nodes.empty()) {
        spare->Take(entries.size() - i, &spare_nodes);
      }
      if (!spare_nodes.empty()) {
        node = std::move(spare_nodes.back());
        spare_nodes.pop_back();
        block.data = std::move(node.mapped().data);
      }
    }
    FillBlock(object, entry, existing, put, version, &block);
    const int64_t delta =
        static_cast<int64_t>(block.data.size()) - replaced_bytes;
    added += delta;
    pending_bytes += delta;
    if (it != pending.end()) {
      it->second = std::move(block);
    } else if (node.empty()) {
      pending.emplace_hint(cursor, key, std::move(block));
    } else {
      node.key() = key;
      node.mapped() = std::move(block);
      pending.insert(cursor, std::move(node));
    }
    changed = true;
  }
  if (!spare_nodes.empty()) {
    spare->GiveBack(&spare_nodes);  // empties the list
  }
  if (changed) {
    objects[object].version = version;
  }
  return added;
}

void StoredFile::FillBlock(int64_t object, const WriteEntry& entry,
                           const std::optional<Block>& existing,
                           const BlockPut& put, int64_t version, Block* block) {
  const int32_t bs = format->block_size;
  block->record.version = version;
  if (entry.deallocate) {
    block->data.Clear();
    block->record.flags = kBlockDeallocated;
    block->record.crc =
        BlockCrc(format->crc_method, {}, static_cast<size_t>(bs));
    return;
  }
  if (entry.whole && put.shared != nullptr) {
    block->data.Share(put.shared, entry.slot);
  } else if (entry.whole) {
    block->data.Assign(entry.slot);
  } else {
    std::string& bytes = block->data.Own();
    if (existing.has_value() && (existing->record.flags & kBlockPresent) != 0) {
      bytes.assign(existing->data.view());
    } else {
      bytes.assign(static_cast<size_t>(bs), '\0');
    }
    std::copy(entry.slot.begin(), entry.slot.end(),
              bytes.begin() + entry.offset);
  }
  block->record.flags = kBlockPresent;
  block->record.length = static_cast<int32_t>(entry.valid_end);
  // A whole block's checked checksum is its stored one; any other block's
  // is taken over the merged block.
  block->record.crc = entry.whole && entry.whole_block_crc.has_value()
                          ? *entry.whole_block_crc
                          : BlockCrc(format->crc_method, block->data.view());
  size = std::max(size, object * format->object_size +
                            entry.block * static_cast<int64_t>(bs) +
                            entry.valid_end);
}

}  // namespace varnelo::cluster
