// Copyright the libvarnelo authors.
//
// The read-only questions asked of an EcStateHolder.

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "base/exceptions.h"
#include "base/log.h"
#include "ec/ec_state_holder.h"

namespace varnelo {

namespace {

bool IsOutdatedOrLost(StripeHealth health) {
  return health == StripeHealth::OUTDATED || health == StripeHealth::LOST;
}

bool IsUnavailable(StripeHealth health) {
  return health == StripeHealth::UNKNOWN || IsOutdatedOrLost(health);
}

template <typename Predicate>
int32_t CountStripes(const std::vector<StripeState>& stripes,
                     Predicate accept) {
  int32_t count = 0;
  for (const StripeState& stripe : stripes) {
    if (accept(stripe)) ++count;
  }
  return count;
}

template <typename Predicate>
std::vector<int> ListStripes(const std::vector<StripeState>& stripes,
                             Predicate accept) {
  std::vector<int> list;
  for (size_t i = 0; i < stripes.size(); ++i) {
    if (accept(stripes[i])) list.push_back(static_cast<int>(i));
  }
  return list;
}

int64_t CeilDiv(int64_t value, int64_t unit) {
  return value / unit + (value % unit > 0 ? 1 : 0);
}

// The object commit id of `row` in a stripe's state; 0 where the state
// holds fewer rows.
int64_t RowCommitId(const osd::EcState& state, int64_t row) {
  return row < state.object_commit_ids_size()
             ? state.object_commit_ids(static_cast<int>(row))
             : int64_t{0};
}

}  // namespace

bool EcStateHolder::CanRead() const {
  MutexLock lock(&mutex_);
  return CanReadUnmutexed();
}

bool EcStateHolder::CanReadUnmutexed() const {
  CheckInitializedUnmutexed();
  return CountHealthyOrUninitializedStripesUnmutexed() >= num_data_stripes_;
}

bool EcStateHolder::CanWrite() const {
  MutexLock lock(&mutex_);
  return CanWriteUnmutexed();
}

bool EcStateHolder::CanWriteUnmutexed() const {
  CheckInitializedUnmutexed();
  return CountHealthyOrUninitializedStripesUnmutexed() >=
             GetNumRequiredStripesForWrite() &&
         !reset_for_emergency_reading_;
}

void EcStateHolder::EnsureReadable() const {
  MutexLock lock(&mutex_);
  if (CanReadUnmutexed()) return;
  if (CountOutdatedOrLostStripesUnmutexed() > num_code_stripes_) {
    throw EcErrorException(EPERM,
                           EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "File " + file_name_ +
                               " is not readable as too many stripes are "
                               "outdated or lost.");
  }
  throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                         "File " + file_name_ +
                             " is not readable. Please make sure that all "
                             "devices and services are available.");
}

bool EcStateHolder::NeedsRestore() const {
  MutexLock lock(&mutex_);
  return NeedsRestoreUnmutexed();
}

bool EcStateHolder::NeedsRestoreUnmutexed() const {
  if (half_written_rows_) return true;
  for (const StripeState& stripe : stripe_states_) {
    if (stripe.ec_state.dirty() &&
        stripe.ec_state.commit_id() == current_commit_id_) {
      return true;
    }
  }
  if (CountUnknownStripesUnmutexed() < num_code_stripes_) {
    return !CanReadUnmutexed();
  }
  return false;
}

bool EcStateHolder::NeedsCatchUp() const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  for (const StripeState& stripe : stripe_states_) {
    if (stripe.health == StripeHealth::OUTDATED) return true;
  }
  return false;
}

bool EcStateHolder::HasDirtyStripe() const {
  MutexLock lock(&mutex_);
  for (const StripeState& stripe : stripe_states_) {
    if (stripe.ec_state.dirty()) return true;
  }
  return false;
}

bool EcStateHolder::HasUnavailableStripe() const {
  MutexLock lock(&mutex_);
  for (const StripeState& stripe : stripe_states_) {
    if (IsUnavailable(stripe.health)) return true;
  }
  return false;
}

bool EcStateHolder::HasUnavailableDataStripe() const {
  MutexLock lock(&mutex_);
  for (int i = 0; i < num_data_stripes_; ++i) {
    if (IsUnavailable(StripeAt(i).health)) return true;
  }
  return false;
}

bool EcStateHolder::CanTolerateAdditionalFailures(
    const std::vector<int>& stripes) const {
  MutexLock lock(&mutex_);
  std::set<int> failing(stripes.begin(), stripes.end());
  for (size_t i = 0; i < stripe_states_.size(); ++i) {
    if (!IsHealthyOrUnused(stripe_states_[i].health)) {
      failing.insert(static_cast<int>(i));
    }
  }
  return static_cast<int64_t>(failing.size()) <= num_code_stripes_;
}

