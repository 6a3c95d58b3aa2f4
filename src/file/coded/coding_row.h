// Copyright the libvarnelo authors.
//
// One open coding row of a coded segment: object r of every stripe file
// (k data stripes, then m parity stripes), pinned in the stripes' caches,
// with the bookkeeping of which block rows were written since the last
// write-back and whether the cached parity matches the cached data.
//
// Geometry (k data stripes, m parity stripes, B block size, R block rows,
// O = R x B the stripe object size): the row covers the segment's data
// bytes [r k O, (r + 1) k O); block row i is block i of every stripe
// object and is what the codec encodes and repairs.
//
// Rows are made, handed out and released only by their CodingRowManager;
// whoever holds a row (a CodingRowHolder or a queued write-back) owns its
// row lock. That lock may be released by another thread than the one that
// took it (the periodic pass locks a row and queues its write-back, whose
// task releases it), so it is a binary semaphore, not a mutex.
//
// Thread-safety: the write record is guarded by state_mutex_, the pinned
// objects by objects_mutex_; everything else is immutable after
// construction or atomic. Lock order: the row lock before either mutex;
// nothing is locked while state_mutex_ is held, and objects_mutex_ only
// before the stripe caches and their objects.

#ifndef VARNELO_FILE_CODING_ROW_H_
#define VARNELO_FILE_CODING_ROW_H_

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/access_pattern.h"
#include "base/exceptions.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "ec/reed_solomon_encoder.h"
#include "file/coded/row_write_record.h"
#include "net/buffer_view.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/semaphore.h"

namespace varnelo {

class CachedObject;
class CodingRowManager;
class CodingRowSegment;
class EcEncodeMemoryHolder;
class EcStateHolder;
class ReadResultView;
enum class EcIOResponse : int32_t;

// What a load of a row for a write throws when a stripe it needs is
// missing and the stripes to decode it from hold the row at different
// write-backs that no commit covers (EcStateHolder::RowSourcesDisagree):
// a data service that went down without a sync kept some stripes' share
// of an unsynced write-back and lost the others', and a decode across them
// yields bytes that no write held. Only a restore, which weighs the
// write-backs against each other, makes the row one code again; the
// caller releases the row, has it restored and loads it anew. EAGAIN,
// INCOMPLETE_REPAIR.
class RowToRestoreException : public EcErrorException {
 public:
  explicit RowToRestoreException(const std::string& message)
      : EcErrorException(EAGAIN, EcErrorException::INCOMPLETE_REPAIR, message) {
  }
};

class CodingRow {
 public:
  // The stripe filter of Encode that encodes every data stripe's current
  // content.
  static constexpr int kEncodeAllStripes = -1;
  // The written sets are 64-bit masks over the data stripes.
  static constexpr int kMaxDataStripes = RowWriteRecord::kMaxDataStripes;

  // k above kMaxDataStripes throws std::out_of_range, as the masks cannot
  // hold it.
  CodingRow(CodingRowManager* manager, EcStateHolder* ec_state_holder,
            CodingRowSegment* segment, int64_t row, int32_t num_block_rows,
            int32_t data_blocks, int32_t code_blocks, int32_t block_size,
            bool block_level, std::string owner_id);
  // Requires no reference and no write-back running (internal checks);
  // gives the pinned objects back with release kind 0.
  ~CodingRow();

  CodingRow(const CodingRow&) = delete;
  CodingRow& operator=(const CodingRow&) = delete;

  // --- Objects ---

  // Takes, on every stripe, the cached object of this row's number, pinned
  // and charged with `memory_request` bytes that the caller has already
  // reserved from the cache budget. Blocked layout for every stripe when
  // `all_stripes_blocked`, else only for the parity stripes of an
  // encrypted file.
  void PinObjects(int64_t memory_request, bool all_stripes_blocked,
                  std::optional<int64_t> value, AccessPattern pattern)
      EXCLUDES(objects_mutex_);
  // Gives every pinned object back to its stripe's cache with `kind`
  // (ObjectCacheIO::kReleaseKeep, kReleaseDropIfClean, kReleaseForce).
  void ReleaseReferencedObjects(int kind) EXCLUDES(objects_mutex_);
  // Hands `value` (when present) to every pinned object.
  void SetObjectValue(std::optional<int64_t> value) EXCLUDES(objects_mutex_);
  // The pinned object of `stripe`, or null.
  CachedObject* referenced_object(int stripe) EXCLUDES(objects_mutex_);
  std::vector<CachedObject*> referenced_objects() EXCLUDES(objects_mutex_);
  // Counts the pinned objects of `stripes` as recovered, each once while
  // it stays pinned.
  void CountRecoveredObjects(const std::set<int>& stripes)
      EXCLUDES(objects_mutex_);

  // --- References and the row lock (used by the manager) ---

  void AddReference() { references_.Increase(); }
  // Stamps the time of last use and drops one reference.
  void TouchAndRelease();
  bool HasReferences() const { return references_.HasReferences(); }
  int64_t last_use_ms() const { return last_use_ms_.load(); }
  void LockRow() { row_lock_.Wait(); }
  bool TryLockRow() { return row_lock_.TryWait(); }
  void UnlockRow() { row_lock_.Post(); }

  // --- Write state ---

