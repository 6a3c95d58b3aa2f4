// Copyright the libvarnelo authors.
//
// The client's view of the erasure-coding state of one coded segment: one
// StripeState per stripe (data stripes 0 .. k - 1, then code stripes
// k .. k + m - 1), the segment commit id, and what writes, commits and
// truncations changed since the states were last read from storage.
//
//   EcStateHolder holder(name, segment, size, k, m, block, object,
//                        required_code_writes, rows, block_level, version,
//                        open_file_info);
//   holder.Update(states_from_data_services);   // merges, checks
//   if (holder.CanWrite()) ...
//   holder.ReflectWrite(stripe, object, commit_id);
//
// Every data service keeps per stripe file an osd::EcState: a stripe
// commit id (the last segment-wide commit the stripe took part in), one
// object commit id per object (0: never stamped), and the flags dirty,
// ungracefully_closed and regenerate_truncate_zero. A coding row r is
// object r of every stripe file. Commit id 0 means no commit happened.
//
// States read from storage are outside input: Update checks every entry
// and treats one that cannot be a data service's state (a health that is
// no StripeHealth, negative or maximal ids) as a stripe that did not
// answer, so that one broken service cannot take a segment down alone.
//
// Stripe numbers are range-checked on every access: a number outside the
// list (or any number before the first Update) throws std::out_of_range.
// Calls that the segment must not make before the first Update (marked
// "needs initialisation") end the process through an internal check.
//
// After updates, writes, commits, truncations, marks and resets the holder
// publishes its short rendering to the file's open-file entry, which shows
// it under "EC State".
//
// Thread-safety: mutex_ guards all mutable state; a method locks it for its
// whole run unless its name ends in Unmutexed, in which case the caller
// holds mutex() (the write lease and the operations over stripes lock it
// themselves and call the Unmutexed marks and tests). needs_commit_ is
// atomic and read without the mutex. The geometry queries take no lock.
//
// Lock order (one order everywhere): an erasure-coding operation's mutex,
// then the lease holder's state mutex, then this holder's mutex_, then the
// open-file entry's mutex (taken inside mutex_ when publishing). Nothing
// else is locked while mutex_ is held, and no method calls out to code
// that could take a mutex earlier in this order.

#ifndef VARNELO_EC_EC_STATE_HOLDER_H_
#define VARNELO_EC_EC_STATE_HOLDER_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/thread_annotations.h"
#include "data/STORAGESERVICE.pb.h"
#include "threads/mutex.h"

namespace varnelo {

class OpenFileInfo;

// The health of one stripe as this client sees it. The names are the
// texts of the JSON rendering.
enum class StripeHealth : int32_t {
  // No state known: not read, or the data service did not answer.
  UNKNOWN = 0,
  // Not written yet.
  UNUSED = 1,
  // Usable; whether it is current is told by its commit id.
  HEALTHY = 2,
  // Lags behind or is not trusted: needs catch-up or restore.
  OUTDATED = 3,
  // Unusable for this client; a merge of states never revives it.
  LOST = 4,
};

// Whether a stripe of this health holds what the commit id says (written
// or not yet written).
inline bool IsHealthyOrUnused(StripeHealth health) {
  return health == StripeHealth::UNUSED || health == StripeHealth::HEALTHY;
}

// "UNUSED", "HEALTHY", "OUTDATED", "LOST", or "UNKNOWN" for any other value.
const char* StripeHealthName(StripeHealth health);

struct StripeState {
  StripeHealth health = StripeHealth::UNKNOWN;
  // The stripe's last known state.
  osd::EcState ec_state;
};

inline bool IsHealthy(const StripeState& stripe) {
  return stripe.health == StripeHealth::HEALTHY;
}

// Restore of one coding row: the stripes to restore and the object commit
// id that the row's objects are restored to.
struct RowRestore {
  std::set<int> stripes;
  int64_t commit_id = 0;
  // The row holds nothing committed (a hole): `stripes` are written as
  // zeros under `commit_id`, not decoded, as too few stripes hold the
  // hole to decode it from.
  bool to_zeros = false;

  bool operator==(const RowRestore& other) const {
    return stripes == other.stripes && commit_id == other.commit_id &&
           to_zeros == other.to_zeros;
  }
};
// By row number, ascending.
using RestorePlan = std::map<int64_t, RowRestore>;
// Row number -> stripes to catch up (ascending, never empty).
using CatchUpRepairPlan = std::map<int64_t, std::vector<int>>;

// The EC version that the metadata service reported at open, as the
// holder takes it: 0 for 0 and below, 1 for 1, n - 1 for n >= 2.
int32_t ClampEcVersion(int32_t ec_version);

class EcStateHolder {
 public:
  // `num_coding_rows` is the segment size divided by (object size x data
  // stripes). The geometry comes from the file's layout; one that cannot
  // work (no data stripes, negative counts, more required code stripe
  // writes than code stripes, a block or object size below 1) throws
  // VarneloException.
  EcStateHolder(std::string file_name, int32_t segment_no, int64_t segment_size,
                int32_t num_data_stripes, int32_t num_code_stripes,
                int32_t block_size, int64_t object_size,
                int32_t required_code_stripe_writes, int64_t num_coding_rows,
                bool block_level_striping, int32_t ec_version,
                std::shared_ptr<OpenFileInfo> open_file_info);
  virtual ~EcStateHolder();

  EcStateHolder(const EcStateHolder&) = delete;
  EcStateHolder& operator=(const EcStateHolder&) = delete;

