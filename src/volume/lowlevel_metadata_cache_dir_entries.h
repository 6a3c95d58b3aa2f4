// Copyright the libvarnelo authors.
//
// The cached listing of one directory: an ordered, contiguous run of the
// directory's names split into chunks. A listing request from a name is
// answered with the rest of one chunk and the name or cursor at which the
// listing continues; readdir answers are merged in; single names are
// inserted and removed after local creates, unlinks and renames.
//
//   LowlevelMetadataCacheDirEntries listing(/*signed_order=*/false);
//   listing.UpdateDirEntries("", response);   // the first chunk
//   std::string next;
//   auto pointer = listing.GetDirEntries("b", &next);
//   for (size_t i = pointer.index_in_chunk; i < pointer.chunk->entries.size();
//   ++i) ...
//
// Chunks are shared and immutable once handed out: a change copies a chunk
// whenever anyone besides the listing holds it, so an EntryPointer can be
// walked after the owner's lock is released. Names never start with a NUL
// byte (a cursor of the metadata service may); such a name finds nothing.
//
// Thread-safety: none of its own. The owning stat cache entry is touched
// only under the cache map's stripe lock of its key, and so is this object;
// the chunk of an EntryPointer may be read on any thread.

#ifndef VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_DIR_ENTRIES_H_
#define VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_DIR_ENTRIES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metadata/MRCLOWLEVEL.pb.h"

namespace varnelo {

struct CachedDirEntry {
  // From the answer's stbuf; 0 when the answer carried no stat.
  int64_t file_id = 0;
  int64_t snapshot_version = 0;
  // Never empty.
  std::string name;
};

// Never empty; entries in name order.
struct CachedReaddirChunk {
  std::vector<CachedDirEntry> entries;
};

// A strict order of names: the empty name first, then "..", then ".",
// then byte by byte (a proper prefix first), the bytes compared as signed
// values for a directory of ORDER_SIGNED and as unsigned ones otherwise.
using DirNameOrder = bool (*)(const std::string& a, const std::string& b);
DirNameOrder DirNameLess(bool signed_order);
DirNameOrder DirNameLessOrEqual(bool signed_order);

class LowlevelMetadataCacheDirEntries {
 public:
  enum FindMode {
    kExact = 0,
    kExactOrPrevious = 1,
    kPrevious = 2,
    kExactOrNext = 3
  };

  struct EntryPointer {
    // Empty: not found. Keeps the chunk alive.
    std::shared_ptr<const CachedReaddirChunk> chunk;
    int64_t chunk_index = -1;
    int64_t index_in_chunk = -1;

    bool empty() const { return chunk == nullptr; }
    const CachedDirEntry& entry() const;
  };

  explicit LowlevelMetadataCacheDirEntries(bool signed_order);

  // Throws VarneloException, before anything changes, for an answer that
  // cannot be merged: an empty name, one that starts with NUL, names that
  // are not strictly ascending in the given order, a cursor that is not a
  // valid position, an empty answer that names a cursor or answers a
  // request from the beginning of the directory.
  static void CheckReaddirResponse(const std::string& requested_name_or_empty,
                                   const pbrpc::ReaddirResponse& response,
                                   bool signed_order);

  void Clear();
  bool empty() const { return chunks_.empty(); }
  bool IsComplete() const { return has_beginning_ && next_cursor_.empty(); }
  bool signed_order() const { return signed_order_; }
  size_t chunk_count() const { return chunks_.size(); }
  const std::string& next_cursor() const { return next_cursor_; }

  // The listing of a directory known to be empty: "..", then ".".
  void InitializeEmpty(const pbrpc::Stat& parent_stat,
                       const pbrpc::Stat& own_stat);

  // Merges one readdir answer to a request from `requested_name_or_empty`
  // (empty: the beginning). An answer that does not continue the run at
  // next_cursor() replaces it. Throws as CheckReaddirResponse.
  void UpdateDirEntries(const std::string& requested_name_or_empty,
                        const pbrpc::ReaddirResponse& response);

  EntryPointer Find(const std::string& name_or_empty, FindMode mode) const;

  // The first entry at or after the name; the caller emits from it to the
  // end of its chunk. `next_name_after_output` receives the first name of
  // the following chunk, or next_cursor() after the last chunk; it is left
  // alone when nothing is found.
  EntryPointer GetDirEntries(const std::string& name_or_empty,
                             std::string* next_name_after_output) const;

  // Inserts the name or replaces its entry in place; a name before the
  // run or after its end is ignored.
  void AddDirEntry(const CachedDirEntry& entry, int64_t max_entries_per_chunk);
  void RemoveDirEntry(const std::string& name);

  // The chunk-level steps of the two above.
  void AddEntryToChunk(const CachedDirEntry& entry,
                       int64_t max_entries_per_chunk, int64_t chunk_index,
                       int64_t insert_index);
  // Both take the pointer's reference: a chunk that nobody else holds is
  // changed in place, a shared one is copied.
  void RemoveRangeFromChunk(EntryPointer entry, int64_t num_to_remove);
  std::shared_ptr<CachedReaddirChunk> GetChunkWithRangeRemoved(
      EntryPointer entry, int64_t num_to_remove);

 private:
  EntryPointer FindExact(const std::string& name) const;
  EntryPointer FindPrevious(const std::string& name) const;
  EntryPointer FindExactOrNext(const std::string& name) const;
  // The last chunk whose first name stands in `order` to the name; -1 when
  // none does.
  int64_t LastChunkWithFirstName(const std::string& name,
                                 DirNameOrder order) const;
  // The first entry of the chunk not less than the name.
  int64_t LowerBoundInChunk(int64_t chunk_index, const std::string& name) const;
  EntryPointer PointerTo(int64_t chunk_index, int64_t index_in_chunk) const;

  const bool signed_order_;
  const DirNameOrder less_;
  const DirNameOrder less_or_equal_;
  std::vector<std::shared_ptr<CachedReaddirChunk>> chunks_;
  std::string next_cursor_;
  bool has_beginning_ = false;
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_DIR_ENTRIES_H_