  // Records a write of data stripe `stripe` over block rows [first, last]
  // (none when last < first). `reaches_end` with last = R - 1 on stripe
  // k - 1 marks the row as written to its end. A stripe of 64 or more
  // throws std::out_of_range.
  void MarkWritten(int stripe, int32_t first, int32_t last, bool reaches_end)
      EXCLUDES(state_mutex_);
  // The same with the end rule applied without a flag (re-encryption).
  void MarkRewritten(int stripe, int32_t first, int32_t last)
      EXCLUDES(state_mutex_);
  bool IsCompletelyWritten() const EXCLUDES(state_mutex_);
  bool IsDirty() const EXCLUDES(state_mutex_);
  bool IsEncoded() const EXCLUDES(state_mutex_);
  bool IsBlockRowWritten(int32_t block_row) const EXCLUDES(state_mutex_);
  // After a completed write-back: clean, nothing written, snapshots gone.
  void ResetWrittenState() EXCLUDES(state_mutex_);
  // Whether a write-back of the row is under way: from the moment the
  // manager queues it (MarkWritebackQueued) through its wait for the row
  // and for the lease, which it negotiates anew once a restart of the data
  // services took every lock, to its end; or a flush's write-back runs.
  bool IsDoingWriteback() const {
    return doing_writeback_.load() || writeback_queued_.load();
  }
  // The manager queued EncodeAndWriteback for the row; that call clears
  // the mark before it releases the row.
  void MarkWritebackQueued() { writeback_queued_.store(true); }
  // The next write-back writes every data block of the row that holds
  // data and encodes the parity from all of them: set when a write-back
  // found the stripes without the objects that an earlier one wrote (a
  // restart of the data services dropped it), since the cached blocks and
  // snapshots still hold what that lost write-back wrote.
  void MarkForWholeRewrite() { rewrite_whole_.store(true); }
  // For a writer that is about to put its own copy of every byte of the
  // row into it (what it wrote since its last sync covers the row): no
  // block row needs loading any more, the snapshots go (they hold what the
  // stripes stored, which no write-back builds on now), and the next
  // write-back writes the row whole with parity encoded from that copy.
  // The caller owns the row.
  void MarkLoadedForWholeRewrite() EXCLUDES(state_mutex_);

  // --- Geometry ---

  // Bytes of stripe `stripe`'s object in this row for a segment holding
  // `segment_size` bytes of data.
  int64_t GetNumBytesOnRowForStripe(int64_t segment_size, int stripe) const;
  // The row's share of a segment data length: 0 when it ends before the
  // row, at most the data bytes of a full row.
  int64_t GetRowShareOfLength(int64_t segment_size) const;

  // --- Read-modify-write (coding_row_read_modify_write.cc) ---

  // Makes the block rows that a write of `range_in_row` (relative to the
  // row's data) needs present in the data stripes' caches, then keeps the
  // old content of every loaded block row as snapshots when fast
  // overwrites are on. Throws what the retried preload throws
  // (RowToRestoreException among it); nothing counts as loaded then.
  // A sequential writer (`pattern`) that needs the row's first block row
  // loads, with block-level striping, every block row of the row that
  // holds data in that one preload: it writes the others next, and the
  // row's old data is read once, not once per write.
  void PrepareBlockRowsForWrite(
      int64_t segment_size, Range range_in_row,
      AccessPattern pattern = AccessPattern::kUndecided);
  // Returns the block rows it loaded. Throws RowToRestoreException,
  // having rebuilt nothing, when a stripe must be rebuilt from stripes
  // that disagree.
  std::vector<int32_t> LoadBlockRowsIfRequired(
      int64_t segment_size, Range range_in_row,
      AccessPattern pattern = AccessPattern::kUndecided) EXCLUDES(state_mutex_);
  // Loads block rows [first, last] of the data stripes, reconstructing
  // the blocks of unreadable stripes that this client does not hold from
  // the parity, under the retry loop.
  // The OUTDATED stripes of `also_readable` are asked as well (see
  // LoadRangeIntoCache).
  void PreloadBlockRows(int64_t segment_size, int32_t first, int32_t last,
                        const std::set<int>& also_readable = {});
  // One load of [begin, begin + length) of the row's objects on stripes
  // [first, end); appends every stripe that did not load and marks it
  // OUTDATED or LOST in the state as its answer says. Only UNUSED or
  // HEALTHY stripes are asked: an OUTDATED stripe may answer with data of
  // an older commit that its own object commit id still vouches for, so
  // it counts as failed without a request. False when a stripe answered
  // that its object carries another commit id than the state expects: the
  // state is behind, and the row's other cached blocks may be as well, so
  // nothing may be reconstructed from them before the state was read again.
  // The stripes of `also_readable` are asked whatever their state: the
  // caller knows that what their object commit ids name is current for
  // the blocks it loads.
  bool LoadRangeIntoCache(int64_t begin, int64_t length, int first, int end,
                          std::vector<int>* failed,
                          const std::set<int>& also_readable = {});
  // Reconstructs block rows [first, last] of `erasures` from the others
  // into present, clean (volatile) blocks of their cached objects: they
  // serve reads and encoding but are never written back. With
  // `keep_held_blocks`, blocks that an erasure's cached object holds
  // already are left as they are (and nothing is decoded when it holds
  // them all); else they are decoded anew.
  void RecoverToVolatile(int64_t segment_size, const std::vector<int>& erasures,
                         int32_t first, int32_t last, bool keep_held_blocks);