  // Merges the states that the segment assembled from the data services'
  // answers (one per stripe, in stripe order; UNKNOWN for a stripe that
  // did not answer) into the held ones; the first call installs them.
  // A stripe that reports a lower commit id than the segment's missed
  // commits and becomes OUTDATED. Throws VarneloException for a list of the
  // wrong length (nothing changed) and "EC commit ID of <file> decreased
  // from <old> to <new>" when no stripe reports the segment commit id or a
  // higher one although a stripe held at the segment commit id answered
  // (the merged stripe states stay, the segment commit id keeps its value).
  virtual void Update(std::vector<StripeState> new_states) EXCLUDES(mutex_);
  // The same, but each listed stripe that is held OUTDATED and answered
  // takes the state it reports now as if it had never been held: it was
  // marked so only because its lease lock was lost, which says that someone
  // may have changed it, not that it lags. What it reports tells which.
  void Update(std::vector<StripeState> new_states,
              const std::vector<int>& relearned) EXCLUDES(mutex_);

  // Every held stripe becomes HEALTHY at commit id 0, not dirty; from then
  // on Update replaces instead of merging and the segment is never
  // writable. Needs initialisation.
  void ResetForEmergencyReading() EXCLUDES(mutex_);

  // The listed stripes, usable but silent when the state was read again
  // because the services had gone back, become UNKNOWN: what was held of
  // them is what they held before the services went back, and counted so a
  // restore or commit would seal write-backs they may have lost. Their
  // recorded state stays, so that their next answer is compared with it
  // and a loss is recorded then.
  void ForgetSilentStripes(const std::vector<int>& stripes) EXCLUDES(mutex_);
  // For each listed stripe whose fresh state (`fresh_states`, indexed by
  // stripe number) is UNUSED or HEALTHY: takes it when its commit id is
  // the segment commit id - 1, else the stripe becomes OUTDATED.
  void RefreshStripes(const std::vector<int>& stripes,
                      const std::vector<StripeState>& fresh_states)
      EXCLUDES(mutex_);
  // The name the coded segments use.
  void UpdateStripes(const std::vector<int>& stripes,
                     const std::vector<StripeState>& fresh_states)
      EXCLUDES(mutex_) {
    RefreshStripes(stripes, fresh_states);
  }

  // For stripes held OUTDATED only because their lease locks were lost and
  // that were locked again while the lease stood (`fresh_states`, indexed
  // by stripe number, as they report now): a stripe whose report is UNUSED
  // or HEALTHY, not ungracefully closed, at the segment commit id (or above
  // it, up to the highest id this client stamped: its own commit in
  // flight), and holds exactly the object commit ids recorded here (writes
  // of this client that it took while its lock was away included) and held
  // by the healthy stripes, is taken back as reported; any other stays
  // OUTDATED. Only rows written since the commit count in the comparison
  // with the healthy stripes: a committed row that a data stripe holds no
  // object of is a hole, not a lag. While a truncation is in flight
  // (NoteTruncationInFlight) a stripe may also report the object commit ids
  // its cut leaves (it keeps its record then: the truncation records every
  // cut at its end), and the truncation's own id on some stripes' rows is
  // no lag of the others.
  std::vector<int> RelearnLockedStripes(
      const std::vector<int>& stripes,
      const std::vector<StripeState>& fresh_states) EXCLUDES(mutex_);
  // Whether a stripe locked again (RelearnLockedStripes) reported a commit
  // above any this client made since the last Update: another writer held
  // the lease while the locks were away, and what is recorded of every
  // stripe, and what this client cached, may be older than what the
  // stripes hold. Until the next Update nothing is to be written from the
  // cache that is not this client's own unwritten data.
  bool WasCommittedElsewhere() const { return committed_elsewhere_.load(); }
  // A truncation to `new_stripe_sizes` (one per stripe), each stripe's last
  // object stamped with `commit_id`, whose cuts are under way: a stripe
  // whose lock is lost and found again meanwhile may show its cut before
  // ReflectTruncate records it. The truncation forgets it when it ends,
  // whether it recorded its cuts or failed.
  void NoteTruncationInFlight(int64_t commit_id,
                              const std::vector<int64_t>& new_stripe_sizes)
      EXCLUDES(mutex_);
  void ForgetTruncationInFlight() EXCLUDES(mutex_);

  // Coding rows whose object commit id on some stripe, as a later Update
  // or RefreshStripes read it from the data services, is not the one this
  // holder had recorded: someone else (another client that held the lease
  // meanwhile, a truncation, a crash) changed the row's objects, so copies
  // of them that this client cached are not to be trusted. Returns them
  // and forgets them; rows beyond the segment are never reported.
  std::set<int64_t> TakeChangedRows() EXCLUDES(mutex_);
  // Cheap test for the segment's hot paths: TakeChangedRows has rows.
  bool HasChangedRows() const { return has_changed_rows_.load(); }
  // Rows taken that could not be dealt with yet come back here.
  void ReturnChangedRows(const std::set<int64_t>& rows) EXCLUDES(mutex_);
  // Whether `row` is among them; forgets it if so (its holder deals with it).
  bool TakeChangedRow(int64_t row) EXCLUDES(mutex_);
  // Whether the read that found the row changed showed a commit this
  // client never made (WasCommittedElsewhere, or a stripe reporting a
  // commit above any this client stamped or saw): another writer held the
  // lease meanwhile, and the stripes hold newer bytes than a copy cached
  // before. Otherwise the change was this client's own (a write-back a
  // restart dropped), and what it holds of the row may be the newest copy.
  bool RowChangedByOthers(int64_t row) const EXCLUDES(mutex_);

