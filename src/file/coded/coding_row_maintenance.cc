// Copyright the libvarnelo authors.
//
// The maintenance work a coded segment does on one locked coding row: the
// consistency check, the majority rebuild of rows whose stripes disagree
// on their object commit ids, and the conversion of encrypted zero blocks;
// and the stored blocks of single stripes that these and the parity
// rewrite after a truncation (coding_row_truncate.cc) read or rebuild.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "ec/ec_state_holder.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/coding_row_segment.h"
#include "file/coded/ec_memory_holder.h"
#include "net/buffer_pool.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

namespace {

bool Contains(const std::vector<int>& stripes, int stripe) {
  return std::find(stripes.begin(), stripes.end(), stripe) != stripes.end();
}

// Every subset of `count` members of `from` (ascending), in lexicographic
// order.
std::vector<std::vector<int>> Subsets(const std::vector<int>& from,
                                      size_t count) {
  std::vector<std::vector<int>> result;
  if (count > from.size()) return result;
  std::vector<int> current;
  std::function<void(size_t)> extend = [&](size_t next) {
    if (current.size() == count) {
      result.push_back(current);
      return;
    }
    for (size_t i = next; i + (count - current.size()) <= from.size(); ++i) {
      current.push_back(from[i]);
      extend(i + 1);
      current.pop_back();
    }
  };
  extend(0);
  return result;
}

}  // namespace

bool CodingRow::IsStripeEncrypted(int stripe) {
  return segment_->GetStripeCache(stripe)
      ->GetCacheConfiguration()
      ->is_file_encrypted();
}

std::vector<std::vector<int32_t>> CodingRow::GetBlockRowLengths(
    int64_t segment_size) const {
  std::vector<int64_t> bytes(stripes_);
  int64_t longest = 0;
  for (int s = 0; s < stripes_; ++s) {
    bytes[s] = GetNumBytesOnRowForStripe(segment_size, s);
    longest = std::max(longest, bytes[s]);
  }
  const int64_t block_rows = (longest + block_size_ - 1) / block_size_;
  std::vector<std::vector<int32_t>> lengths;
  for (int64_t j = 0; j < block_rows; ++j) {
    std::vector<int32_t> row(stripes_);
    for (int s = 0; s < stripes_; ++s) {
      row[s] = static_cast<int32_t>(
          std::clamp<int64_t>(bytes[s] - j * block_size_, 0, block_size_));
    }
    lengths.push_back(std::move(row));
  }
  return lengths;
}

std::vector<EcIOResponse> CodingRow::LoadStripes(
    const std::vector<int>& stripes, int64_t begin,
    const std::vector<int64_t>& length) {
  std::vector<EcIOResponse> responses(stripes_, EcIOResponse::NONE);
  std::vector<CachedObject*> objects = referenced_objects();
  TaskGroupWithException group(GetEcCodingRowsThreadPool(),
                               OperationContext::Current());
  for (const int stripe : stripes) {
    if (length[stripe] <= 0) {
      // Nothing of this stripe lies in the row: there is nothing to load.
      responses[stripe] = EcIOResponse::SUCCESS;
      continue;
    }
    CachedObject* object = objects[stripe];
    if (object == nullptr) continue;
    EcIOResponse* response = &responses[stripe];
    const int64_t size = length[stripe];
    group.Add("CachedObject::LoadToCache", [object, begin, size, response] {
      ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
      object->LoadToCache(Range(begin, size), false, response);
    });
  }
  group.JoinAndRethrow();
  return responses;
}

void CodingRow::LoadForRepair(int64_t segment_size,
                              std::vector<int>* erasures) {
  std::vector<int64_t> bytes(stripes_, 0);
  std::vector<int> to_load;
  for (int s = 0; s < stripes_; ++s) {
    bytes[s] = GetNumBytesOnRowForStripe(segment_size, s);
    if (!Contains(*erasures, s)) to_load.push_back(s);
  }
  const std::vector<EcIOResponse> status = LoadStripes(to_load, 0, bytes);
  int32_t loaded = 0;
  int32_t transient = 0;
  for (const int s : to_load) {
    switch (status[s]) {
      case EcIOResponse::SUCCESS:
        ++loaded;
        break;
      case EcIOResponse::LOST:
        ec_state_holder_->MarkLost(s);
        [[fallthrough]];
      case EcIOResponse::OUTDATED:
        if (!Contains(*erasures, s)) erasures->push_back(s);
        break;
      case EcIOResponse::NOT_FOUND:
        throw PosixErrorException(
            ENOENT, "File " + segment_->GetFileId() + " has been deleted");
      default:
        ++transient;
        if (!Contains(*erasures, s)) erasures->push_back(s);
        break;
    }
  }
  if (loaded >= data_blocks_) return;
  const int32_t erased = static_cast<int32_t>(erasures->size());
  const std::string prefix =
      "Aborting RecoverRow of row " + std::to_string(row_) + " on file " +
      segment_->GetFileId() + " Too many effective erasures for repair. ";
  if (code_blocks_ < erased - transient) {
    const std::string text = prefix + ec_state_holder_->ShortDescription();
    VN_LOG(kLogError) << text;
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           text);
  }
  const std::string text = prefix +
                           "Make sure all devices are available an try again." +
                           ec_state_holder_->ShortDescription();
  VN_LOG(kLogError) << text;
  throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                         text);
}