  // --- Reads with recovery (coding_row_read.cc; the caller owns the row)
  // ---

  // Makes block rows [first, last] present on every stripe: brings the
  // cached parity in line with the cached data first, loads the data
  // stripes and, only when one of them failed, the parity stripes
  // (`data_first`), or all stripes in one go, and reconstructs up to m
  // failed stripes into volatile blocks; the stripes of `left_out` count
  // as failed whatever they answered. False when more than m failed or
  // the state proved to be behind (LoadRangeIntoCache).
  bool LoadAndRecoverBlockRows(int64_t segment_size, int32_t first,
                               int32_t last, bool data_first,
                               const std::vector<int>& left_out = {});
  // Delivers `size` bytes (within one block) at `offset` of stripe
  // `stripe`'s object into `out` (may be null), decrypted as the cache
  // serves them; a block that no stripe holds reads as zeros. Returns `size`,
  // or -1 when the block row cannot be recovered for now (too many stripes
  // failed, the state is behind, a source block went missing: a retry may
  // help). Throws the decode's EcErrorException other than EAGAIN (EIO where
  // the stripes disagree about the block row, EPERM when it does not verify).
  // The decode leaves the stripes of `left_out` out (code stripes that
  // hold another write-back of the row than the rest,
  // EcStateHolder::CodeStripesOffTheRowsWriteBack).
  int64_t ReadRecoveredBlock(int stripe, int64_t offset, int64_t size,
                             int64_t segment_size, ReadResultView* out,
                             const std::vector<int>& left_out = {});
  // Reconstructs `length` bytes at `offset` (within one block) of data
  // stripe `stripe`'s object as stored (ciphertext for an encrypted file,
  // then always the whole block) into `buffer`, reading the raw blocks of
  // at most k other stripes. Returns the bytes written, 0 when the stripe
  // holds nothing there for the segment's current size, or -1 when more
  // than m stripes would have to be reconstructed. A stripe whose read
  // fails is classified in the state and reconstructed instead.
  int64_t RecoverToBuffer(int stripe, int64_t offset, int64_t length,
                          char* buffer);

  // --- Recovery and repair (the caller owns the row, every surviving
  // stripe's blocks are loaded) ---

  // The bytes of each stripe in each block row that holds data, for a
  // segment of `segment_size` bytes (block-level layout).
  struct RowLayout {
    int64_t data_bytes = 0;
    std::vector<std::vector<int32_t>> block_rows;  // [block row][stripe]
  };
  RowLayout GetRowLayout(int64_t segment_size) const;
  // `requested` followed by every UNKNOWN, OUTDATED or LOST stripe not
  // listed yet. More than m throws EcErrorException: EIO and
  // TOO_MANY_STRIPES_LOST when even the UNKNOWN stripes' return would not
  // help, else EAGAIN and TOO_MANY_STRIPES_UNAVAILABLE.
  std::vector<int> GetEffectiveErasures(
      const std::vector<int>& requested) const;
  // Gets every delivered stripe's block of a block row: (stripe, block
  // row, is padding, data, valid bytes).
  using RecoveryCallback =
      std::function<void(int stripe, int32_t block_row, bool is_padding,
                         const char* data, int64_t length)>;
  // Decodes block rows [first, last] with `erasures` (and, up to m, the
  // lowest other stripes, so that a repair can compare them with what is
  // stored) and hands the blocks of `deliver` to `callback`; a row written
  // since its last encode is encoded first. Throws
  // EcErrorException: CONSISTENCY_CHECK_SEGMENT_INCONSISTENT (EPERM) when
  // a repair finds a reconstructed block that differs from the stored one;
  // EIO when the erasures cannot be decoded (more than m, a singular
  // system); EAGAIN when a source block is missing from the cache.
  void RecoverBlocks(int64_t segment_size, const std::vector<int>& deliver,
                     const std::vector<int>& erasures, int32_t first,
                     int32_t last, bool repair,
                     const RecoveryCallback& callback);
  // Rebuilds `requested` in the cache as data to write back; returns the
  // stripes that got a block.
  std::unordered_set<int> RepairRow(int64_t segment_size,
                                    const std::vector<int>& requested,
                                    const std::vector<int>& effective);
  // Writes the repaired stripes back once with `commit_id` as repair
  // overwrites and returns those that failed (their cached blocks are
  // dropped). Throws EcErrorException INCOMPLETE_REPAIR (EPERM, or EAGAIN
  // when bringing devices back may help) when a stripe of `required`
  // failed.
  std::vector<int> WriteBackAfterRepair(int64_t commit_id,
                                        const std::unordered_set<int>& repaired,
                                        const std::vector<int>& requested,
                                        const std::vector<int>& required,
                                        const std::vector<int>& effective);
  // The whole repair of the row: effective erasures, load of the surviving
  // stripes, reconstruction and write-back of `requested` with
  // `commit_id`. Returns the stripes whose write-back failed. A row that
  // holds unwritten data, or whose stripes to decode from hold it at
  // different write-backs that no commit covers
  // (EcStateHolder::RowSourcesDisagree), throws EcErrorException
  // INCOMPLETE_REPAIR (EAGAIN) before anything is loaded or written.
  std::vector<int> RecoverRow(const std::vector<int>& requested,
                              const std::vector<int>& required,
                              int64_t segment_size, int64_t commit_id);
  // Loads every stripe outside `effective`; throws EcErrorException EAGAIN
  // when one does not answer.
  void LoadForRepair(int64_t segment_size, const std::vector<int>& effective);