  // Whether a state read from the data services (Update, RefreshStripes)
  // showed an object of a row this client wrote back since the last commit
  // at an older commit id than the write-back stamped: the data service
  // lost that write-back (a restart that dropped unsynced writes), so a
  // sync must not vouch for the data. Answers once per such loss; a sync
  // that fails for another reason calls AnswerForWriteBacks instead.
  bool TakeLostWriteBacks() EXCLUDES(mutex_);
  // The same, with the rows whose write-backs were lost.
  std::set<int64_t> TakeLostWriteBackRows() EXCLUDES(mutex_);
  // A mark of the losses recorded so far, for a row that starts writing
  // back: ForgetLostWriteBacksRewrittenWhole makes good only losses
  // recorded after it.
  int64_t LossesRecorded() const EXCLUDES(mutex_);
  // The row went out whole (every data block, parity encoded from them)
  // from this client's copy of it, which has held everything the row's
  // write-backs since `started` carried: none of them completed
  // (MarkCodingRowWrittenBack), so the row stayed open, its objects
  // pinned. The stripes hold that data again, and its loss is no longer
  // one a sync has to report. Only that copy knows it held all of it: a
  // loss first recorded before `started`, or of a row that completed a
  // write-back since the last commit, stays, as do other rows' losses.
  // The caller calls before it marks its own write-back completed.
  void ForgetLostWriteBacksRewrittenWhole(int64_t row, int64_t started)
      EXCLUDES(mutex_);
  // For a sync that failed, in place of TakeLostWriteBacks: it answered
  // for every write-back made before it, lost or not, so a loss of one of
  // them that a later read of the state shows is not the next sync's to
  // answer for. A row written back again since counts again.
  void AnswerForWriteBacks() EXCLUDES(mutex_);
  // Whether such a loss left a row that the stripes may no longer code
  // together: the write-back survived on some stripes and not on others,
  // and fewer than k of them hold it under a commit. Until a restore made
  // the row one code again (ForgetHalfWrittenRows), a commit would seal it
  // so and a catch-up or a read would decode from it; NeedsRestore says
  // yes meanwhile.
  bool HasHalfWrittenRows() const EXCLUDES(mutex_);
  void ForgetHalfWrittenRows() EXCLUDES(mutex_);

  // The holder's mutex, for collaborators that call the Unmutexed methods.
  Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // ---- Readability and writability ----------------------------------
  // At least k stripes UNUSED or HEALTHY. Needs initialisation.
  bool CanRead() const EXCLUDES(mutex_);
  bool CanReadUnmutexed() const REQUIRES(mutex_);
  // At least k + required code writes UNUSED or HEALTHY, and not reset for
  // emergency reading. Needs initialisation.
  bool CanWrite() const EXCLUDES(mutex_);
  bool CanWriteUnmutexed() const REQUIRES(mutex_);
  // Returns when CanRead holds; otherwise throws EcErrorException: EPERM /
  // TOO_MANY_STRIPES_NOT_HEALTHY when more than m stripes are OUTDATED or
  // LOST, else EAGAIN / TOO_MANY_STRIPES_UNAVAILABLE.
  void EnsureReadable() const EXCLUDES(mutex_);
  void ThrowIfNotReadable() const EXCLUDES(mutex_) { EnsureReadable(); }
  // Some stripe is dirty at the segment commit id, or HasHalfWrittenRows;
  // else, with fewer than m UNKNOWN stripes, !CanRead; else false.
  bool NeedsRestore() const EXCLUDES(mutex_);
  bool NeedsRestoreUnmutexed() const REQUIRES(mutex_);
  // Some stripe is OUTDATED. Needs initialisation.
  bool NeedsCatchUp() const EXCLUDES(mutex_);
  // False before the first Update.
  bool HasDirtyStripe() const EXCLUDES(mutex_);
  // Some stripe UNKNOWN, OUTDATED or LOST; false before the first Update.
  bool HasUnavailableStripe() const EXCLUDES(mutex_);
  bool HasUnknownOutdatedOrLostStripe() const EXCLUDES(mutex_) {
    return HasUnavailableStripe();
  }
  bool HasUnavailableDataStripe() const EXCLUDES(mutex_);
  // The union of `stripes` and the stripes neither UNUSED nor HEALTHY
  // holds at most m stripes.
  bool CanTolerateAdditionalFailures(const std::vector<int>& stripes) const
      EXCLUDES(mutex_);
  bool CanRebuild(const std::vector<int>& stripes) const EXCLUDES(mutex_) {
    return CanTolerateAdditionalFailures(stripes);
  }
  // OUTDATED or LOST stripes number at most m - required code writes.
  bool CanTolerateFailedStripesForWrite() const EXCLUDES(mutex_) {
    return CanTolerateFailedStripesForWrite({});
  }
  // The same, not counting the OUTDATED stripes of `caught_up` (a write
  // that reaches them brings them up to it).
  bool CanTolerateFailedStripesForWrite(const std::set<int>& caught_up) const
      EXCLUDES(mutex_);
  // Required code writes + data stripes neither UNUSED nor HEALTHY.
  int32_t GetRequiredParityWrites() const EXCLUDES(mutex_);

