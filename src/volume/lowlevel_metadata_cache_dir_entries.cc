// Copyright the libvarnelo authors.

#include "volume/lowlevel_metadata_cache_dir_entries.h"

#include <algorithm>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "volume/iteration_cursor.h"

namespace varnelo {
namespace {

// The rank of the names that precede all others: "" < ".." < "." < rest.
int SpecialRank(const std::string& name) {
  if (name.empty()) return 0;
  if (name == "..") return 1;
  if (name == ".") return 2;
  return 3;
}

template <typename Byte>
bool BytesLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    Byte x = static_cast<Byte>(a[i]);
    Byte y = static_cast<Byte>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

template <typename Byte>
bool NameLess(const std::string& a, const std::string& b) {
  int rank_a = SpecialRank(a);
  int rank_b = SpecialRank(b);
  if (rank_a != 3 || rank_b != 3) return rank_a < rank_b;
  return BytesLess<Byte>(a, b);
}

template <typename Byte>
bool NameLessOrEqual(const std::string& a, const std::string& b) {
  return !NameLess<Byte>(b, a);
}

bool StartsWithNul(const std::string& name) {
  return !name.empty() && name[0] == '\0';
}

}  // namespace

DirNameOrder DirNameLess(bool signed_order) {
  return signed_order ? &NameLess<int8_t> : &NameLess<uint8_t>;
}

DirNameOrder DirNameLessOrEqual(bool signed_order) {
  return signed_order ? &NameLessOrEqual<int8_t> : &NameLessOrEqual<uint8_t>;
}

const CachedDirEntry& LowlevelMetadataCacheDirEntries::EntryPointer::entry()
    const {
  VN_CHECK(chunk != nullptr);
  VN_CHECK(index_in_chunk >= 0);
  VN_CHECK(static_cast<size_t>(index_in_chunk) < chunk->entries.size());
  return chunk->entries[index_in_chunk];
}

LowlevelMetadataCacheDirEntries::LowlevelMetadataCacheDirEntries(
    bool signed_order)
    : signed_order_(signed_order),
      less_(DirNameLess(signed_order)),
      less_or_equal_(DirNameLessOrEqual(signed_order)) {}

void LowlevelMetadataCacheDirEntries::CheckReaddirResponse(
    const std::string& requested_name_or_empty,
    const pbrpc::ReaddirResponse& response, bool signed_order) {
  // Throws for a cursor without bytes after the directory id.
  FromNetworkIterationCursor(response.iteration_cursor());
  if (response.entries_size() == 0) {
    VN_THROW_UNLESS(response.iteration_cursor().empty(),
                    "Empty response but non-empty iteration cursor: "
                        << EscapeForMessage(response.iteration_cursor()));
    VN_THROW_UNLESS(
        !requested_name_or_empty.empty(),
        "Response to request from the beginning of the directory "
        "was empty. This should not happen because of the . entry.");
    return;
  }
  DirNameOrder less = DirNameLess(signed_order);
  for (int i = 0; i < response.entries_size(); ++i) {
    const std::string& name = response.entries(i).name();
    VN_THROW_UNLESS(!name.empty(), "Readdir response holds an empty name");
    VN_THROW_UNLESS(!StartsWithNul(name),
                    "Readdir response holds a name that "
                    "starts with a null byte: "
                        << EscapeForMessage(name));
    if (i > 0) {
      const std::string& previous = response.entries(i - 1).name();
      VN_THROW_UNLESS(less(previous, name),
                      "Readdir response names are not in ascending order: "
                          << EscapeForMessage(previous) << " before "
                          << EscapeForMessage(name));
    }
  }
}

void LowlevelMetadataCacheDirEntries::Clear() {
  chunks_.clear();
  next_cursor_.clear();
  has_beginning_ = false;
}

void LowlevelMetadataCacheDirEntries::InitializeEmpty(
    const pbrpc::Stat& parent_stat, const pbrpc::Stat& own_stat) {
  auto chunk = std::make_shared<CachedReaddirChunk>();
  chunk->entries.push_back(CachedDirEntry{
      parent_stat.file_id(), parent_stat.snapshot_version(), ".."});
  chunk->entries.push_back(
      CachedDirEntry{own_stat.file_id(), own_stat.snapshot_version(), "."});
  chunks_.clear();
  chunks_.push_back(std::move(chunk));
  has_beginning_ = true;
  next_cursor_.clear();
}

void LowlevelMetadataCacheDirEntries::UpdateDirEntries(
    const std::string& requested_name_or_empty,
    const pbrpc::ReaddirResponse& response) {
  CheckReaddirResponse(requested_name_or_empty, response, signed_order_);
  if (response.entries_size() == 0) {
    Clear();
    return;
  }
  auto chunk = std::make_shared<CachedReaddirChunk>();
  chunk->entries.reserve(response.entries_size());
  for (const pbrpc::DirectoryEntry& entry : response.entries()) {
    chunk->entries.push_back(
        CachedDirEntry{entry.has_stbuf() ? entry.stbuf().file_id() : 0,
                       entry.snapshot_version(), entry.name()});
  }
  if (requested_name_or_empty.empty() ||
      requested_name_or_empty != next_cursor_) {
    Clear();
  }
  chunks_.push_back(std::move(chunk));
  next_cursor_ =
      FromNetworkIterationCursor(response.iteration_cursor()).cursor();
  if (requested_name_or_empty.empty()) has_beginning_ = true;
}

int64_t LowlevelMetadataCacheDirEntries::LastChunkWithFirstName(
    const std::string& name, DirNameOrder order) const {
  auto after = std::partition_point(
      chunks_.begin(), chunks_.end(),
      [&](const std::shared_ptr<CachedReaddirChunk>& chunk) {
        return order(chunk->entries.front().name, name);
      });
  return static_cast<int64_t>(after - chunks_.begin()) - 1;
}

int64_t LowlevelMetadataCacheDirEntries::LowerBoundInChunk(
    int64_t chunk_index, const std::string& name) const {
  const std::vector<CachedDirEntry>& entries = chunks_[chunk_index]->entries;
  auto found = std::partition_point(
      entries.begin(), entries.end(),
      [&](const CachedDirEntry& entry) { return less_(entry.name, name); });
  return found - entries.begin();
}

LowlevelMetadataCacheDirEntries::EntryPointer
LowlevelMetadataCacheDirEntries::PointerTo(int64_t chunk_index,
                                           int64_t index_in_chunk) const {
  return EntryPointer{chunks_[chunk_index], chunk_index, index_in_chunk};
}

LowlevelMetadataCacheDirEntries::EntryPointer
LowlevelMetadataCacheDirEntries::FindExact(const std::string& name) const {
  int64_t chunk = LastChunkWithFirstName(name, less_or_equal_);
  if (chunk < 0) return EntryPointer();
  int64_t index = LowerBoundInChunk(chunk, name);
  const std::vector<CachedDirEntry>& entries = chunks_[chunk]->entries;
  if (static_cast<size_t>(index) == entries.size() ||
      entries[index].name != name) {
    return EntryPointer();
  }
  return PointerTo(chunk, index);
}

LowlevelMetadataCacheDirEntries::EntryPointer
LowlevelMetadataCacheDirEntries::FindPrevious(const std::string& name) const {
  int64_t chunk = LastChunkWithFirstName(name, less_);
  if (chunk < 0) return EntryPointer();
  int64_t index = LowerBoundInChunk(chunk, name);
  // The chunk's first name is less than the name, so index > 0.
  VN_CHECK(index > 0) << "entry_iterator != chunk->entries.begin()";
  return PointerTo(chunk, index - 1);
}

LowlevelMetadataCacheDirEntries::EntryPointer
LowlevelMetadataCacheDirEntries::FindExactOrNext(
    const std::string& name) const {
  if (!has_beginning_ && less_(name, chunks_.front()->entries.front().name)) {
    return EntryPointer();
  }
  int64_t chunk = LastChunkWithFirstName(name, less_or_equal_);
  if (chunk < 0) return PointerTo(0, 0);
  int64_t index = LowerBoundInChunk(chunk, name);
  if (static_cast<size_t>(index) < chunks_[chunk]->entries.size()) {
    return PointerTo(chunk, index);
  }
  if (static_cast<size_t>(chunk) + 1 < chunks_.size())
    return PointerTo(chunk + 1, 0);
  return EntryPointer();
}

LowlevelMetadataCacheDirEntries::EntryPointer
LowlevelMetadataCacheDirEntries::Find(const std::string& name_or_empty,
                                      FindMode mode) const {
  // A name never starts with NUL; a cursor of the metadata service may,
  // and it names no cached entry.
  if (StartsWithNul(name_or_empty) || chunks_.empty()) return EntryPointer();
  switch (mode) {
    case kExact:
      return FindExact(name_or_empty);
    case kExactOrPrevious: {
      EntryPointer exact = FindExact(name_or_empty);
      return exact.empty() ? FindPrevious(name_or_empty) : exact;
    }
    case kPrevious:
      return FindPrevious(name_or_empty);
    case kExactOrNext:
      return FindExactOrNext(name_or_empty);
  }
  VN_CHECK(false) << "Should never reach here";
  return EntryPointer();
}

LowlevelMetadataCacheDirEntries::EntryPointer
LowlevelMetadataCacheDirEntries::GetDirEntries(
    const std::string& name_or_empty,
    std::string* next_name_after_output) const {
  EntryPointer found = Find(name_or_empty, kExactOrNext);
  if (found.empty()) return found;
  size_t next_chunk = static_cast<size_t>(found.chunk_index) + 1;
  if (next_chunk < chunks_.size()) {
    VN_CHECK(!chunks_[next_chunk]->entries.empty());
    *next_name_after_output = chunks_[next_chunk]->entries.front().name;
    VN_CHECK(!next_name_after_output->empty());
  } else {
    *next_name_after_output = next_cursor_;
  }
  return found;
}

void LowlevelMetadataCacheDirEntries::AddDirEntry(
    const CachedDirEntry& entry, int64_t max_entries_per_chunk) {
  EntryPointer found = Find(entry.name, kExactOrPrevious);
  if (found.empty()) return;
  if (!next_cursor_.empty() && !less_(entry.name, next_cursor_)) return;
  int64_t chunk_index = found.chunk_index;
  int64_t index = found.index_in_chunk;
  bool same_name = found.entry().name == entry.name;
  found = EntryPointer();  // its reference would force a copy
  if (!same_name) {
    AddEntryToChunk(entry, max_entries_per_chunk, chunk_index, index + 1);
    return;
  }
  std::shared_ptr<CachedReaddirChunk>& chunk = chunks_[chunk_index];
  if (chunk.use_count() != 1)
    chunk = std::make_shared<CachedReaddirChunk>(*chunk);
  chunk->entries[index] = entry;
}

void LowlevelMetadataCacheDirEntries::RemoveDirEntry(const std::string& name) {
  EntryPointer found = Find(name, kExact);
  if (found.empty()) return;
  if (found.chunk->entries.size() == 1) {
    chunks_.erase(chunks_.begin() + found.chunk_index);
    return;
  }
  RemoveRangeFromChunk(std::move(found), 1);
}

void LowlevelMetadataCacheDirEntries::AddEntryToChunk(
    const CachedDirEntry& entry, int64_t max_entries_per_chunk,
    int64_t chunk_index, int64_t insert_index) {
  VN_CHECK(chunk_index >= 0);
  VN_CHECK(static_cast<size_t>(chunk_index) < chunks_.size());
  std::shared_ptr<CachedReaddirChunk>& old_chunk = chunks_[chunk_index];
  VN_CHECK(insert_index >= 0);
  VN_CHECK(static_cast<size_t>(insert_index) <= old_chunk->entries.size());
  if (old_chunk.use_count() != 1) {
    old_chunk = std::make_shared<CachedReaddirChunk>(*old_chunk);
  }
  old_chunk->entries.insert(old_chunk->entries.begin() + insert_index, entry);
  int64_t n = static_cast<int64_t>(old_chunk->entries.size());
  if (n <= max_entries_per_chunk || n < 2) return;
  int64_t first_half = n / 2;
  // A copy of the second half while chunks_ still shares the chunk; then
  // the first half in place once chunks_ let go of it.
  std::shared_ptr<CachedReaddirChunk> second = GetChunkWithRangeRemoved(
      EntryPointer{old_chunk, chunk_index, 0}, first_half);
  EntryPointer tail{std::move(chunks_[chunk_index]), chunk_index, first_half};
  chunks_[chunk_index] =
      GetChunkWithRangeRemoved(std::move(tail), n - first_half);
  chunks_.insert(chunks_.begin() + chunk_index + 1, std::move(second));
}

void LowlevelMetadataCacheDirEntries::RemoveRangeFromChunk(
    EntryPointer entry, int64_t num_to_remove) {
  VN_CHECK(entry.chunk_index >= 0);
  VN_CHECK(static_cast<size_t>(entry.chunk_index) < chunks_.size());
  VN_CHECK(chunks_[entry.chunk_index] == entry.chunk);
  // Released first, so that a chunk nobody else holds is changed in place.
  chunks_[entry.chunk_index].reset();
  int64_t chunk_index = entry.chunk_index;
  chunks_[chunk_index] =
      GetChunkWithRangeRemoved(std::move(entry), num_to_remove);
}

std::shared_ptr<CachedReaddirChunk>
LowlevelMetadataCacheDirEntries::GetChunkWithRangeRemoved(
    EntryPointer entry, int64_t num_to_remove) {
  VN_CHECK(entry.chunk != nullptr);
  VN_CHECK(num_to_remove >= 0);
  VN_CHECK(entry.chunk_index >= 0);
  VN_CHECK(entry.index_in_chunk >= 0);
  const std::vector<CachedDirEntry>& old_entries = entry.chunk->entries;
  int64_t size = static_cast<int64_t>(old_entries.size());
  VN_CHECK(num_to_remove < size) << "a chunk never becomes empty";
  VN_CHECK(entry.index_in_chunk + num_to_remove <= size);
  // Every chunk is made mutable by this class; the const only keeps
  // holders of an EntryPointer from changing it.
  auto chunk =
      std::const_pointer_cast<CachedReaddirChunk>(std::move(entry.chunk));
  if (num_to_remove == 0) return chunk;
  auto begin = entry.index_in_chunk;
  auto end = begin + num_to_remove;
  if (chunk.use_count() == 1) {
    chunk->entries.erase(chunk->entries.begin() + begin,
                         chunk->entries.begin() + end);
    return chunk;
  }
  auto copy = std::make_shared<CachedReaddirChunk>();
  copy->entries.reserve(size - num_to_remove);
  copy->entries.insert(copy->entries.end(), chunk->entries.begin(),
                       chunk->entries.begin() + begin);
  copy->entries.insert(copy->entries.end(), chunk->entries.begin() + end,
                       chunk->entries.end());
  return copy;
}

}  // namespace varnelo