  // The stripes of `check` (not in `skip`) whose stored blocks differ from
  // what the others decode to. Throws EcErrorException EAGAIN
  // (TOO_MANY_STRIPES_UNAVAILABLE) when m or more stripes are unavailable.
  std::set<int> GetInconsistentStripes(const std::set<int>& check,
                                       const std::vector<int>& skip,
                                       int64_t segment_size);

  // --- Truncation (coding_row_truncate.cc), checks, majority rebuild and
  // encryption conversion (coding_row_maintenance.cc; the caller owns the
  // row) ---

  // The valid bytes of every stripe (k + m) in every block row that a
  // segment of `segment_size` bytes covers in this row.
  std::vector<std::vector<int32_t>> GetBlockRowLengths(
      int64_t segment_size) const;
  // Loads this row's bytes of every stripe not in `*erasures` for a segment
  // of `segment_size` bytes, one task per stripe, and appends the stripes
  // that did not load (LOST ones marked so). Throws PosixErrorException
  // ENOENT when a stripe file is gone, and EcErrorException when fewer than
  // k stripes loaded: EIO / TOO_MANY_STRIPES_NOT_HEALTHY when more than m
  // would stay erased even if every passing failure healed, else EAGAIN /
  // TOO_MANY_STRIPES_UNAVAILABLE.
  void LoadForRepair(int64_t segment_size, std::vector<int>* erasures);

  // After a block-level truncation that ends in this row: re-encodes the
  // block row of the new end, with the data after it counting as zeros,
  // and leaves the parity dirty in the parity stripes' cached objects (an
  // encrypted parity stripe is written and truncated at once, its answer
  // in `*responses`). The eof stripe holds `bytes_on_eof_stripe` bytes of
  // this row's object after the truncation; the segment's size record
  // still holds the size before it. False when too few stripes are
  // available to rebuild the block row (the caller re-reads the state and
  // tries again).
  bool RewriteParitiesForBlockLevelTruncate(
      int eof_stripe, int64_t bytes_on_eof_stripe, int64_t truncate_epoch,
      int64_t commit_id, bool repair, const std::string* owner_id,
      std::vector<EcIOResponse>* responses);
  // Unencrypted stripes only.
  bool RewriteParitiesForBlockLevelTruncate(int eof_stripe,
                                            int64_t bytes_on_eof_stripe);
  // The object-level form: every block row that can still hold data is
  // encoded again; the data stripes' blocks must be present.
  void RewriteParitiesForObjectLevelTruncate(int eof_stripe,
                                             int64_t bytes_on_eof_stripe);
  // Writes parity block `block_row` of encrypted parity stripe `stripe`
  // and truncates the stripe behind it in one request; the outcome goes
  // to (*responses)[stripe].
  void WriteTruncateEncryptedStripe(int stripe, int64_t object_size,
                                    int32_t block_row,
                                    EcEncodeMemoryHolder* buffers, bool repair,
                                    int64_t commit_id, int64_t truncate_epoch,
                                    const std::string* owner_id,
                                    std::vector<EcIOResponse>* responses);

  // Whether the stored parity of this row is the code of its stored data;
  // returns the stripes found bad (empty: consistent). Throws
  // EcErrorException: EAGAIN when too few stripes can be read, EPERM when
  // too many failed to read, 9999 / CONSISTENCY_CHECK_SEGMENT_INCONSISTENT
  // when the bad stripes cannot be told apart.
  std::set<int> CheckRow(int64_t segment_size);