// --- Stored blocks and their rebuild ---------------------------------------

bool CodingRow::ReadStoredBlock(int stripe, int32_t block_row, char* out,
                                int64_t* valid, bool* is_padding) {
  CachedObject* object = referenced_object(stripe);
  if (object == nullptr) return false;
  try {
    int64_t read_bytes = 0;
    bool padding = false;
    BufferView raw =
        object->ReadRaw(Range(int64_t{block_row} * block_size_, block_size_),
                        &read_bytes, &padding);
    if (is_padding != nullptr) *is_padding = padding;
    *valid = std::clamp<int64_t>(read_bytes, 0, block_size_);
    if (*valid == 0 && IsStripeEncrypted(stripe)) {
      // Nothing stored there: the parity counts the encryption of zeros,
      // whatever the cache keeps in the block's place.
      BufferView zero = AllocateBlockBuffer(stripe, block_row, false);
      std::memcpy(out, zero.memory(), block_size_);
      return true;
    }
    const int64_t n = std::min<int64_t>(raw.size(), block_size_);
    if (n > 0) std::memcpy(out, raw.memory(), n);
    std::memset(out + n, 0, block_size_ - n);
    return true;
  } catch (const ErrorResponseException& e) {
    const bool lost = e.error_type() == pbrpc::ENTITY_NOT_FOUND;
    VN_LOG(kLogInfo) << "Exception during read of stripe: " << stripe
                     << " of file " << segment_->GetFileId()
                     << (lost ? " stripe lost " : " -> Retry. ")
                     << ec_state_holder_->ShortDescription();
    if (lost) ec_state_holder_->MarkLost(stripe);
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "Exception during read of stripe: " << stripe
                     << " of file " << segment_->GetFileId() << " -> Retry. "
                     << ec_state_holder_->ShortDescription();
  }
  return false;
}

void CodingRow::CutEncryptedBlock(int stripe, int32_t block_row, int64_t keep,
                                  char* block) {
  VN_CHECK(keep >= 0 && keep <= block_size_) << "keep " << keep;
  // Zeroing the cipher text after the new end would give the parity a
  // block that the stripe never stores: the stripe's own truncate rewrites
  // its end block as the kept plain text followed by encrypted zeros, and
  // every cipher unit from the one holding the new end on differs.
  BufferView cipher = GetBufferPool()->AllocateViewWithOperations(
      block_size_,
      segment_->GetStripeCache(stripe)->CreateEncryptDecryptOperations(
          row_, block_row, 0));
  std::vector<char> plain(block_size_, 0);
  if (keep > 0) {
    std::memcpy(cipher.memory(), block, block_size_);
    cipher.CopyOut(Range(0, keep), plain.data());
  }
  cipher.CopyIn(Range(0, block_size_), plain.data());
  std::memcpy(block, cipher.memory(), block_size_);
}