bool EcStateHolder::CanTolerateFailedStripesForWrite(
    const std::set<int>& caught_up) const {
  MutexLock lock(&mutex_);
  int32_t failed = CountOutdatedOrLostStripesUnmutexed();
  for (const int stripe : caught_up) {
    if (StripeAt(stripe).health == StripeHealth::OUTDATED) --failed;
  }
  return failed <= num_code_stripes_ - required_code_stripe_writes_;
}

int32_t EcStateHolder::GetRequiredParityWrites() const {
  MutexLock lock(&mutex_);
  int32_t writes = required_code_stripe_writes_;
  for (size_t i = 0;
       i < stripe_states_.size() && static_cast<int>(i) < num_data_stripes_;
       ++i) {
    if (!IsHealthyOrUnused(stripe_states_[i].health)) ++writes;
  }
  return writes;
}

bool EcStateHolder::IsStripeUpToDate(int stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeUpToDateUnmutexed(stripe);
}

bool EcStateHolder::IsStripeUpToDateUnmutexed(int stripe) const {
  const StripeState& state = StripeAt(stripe);
  return state.health == StripeHealth::HEALTHY &&
         state.ec_state.has_commit_id() &&
         state.ec_state.commit_id() == current_commit_id_;
}

bool EcStateHolder::IsStripeAvailable(int stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeAvailableUnmutexed(stripe);
}

bool EcStateHolder::IsStripeAvailableUnmutexed(int stripe) const {
  const StripeHealth health = StripeAt(stripe).health;
  return health != StripeHealth::UNKNOWN && health != StripeHealth::LOST;
}

bool EcStateHolder::IsStripeUnknown(int stripe) const {
  MutexLock lock(&mutex_);
  return StripeAt(stripe).health == StripeHealth::UNKNOWN;
}

bool EcStateHolder::IsStripeOutdated(int stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeOutdatedUnmutexed(stripe);
}

bool EcStateHolder::IsStripeOutdatedUnmutexed(int stripe) const {
  return StripeAt(stripe).health == StripeHealth::OUTDATED;
}

bool EcStateHolder::IsStripeLost(int stripe) const {
  MutexLock lock(&mutex_);
  return StripeAt(stripe).health == StripeHealth::LOST;
}

bool EcStateHolder::IsStripeHealthyOrUnused(int stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeHealthyOrUnusedUnmutexed(stripe);
}

bool EcStateHolder::IsStripeHealthyOrUnusedUnmutexed(int stripe) const {
  return IsHealthyOrUnused(StripeAt(stripe).health);
}

bool EcStateHolder::IsStripeDirty(int stripe) const {
  MutexLock lock(&mutex_);
  return StripeAt(stripe).ec_state.dirty();
}

bool EcStateHolder::ShouldRegenerateTruncateZero(int stripe) const {
  MutexLock lock(&mutex_);
  const osd::EcState& state = StripeAt(stripe).ec_state;
  return !state.has_regenerate_truncate_zero() ||
         state.regenerate_truncate_zero();
}

int32_t EcStateHolder::CountHealthyOrUninitializedStripes() const {
  MutexLock lock(&mutex_);
  return CountHealthyOrUninitializedStripesUnmutexed();
}

int32_t EcStateHolder::CountHealthyOrUninitializedStripesUnmutexed() const {
  return CountStripes(stripe_states_, [](const StripeState& s) {
    return IsHealthyOrUnused(s.health);
  });
}

int32_t EcStateHolder::CountUnknownStripes() const {
  MutexLock lock(&mutex_);
  return CountUnknownStripesUnmutexed();
}

int32_t EcStateHolder::CountUnknownStripesUnmutexed() const {
  return CountStripes(stripe_states_, [](const StripeState& s) {
    return s.health == StripeHealth::UNKNOWN;
  });
}

int32_t EcStateHolder::CountLostStripes() const {
  MutexLock lock(&mutex_);
  return CountLostStripesUnmutexed();
}

int32_t EcStateHolder::CountLostStripesUnmutexed() const {
  return CountStripes(stripe_states_, [](const StripeState& s) {
    return s.health == StripeHealth::LOST;
  });
}

int32_t EcStateHolder::CountOutdatedOrLostStripes() const {
  MutexLock lock(&mutex_);
  return CountOutdatedOrLostStripesUnmutexed();
}

int32_t EcStateHolder::CountOutdatedOrLostStripesUnmutexed() const {
  return CountStripes(stripe_states_, [](const StripeState& s) {
    return IsOutdatedOrLost(s.health);
  });
}

int32_t EcStateHolder::CountStripesToRegenerateTruncateZero() const {
  int32_t count = 0;
  for (int i = 0; i < num_stripes(); ++i) {
    if (ShouldRegenerateTruncateZero(i)) ++count;
  }
  return count;
}