  // For a row whose stripes carry different object commit ids: finds by
  // trial decoding which stripes hold the data to keep (those at
  // `commit_id` first) and rebuilds the others into the cache; returns the
  // stripes rebuilt (empty when every stripe is at `commit_id`). A write
  // that the segment's commit covers, held by at least k stripes while
  // every other stripe holds an earlier write of the row (or, with k + 1
  // of them, a write-back no commit covers), is kept without a trial: the
  // other stripes are rebuilt from it. When at most k stripes
  // are at `commit_id`, no trial reconciles the stripes and every data
  // stripe of the row is available, the data stripes are kept and every
  // available parity is encoded again; where an outdated data stripe
  // missed a write-back of the row, too few sound stripes are left and it
  // throws EIO (CONSISTENCY_CHECK_SEGMENT_INCONSISTENT) instead.
  // `erasures` (sorted) are the unavailable stripes. When no trial settles
  // the row otherwise, throws EcErrorException: EIO when every erased
  // stripe is lost, or is one of `left_out` (stripes that answer, left
  // out of the sources on purpose for lagging or for having missed a
  // truncation: no wait brings a source that settles the row); else
  // EAGAIN (a stripe away may settle it once back).
  std::unordered_set<int> RebuildRow(int64_t commit_id, int64_t segment_size,
                                     const std::vector<int>& stripes_to_rebuild,
                                     const std::vector<int>& erasures);
  std::unordered_set<int> RebuildRow(int64_t commit_id, int64_t segment_size,
                                     const std::vector<int>& stripes_to_rebuild,
                                     const std::vector<int>& erasures,
                                     const std::vector<int>& left_out);
  // Restores `stripes` to `commit_id` (by majority when more than m) and
  // writes them back; returns the stripes whose write-back failed (never
  // one of `required`: that throws). Throws EcErrorException EAGAIN,
  // writing nothing, when the decode would read cached blocks that were
  // never written back (a stripe it decodes from holds some, or the cached
  // parity lags such blocks): the row's write-back goes first.
  // `missed_truncation` (a part of `stripes`) missed a truncation that
  // reached the others: they may hold bytes it cut, so they are never a
  // source of the decode, nor kept as data the parity is encoded from;
  // when the others cannot rebuild them, EcErrorException EIO
  // (CONSISTENCY_CHECK_SEGMENT_INCONSISTENT) if they and every other
  // stripe left out answer, else EAGAIN.
  std::vector<int> RestoreRow(const std::vector<int>& stripes,
                              const std::vector<int>& required,
                              int64_t segment_size, int64_t commit_id,
                              const std::vector<int>& missed_truncation = {});
  // Writes `stripes` of a row that holds nothing committed back as zeros
  // (the parity of zeros is zeros) under `commit_id`, without decoding;
  // returns the stripes whose write-back failed (never one of `required`:
  // that throws). Returns std::nullopt, writing nothing, for an encrypted
  // file: a stored plain zero block decrypts to noise there. Throws
  // EcErrorException EAGAIN (INCOMPLETE_REPAIR), writing nothing, while a
  // stripe's cached object holds blocks never written back: the row's
  // write-back goes first.
  std::optional<std::vector<int>> RestoreRowToZeros(
      const std::vector<int>& stripes, const std::vector<int>& required,
      int64_t segment_size, int64_t commit_id);

  // Encrypted files: re-encodes and writes back every block row in which
  // some, not all, data stripes hold data, so that the absent blocks enter
  // the parity as this row's own encrypted zero block (a file encoded with
  // the legacy zero blocks of object 0 decodes without falling back to
  // them afterwards). Stored blocks are never turned into plain zeros:
  // every read decrypts what is stored, and the cipher does not map plain
  // zeros back to zeros. Returns whether anything was rewritten.
  bool ConvertEcEncryption(int64_t segment_size);

  // --- Encode and write-back (coding_row_writeback.cc) ---

  // Recomputes the parity blocks of every written block row.
  void Encode(int stripe_filter) EXCLUDES(state_mutex_);
  // The queued and the synchronous write-back of the row: locks the row
  // unless `row_locked`, encodes and writes back when dirty (taking a lease
  // reference unless `lease_held`), and in every case releases the row at
  // its manager. Throws what the write-back throws, after the release.
  void EncodeAndWriteback(bool commit_after, bool row_locked, bool lease_held)
      EXCLUDES(state_mutex_);
  // The caller holds the row lock and a lease reference. A write-back that
  // cannot succeed without OUTDATED stripes behind only since the last
  // commit (a restart or an outage made them miss a write-back of a row)
  // goes again, once, whole to them as well (WriteBackWholeToStripesThatLag):
  // the segment's catch-up rebuilds the rows they lag on later, and waiting
  // for it would fail every write-back of the lease.
  void EncodeAndWritebackOrCatchUp();
  // The write-back of a row that holds unwritten data while `lagging`
  // (OUTDATED stripes: they missed earlier write-backs of it, and the
  // current ones are too few without them) are caught up: the whole row
  // goes from this client's copy to them as well as to the current
  // stripes, under the row's next object commit id and against the ids
  // each stripe holds, so that they hold the row as the others do and
  // their catch-up need not rebuild it. Returns the stripes of `lagging`
  // that did not take it. The caller holds the row lock and a lease
  // reference; throws what the write-back throws, the row staying dirty.
  // Its retry loops give up after kWholeToLaggingAttempts failed attempts
  // (or the thread's smaller budget), whatever the retry mode: the callers
  // hold the segment's lease, often its mutex too, and a stripe that lags
  // with its lock lost is locked again only by a lease taken anew, which
  // cannot come while they wait.
  std::set<int> WriteBackWholeToStripesThatLag(const std::set<int>& lagging);
  static constexpr int32_t kWholeToLaggingAttempts = 8;
  // After a truncation recomputed the parity: writes the parity objects to
  // every usable parity stripe with `commit_id`; stripes that failed lose
  // their cached blocks. Returns the parity stripes written.
  std::set<int> WriteBackParitiesForTruncate(int64_t commit_id);
  // Moves the object commit ids of `stripes` to `commit_id` without
  // writing data.
  void UpdateObjectCommitIds(const std::set<int>& stripes, int64_t commit_id);

  // A block buffer of one stripe's block: a plain pool buffer, or for an
  // encrypted file one whose contents are encrypted as block `block_row`
  // of this row's object (of object 0 when `legacy`).
  BufferView AllocateBlockBuffer(int stripe, int32_t block_row, bool legacy);