bool CodingRow::RecoverBlockRowInto(int64_t segment_size,
                                    const std::vector<int>& stripes,
                                    int32_t block_row,
                                    EcEncodeMemoryHolder* memory,
                                    std::vector<int64_t>* lengths) {
  std::vector<int> erasures = stripes;
  for (const int s : ec_state_holder_->GetStripesNotHealthyOrUnused()) {
    if (!Contains(erasures, s)) erasures.push_back(s);
  }
  if (static_cast<int32_t>(erasures.size()) > code_blocks_) return false;
  std::vector<int64_t> bytes(stripes_, 0);
  std::vector<int> sources;
  const int64_t begin = int64_t{block_row} * block_size_;
  for (int s = 0; s < stripes_; ++s) {
    bytes[s] = std::clamp<int64_t>(
        GetNumBytesOnRowForStripe(segment_size, s) - begin, 0, block_size_);
    if (!Contains(erasures, s)) sources.push_back(s);
  }
  const std::vector<EcIOResponse> status = LoadStripes(sources, begin, bytes);
  for (const int s : sources) {
    if (status[s] == EcIOResponse::SUCCESS) continue;
    if (status[s] == EcIOResponse::LOST) ec_state_holder_->MarkLost(s);
    if (status[s] == EcIOResponse::OUTDATED) ec_state_holder_->MarkOutdated(s);
    erasures.push_back(s);
  }
  if (static_cast<int32_t>(erasures.size()) > code_blocks_) return false;
  std::sort(erasures.begin(), erasures.end());
  try {
    RecoverBlocks(
        segment_size, stripes, erasures, block_row, block_row, false,
        [&](int stripe, int32_t, bool, const char* data, int64_t length) {
          char* out = memory->GetData(stripe);
          const int64_t n = std::clamp<int64_t>(length, 0, block_size_);
          // Cipher text decrypts by whole units and is stored as
          // a whole block: zeros after the stripe's length would
          // make the new parity code a block it never stores, and
          // a later rebuild decrypt the unit holding that end to
          // noise.
          const int64_t kept =
              n > 0 && IsStripeEncrypted(stripe) ? block_size_ : n;
          if (kept > 0) std::memcpy(out, data, kept);
          std::memset(out + kept, 0, block_size_ - kept);
          (*lengths)[stripe] = n;
        });
  } catch (const EcErrorException& e) {
    VN_LOG(kLogInfo) << "Cannot rebuild block row " << block_row << " of row "
                     << row_ << " of file " << segment_->GetFileId() << ": "
                     << e.what();
    // Only a source block that went missing since the load is worth
    // another pass; the decode's verdict on what the stripes hold is not.
    if (e.posix_errno() != EAGAIN) throw;
    return false;
  }
  return true;
}

// --- Consistency check of one row ------------------------------------------

std::set<int> CodingRow::CheckRow(int64_t segment_size) {
  const std::string& file = segment_->GetFileId();
  std::vector<int> erasures = GetEffectiveErasures({});
  LoadForRepair(segment_size, &erasures);
  std::sort(erasures.begin(), erasures.end());
  std::vector<int> up_to_date_parity;
  for (int p = data_blocks_; p < stripes_; ++p) {
    if (ec_state_holder_->IsStripeUpToDate(p)) up_to_date_parity.push_back(p);
  }
  bool erasure_not_outdated = false;
  for (const int e : erasures) {
    if (!ec_state_holder_->IsStripeOutdated(e)) erasure_not_outdated = true;
  }
  if (erasure_not_outdated || up_to_date_parity.empty()) {
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "Aborting CheckRow of row " + std::to_string(row_) + " on file " +
            file +
            " Not enough available stripes to execute consistency check. " +
            ec_state_holder_->ShortDescription());
  }
  const int32_t erased = static_cast<int32_t>(erasures.size());
  if (erased >= code_blocks_) {
    throw EcErrorException(
        EPERM, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
        "Cannot check row as too many stripes failed to read");
  }

  // Decode as many stripes as the code allows (the erasures plus the first
  // current parity stripes) and compare the decoded with the stored ones.
  std::set<int> first_trial(erasures.begin(), erasures.end());
  for (const int p : up_to_date_parity) {
    if (static_cast<int32_t>(first_trial.size()) >= code_blocks_) break;
    first_trial.insert(p);
  }
  if (GetInconsistentStripes(first_trial, erasures, segment_size).empty()) {
    return {};
  }

  // Which stripes are bad: assume in turn that each set of d current
  // stripes is, decode them with the erasures, and take the first set
  // under which so few stripes disagree that all of them can be rebuilt.
  const int32_t used =
      ec_state_holder_->GetDataStripesInRow(row_, segment_size);
  std::vector<int> outdated;
  std::vector<int> candidates;
  for (int s = 0; s < stripes_; ++s) {
    if (ec_state_holder_->IsStripeOutdated(s)) outdated.push_back(s);
    if (!ec_state_holder_->IsStripeUpToDate(s)) continue;
    if (s >= data_blocks_ || s < used) candidates.push_back(s);
  }
  const int32_t d = code_blocks_ - erased;
  if (static_cast<int32_t>(candidates.size()) < d) {
    throw EcErrorException(
        EcErrorException::kNoPosixErrno,
        EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
        "Too many erasures to inspect " + file + ": " + JoinNumbers(outdated) +
            ec_state_holder_->ShortDescription());
  }
  std::vector<std::vector<int>> trials;
  for (const std::vector<int>& subset : Subsets(candidates, d)) {
    std::vector<int> trial = erasures;
    trial.insert(trial.end(), subset.begin(), subset.end());
    std::sort(trial.begin(), trial.end());
    trials.push_back(std::move(trial));
  }
  std::sort(trials.begin(), trials.end());
  for (const std::vector<int>& trial : trials) {
    const std::set<int> bad = GetInconsistentStripes(
        std::set<int>(trial.begin(), trial.end()), erasures, segment_size);
    if (bad.empty()) {
      throw EcErrorException(
          EcErrorException::kNoPosixErrno,
          EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
          file +
              " was found to be inconsistent but no bad stripes found "
              "with erasures " +
              JoinNumbers(trial));
    }
    if (static_cast<int32_t>(bad.size()) + erased < code_blocks_) return bad;
  }
  throw EcErrorException(
      EcErrorException::kNoPosixErrno,
      EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
      "CheckRow of row " + std::to_string(row_) + " on file " + file +
          " has too many corrupt stripes . The file cannot be restored. " +
          ec_state_holder_->ShortDescription());
}

