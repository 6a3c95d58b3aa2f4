// Copyright the libvarnelo authors.
//
// StoredFile: one storage file of the test data store, in memory and as it
// lies on disk. On disk a storage file is a directory with a small state
// file "state" (lines "key=value": on-disk format, durable size, truncate
// epoch, frozen and lost flags, the last version handed out and the
// durable coded state, one "oci.<object>" line per object commit id) and
// per object one sparse file "<object>.o": the object's data at its
// offsets in the object, then, from the object size on, its block table:
// a header of the object's magic, version and commit id, then one
// BlockRecord per block (checksum, version, valid length, whether it was
// written or deallocated). One file, so that an object costs one open
// descriptor and a write-out that reaches the object's end writes data
// and table in one call. Blocks never written read as padding blocks of
// zeros; deallocated blocks as zeros marked deallocated.
//
// An object's header also carries the object's commit id as its file
// holds it, so that a coded commit writes the object's file alone: the
// state file takes only what else changed. Which of the two is newer is
// told by the state sequence number: every state write (file or log
// append) is made at `state_seq`, which then goes up by one, and a header
// carries the `state_seq` of its moment, that of the next state write. A
// header thus wins over the state where its number is above the state's;
// a state write holds every commit id that went out in headers since the
// last one (`ids_in_headers`), so that a header at or below its number
// has nothing newer. Each append to the state's log ends with the line of
// its number: an append cut short counts not at all.
//
// An object's block table, once a read needed it or a write-out made the
// object's file, stays in memory as its file holds it (`tables`): later
// reads take their records from there and read only the data. Whatever
// changes a table updates the copy with it (a write-out) or drops it
// (cuts, zeroed tails, resets).
//
// In memory the file holds its blocks not yet written out (pending, by
// object and block) over what the disk has, its size and coded state both
// as they are and as they are durable, so that losing what was not written
// out (DataStore::LoseUnsyncedWrites) goes back to the durable ones.
// Versions are the wall clock's microseconds, never going back within a
// file. What a request asks for is checked by the store before it reaches
// the file, but object numbers and ranges of reads are checked here too.
//
// Thread-safety: the store takes `mu` before it touches anything else of
// the file (DataStore::LockFile) and holds it through every method, but
// for the reads that copy blocks out (ReadBlocks) with mu released while
// they count in `readers`: those change nothing, and everything else waits
// for them. Write-outs spread the objects of one file over the threads of
// a pool shared by every store of the process, the caller's thread holding
// mu throughout.

#ifndef VARNELO_TESTING_CLUSTER_STORED_FILE_H_
#define VARNELO_TESTING_CLUSTER_STORED_FILE_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block_bytes.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"
#include "pending_blocks.h"

namespace varnelo::cluster {

class DescriptorCache;
struct OpenFile;

// One read's parameters, whichever request carried them.
struct ReadRange {
  int64_t object = 0;
  int64_t offset = 0;
  int64_t length = 0;
  bool verify_crc = false;
  bool include_block_versions = false;
};

// The bytes of an object's header, at the object size in its file: magic,
// version, commit id, state sequence number, a CRC-32C of the last two and
// four bytes of zeros; the block records follow.
inline constexpr off_t kObjectHeaderSize = 40;

// Checks an object number against the format: the object's last byte must
// have a file offset that a signed 64-bit number holds. Throws
// DataServiceError.
void CheckObjectNumber(int64_t object, int64_t object_size);

// The erasure-coding state of one stripe as the store keeps it.
struct EcRecord {
  bool present = false;  // some coded request touched the stripe
  bool dirty = false;
  int64_t commit_id = 0;
  bool ungracefully_closed = false;
  // Indexed by object, from object 0 to the last one whose id is not 0
  // (empty when none has one); objects in between without one hold 0. A
  // lookup in a large stripe is one load, not a walk through a tree.
  std::vector<int64_t> object_commit_ids;
  // Objects whose id changed since the record was last passed on (ec to
  // persisted_ec, persisted_ec to the disk).
  std::set<int64_t> changed;