  int64_t row() const { return row_; }
  int32_t num_block_rows() const { return num_block_rows_; }
  int32_t data_blocks() const { return data_blocks_; }
  int32_t code_blocks() const { return code_blocks_; }
  int32_t block_size() const { return block_size_; }
  int64_t object_size() const { return int64_t{num_block_rows_} * block_size_; }
  const std::string& owner_id() const { return owner_id_; }
  const ReedSolomonEncoder& encoder() const { return encoder_; }

 private:
  static int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

  // coding_row.cc:
  // The cached parity codes the cached data again.
  void MarkEncoded() EXCLUDES(state_mutex_);
  // Drops the data stripes' snapshots of every block row.
  void DropDataSnapshots() EXCLUDES(objects_mutex_);
  bool IsEncrypted();
  void VerifyRecoveredBlocks(const EcEncodeMemoryHolder& memory,
                             const std::vector<int>& decoded,
                             const std::vector<int>& erasures,
                             const std::vector<int64_t>& bytes,
                             int32_t block_row);
  [[noreturn]] void ThrowInconsistent(int32_t block_row, int stripe,
                                      const std::string& suffix);
  // An encrypted block row never written is padding on every stripe. A
  // parity stripe that holds padding where others hold data disagrees with
  // them about the block row, which no decode settles: throws EIO
  // (CONSISTENCY_CHECK_SEGMENT_INCONSISTENT) when `with_data` is not empty.
  void ThrowIfDataBesidePaddingParity(int32_t block_row,
                                      const std::vector<int>& with_data,
                                      const std::vector<int>& padding_parity);
  // For an encrypted block row whose parity stripes `padding_parity`
  // answered padding beside stripes with data (sources set in `memory`):
  // decodes `decoded` with the padding parities as erasures from the
  // first k other stripes and checks the decode against every further
  // one (a stored block or a known zero block). True, `memory` then
  // holding the decoded blocks, when at least one further stripe is left
  // and each holds what the decode gives; false when none is left (a
  // decode from exactly k would go unchecked) or one differs. The buffers
  // it points `memory` at go to `buffers`.
  bool DecodeAroundPaddingParity(int32_t block_row,
                                 const std::vector<int>& decoded,
                                 const std::vector<int>& padding_parity,
                                 EcEncodeMemoryHolder* memory,
                                 std::vector<BufferView>* buffers);

  // coding_row_read_modify_write.cc:
  std::vector<int32_t> LoadRequiredBlockRowsBlockStriping(int64_t segment_size,
                                                          int64_t row_data,
                                                          Range range_in_row,
                                                          AccessPattern pattern)
      EXCLUDES(state_mutex_);
  std::vector<int32_t> LoadRequiredBlockRowsObjectStriping(int64_t segment_size,
                                                           Range range_in_row)
      EXCLUDES(state_mutex_);
  // A failed load pass whose stripes' state could not be read again
  // changes nothing for the next one. After kPreloadPassesUnchanged such
  // passes in a row, failing alike on the same state, the load fails with
  // EIO instead of waiting for a state read that never comes. Nor does a
  // pass whose state read left every stripe it lacked out for its state
  // again (stripes behind, which only a catch-up outside this row's
  // write-back brings back): after kPreloadPassesLeftOut such passes alike
  // the load fails with EIO too. Either EIO is an EcErrorException
  // TOO_MANY_STRIPES_NOT_HEALTHY, as a write-back refused for a stale
  // state is: the state the load worked from is out of date (stripes
  // locked again behind after a restart count as a whole until their state
  // is read again row by row), and the caller that owns the operation
  // releases the row, reads the state again and restores before it fails
  // (CodedSegment::TakeRowForWrite, TakeRowForRead). A stripe that was
  // asked and did not answer (its device is away) keeps the load waiting
  // for it.
  static constexpr int32_t kPreloadPassesUnchanged = 10;
  static constexpr int32_t kPreloadPassesLeftOut = 3;
  struct PreloadPasses {
    int32_t unchanged = 0;
    std::string last_failure;
  };
  // PreloadBlockRows; `for_write` refuses to rebuild a stripe from stripes
  // that disagree (RowToRestoreException).
  void PreloadRetried(int64_t segment_size, int32_t first, int32_t last,
                      const std::set<int>& also_readable, bool for_write);
  bool PreloadAttempt(int64_t segment_size, int32_t first, int32_t last,
                      const std::set<int>& also_readable, bool for_write,
                      PreloadPasses* passes);
  // Whether no stripe of `stripes` is read by a load: none is healthy or
  // unused, nor in `also_readable`.
  bool LeftOutForTheirState(const std::vector<int>& stripes,
                            const std::set<int>& also_readable) const;
  // Per stripe, whether each block of [first, last] is in its cached
  // object; empty for a stripe without one.
  using BlockPresence = std::vector<std::vector<bool>>;
  BlockPresence GetBlockPresence(int32_t first, int32_t last);
  // Whether a stripe of `erasures` lacks a block of [first, last] in its
  // cached object.
  bool HasBlocksToRecover(const std::vector<int>& erasures, int32_t first,
                          int32_t last);
  // Whether every block of [begin, begin + length) of `object` is in the
  // cache (a load of it would ask no data service).
  bool AreBlocksPresent(CachedObject* object, int64_t begin,
                        int64_t length) const;
  // Counts a failed pass (`state_read`: the state was read again after
  // it; `left_out`: every stripe of `failed` was left out for its state);
  // throws EIO (EcErrorException TOO_MANY_STRIPES_NOT_HEALTHY) once
  // kPreloadPassesUnchanged passes in a row failed on `failed` alike
  // without a state read or a change of the state, or kPreloadPassesLeftOut
  // alike with state reads that left them out.
  void NoteFailedPreloadPass(const std::vector<int>& failed, bool current,
                             bool state_read, bool left_out,
                             PreloadPasses* passes);
  // When a state read found this row's objects changed at the data
  // services while the row was open, forgets clean cached blocks of every
  // stripe (parity too) and has the next write-back write the row whole:
  // after another writer's change (EcStateHolder::RowChangedByOthers),
  // those of every block row; after a change of this client's own (a lost
  // write-back), those of the block rows not written since the last
  // write-back whose data blocks the cache holds only in part. True when
  // it forgot; a row with nothing to forget stays among the changed rows.
  // The caller owns the row.
  bool ForgetBlocksChangedElsewhere();
  // Encodes the whole row when its cached parity lags its cached data, so
  // that a reconstruction may read the parity.
  void EnsureEncoded() EXCLUDES(state_mutex_);