// --- Majority rebuild and restore ------------------------------------------

bool CodingRow::IsCommittedWriteToKeep(int64_t commit_id,
                                       const std::vector<int>& current,
                                       const std::vector<int>& older) const {
  // A commit that reached only some stripes leaves the others outdated at
  // the commit before it, although they hold the same write-backs. A write
  // that such a commit covers and that k stripes still hold is the row's
  // data: a stripe with an older write of the row missed it while its
  // device was down, so it differs by nature and has no vote against it.
  const int32_t holders = static_cast<int32_t>(current.size());
  if (holders < data_blocks_) return false;
  const int64_t committed = ec_state_holder_->GetCurrentCommitId();
  if (commit_id > committed) return false;
  for (const int s : older) {
    const int64_t id = ec_state_holder_->GetObjectCommitId(s, row_);
    if (id < commit_id) continue;
    // A later write-back that no commit covers was never synced; held by
    // fewer than k stripes it cannot be decoded, and k + 1 stripes at the
    // committed write outvote it. With only k of them, the data stripes'
    // own write-backs are kept instead (below).
    if (id > committed && holders > data_blocks_) continue;
    return false;
  }
  return true;
}

bool CodingRow::CopyTrialSource(int stripe, int32_t block_row, int32_t length,
                                char* out) {
  if (length <= 0) {
    // Nothing of the stripe lies in this block row: the encode took the
    // row's zero block, which an encrypted file stores encrypted.
    BufferView zero = AllocateBlockBuffer(stripe, block_row, false);
    std::memcpy(out, zero.memory(), block_size_);
    return true;
  }
  int64_t valid = 0;
  bool is_padding = false;
  if (!ReadStoredBlock(stripe, block_row, out, &valid, &is_padding)) {
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "Cannot read block " + std::to_string(block_row) + " of stripe " +
            std::to_string(stripe) + " of row " + std::to_string(row_) +
            " of file " + segment_->GetFileId());
  }
  // Cipher text codes as a whole block, beyond the file's end too; a plain
  // block codes the file's bytes only.
  if (!IsStripeEncrypted(stripe) && length < block_size_) {
    std::memset(out + length, 0, block_size_ - length);
  }
  return is_padding;
}

bool CodingRow::DecodeTrialBlockRow(const std::vector<int>& trial,
                                    const std::vector<int>& erasures,
                                    int32_t block_row,
                                    const std::vector<int32_t>& lengths,
                                    const std::vector<CachedObject*>& objects,
                                    EcEncodeMemoryHolder* memory,
                                    int32_t* matched, int32_t* differed) {
  const std::string& file = segment_->GetFileId();
  const bool encrypted = IsEncrypted();
  bool parity_holds_nothing = false;
  bool data_holds_some = false;
  for (int s = 0; s < stripes_; ++s) {
    if (Contains(trial, s)) continue;
    // A source with nothing in this block row was not loaded: it codes
    // the zero block (CopyTrialSource).
    const bool loaded =
        lengths[s] <= 0 ||
        (objects[s] != nullptr && objects[s]->IsBlockPresent(block_row));
    if (!ec_state_holder_->IsStripeAvailable(s) || !loaded) {
      // The state moved since the erasures were collected.
      throw EcErrorException(
          EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
          "File " + file + " currently cannot be recovered as stripe " +
              std::to_string(s) + " became unavailable. EC state: " +
              ec_state_holder_->ShortDescription());
    }
    const bool nothing =
        CopyTrialSource(s, block_row, lengths[s], memory->GetData(s));
    if (s >= data_blocks_ && nothing) parity_holds_nothing = true;
    if (s < data_blocks_ && !nothing) data_holds_some = true;
  }
  bool all_nothing = false;
  if (encrypted && parity_holds_nothing) {
    // An encrypted parity block that holds nothing codes no data: the
    // block row is empty on every stripe (as a read takes it), and a data
    // source beside it that holds some disagrees with it.
    if (data_holds_some) return false;
    all_nothing = true;
  } else if (!encoder_.Repair(trial, memory->data(), memory->parity())) {
    return false;
  }
  // What a stripe decoded stores, taken as the encode takes it.
  std::vector<char> stored(block_size_);
  for (const int e : trial) {
    if (Contains(erasures, e)) continue;
    // A data stripe with nothing in this block row stores the zero block
    // the encode took for it, loaded or not: a decode that yields anything
    // else there came from sources that do not code together. Counted as a
    // match, such a trial kept a stripe that missed the write of the file's
    // last block as a source, and its stale zeros went back under the
    // write's id beside the parity that codes the write.
    const bool beyond_end = e < data_blocks_ && lengths[e] <= 0;
    bool differs = true;
    if (beyond_end ||
        (objects[e] != nullptr && objects[e]->IsBlockPresent(block_row))) {
      const bool nothing =
          CopyTrialSource(e, block_row, lengths[e], stored.data());
      if (all_nothing) {
        differs = !nothing;
      } else {
        const int64_t n = beyond_end || (lengths[e] > 0 && IsStripeEncrypted(e))
                              ? block_size_
                              : lengths[e];
        differs =
            n > 0 && std::memcmp(stored.data(), memory->GetData(e), n) != 0;
      }
    }
    ++*(differs ? differed : matched);
  }
  return true;
}