  // ---- Single stripes ------------------------------------------------
  // HEALTHY with a set commit id equal to the segment commit id.
  bool IsStripeUpToDate(int stripe) const EXCLUDES(mutex_);
  bool IsStripeUpToDateUnmutexed(int stripe) const REQUIRES(mutex_);
  // Neither UNKNOWN nor LOST.
  bool IsStripeAvailable(int stripe) const EXCLUDES(mutex_);
  bool IsStripeAvailableUnmutexed(int stripe) const REQUIRES(mutex_);
  bool IsStripeUnknown(int stripe) const EXCLUDES(mutex_);
  bool IsStripeOutdated(int stripe) const EXCLUDES(mutex_);
  bool IsStripeOutdatedUnmutexed(int stripe) const REQUIRES(mutex_);
  bool IsStripeLost(int stripe) const EXCLUDES(mutex_);
  bool IsStripeHealthyOrUnused(int stripe) const EXCLUDES(mutex_);
  bool IsStripeHealthyOrUnusedUnmutexed(int stripe) const REQUIRES(mutex_);
  bool IsStripeDirty(int stripe) const EXCLUDES(mutex_);
  // regenerate_truncate_zero unset or true.
  bool ShouldRegenerateTruncateZero(int stripe) const EXCLUDES(mutex_);

  // ---- Counts --------------------------------------------------------
  int32_t CountHealthyOrUninitializedStripes() const EXCLUDES(mutex_);
  int32_t CountHealthyOrUninitializedStripesUnmutexed() const REQUIRES(mutex_);
  int32_t CountUnknownStripes() const EXCLUDES(mutex_);
  int32_t CountUnknownStripesUnmutexed() const REQUIRES(mutex_);
  int32_t CountLostStripes() const EXCLUDES(mutex_);
  int32_t CountLostStripesUnmutexed() const REQUIRES(mutex_);
  int32_t CountOutdatedOrLostStripes() const EXCLUDES(mutex_);
  int32_t CountOutdatedOrLostStripesUnmutexed() const REQUIRES(mutex_);
  // Locks once per stripe: not atomic over the list.
  int32_t CountStripesToRegenerateTruncateZero() const EXCLUDES(mutex_);
  int32_t CountPossiblyRegeneratedStripes() const EXCLUDES(mutex_) {
    return CountStripesToRegenerateTruncateZero();
  }
  // The most object commit ids held by a HEALTHY data stripe.
  int64_t GetMaxHealthyDataObjectRows() const EXCLUDES(mutex_);

  // ---- Lists (ascending stripe numbers) --------------------------------
  // Needs initialisation.
  std::vector<int> GetCurrentHealthyStripes() const EXCLUDES(mutex_);
  // Not HEALTHY. Needs initialisation.
  std::vector<int> GetCurrentUnhealthyStripes() const EXCLUDES(mutex_);
  std::vector<int> GetStripesNotHealthyOrUnused() const EXCLUDES(mutex_);
  std::vector<int> GetAvailableStripes() const EXCLUDES(mutex_);
  std::vector<int> GetUngracefullyClosedStripes() const EXCLUDES(mutex_);
  // The UNUSED or HEALTHY stripes among the data stripes below
  // `data_stripes_in_row` and all code stripes, without `excluded`.
  std::vector<int> GetHealthyOrUnusedStripesForRow(
      int32_t data_stripes_in_row, const std::vector<int>& excluded) const
      EXCLUDES(mutex_);
  std::vector<int> GetReadableStripesForRecovery(
      int32_t data_stripes_in_row, const std::vector<int>& excluded) const
      EXCLUDES(mutex_) {
    return GetHealthyOrUnusedStripesForRow(data_stripes_in_row, excluded);
  }
  // Whether the HEALTHY stripes that a decode of `row` reads (the data
  // stripes below `data_stripes_in_row` and all code stripes, without
  // `excluded`) hold the row at different object commit ids, the highest
  // from a write-back that no commit covers yet. A data service that went
  // down without a sync keeps or loses each stripe's unsynced write-back
  // on its own, so such stripes need not code the same data; the row is
  // restored before anything is decoded from them. A data stripe without
  // an object of the row counts at 0. Needs initialisation.
  bool RowSourcesDisagree(int64_t row, int32_t data_stripes_in_row,
                          int excluded) const EXCLUDES(mutex_);
  // The same without any of `excluded` (a repair's erasures).
  bool RowSourcesDisagree(int64_t row, int32_t data_stripes_in_row,
                          const std::vector<int>& excluded) const
      EXCLUDES(mutex_);
  // The same for the load of a row that this client writes into: a data
  // stripe without an object of the row counts at the id of the
  // write-back of this client that coded its hole (ReflectHoleCoded).
  bool WriteSourcesDisagree(int64_t row, int32_t data_stripes_in_row,
                            const std::vector<int>& excluded) const
      EXCLUDES(mutex_);
  // For a decode of `row` without `excluded` whose sources disagree: the
  // code stripes that hold the row at another object commit id than the
  // highest, when every data stripe among the sources holds it at that
  // highest id and the decode still has enough stripes without those code
  // stripes. The stripes left then code one write-back, and every data
  // stripe read directly holds that same write-back. nullopt otherwise
  // (a data stripe disagrees, or too few stripes are left). Needs
  // initialisation.
  std::optional<std::vector<int>> CodeStripesOffTheRowsWriteBack(
      int64_t row, int32_t data_stripes_in_row,
      const std::vector<int>& excluded) const EXCLUDES(mutex_);
  // Per stripe: its commit id when set and HEALTHY or OUTDATED, else 0.
  // Needs initialisation.
  std::vector<int64_t> GetStripeCommitIds() const EXCLUDES(mutex_);

  // ---- Object commit ids (need initialisation) ----------------------
  // 0 when the stripe holds fewer object commit ids.
  int64_t GetObjectCommitId(int stripe, int64_t object_no) const
      EXCLUDES(mutex_);
  std::vector<int64_t> GetObjectCommitIdsForStripe(int stripe) const
      EXCLUDES(mutex_);
  int32_t GetNumObjectCommitIdsForStripe(int stripe) const EXCLUDES(mutex_);