  // coding_row_maintenance.cc:
  // The stripes whose cached objects hold blocks never written back.
  std::vector<int> StripesHoldingUnwrittenBlocks();
  // Throws EcErrorException EAGAIN when a decode of the row with
  // `erasures` would read unwritten cached blocks: a stripe outside
  // `erasures` holds some, or the cached parity lags cached data that
  // holds some.
  void ThrowIfDecodingFromUnwrittenBlocks(const std::vector<int>& erasures);
  bool IsStripeEncrypted(int stripe);
  // Whether the row's write at `commit_id` is kept without a vote: a
  // commit covers it, the `current` stripes (at least k) hold it and every
  // `older` stripe holds an earlier write of the row, or an uncommitted
  // later one that more than k `current` stripes outvote.
  bool IsCommittedWriteToKeep(int64_t commit_id,
                              const std::vector<int>& current,
                              const std::vector<int>& older) const;
  // The data stripes below `used` that are outdated and lack a write-back
  // of the row that another available stripe holds above their own
  // commit, and that commits on enough other stripes for a sync cover: no
  // source of the row's data as they stand.
  std::vector<int> DataStripesThatMissedAWriteBack(int32_t used) const;
  // Loads [begin, begin + length[stripe]) of the row's object of every
  // listed stripe in parallel; one answer per stripe (k + m).
  std::vector<EcIOResponse> LoadStripes(const std::vector<int>& stripes,
                                        int64_t begin,
                                        const std::vector<int64_t>& length);
  // Copies the block of `stripe` in `block_row` (`length` bytes of the
  // file in it) into `out` (one block) as the encode of the row took it;
  // returns whether the stripe stores nothing there.
  bool CopyTrialSource(int stripe, int32_t block_row, int32_t length,
                       char* out);
  // One block row of a rebuild trial: decodes the stripes of `trial` from
  // the others (their lengths in the block row: `lengths`) and counts
  // those not erased that match and that differ from what they store.
  // False when the sources do not code together (the codec refuses the
  // pattern, or an encrypted parity source holds nothing beside a data
  // source that holds some). Throws EcErrorException EAGAIN when a source
  // became unavailable.
  bool DecodeTrialBlockRow(const std::vector<int>& trial,
                           const std::vector<int>& erasures, int32_t block_row,
                           const std::vector<int32_t>& lengths,
                           const std::vector<CachedObject*>& objects,
                           EcEncodeMemoryHolder* memory, int32_t* matched,
                           int32_t* differed);
  // Block `block_row` of `stripe` as stored into `out` (B bytes, zeros
  // after what the object holds; an encrypted stripe's block that holds
  // nothing as the encryption of zeros), `valid` the bytes it holds,
  // `is_padding` whether the data service stores nothing there; false,
  // logged, when the read failed.
  bool ReadStoredBlock(int stripe, int32_t block_row, char* out, int64_t* valid,
                       bool* is_padding = nullptr);
  // Turns `block`, the cipher text of block `block_row` of an encrypted
  // stripe, into what that stripe stores once cut after `keep` bytes: its
  // first `keep` plain bytes followed by zeros, encrypted again.
  void CutEncryptedBlock(int stripe, int32_t block_row, int64_t keep,
                         char* block);
  // Rebuilds block row `block_row` of `stripes` from the other stripes for
  // a segment of `segment_size` bytes into `memory`; lengths[stripe] gets
  // the valid bytes rebuilt. False when too few stripes answered, or a
  // source block went missing (a retry may help); throws the decode's
  // other EcErrorException (EIO where the stripes disagree about the
  // block row), which no retry of the same sources changes.
  bool RecoverBlockRowInto(int64_t segment_size,
                           const std::vector<int>& stripes, int32_t block_row,
                           EcEncodeMemoryHolder* memory,
                           std::vector<int64_t>* lengths);