std::vector<int> CodingRow::DataStripesThatMissedAWriteBack(
    int32_t used) const {
  // An outdated stripe holds what it held at its own commit. A write-back
  // of the row that another stripe holds above that commit, where this
  // stripe holds an older one (or no object), it missed; it missed a sync
  // with it where enough of the other stripes to have answered that sync
  // carry a commit that covers it. A commit that reached fewer (one
  // stripe's alone, the rest of the sync failed) made nothing durable.
  const std::vector<int64_t> commits = ec_state_holder_->GetStripeCommitIds();
  const int32_t others_to_sync =
      ec_state_holder_->GetNumRequiredStripesForWrite() - 1;
  std::vector<int> missed;
  for (int s = 0; s < used; ++s) {
    if (!ec_state_holder_->IsStripeOutdated(s)) continue;
    const int64_t held = std::max(ec_state_holder_->GetObjectCommitId(s, row_),
                                  commits[static_cast<size_t>(s)]);
    bool synced_without = false;
    for (int t = 0; t < stripes_ && !synced_without; ++t) {
      if (t == s || !ec_state_holder_->IsStripeAvailable(t)) continue;
      const int64_t write = ec_state_holder_->GetObjectCommitId(t, row_);
      if (write <= held) continue;
      const int32_t covering = static_cast<int32_t>(
          std::count_if(commits.begin(), commits.end(),
                        [write](int64_t commit) { return commit >= write; }));
      synced_without = covering >= others_to_sync;
    }
    if (synced_without) missed.push_back(s);
  }
  return missed;
}

std::unordered_set<int> CodingRow::RebuildRow(
    int64_t commit_id, int64_t segment_size,
    const std::vector<int>& stripes_to_rebuild,
    const std::vector<int>& erasures) {
  return RebuildRow(commit_id, segment_size, stripes_to_rebuild, erasures, {});
}