int64_t EcStateHolder::GetMaxHealthyDataObjectRows() const {
  MutexLock lock(&mutex_);
  int64_t rows = 0;
  for (size_t i = 0;
       i < stripe_states_.size() && static_cast<int>(i) < num_data_stripes_;
       ++i) {
    if (stripe_states_[i].health == StripeHealth::HEALTHY) {
      rows = std::max<int64_t>(
          rows, stripe_states_[i].ec_state.object_commit_ids_size());
    }
  }
  return rows;
}

std::vector<int> EcStateHolder::GetCurrentHealthyStripes() const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  return ListStripes(stripe_states_, [](const StripeState& s) {
    return s.health == StripeHealth::HEALTHY;
  });
}

std::vector<int> EcStateHolder::GetCurrentUnhealthyStripes() const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  return ListStripes(stripe_states_, [](const StripeState& s) {
    return s.health != StripeHealth::HEALTHY;
  });
}

std::vector<int> EcStateHolder::GetStripesNotHealthyOrUnused() const {
  MutexLock lock(&mutex_);
  return ListStripes(stripe_states_, [](const StripeState& s) {
    return !IsHealthyOrUnused(s.health);
  });
}

std::vector<int> EcStateHolder::GetAvailableStripes() const {
  MutexLock lock(&mutex_);
  return ListStripes(stripe_states_, [](const StripeState& s) {
    return s.health != StripeHealth::UNKNOWN && s.health != StripeHealth::LOST;
  });
}

std::vector<int> EcStateHolder::GetUngracefullyClosedStripes() const {
  MutexLock lock(&mutex_);
  return ListStripes(stripe_states_, [](const StripeState& s) {
    return s.ec_state.ungracefully_closed();
  });
}

std::vector<int> EcStateHolder::GetHealthyOrUnusedStripesForRow(
    int32_t data_stripes_in_row, const std::vector<int>& excluded) const {
  MutexLock lock(&mutex_);
  const std::set<int> skip(excluded.begin(), excluded.end());
  std::vector<int> list;
  list.reserve(static_cast<size_t>(std::max(0, data_stripes_in_row)) +
               static_cast<size_t>(num_code_stripes_));
  for (size_t i = 0; i < stripe_states_.size(); ++i) {
    const int stripe = static_cast<int>(i);
    if (stripe < num_data_stripes_ && stripe >= data_stripes_in_row) continue;
    if (skip.count(stripe) > 0 ||
        !IsHealthyOrUnused(stripe_states_[i].health)) {
      continue;
    }
    list.push_back(stripe);
  }
  return list;
}

bool EcStateHolder::RowSourcesDisagree(int64_t row, int32_t data_stripes_in_row,
                                       int excluded) const {
  return RowSourcesDisagree(row, data_stripes_in_row,
                            std::vector<int>{excluded});
}

bool EcStateHolder::RowSourcesDisagree(int64_t row, int32_t data_stripes_in_row,
                                       const std::vector<int>& excluded) const {
  return SourcesDisagree(row, data_stripes_in_row, excluded,
                         HoleIds::kAsStored);
}

bool EcStateHolder::WriteSourcesDisagree(
    int64_t row, int32_t data_stripes_in_row,
    const std::vector<int>& excluded) const {
  return SourcesDisagree(row, data_stripes_in_row, excluded, HoleIds::kAsCoded);
}

bool EcStateHolder::SourcesDisagree(int64_t row, int32_t data_stripes_in_row,
                                    const std::vector<int>& excluded,
                                    HoleIds holes) const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  int64_t lowest = std::numeric_limits<int64_t>::max();
  int64_t highest = 0;
  for (const int stripe : RowSourcesUnmutexed(data_stripes_in_row, excluded)) {
    const int64_t id =
        holes == HoleIds::kAsCoded
            ? SourceRowCommitIdUnmutexed(stripe, row)
            : RowCommitId(stripe_states_[static_cast<size_t>(stripe)].ec_state,
                          row);
    lowest = std::min(lowest, id);
    highest = std::max(highest, id);
  }
  // Only an id above the segment's commit is a write-back that a crash
  // may have kept on some stripes and not on others. Below it, ids that
  // differ belong to rows that commits brought together: a stripe no
  // write of the row reached holds the zeros the parity coded for it.
  return highest > current_commit_id_ && lowest != highest;
}