  int64_t ObjectCommitId(int64_t object) const;
  void SetObjectCommitId(int64_t object, int64_t id);
  // The ids as the client keeps them: one per object from object 0 to the
  // last one with an id.
  void Fill(osd::EcState* state, bool include_object_commit_ids) const;
  // Whether `expected` (one id per object from object 0) is what the
  // stripe has; objects beyond either list count as 0.
  bool Matches(const google::protobuf::RepeatedField<int64_t>& expected) const;
};

struct ObjectInfo {
  int64_t version = 0;
  int64_t persisted_version = 0;
  bool on_disk = false;
};

// One block of a write, checked against the file's format and the write's
// data (write_entries.h).
struct WriteEntry {
  int32_t block = 0;
  bool deallocate = false;
  int64_t offset = 0;     // in block
  std::string_view slot;  // in the write's data
  int64_t valid_end = 0;  // in block
  // The slot is the whole block (or the format keeps blocks whole).
  bool whole = false;
  // The writer's checksum, checked, when it covers the whole block.
  std::optional<uint32_t> whole_block_crc;
};

// How StoredFile::PutBlocks puts a write's blocks.
struct BlockPut {
  // The buffer behind the write's data when whole blocks are kept in it
  // instead of being copied; null: copied.
  std::shared_ptr<const std::string> shared;
  // Only blocks never written or deallocated are written.
  bool only_padding = false;
};

struct StoredFile {
  struct Format {
    int32_t block_size = 0;
    int64_t object_size = 0;
    pbrpc::OnDiskFormat::CrcMethod crc_method = pbrpc::OnDiskFormat::CRC_32C;
    // Blocks are stored and sent whole; the valid length travels in the
    // block metadata (the format of encrypted files).
    bool persistent_block_length = false;

    int32_t blocks_per_object() const {
      return static_cast<int32_t>(object_size / block_size);
    }
    bool operator==(const Format&) const = default;
  };

  // A stored block as a view: of the pending block's own bytes, or of the
  // span read from disk for the whole range.
  struct StoredBlock {
    BlockRecord record;
    std::string_view data;  // the whole block when present, else empty
  };

  std::mutex mu;
  // Reads that go on without mu (see DataStore::Read), which change
  // nothing: everything else waits for them after it takes mu, and holds
  // off new ones while it waits. Both counts guarded by mu.
  int readers = 0;
  int others_waiting = 0;
  std::condition_variable readers_gone;
  // The store's, which outlive the file's use.
  SpareBlocks* spare = nullptr;
  DescriptorCache* descriptors = nullptr;
  std::string path;
  bool loaded = false;
  bool on_disk = false;  // the directory and its state file exist
  std::optional<Format> format;
  int64_t size = 0;
  int64_t persisted_size = 0;
  int64_t epoch = 0;
  bool frozen = false;
  int64_t last_version = 0;
  // By object number, hashed: a lookup in a file of many objects is not a
  // walk through as many cold tree nodes. Unordered.
  std::unordered_map<int64_t, ObjectInfo> objects;
  PendingBlocks pending;
  int64_t pending_bytes = 0;  // the bytes of the pending blocks' data
  // The coded state now and as on disk: a write's object commit id is
  // durable with its data, so a lost write takes its id with it.
  EcRecord ec;
  EcRecord persisted_ec;
  bool lost = false;
  // Removed for good: its file was deleted with the capability that the
  // metadata service hands out for a file it no longer has, whose id it
  // never gives out again. Every later request for it but a delete is
  // answered ENOENT, as a file that another client removed. Kept on disk
  // as a marker file beside the file's directory (DeletedMarkerPath), so
  // that a restart keeps it too; Reset leaves it.
  bool deleted = false;
  // The store's bookkeeping (DataStore), guarded by mu like the rest:
  // `dropped` once the store let go of the file's entry (a deletion), so
  // that a request that took the entry before takes the id's entry anew;
  // `listed` while the store lists the file among those with pending
  // blocks.
  bool dropped = false;
  bool listed = false;

  // The block tables of objects on disk as their files hold them, each
  // loaded whole by the first read that needs it (ViewBlocks) or taken
  // from the write-out that made the object's file, and their records in
  // all. Readers that go on without mu load and look up under
  // tables_mu; whatever changes a table file holds mu with no reader left
  // and updates or drops the object's entry (under tables_mu as well).
  // With the table goes the object's file as last opened, for as long as
  // the descriptor cache keeps it: most requests reach it without the
  // cache. Whoever unlinks the file drops the table (ForgetTable) as well.
  struct KeptTable {
    std::vector<BlockRecord> records;
    std::weak_ptr<const OpenFile> file;
  };
  mutable std::mutex tables_mu;
  std::unordered_map<int64_t, KeptTable> tables;
  size_t table_records = 0;
  // The state log as last opened, the same way; reset before it goes.
  std::weak_ptr<const OpenFile> log_file;