std::unordered_set<int> CodingRow::RebuildRow(
    int64_t commit_id, int64_t segment_size,
    const std::vector<int>& stripes_to_rebuild,
    const std::vector<int>& erasures, const std::vector<int>& left_out) {
  const std::string& file = segment_->GetFileId();
  const int32_t erased = static_cast<int32_t>(erasures.size());
  if (erased >= 2 || stripes_ - erased <= data_blocks_) {
    const bool all_lost = ec_state_holder_->CountLostStripes() == erased;
    throw EcErrorException(all_lost ? EPERM : EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           "Cannot restore row as too many stripes are "
                           "unavailable");
  }
  const int32_t used =
      ec_state_holder_->GetDataStripesInRow(row_, segment_size);
  const std::vector<std::vector<int32_t>> lengths =
      GetBlockRowLengths(segment_size);

  std::vector<int> current;
  std::vector<int> older;
  for (int s = 0; s < stripes_; ++s) {
    if (Contains(erasures, s)) continue;
    if (ec_state_holder_->GetObjectCommitId(s, row_) == commit_id ||
        (s < data_blocks_ && s >= used)) {
      current.push_back(s);
    } else if (ec_state_holder_->IsStripeAvailable(s)) {
      older.push_back(s);
    }
  }
  if (older.empty()) {
    // An erasure that is available missed a truncation: the stripes that
    // agree on the write rebuild it.
    for (const int s : erasures) {
      if (ec_state_holder_->IsStripeAvailable(s) &&
          Contains(stripes_to_rebuild, s)) {
        return RepairRow(segment_size, stripes_to_rebuild, erasures);
      }
    }
    return {};
  }
  if (IsCommittedWriteToKeep(commit_id, current, older)) {
    std::vector<int> missed;
    for (int s = 0; s < stripes_; ++s) {
      if (!Contains(current, s)) missed.push_back(s);
    }
    return RepairRow(segment_size, stripes_to_rebuild, missed);
  }

  std::vector<std::vector<int>> candidates;
  if (static_cast<int32_t>(current.size()) < data_blocks_) {
    const size_t missing = data_blocks_ - current.size();
    VN_THROW_UNLESS(missing <= older.size(),
                    "missing_nr_stripes_to_majority <= "
                    "stripes_with_older_commit_id.size() for file "
                        << file << " row " << row_ << " "
                        << ec_state_holder_->Description());
    candidates = Subsets(older, missing);
  } else {
    candidates.push_back(current);
  }

  // Fewer than k stripes hold the write: each trial decodes from stripes
  // at different write-backs, which code together only where the decode
  // reproduces what the other stripes store. A mismatch that no other
  // decoded stripe of its block row outvotes says nothing about which side
  // is wrong (with one parity stripe, every single-stripe trial has at most
  // one), and taking such a trial rebuilt a data stripe from the newer
  // write of one stripe and the older parity of another.
  const bool mixed_sources =
      static_cast<int32_t>(current.size()) < data_blocks_;
  std::vector<CachedObject*> objects = referenced_objects();
  int64_t best = INT64_MAX;
  std::vector<int> result;
  for (const std::vector<int>& accepted : candidates) {
    std::vector<int> trial;
    for (int s = 0; s < stripes_; ++s) {
      if (!Contains(current, s) && !Contains(accepted, s)) trial.push_back(s);
    }
    if (lengths.empty()) {
      result = trial;
      break;
    }
    EcRepairMemoryHolder memory(file, data_blocks_, code_blocks_, block_size_);
    int64_t mismatches = 0;
    bool rejected = false;
    for (size_t j = 0; j < lengths.size() && !rejected; ++j) {
      int32_t matched = 0;
      int32_t differed = 0;
      if (!DecodeTrialBlockRow(trial, erasures, static_cast<int32_t>(j),
                               lengths[j], objects, &memory, &matched,
                               &differed)) {
        rejected = true;
        break;
      }
      mismatches += differed;
      if (erased + mismatches > 1) rejected = true;
      if (mixed_sources && differed > 0 && matched == 0) rejected = true;
    }
    if (rejected) continue;
    if (mismatches < best) {
      result = trial;
      best = mismatches;
    }
    if (mismatches == 0) break;
  }
  if (!result.empty()) {
    return RepairRow(segment_size, stripes_to_rebuild, result);
  }
  // At most k stripes carry the write to keep and no older stripes decode
  // along with them: a data service that went down without a sync kept or
  // lost each stripe's unsynced write-backs on its own, so the stripes
  // stand at different writes and no k + 1 of them can outvote the rest.
  // Each data stripe still holds everything it was synced with; only the
  // parity is in doubt. Keeping the data stripes as they are and encoding
  // every parity from them again costs at most unsynced writes.
  bool keep_data = current.size() <= static_cast<size_t>(data_blocks_);
  for (int s = 0; s < used; ++s) {
    if (Contains(erasures, s)) keep_data = false;
  }
  if (keep_data) {
    const std::vector<int> missed = DataStripesThatMissedAWriteBack(used);
    if (!missed.empty()) {
      const std::string text =
          "File " + file + " cannot be restored: no trial decodes row " +
          std::to_string(row_) + " and data stripes " + JoinNumbers(missed) +
          " missed write-backs of it. EC state: " +
          ec_state_holder_->ShortDescription();
      VN_LOG(kLogError) << text;
      GetCodedMetrics().inconsistent_erasure_coding.Increment();
      throw EcErrorException(
          EIO, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, text);
    }
    std::vector<int> parities;
    std::vector<int> rewritten = stripes_to_rebuild;
    for (int s = data_blocks_; s < stripes_; ++s) {
      parities.push_back(s);
      if (!Contains(erasures, s) && !Contains(rewritten, s)) {
        rewritten.push_back(s);
      }
    }
    VN_LOG(kLogWarning) << "Row " << row_ << " of file " << file
                        << " has no stripes that agree on a write; its "
                           "parity is encoded again from its data stripes "
                        << ec_state_holder_->ShortDescription();
    return RepairRow(segment_size, rewritten, parities);
  }
  if (ec_state_holder_->CountLostStripes() == erased) {
    const std::string text = "File " + file +
                             " cannot be recovered. Please delete. EC state: " +
                             ec_state_holder_->Description();
    VN_LOG(kLogError) << text;
    throw EcErrorException(EIO, EcErrorException::INCOMPLETE_REPAIR, text);
  }
  // Every stripe erased answers and was left out of the sources, for
  // lagging or for having missed a truncation: no pause brings back a
  // source that settles the row, and a temporary error would have the
  // caller wait for devices that are all there, without a limit in every
  // retry mode but the interactive one. A reset of a stripe that missed a
  // truncation changes nothing here: emptied, it lags, and is left out all
  // the same.
  if (std::all_of(erasures.begin(), erasures.end(),
                  [&](int s) { return Contains(left_out, s); })) {
    std::string ids;
    for (int s = 0; s < stripes_; ++s) {
      ids += (s == 0 ? "" : ",") +
             std::to_string(ec_state_holder_->GetObjectCommitId(s, row_));
    }
    const std::string text =
        "File " + file + " cannot be restored: no trial decodes row " +
        std::to_string(row_) + " from the stripes that answer (" +
        JoinNumbers(erasures) +
        " left out as outdated or behind a truncation; the row's object "
        "commit ids per stripe " +
        ids + ", to keep " + std::to_string(commit_id) +
        "). EC state: " + ec_state_holder_->ShortDescription();
    VN_LOG(kLogError) << text;
    GetCodedMetrics().inconsistent_erasure_coding.Increment();
    throw EcErrorException(
        EIO, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, text);
  }
  throw EcErrorException(
      EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
      "File " + file +
          " currently cannot be recovered as there are unavailable stripes (" +
          JoinNumbers(erasures) +
          "). EC state: " + ec_state_holder_->ShortDescription());
}