  // coding_row_writeback.cc:
  // Computes the parity of `block_rows` on the encoder pool, in at most
  // one task per pool thread: a task per block row spent more on waking
  // threads than on coding small blocks.
  void EncodeBlockRows(const std::vector<EcEncodeMemoryHolder*>& block_rows);
  // Writes the row's dirty blocks and parity back, and moves the object
  // commit ids of the other data stripes; `catch_up` as in
  // WriteBackWholeToStripesThatLag; `rewritten_whole` when every data
  // block of the row is marked written (PrepareWholeRewrite). Returns the
  // stripes that took it.
  std::set<int> WritebackRow(const std::set<int>& catch_up = {},
                             bool rewritten_whole = false);
  // Encodes and writes the row back: whole when `whole_anyway` or marked
  // for it, else in place when fast overwrites allow, else its dirty
  // blocks; `catch_up` as in WritebackRow. Returns the stripes that took a
  // full write-back (none for one in place). A failure leaves the row
  // marked for a whole rewrite as it was.
  std::set<int> EncodeAndWritebackStripes(bool whole_anyway,
                                          const std::set<int>& catch_up);
  // The OUTDATED stripes that took the segment's last commit, when the
  // write-backs cannot do without them and can with them, and enough
  // stripes are current to load the row from; else empty.
  std::set<int> StripesBehindThatWriteBacksNeed() const;
  // Writes the dirty data stripes back one after another, each with the
  // parity's delta, moving the other stripes' object commit ids along.
  // False, after the steps done so far, when a stripe no longer holds
  // what an earlier step stamped (a restart dropped it, and a state read
  // since shows it): the caller writes the row back whole instead.
  bool WritebackInPlace();
  bool LostEarlierStep(const std::map<int, int64_t>& stamped) const;
  // The data stripes that hold no object of the row and that the next
  // write-back's parity codes as absent: UNUSED or HEALTHY, clean, and
  // every cached block (its snapshot where it has one, with
  // `from_snapshots`, as the in-place encode takes it) as absent data
  // encodes. A write-back that reaches them sends them nothing.
  std::set<int> CleanHoles(bool from_snapshots);
  // Of `holes`, those that took the write-back under `commit_id` (in
  // `succeeded`) and still hold no object of the row: their holes are
  // coded by it (EcStateHolder::ReflectHoleCoded).
  void ReflectHolesCoded(const std::set<int>& holes,
                         const std::set<int>& succeeded, int64_t commit_id);
  // Tells the manager of a background write-back that failed with an
  // errno (`failure` is the exception in flight).
  void NoteBackgroundFailure(const std::exception_ptr& failure);
  // Loads the row's blocks that hold data and are not cached (from the
  // objects the state now names), then marks every such block of the data
  // stripes as written anew, as stored (ciphertext for an encrypted file).
  // While too few stripes are current to read from, the blocks come from
  // `catch_up` as well (as in WriteBackWholeToStripesThatLag). Throws
  // EcErrorException EAGAIN while a stripe locked again showed another
  // writer's commit (EcStateHolder::WasCommittedElsewhere): the cache's
  // clean blocks may be older than the stripes' then.
  void PrepareWholeRewrite(const std::set<int>& catch_up);
  void FinishWriteback(const std::set<int>& succeeded);
  // Records the start of the row's write-backs unless one is unfinished;
  // returns the mark they started at.
  int64_t NoteWritebackStarted();

  ReferenceCount references_;
  CodingRowManager* const coding_row_manager_;
  EcStateHolder* const ec_state_holder_;
  CodingRowSegment* const segment_;
  const int64_t row_;
  const int32_t num_block_rows_;
  const int32_t data_blocks_;
  const int32_t code_blocks_;
  const int32_t stripes_;
  const int32_t block_size_;
  const bool block_level_;
  const int64_t data_bytes_in_coding_row_;
  const int64_t bytes_per_block_row_;
  std::atomic<int64_t> last_use_ms_{0};

  mutable Mutex state_mutex_;
  RowWriteRecord write_record_ GUARDED_BY(state_mutex_);
  std::atomic<bool> doing_writeback_{false};
  std::atomic<bool> writeback_queued_{false};
  std::atomic<bool> rewrite_whole_{false};
  // From the first write-back that sends anything until one completes
  // (FinishWriteback): the state holder's LossesRecorded when it started,
  // else kNoWritebackStarted. Meanwhile the row stays open and dirty, so
  // its objects hold every block those write-backs sent: a whole
  // write-back from them then makes good whatever of those a restart
  // dropped.
  static constexpr int64_t kNoWritebackStarted = -1;
  std::atomic<int64_t> writeback_started_{kNoWritebackStarted};

  const std::string owner_id_;

  Mutex objects_mutex_;
  std::vector<CachedObject*> referenced_objects_ GUARDED_BY(objects_mutex_);
  // Per stripe: its pinned object had blocks reconstructed and was counted
  // in "/client/erasure_coding/recovered_objects"; cleared with the pin.
  std::vector<bool> recovery_counted_ GUARDED_BY(objects_mutex_);

  // Binary: 1 while nobody holds the row.
  Semaphore row_lock_{1};
  const ReedSolomonEncoder encoder_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODING_ROW_H_