std::optional<std::vector<int>> EcStateHolder::CodeStripesOffTheRowsWriteBack(
    int64_t row, int32_t data_stripes_in_row,
    const std::vector<int>& excluded) const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  const std::vector<int> sources =
      RowSourcesUnmutexed(data_stripes_in_row, excluded);
  std::vector<int64_t> ids;
  ids.reserve(sources.size());
  for (const int stripe : sources) {
    ids.push_back(
        RowCommitId(stripe_states_[static_cast<size_t>(stripe)].ec_state, row));
  }
  const int64_t highest =
      ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
  std::vector<int> off;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (ids[i] == highest) continue;
    if (sources[i] < num_data_stripes_) return std::nullopt;
    off.push_back(sources[i]);
  }
  // Every stripe that is no source is an erasure of the decode, but for
  // the data stripes past the row's data, which code zeros.
  const int32_t unused_data =
      std::max(0, num_data_stripes_ - std::max(0, data_stripes_in_row));
  const int32_t erasures = static_cast<int32_t>(stripe_states_.size()) -
                           unused_data -
                           static_cast<int32_t>(sources.size() - off.size());
  if (erasures > num_code_stripes_) return std::nullopt;
  return off;
}

int64_t EcStateHolder::SourceRowCommitIdUnmutexed(int stripe,
                                                  int64_t row) const {
  const int64_t held =
      RowCommitId(stripe_states_[static_cast<size_t>(stripe)].ec_state, row);
  if (held != 0) return held;
  const auto it = coded_holes_.find({row, stripe});
  return it == coded_holes_.end() ? 0 : it->second;
}

std::vector<int> EcStateHolder::RowSourcesUnmutexed(
    int32_t data_stripes_in_row, const std::vector<int>& excluded) const {
  std::vector<int> sources;
  for (size_t i = 0; i < stripe_states_.size(); ++i) {
    const int stripe = static_cast<int>(i);
    if (stripe < num_data_stripes_ && stripe >= data_stripes_in_row) continue;
    if (std::find(excluded.begin(), excluded.end(), stripe) != excluded.end() ||
        !IsHealthyOrUnused(stripe_states_[i].health)) {
      continue;
    }
    sources.push_back(stripe);
  }
  return sources;
}

std::vector<int64_t> EcStateHolder::GetStripeCommitIds() const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  std::vector<int64_t> ids;
  ids.reserve(stripe_states_.size());
  for (const StripeState& stripe : stripe_states_) {
    const bool counted = stripe.health == StripeHealth::HEALTHY ||
                         stripe.health == StripeHealth::OUTDATED;
    ids.push_back(counted && stripe.ec_state.has_commit_id()
                      ? stripe.ec_state.commit_id()
                      : 0);
  }
  return ids;
}

int64_t EcStateHolder::GetObjectCommitId(int stripe, int64_t object_no) const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  const osd::EcState& state = StripeAt(stripe).ec_state;
  if (object_no < 0 || object_no >= state.object_commit_ids_size()) return 0;
  return state.object_commit_ids(static_cast<int>(object_no));
}

std::vector<int64_t> EcStateHolder::GetObjectCommitIdsForStripe(
    int stripe) const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  const osd::EcState& state = StripeAt(stripe).ec_state;
  return std::vector<int64_t>(state.object_commit_ids().begin(),
                              state.object_commit_ids().end());
}

int32_t EcStateHolder::GetNumObjectCommitIdsForStripe(int stripe) const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  return StripeAt(stripe).ec_state.object_commit_ids_size();
}

bool EcStateHolder::IsInitialized() const {
  MutexLock lock(&mutex_);
  return initialized_;
}

int64_t EcStateHolder::GetCurrentCommitId() const {
  MutexLock lock(&mutex_);
  return current_commit_id_;
}

int64_t EcStateHolder::GetMaxSeenCommitId() const {
  MutexLock lock(&mutex_);
  return max_seen_commit_id_;
}

int32_t EcStateHolder::GetEcVersion() const {
  MutexLock lock(&mutex_);
  return ec_version_;
}

int32_t EcStateHolder::GetNumStripesForSize(int64_t length) const {
  if (length <= 0) return 0;
  return static_cast<int32_t>(
      std::min<int64_t>(CeilDiv(length, StripingUnit()), num_data_stripes_));
}

int32_t EcStateHolder::GetStripesUsedInLastRow(int64_t size) const {
  int64_t rest = size % RowBytes();
  if (rest == 0) rest = RowBytes();
  if (rest < 0) return 0;
  return static_cast<int32_t>(
      std::min<int64_t>(CeilDiv(rest, StripingUnit()), num_data_stripes_));
}

int32_t EcStateHolder::GetDataStripesInRow(int64_t row, int64_t size) const {
  return GetNumCodingRows(size) == row + 1 ? GetStripesUsedInLastRow(size)
                                           : num_data_stripes_;
}

int64_t EcStateHolder::GetNumRowsForSize(int64_t size) const {
  if (size <= 0) return 0;
  return CeilDiv(size, RowBytes());
}

}  // namespace varnelo