  // ---- Scalars -------------------------------------------------------
  bool IsInitialized() const EXCLUDES(mutex_);
  bool NeedsCommit() const { return needs_commit_.load(); }
  int64_t GetCurrentCommitId() const EXCLUDES(mutex_);
  // The highest commit id seen in a state from storage, stamped by a write
  // or truncated to: the commit id a full commit uses.
  int64_t GetMaxSeenCommitId() const EXCLUDES(mutex_);
  int64_t GetMaxWrittenCommitId() const EXCLUDES(mutex_) {
    return GetMaxSeenCommitId();
  }
  int64_t GetHighestCommitId() const EXCLUDES(mutex_) {
    return GetMaxSeenCommitId();
  }
  // Reported to the metadata service with file size updates.
  int32_t GetEcVersion() const EXCLUDES(mutex_);

  // ---- Geometry (no lock) ----------------------------------------------
  // The unit is the block size with block-level striping, else the object
  // size; a row holds k x object size bytes.
  // ceil(length / unit), at most k.
  int32_t GetNumStripesForSize(int64_t length) const;
  // The data stripes holding bytes of the last (possibly partial) row of
  // a segment of `size` bytes, at most k.
  int32_t GetStripesUsedInLastRow(int64_t size) const;
  // The data stripes holding bytes of `row` of a segment of `size` bytes:
  // k, or the last row's count when `row` is the last.
  int32_t GetDataStripesInRow(int64_t row, int64_t size) const;
  // The rows covering the first `size` bytes.
  int64_t GetNumRowsForSize(int64_t size) const;
  int64_t GetNumCodingRows(int64_t size) const {
    return GetNumRowsForSize(size);
  }
  int32_t GetNumRequiredStripesForWrite() const {
    return num_data_stripes_ + required_code_stripe_writes_;
  }
  int32_t GetNumDataStripes() const { return num_data_stripes_; }
  int32_t GetNumCodeStripes() const { return num_code_stripes_; }

  // ---- Bookkeeping of writes, commits, truncations, failures ----------
  // Records a successful write of object `object_no` (>= 0) on `stripe`
  // stamped with `commit_id`: sets its object commit id, needs-commit
  // when above the segment commit id, raises the highest seen id, marks
  // the stripe dirty; UNUSED becomes HEALTHY.
  void ReflectWrite(int stripe, int64_t object_no, int64_t commit_id)
      EXCLUDES(mutex_);
  void SetObjectCommitIdUnmutexed(int stripe, int64_t object_no,
                                  int64_t commit_id) REQUIRES(mutex_);
  // Records that a write-back of `row` under `commit_id`, which wrote
  // every code stripe of the row, took its step on data stripe `stripe`
  // with nothing to send it: the stripe holds no object of the row, and
  // that write-back's parity coded the zeros it holds. Until the stripe
  // takes an object of the row (a write, a state read that shows one, a
  // truncation, a reset) or a commit seals the write-backs, the load of
  // the row for a write counts it at `commit_id` (WriteSourcesDisagree).
  // Ignored for a
  // code stripe, a stripe neither UNUSED nor HEALTHY, one that holds an
  // object of the row, or a row in which a state read showed a stripe
  // lose an object since the last commit; a later write-back of the row
  // replaces it.
  void ReflectHoleCoded(int stripe, int64_t row, int64_t commit_id)
      EXCLUDES(mutex_);
  // The written-rows bits of the current commit id; `row` must be below
  // the number of coding rows (std::out_of_range otherwise).
  void MarkCodingRowWritten(int64_t row) EXCLUDES(mutex_);
  // As MarkCodingRowWritten, for a write-back of the row that completed:
  // the row may leave this client's table, and its cache, from then on.
  void MarkCodingRowWrittenBack(int64_t row) EXCLUDES(mutex_);
  bool CodingRowWasWrittenOnCurrentCommitId(int64_t row) const EXCLUDES(mutex_);
  // The committed stripes become HEALTHY at `commit_id`, not dirty (and
  // not ungracefully closed when all objects were restored); the segment
  // commit id becomes the highest stripe commit id. A commit at or above
  // every write-back of this client's clears the need for a commit and
  // the rows written since the last one; one below keeps both. Throws
  // VarneloException, changing nothing, when that would lower it.
  void ReflectCommit(int64_t commit_id, const std::set<int>& committed_stripes,
                     bool all_objects_restored) EXCLUDES(mutex_);
  // Records truncations of `truncated_stripes` to the sizes in
  // `new_stripe_sizes` (one per stripe) at `commit_id`. When it ends the
  // truncation in flight at `commit_id` (NoteTruncationInFlight), the
  // stripes it left OUTDATED (or LOST) get the cut recorded as well: they
  // stay so until they show it (RelearnLockedStripes) or are caught up,
  // whatever length they still hold. Throws VarneloException (after
  // recording) when a code stripe then holds another number of object
  // commit ids than the data stripes.
  void ReflectTruncate(int64_t commit_id,
                       const std::vector<int64_t>& new_stripe_sizes,
                       const std::vector<int>& truncated_stripes)
      EXCLUDES(mutex_);
  // The per-stripe part of a truncation (used alone by catch-up); does
  // not publish.
  void ReflectTruncateOnStripe(int stripe, int64_t new_stripe_size,
                               int64_t commit_id) EXCLUDES(mutex_);
  void ReflectTruncateOnStripeUnmutexed(int stripe, int64_t new_stripe_size,
                                        int64_t commit_id) REQUIRES(mutex_);
  void ReflectCatchUpTruncate(int stripe, int64_t new_stripe_size,
                              int64_t commit_id) EXCLUDES(mutex_) {
    ReflectTruncateOnStripe(stripe, new_stripe_size, commit_id);
  }
  // Throws VarneloException (bug-report text) when one of `stripes` may
  // not take `commit_id`; changes nothing.
  void ValidateStripesAreCommitable(const std::set<int>& stripes,
                                    int64_t commit_id,
                                    bool repair_overwrite) const
      EXCLUDES(mutex_);
  // The stripe becomes LOST. Needs initialisation.
  void MarkLost(int stripe) EXCLUDES(mutex_);
  void MarkLostUnmutexed(int stripe) REQUIRES(mutex_);
  // The stripe becomes OUTDATED unless LOST. Needs initialisation.
  void MarkOutdated(int stripe) EXCLUDES(mutex_);
  void MarkOutdatedUnmutexed(int stripe) REQUIRES(mutex_);
  // How often MarkLost or MarkOutdated (not their Unmutexed forms) was
  // called, as the segment's reads, truncation and repair do when a request
  // finds a stripe damaged or gone: two readings tell whether that happened
  // in between, also to a stripe that was OUTDATED already. The marks made
  // under the holder's mutex (state reads, lease renewal, the operations
  // over stripes) are not counted: a state read marks the stripes a
  // restore brings back, which tells nothing of a request's failure.
  int64_t CountStripesFoundBad() const { return stripes_found_bad_.load(); }
  // OUTDATED at commit id 0, not dirty, without object commit ids.
  void ResetStripeToOutdated(int stripe) EXCLUDES(mutex_);
  // UNUSED at commit id 0, not dirty; object commit ids stay.
  void ResetStripeToUnused(int stripe) EXCLUDES(mutex_);
  // After all stripes of an operation answered: throws EcErrorException
  // (EIO, TOO_MANY_STRIPES_LOST) when even counting `to_mark_outdated`
  // fewer than `required` succeeded; returns false when only counting
  // them reaches it; otherwise marks the stripes and returns true. A
  // stripe in both `succeeded` and `to_mark_outdated` (it took its step
  // while outdated for a lost lock) that is healthy or unused now was
  // locked again meanwhile: it counts as succeeded and is not marked.
  bool ApplyOperationResult(const std::set<int>& succeeded,
                            const std::set<int>& to_mark_outdated,
                            const std::set<int>& to_mark_lost, int32_t required,
                            bool outdated_counts_as_success) EXCLUDES(mutex_);
  // An ungracefully closed stripe that can simply be committed again: not
  // dirty, at the segment commit id, no object commit id above it. One
  // with an object commit id above it is demoted to OUTDATED and counted.
  bool IsUngracefullyClosedButHealthy(int stripe) EXCLUDES(mutex_);
  bool IsUngracefullyClosedStripeRecommittable(int stripe) EXCLUDES(mutex_) {
    return IsUngracefullyClosedButHealthy(stripe);
  }