std::vector<int> CodingRow::StripesHoldingUnwrittenBlocks() {
  const std::vector<CachedObject*> objects = referenced_objects();
  std::vector<int> holding;
  for (int s = 0; s < stripes_; ++s) {
    if (objects[s] != nullptr && objects[s]->HasDirtyBlocks()) {
      holding.push_back(s);
    }
  }
  return holding;
}

void CodingRow::ThrowIfDecodingFromUnwrittenBlocks(
    const std::vector<int>& erasures) {
  const std::vector<int> holding = StripesHoldingUnwrittenBlocks();
  std::vector<int> unwritten;
  for (const int s : holding) {
    if (!Contains(erasures, s)) unwritten.push_back(s);
  }
  // A decode reads the cached parity, encoded again first when it lags the
  // cached data: either way from this client's unwritten bytes, not from
  // what the parity stripes store.
  const bool parity_lags = !holding.empty() && !IsEncoded();
  if (unwritten.empty() && !parity_lags) return;
  // Blocks the stripes never stored: a write-back that stopped part-way
  // (an in-place update that sent stripe 0's step, stripe 1's bytes still
  // in the cache) left stored parity that codes what stripe 1 held.
  // Decoded through such a cache, the stripe restored took the unwritten
  // bytes under the commit id the others store, beside that parity: a
  // reader decoding through it read other bytes. The row goes out through
  // its own write-back first.
  throw EcErrorException(
      EAGAIN, EcErrorException::INCOMPLETE_REPAIR,
      "Cannot restore row " + std::to_string(row_) + " of file " +
          segment_->GetFileId() + " from a cache that holds unwritten data (" +
          (unwritten.empty() ? std::string("its parity lags it")
                             : "stripes " + JoinNumbers(unwritten)) +
          ") " + ec_state_holder_->ShortDescription());
}

std::vector<int> CodingRow::RestoreRow(
    const std::vector<int>& stripes, const std::vector<int>& required,
    int64_t segment_size, int64_t commit_id,
    const std::vector<int>& missed_truncation) {
  const bool by_majority = code_blocks_ < static_cast<int32_t>(stripes.size());
  std::vector<int> erasures;
  // Stripes left out of the sources although they answer: outdated ones,
  // and those that missed a truncation.
  std::vector<int> left_out;
  if (by_majority) {
    std::vector<int> outdated;
    for (int s = 0; s < stripes_; ++s) {
      const bool available = ec_state_holder_->IsStripeAvailable(s);
      if (!available || Contains(missed_truncation, s)) {
        // A stripe that missed a truncation is no source however many
        // others lag: after a cut and a growth over the range it holds
        // the cut bytes where the file holds zeros, and no parity may be
        // encoded from them.
        erasures.push_back(s);
        if (available) left_out.push_back(s);
      } else if (ec_state_holder_->IsStripeOutdated(s)) {
        outdated.push_back(s);
      }
    }
    // A stripe known to lag (it missed a truncation or a write, and its
    // reset for the rebuild may have been lost with a crash) is no source
    // while more than k others are left to outvote one another: kept as
    // it is, its old bytes would come back under the new parity.
    if (erasures.size() + outdated.size() < static_cast<size_t>(code_blocks_)) {
      erasures.insert(erasures.end(), outdated.begin(), outdated.end());
      left_out.insert(left_out.end(), outdated.begin(), outdated.end());
    }
  } else {
    erasures = stripes;
  }
  LoadForRepair(segment_size, &erasures);
  std::sort(erasures.begin(), erasures.end());
  ThrowIfDecodingFromUnwrittenBlocks(erasures);
  const std::unordered_set<int> rebuilt =
      by_majority
          ? RebuildRow(commit_id, segment_size, stripes, erasures, left_out)
          : RepairRow(segment_size, stripes, erasures);
  return WriteBackAfterRepair(commit_id, rebuilt, stripes, required, erasures);
}