  // The state file and its log as on disk: the values they give, the
  // lines of each, and the generation that the log must name to count.
  // No values: there is no state file of ours (or its log cannot be
  // appended to), and the next WriteState writes it whole.
  std::optional<std::vector<std::pair<std::string_view, int64_t>>>
      written_state;
  int64_t state_lines = 0;
  int64_t log_lines = 0;
  int64_t log_bytes = 0;  // where the next log lines go
  int64_t log_generation = 0;
  // The sequence number of the next state write, carried by the headers
  // written until then (see the top of this file); never goes back, not
  // even with Reset, so that no header left behind can outrank a state.
  int64_t state_seq = 0;
  // Objects whose commit id went out in their header since the last state
  // write, not yet in the state file: the next state write adds them (they
  // alone do not make it write). Each is listed once; `in_headers` marks
  // the listed ones by object number, so that a commit in a file of many
  // objects adds its object without a walk through a tree.
  std::vector<int64_t> ids_in_headers;
  std::vector<bool> in_headers;

  // The object's file, data and block table.
  std::string ObjectPath(int64_t object) const;

  // The marker of a file removed for good: the directory's name and
  // ".deleted", a name that no encoded storage file id has (ids keep no
  // dots).
  std::string DeletedMarkerPath() const;

  int64_t NextVersion();

  // Back to a file that never existed.
  void Reset();

  // Drops the object commit ids of the objects that a file of new_size no
  // longer has.
  void DropEcObjectsFrom(int64_t new_size);

  // Makes everything durable, coded state included. Returns the unsynced
  // bytes that left memory.
  int64_t Persist();

  pbrpc::OSDWriteResponse SizeRecord() const;

  // Reads the state file and the objects' headers, once. Throws
  // DataServiceError when they are there but cannot be read (the process
  // out of descriptors, say); the file is then as unloaded, for the next
  // request to read anew.
  void Load();
  // Writes the state file (creating the directory) with the durable size
  // and coded state: appends what changed since the last time to the
  // state's log, and writes the state file anew once the log has grown as
  // long as the state file (or the state file is not there yet), so that
  // an update costs what it changes. Writes nothing when only the last
  // version and commit ids that went out in headers changed: the headers
  // hold both.
  void WriteState();
  // The coded state as it is becomes the durable one (persisted_ec), by
  // the objects whose ids changed.
  void PersistEc();
  // Lists `object` (below kMaxEcObjects) in ids_in_headers, once.
  void AddIdInHeader(int64_t object);
  void ClearIdsInHeaders();

  // The stored blocks [first, end) of an object, pending ones first. The
  // views stay valid while *span lives and the file is not changed.
  std::vector<StoredBlock> ViewBlocks(int64_t object, int32_t first,
                                      int32_t end, std::string* span);
  // One stored block as a copy of its own.
  Block LoadBlock(int64_t object, int32_t block);

  // Puts the checked entries of one write into the pending blocks of
  // `object`, at one new version, and grows the size to cover them.
  // Returns the unsynced bytes added.
  int64_t PutBlocks(int64_t object, const std::vector<WriteEntry>& entries,
                    const BlockPut& put);

  // Writes every pending block to disk and makes the size durable.
  // Returns the unsynced bytes that left memory.
  int64_t WriteOut();
  // Writes out the pending blocks of one object (the first one that has
  // some), as a service that writes out a little at a time: the durable
  // size grows to cover them, what other objects hold stays unsynced. A
  // coded stripe goes out whole: its state vouches for all its data at
  // once. Returns the unsynced bytes that left memory.
  int64_t WriteOutSome();

  // Cuts the file to new_size: objects beyond go, the blocks of the new
  // last object beyond its end go, and (unless blocks are kept whole) the
  // bytes of its last block beyond the end become zeros, so that the
  // block's checksum is that of its remaining bytes padded with zeros.
  // Returns the unsynced bytes dropped. The size is made durable.
  int64_t Cut(int64_t new_size);

  // Fills the block list and data of a read; shared by read and
  // inconsistentRead. With `shared`, an answer whose blocks all lie in
  // order in one kept write is given as a slice of that write's buffer in
  // *shared instead, *data left empty. A stored block that fails its
  // checksum under verify_crc counts in *checksum_errors and throws.
  void ReadBlocks(
      const ReadRange& range,
      google::protobuf::RepeatedPtrField<osd::BlockMetadata>* block_metadata,
      std::string* data, std::atomic<int64_t>* checksum_errors,
      SharedSlice* shared = nullptr);