  // ---- Row plans -----------------------------------------------------
  // Before the first Update these throw VarneloException.
  // Highest object commit id of `row` over the HEALTHY stripes at the
  // segment commit id.
  int64_t GetMaxObjectCommitIdForRow(int64_t row) const EXCLUDES(mutex_);
  // The same over every stripe that is not UNKNOWN.
  int64_t GetMaxObjectCommitIdForRestore(int64_t row) const EXCLUDES(mutex_);
  // The object commit id that a write-back of `row` stamps.
  int64_t GetCommitIdToWriteBack(int64_t row) const EXCLUDES(mutex_);
  // Whether `row` holds committed data or was written since the commit.
  bool NeedsInPlaceUpdates(int64_t row) const EXCLUDES(mutex_);
  // A row that k current stripes agree hold no object of, while a stripe
  // to restore holds one, is restored to zeros under an object commit id
  // above every id seen (written as zeros, `to_zeros`, together with the
  // current parity stripes that end before the row); so is one that every
  // current stripe, fewer than k, holds no object of (`to_zeros`: nothing to
  // decode it from), unless more than m stripes to restore hold one write-back
  // of it that they committed: a data stripe holds no object of a row whose
  // part of it is a hole, so such a row is that write-back, restored to it.
  // Throws EcErrorException (EAGAIN, TOO_MANY_STRIPES_UNAVAILABLE) when more
  // than m stripes are UNKNOWN and some row must be planned.
  RestorePlan GetRestorePlan(int64_t size) const EXCLUDES(mutex_);
  CatchUpRepairPlan GetCatchUpRepairPlan(int64_t size) const EXCLUDES(mutex_);
  // Rows with a data stripe that holds no object commit id for them while
  // others do; a row appears once per such stripe. Not atomic.
  std::vector<int64_t> GetRowsWithMissingObjectCommitIds(int64_t size) const
      EXCLUDES(mutex_);
  std::vector<int64_t> GetSparseRows(int64_t size) const EXCLUDES(mutex_) {
    return GetRowsWithMissingObjectCommitIds(size);
  }

  // Highest object commit id of `row` over the stripes for which `accept`
  // holds, that are at the segment commit id and hold an entry for the
  // row; 0 when none. Throws VarneloException before the first Update.
  template <typename Predicate>
  int64_t GetMaxObjectCommitIdUnmutexed(int64_t row, Predicate accept) const
      REQUIRES(mutex_);
  // The object commit id of `row` that more than m of `stripes` hold, each
  // at or below its own commit id (a write-back committed there, which no
  // truncation that reached k stripes can have taken away), or else that
  // at least k and more than m of them hold, committed or not (a whole
  // write-back of the row); 0 when none. UNKNOWN and LOST stripes count for
  // nothing.
  int64_t GetWriteBackHeldBeyondParityUnmutexed(
      int64_t row, const std::set<int>& stripes) const REQUIRES(mutex_);
  // Whether `state` (for `stripe`) holds as many object commit ids as the
  // other UNUSED or HEALTHY stripes and agrees with the HEALTHY rows.
  bool AreAllObjectCommitIdsUpToDate(int stripe,
                                     const osd::EcState& state) const
      REQUIRES(mutex_);