std::optional<std::vector<int>> CodingRow::RestoreRowToZeros(
    const std::vector<int>& stripes, const std::vector<int>& required,
    int64_t segment_size, int64_t commit_id) {
  if (IsEncrypted()) return std::nullopt;
  // Zeros written into a row that holds this client's unwritten bytes took
  // their place in the cache on a stripe restored, and went out as the
  // restore's. Beside them, on a stripe left alone, the row's next
  // write-back encoded the parity against the snapshots of what the zeros
  // replaced, a parity that codes nothing stored. The row goes out through
  // its own write-back first.
  const std::vector<int> unwritten = StripesHoldingUnwrittenBlocks();
  if (!unwritten.empty()) {
    throw EcErrorException(
        EAGAIN, EcErrorException::INCOMPLETE_REPAIR,
        "Cannot restore row " + std::to_string(row_) + " of file " +
            segment_->GetFileId() + " to zeros while stripes " +
            JoinNumbers(unwritten) + " hold unwritten data " +
            ec_state_holder_->ShortDescription());
  }
  const std::vector<std::vector<int32_t>> lengths =
      GetBlockRowLengths(segment_size);
  std::vector<CachedObject*> objects = referenced_objects();
  const std::vector<char> zeros(block_size_, 0);
  std::unordered_set<int> zeroed;
  for (const int s : stripes) {
    if (objects[s] == nullptr) continue;
    for (size_t j = 0; j < lengths.size(); ++j) {
      const int64_t length = lengths[j][s];
      if (length <= 0) continue;
      objects[s]->WriteRaw(static_cast<int32_t>(j), zeros.data(), length,
                           /*is_volatile=*/false, /*padding=*/false);
      zeroed.insert(s);
    }
  }
  return WriteBackAfterRepair(commit_id, zeroed, stripes, required, stripes);
}

// --- Encryption conversion --------------------------------------------------

bool CodingRow::ConvertEcEncryption(int64_t segment_size) {
  const std::vector<std::vector<int32_t>> lengths =
      GetBlockRowLengths(segment_size);
  std::vector<CachedObject*> objects = referenced_objects();
  bool changed = false;
  for (size_t j = 0; j < lengths.size(); ++j) {
    const int32_t block_row = static_cast<int32_t>(j);
    const Range range(int64_t{block_row} * block_size_, block_size_);
    std::vector<int> with_data;
    for (int p = 0; p < data_blocks_; ++p) {
      if (objects[p] == nullptr) continue;
      int64_t valid = 0;
      bool is_padding = false;
      objects[p]->ReadRaw(range, &valid, &is_padding);
      if (!is_padding) with_data.push_back(p);
    }
    // A data block that holds the encryption of zeros stays as it is: a
    // plain zero block in its place would decrypt to noise for every
    // reader.
    if (!with_data.empty() &&
        static_cast<int32_t>(with_data.size()) < data_blocks_) {
      // The other stripes hold no data here: written once more, the block
      // row is re-encoded with their zero blocks in today's form.
      const int p = with_data.front();
      int64_t valid = 0;
      bool is_padding = false;
      BufferView raw = objects[p]->ReadRaw(range, &valid, &is_padding);
      VN_CHECK(!is_padding) << "!is_padding_block";
      std::vector<char> copy(block_size_, 0);
      std::memcpy(copy.data(), raw.memory(),
                  std::min<int64_t>(raw.size(), block_size_));
      objects[p]->WriteRaw(block_row, copy.data(), valid, false, false);
      MarkRewritten(p, block_row, block_row);
      changed = true;
    }
  }
  if (changed) EncodeAndWritebackOrCatchUp();
  return changed;
}

}  // namespace varnelo
