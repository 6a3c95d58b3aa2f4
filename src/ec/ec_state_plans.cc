// Copyright the libvarnelo authors.
//
// Row-level decisions taken from an EcStateHolder: the commit id of a
// write-back, in-place parity updates, and which stripes of which rows to
// restore or catch up.

#include <cerrno>
#include <iterator>
#include <map>
#include <set>

#include "base/exceptions.h"
#include "base/log.h"
#include "ec/ec_state_holder.h"

namespace varnelo {

namespace {

bool IsNotUnknown(const StripeState& stripe) {
  return stripe.health != StripeHealth::UNKNOWN;
}

int64_t ObjectCommitIdOfRow(const osd::EcState& state, int64_t row) {
  return row < state.object_commit_ids_size()
             ? state.object_commit_ids(static_cast<int>(row))
             : 0;
}

}  // namespace

int64_t EcStateHolder::GetMaxObjectCommitIdForRow(int64_t row) const {
  MutexLock lock(&mutex_);
  return GetMaxObjectCommitIdUnmutexed(row, IsHealthy);
}

int64_t EcStateHolder::GetMaxObjectCommitIdForRestore(int64_t row) const {
  MutexLock lock(&mutex_);
  return GetMaxObjectCommitIdUnmutexed(row, IsNotUnknown);
}

int64_t EcStateHolder::GetCommitIdToWriteBack(int64_t row) const {
  MutexLock lock(&mutex_);
  return 1 + std::max(current_commit_id_,
                      GetMaxObjectCommitIdUnmutexed(row, IsHealthy));
}

bool EcStateHolder::NeedsInPlaceUpdates(int64_t row) const {
  MutexLock lock(&mutex_);
  const int64_t max_id = GetMaxObjectCommitIdUnmutexed(row, IsHealthy);
  if (max_id > 0 && max_id <= current_commit_id_) return true;
  return written_rows_.at(static_cast<size_t>(row));
}

RestorePlan EcStateHolder::GetRestorePlan(int64_t size) const {
  RestorePlan plan;
  if (size < 1) return plan;
  const int64_t rows = GetNumRowsForSize(size);
  VN_CHECK(rows > 0) << "coding_rows_to_repair > 0";
  const int32_t stripes_in_last_row = GetStripesUsedInLastRow(size);

  MutexLock lock(&mutex_);
  ThrowUnlessInitializedUnmutexed();
  if (CountUnknownStripesUnmutexed() > num_code_stripes_) {
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           "File " + file_name_ +
                               " cannot be restored as too many stripes are "
                               "unavailable.");
  }
  for (int64_t row = 0; row < rows; ++row) {
    const int32_t data_stripes =
        row == rows - 1 ? stripes_in_last_row : num_data_stripes_;
    std::vector<int> up_to_date;
    RowRestore restore;
    for (int stripe = 0; stripe < num_stripes(); ++stripe) {
      if (stripe < num_data_stripes_ && stripe >= data_stripes) continue;
      if (IsStripeUpToDateUnmutexed(stripe)) {
        up_to_date.push_back(stripe);
      } else {
        restore.stripes.insert(stripe);
      }
    }
    if (up_to_date.empty()) {
      plan.emplace(row, std::move(restore));
      continue;
    }

    int64_t newest = 0;
    std::map<int64_t, int32_t> group_sizes;
    bool agreed = false;
    int64_t agreed_value = 0;
    for (const int stripe : up_to_date) {
      const int64_t value = ObjectCommitIdOfRow(StripeAt(stripe).ec_state, row);
      newest = std::max(newest, value);
      if (++group_sizes[value] >= num_data_stripes_) {
        agreed = true;
        agreed_value = value;
      }
    }
    // With an agreed value the row goes back to it; otherwise to the
    // newest value. Without agreement the current stripes that hold
    // another write are restored as well, also when no more than k are
    // current: left out, they would be the decoder's input for the others,
    // and a decode across stripes that hold different write-backs yields
    // bytes that no write held. Restored together, the row's rebuild tells
    // by trial which of them still code together, or keeps the data
    // stripes and encodes the parity again.
    const int64_t target = agreed ? agreed_value : newest;
    for (const int stripe : up_to_date) {
      if (ObjectCommitIdOfRow(StripeAt(stripe).ec_state, row) != target) {
        restore.stripes.insert(stripe);
      }
    }
    if (agreed && agreed_value == newest && restore.stripes.empty()) continue;
    restore.commit_id = target;
    bool restored_hold_objects = false;
    for (const int stripe : restore.stripes) {
      if (ObjectCommitIdOfRow(StripeAt(stripe).ec_state, row) > 0) {
        restored_hold_objects = true;
      }
    }
    if (agreed && agreed_value == 0 && restored_hold_objects) {
      // k current stripes hold no object of the row while others hold one:
      // a write-back that the rest lost, or a truncation that a stripe
      // behind missed. The parity codes zeros under their bytes, a decode
      // across them yields bytes that no write held, and the restore's
      // commit would vouch for a missed truncation's bytes. They go back to
      // zeros, which needs an object commit id of its own; above every id
      // seen, the restore's commit covers it.
      restore.commit_id = max_seen_commit_id_ + 1;
      // A parity stripe that ends before the row holds no object of it: the
      // zeros under a new id on the data stripes alone would leave it
      // shorter than they are, which no commit takes. It gets the row's
      // zero parity under the same id; with it among the restored, too few
      // of the stripes that hold the hole are left to decode from, so the
      // zeros are written.
      for (int stripe = num_data_stripes_; stripe < num_stripes(); ++stripe) {
        if (IsStripeUpToDateUnmutexed(stripe) &&
            StripeAt(stripe).ec_state.object_commit_ids_size() <= row) {
          restore.stripes.insert(stripe);
          restore.to_zeros = true;
        }
      }
    }
    if (!agreed && newest == 0 && restored_hold_objects) {
      // Fewer than k stripes are current and none holds an object of the
      // row. A data stripe holds none of a row whose part on it is a hole
      // (a truncation inside another stripe's part, a write that never
      // reached it), so that alone does not make the row a hole: a
      // write-back that more than m stripes behind committed, or that k
      // of them hold whole, is the row, as a truncation that took it away
      // reached k stripes. Those keep it; the rest are decoded from them.
      const int64_t held =
          GetWriteBackHeldBeyondParityUnmutexed(row, restore.stripes);
      if (held > 0) {
        for (auto it = restore.stripes.begin(); it != restore.stripes.end();) {
          it = ObjectCommitIdOfRow(StripeAt(*it).ec_state, row) == held
                   ? restore.stripes.erase(it)
                   : std::next(it);
        }
        if (restore.stripes.empty()) continue;
        restore.commit_id = held;
      } else {
        // Otherwise a stripe behind that holds an object kept bytes a
        // truncation removed or a write-back the others lost unsynced;
        // left as it is, the restore's commit would vouch for them. Too
        // few stripes hold the hole to decode it from: the zeros are
        // written.
        restore.commit_id = max_seen_commit_id_ + 1;
        restore.to_zeros = true;
      }
    }
    plan.emplace(row, std::move(restore));
  }
  return plan;
}