  // ---- Renderings and status ----------------------------------------
  // Named apart from protobuf's unredacted renderings (DebugString and
  // its kin), which the library never calls.
  // "[<segment commit id>] " and per stripe its commit id, a health letter
  // (U _ H O L), "d" when dirty, "u" when ungracefully closed; "|| "
  // before the first code stripe: "[5] 5H 5Hd || 4O". Needs
  // initialisation.
  std::string ShortDescription() const EXCLUDES(mutex_);
  std::string ShortDescriptionUnmutexed() const REQUIRES(mutex_);
  // The JSON rendering (insertion-ordered, indent 4). Needs initialisation.
  std::string Description() const EXCLUDES(mutex_);
  std::string Description(bool with_object_commit_ids) const EXCLUDES(mutex_);
  std::string DescriptionUnmutexed(bool with_object_commit_ids) const
      REQUIRES(mutex_);
  // The text of failed commit validations.
  std::string BugReportMessage(const std::string& message) const
      REQUIRES(mutex_);
  // {"status", "details", "ec_state"} for the user.
  nlohmann::ordered_json GetEcStatus() const EXCLUDES(mutex_);
  nlohmann::ordered_json GetEcStatusUnmutexed() const REQUIRES(mutex_);
  // Throws EcErrorException (EIO, TOO_MANY_STRIPES_LOST) when more stripes
  // are LOST than the code tolerates (one fewer for a write).
  void CheckErroneousStripes(bool for_write) const EXCLUDES(mutex_);

  // Gives the open-file entry the short rendering.
  void PublishStateUnmutexed() const REQUIRES(mutex_);

 private:
  // The held stripe; std::out_of_range for a number outside the list.
  StripeState& StripeAt(int stripe) REQUIRES(mutex_);
  const StripeState& StripeAt(int stripe) const REQUIRES(mutex_);
  int32_t num_stripes() const { return num_data_stripes_ + num_code_stripes_; }
  // Internal check: ends the process before the first Update.
  void CheckInitializedUnmutexed() const REQUIRES(mutex_);
  // The stripes a decode of a row reads: the data stripes below
  // `data_stripes_in_row` and every code stripe, HEALTHY or UNUSED, without
  // `excluded`; in stripe order. An unused stripe is a source too: it
  // decodes as zeros, which a row that the others hold at a write-back it
  // never took did not code.
  std::vector<int> RowSourcesUnmutexed(int32_t data_stripes_in_row,
                                       const std::vector<int>& excluded) const
      REQUIRES(mutex_);
  // How a decode counts a data stripe without an object of the row.
  enum class HoleIds { kAsStored, kAsCoded };
  bool SourcesDisagree(int64_t row, int32_t data_stripes_in_row,
                       const std::vector<int>& excluded, HoleIds holes) const
      EXCLUDES(mutex_);
  // The object commit id at which a decode counts `stripe` for `row`:
  // the one it holds, or for a hole that a write-back of this client
  // coded (ReflectHoleCoded) that write-back's.
  int64_t SourceRowCommitIdUnmutexed(int stripe, int64_t row) const
      REQUIRES(mutex_);
  // Drops the records of coded holes whose stripe now holds an object of
  // the row or is neither UNUSED nor HEALTHY, and those of rows with lost
  // objects.
  void ForgetTakenHolesUnmutexed() REQUIRES(mutex_);
  // A record of a coded hole stands while the stripe holds no object of
  // the row, is healthy or unused, and no stripe of the row lost one.
  bool HoleRecordCanStandUnmutexed(int64_t row, int stripe) const
      REQUIRES(mutex_);
  // Drops every record of coded holes on `stripe`.
  void ForgetHolesOfStripeUnmutexed(int stripe) REQUIRES(mutex_);
  // Recoverable form: throws VarneloException before the first Update.
  void ThrowUnlessInitializedUnmutexed() const REQUIRES(mutex_);
  // Merge of Update; false with *new_max set when the segment commit id
  // would decrease.
  bool MergeStatesUnmutexed(std::vector<StripeState>* new_states,
                            int64_t* new_max) REQUIRES(mutex_);
  bool NoObjectCommitIdsUnmutexed() const REQUIRES(mutex_);
  // `state` (of `stripe`) as a truncation to `new_stripe_size` at
  // `commit_id` leaves it.
  void CutState(int stripe, int64_t new_stripe_size, int64_t commit_id,
                osd::EcState* state) const;
  // The stripe's recorded state as the truncation in flight, if any,
  // leaves it.
  osd::EcState RecordedStateAfterCutUnmutexed(int stripe) const
      REQUIRES(mutex_);
  // For ReflectTruncate of the truncation in flight at `commit_id`: records
  // its cut on the stripes outside `truncated_stripes` that are neither
  // HEALTHY nor UNUSED. Does nothing for any other truncation.
  void CutRecordsOfStripesLeftBehindUnmutexed(
      int64_t commit_id, const std::vector<int>& truncated_stripes)
      REQUIRES(mutex_);
  // Records in changed_rows_ the rows whose object commit ids differ
  // between `held` and `fresh` (a missing id counts as 0), and in
  // lost_write_back_rows_ those that lost an uncommitted write-back.
  // `reports`, when given, are every stripe's states of the same update: a
  // write-back that at least k of them hold under a commit that covers it
  // is not lost, only missing on this stripe, which lags and is caught up
  // from the others. Returns whether at least k stripes hold, under any
  // commit, a write-back of this client since the last commit that `fresh`
  // went back from (a stripe that did not answer counts with what was held
  // of it while it stays usable): the stripe no longer codes that row with
  // them.
  // `by_others`: the read showed a commit this client never made, so the
  // rows changed are another writer's doing.
  bool NoteChangedRowsUnmutexed(const osd::EcState& held,
                                const osd::EcState& fresh,
                                const std::vector<StripeState>* reports,
                                bool by_others) REQUIRES(mutex_);
  int64_t RowBytes() const { return num_data_stripes_ * object_size_; }
  int64_t StripingUnit() const {
    return block_level_striping_ ? block_size_ : object_size_;
  }