 private:
  // What Load reads, into fields that Load resets should it throw.
  void LoadFromDisk();
  // Sets the fields from the state file's values (of Load).
  void LoadValues(std::map<std::string, int64_t>& values);
  // The state file's values now, keys in a fixed order.
  std::vector<std::pair<std::string_view, int64_t>> StateValues() const;
  // The same into *values, reusing its memory.
  void StateValuesInto(
      std::vector<std::pair<std::string_view, int64_t>>* values) const;
  // Whether `values` differ from the written state's in more than the
  // last version; written_state is set.
  bool StateChanged(
      const std::vector<std::pair<std::string_view, int64_t>>& values) const;
  void RewriteState(
      const std::vector<std::pair<std::string_view, int64_t>>& values);
  void AppendState(
      const std::vector<std::pair<std::string_view, int64_t>>& values);
  // Whether `object` may have a commit id: it holds bytes of the durable
  // size and is within the ids a state keeps.
  bool MayHaveCommitId(int64_t object) const;
  // Where the object's table starts in its file: behind its data.
  off_t TableOffset() const;
  // Writes the header of `object` at `version` with the object's durable
  // commit id; the caller records it as persisted once the object is out.
  void WriteObjectHeader(int fd, int64_t object, int64_t version) const;
  // Writes the pending blocks of `object` to disk with the object's
  // header; their nodes go to the spare ones. The file's directory exists.
  // Returns the unsynced bytes that left memory.
  int64_t WriteOutObject(int64_t object);
  // Writes the pending blocks of `object` and their table entries to its
  // file, the header at `version` with `commit_id`. Changes nothing in
  // memory, so that the objects of one write-out may go out on several
  // threads at once (the caller holds the file's mutex throughout). Throws
  // DataServiceError.
  std::shared_ptr<const OpenFile> WriteObjectFiles(int64_t object,
                                                   int64_t version,
                                                   int64_t commit_id) const;
  // After a write-out of `object` failed part-way, when what its file
  // holds is not known: the file goes if the write-out made it (the object
  // was not out), else the table is dropped and the header read as a
  // restart reads it, so that the running store and a restarted one read
  // the same, also once the unsynced writes are lost.
  void AfterFailedWriteOut(int64_t object);
  // Records `object`, written out at `version`, as on disk and lets its
  // pending blocks go. Returns the unsynced bytes that left memory.
  int64_t ReleaseWrittenObject(int64_t object, int64_t version,
                               std::shared_ptr<const OpenFile> file);
  // Zeros [from, block size) of one block, in memory and on disk, and
  // takes the checksum anew.
  void ZeroTail(int64_t object, int32_t block, size_t from);
  // Copies the records [first, first + count) of the object's kept table
  // into `out` (records beyond its end are empty) and gives its file, if
  // still open, in *file (else null); false when no table is kept.
  bool CopyKeptRecords(int64_t object, int32_t first, BlockRecord* out,
                       size_t count,
                       std::shared_ptr<const OpenFile>* file) const;
  // The same after loading the table whole from `file` (the object's file
  // at `object_path`) if none is kept, and keeping `file` with it.
  void CopyTableRecords(int64_t object,
                        const std::shared_ptr<const OpenFile>& file,
                        const std::string& object_path, int32_t first,
                        BlockRecord* out, size_t count);
  // The object's file: the one kept with its table while the cache keeps
  // it open, else the cache's (made with `create`); null when missing.
  std::shared_ptr<const OpenFile> ObjectFile(int64_t object, bool create) const;
  // Drops the object's table from memory, before its file changes.
  void ForgetTable(int64_t object);
  // After the pending blocks of `object` went to disk: its table in memory,
  // if loaded, takes their records; the object's first write-out (`made`:
  // it had no file before) gives the whole table.
  void TableWrittenOut(int64_t object, bool made,
                       std::shared_ptr<const OpenFile> file);
  // Keeps `records` as the object's table, with its file; tables_mu held.
  void KeepTableUnmutexed(int64_t object, std::vector<BlockRecord> records,
                          std::shared_ptr<const OpenFile> file);
  // The pending blocks [first, end) of an object when they are all whole
  // slices, one behind the other, of one kept write's buffer; else empty.
  std::vector<StoredBlock> KeptBlocks(
      int64_t object, int32_t first, int32_t end,
      std::shared_ptr<const std::string>* buffer) const;
  // The block that entry `entry` of a write becomes, at `version`, over
  // the block it replaces (`existing`, when loaded); grows the size.
  void FillBlock(int64_t object, const WriteEntry& entry,
                 const std::optional<Block>& existing, const BlockPut& put,
                 int64_t version, Block* block);
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_STORED_FILE_H_