int64_t EcStateHolder::GetWriteBackHeldBeyondParityUnmutexed(
    int64_t row, const std::set<int>& stripes) const {
  std::map<int64_t, int32_t> committed;
  std::map<int64_t, int32_t> held;
  for (const int stripe : stripes) {
    const StripeState& state = StripeAt(stripe);
    if (state.health == StripeHealth::UNKNOWN ||
        state.health == StripeHealth::LOST) {
      continue;
    }
    const int64_t value = ObjectCommitIdOfRow(state.ec_state, row);
    if (value <= 0) continue;
    ++held[value];
    if (value <= state.ec_state.commit_id()) ++committed[value];
  }
  for (const auto& [value, count] : committed) {
    if (count > num_code_stripes_) return value;
  }
  // A write-back whose commit failed (it met objects a restart dropped in
  // other rows) is still whole where k stripes hold it: the row decodes
  // from them alone, and they cannot all have missed a truncation after
  // it. Zeros would take the bytes synced before it as well.
  for (const auto& [value, count] : held) {
    if (count >= num_data_stripes_ && count > num_code_stripes_) return value;
  }
  return 0;
}

CatchUpRepairPlan EcStateHolder::GetCatchUpRepairPlan(int64_t size) const {
  CatchUpRepairPlan plan;
  const int64_t rows = GetNumRowsForSize(size);
  MutexLock lock(&mutex_);
  ThrowUnlessInitializedUnmutexed();
  for (int64_t row = 0; row < rows; ++row) {
    const int64_t expected = GetMaxObjectCommitIdUnmutexed(row, IsHealthy);
    if (expected == 0) continue;
    std::vector<int> stripes;
    for (int stripe = 0; stripe < num_stripes(); ++stripe) {
      const StripeState& state = StripeAt(stripe);
      if (state.health == StripeHealth::OUTDATED &&
          state.ec_state.commit_id() < expected) {
        stripes.push_back(stripe);
      }
    }
    if (!stripes.empty()) plan.emplace(row, std::move(stripes));
  }
  return plan;
}

std::vector<int64_t> EcStateHolder::GetRowsWithMissingObjectCommitIds(
    int64_t size) const {
  std::vector<int64_t> rows_found;
  const int64_t rows = GetNumRowsForSize(size);
  if (rows == 0) return rows_found;
  const int32_t stripes_in_last_row = GetStripesUsedInLastRow(size);
  for (int64_t row = 0; row < rows; ++row) {
    if (GetMaxObjectCommitIdForRow(row) == 0) continue;
    const int32_t data_stripes =
        row == rows - 1 ? stripes_in_last_row : num_data_stripes_;
    for (int stripe = 0; stripe < data_stripes; ++stripe) {
      if (IsStripeHealthyOrUnused(stripe) &&
          GetObjectCommitId(stripe, row) == 0) {
        rows_found.push_back(row);
      }
    }
  }
  return rows_found;
}

}  // namespace varnelo