  const std::string file_name_;
  const int32_t segment_no_;
  const int64_t segment_size_;
  const int32_t num_data_stripes_;
  const int32_t num_code_stripes_;
  const int32_t block_size_;
  const int64_t object_size_;
  const int32_t required_code_stripe_writes_;
  const int64_t num_coding_rows_;
  const bool block_level_striping_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;

  mutable Mutex mutex_;
  bool initialized_ GUARDED_BY(mutex_) = false;
  bool reset_for_emergency_reading_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> needs_commit_{false};
  std::atomic<int64_t> stripes_found_bad_{0};
  int64_t current_commit_id_ GUARDED_BY(mutex_) = 0;
  int64_t max_seen_commit_id_ GUARDED_BY(mutex_) = 0;
  // The highest object commit id this client's write-backs stamped: a
  // commit below it leaves needs_commit_ raised.
  int64_t max_written_commit_id_ GUARDED_BY(mutex_) = 0;
  // Empty until the first Update, then one entry per stripe for good.
  std::vector<StripeState> stripe_states_ GUARDED_BY(mutex_);
  int32_t ec_version_ GUARDED_BY(mutex_);
  // Coding rows written since the last commit.
  std::vector<bool> written_rows_ GUARDED_BY(mutex_);
  // The segment commit id of that commit (or of the first read of the
  // state). A report may take current_commit_id_ past it without any
  // commit of those rows: a commit of this client's that reached fewer
  // stripes than it needed, on a stripe that answers before the others.
  int64_t written_rows_commit_id_ GUARDED_BY(mutex_) = 0;
  // Rows whose write-back completed since that commit.
  std::vector<bool> written_back_rows_ GUARDED_BY(mutex_);
  // Holes that this client's write-backs since that commit coded, by
  // (row, data stripe): the write-back's object commit id (see
  // ReflectHoleCoded). A record is only ever dropped early, which makes a
  // decode refuse what it could have taken, never the other way round.
  std::map<std::pair<int64_t, int>, int64_t> coded_holes_ GUARDED_BY(mutex_);
  // Rows in which a state read since that commit showed a stripe without
  // an object it was held to have: the parity may code bytes that no
  // stripe holds, so no hole of the row counts as coded until the commit.
  std::set<int64_t> rows_with_lost_objects_ GUARDED_BY(mutex_);
  // Rows written since that commit whose write-backs a failed sync
  // answered for (AnswerForWriteBacks).
  std::vector<bool> answered_rows_ GUARDED_BY(mutex_);
  // See TakeChangedRows; has_changed_rows_ mirrors !changed_rows_.empty().
  std::set<int64_t> changed_rows_ GUARDED_BY(mutex_);
  // The changed rows another writer changed (RowChangedByOthers); a mark
  // stays until the row is noted changed again by this client's own doing.
  std::set<int64_t> rows_changed_by_others_ GUARDED_BY(mutex_);
  // See WasCommittedElsewhere; cleared by every Update.
  std::atomic<bool> committed_elsewhere_{false};
  std::atomic<bool> has_changed_rows_{false};
  // See TakeLostWriteBacks: the rows whose loss no sync answered for yet
  // and no whole write-back from this client's copy made good, each with
  // the count of losses_recorded_ when its loss was first recorded.
  std::map<int64_t, int64_t> lost_write_back_rows_ GUARDED_BY(mutex_);
  // Losses recorded in lost_write_back_rows_ so far; only grows.
  int64_t losses_recorded_ GUARDED_BY(mutex_) = 0;
  // See HasHalfWrittenRows.
  bool half_written_rows_ GUARDED_BY(mutex_) = false;
  // See NoteTruncationInFlight.
  struct TruncationInFlight {
    int64_t commit_id;
    std::vector<int64_t> new_stripe_sizes;
  };
  std::optional<TruncationInFlight> truncation_in_flight_ GUARDED_BY(mutex_);
};

template <typename Predicate>
int64_t EcStateHolder::GetMaxObjectCommitIdUnmutexed(int64_t row,
                                                     Predicate accept) const {
  ThrowUnlessInitializedUnmutexed();
  int64_t max_id = 0;
  if (row < 0) return max_id;
  for (const StripeState& stripe : stripe_states_) {
    if (!accept(stripe) || stripe.ec_state.commit_id() != current_commit_id_ ||
        stripe.ec_state.object_commit_ids_size() <= row) {
      continue;
    }
    max_id = std::max(max_id, stripe.ec_state.object_commit_ids(row));
  }
  return max_id;
}

}  // namespace varnelo

#endif  // VARNELO_EC_EC_STATE_HOLDER_H_
