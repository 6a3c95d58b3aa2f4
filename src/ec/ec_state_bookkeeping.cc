// Copyright the libvarnelo authors.
//
// What the client records in an EcStateHolder between two reads of the
// stripe states: its own writes, commits and truncations, and stripes
// that failed.

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sstream>
#include <string>

#include "base/exceptions.h"
#include "base/log.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_holder.h"

namespace varnelo {

namespace {

// A failed check on states that came from storage: logged and thrown with
// the expression, so that a bug report names the rule that was broken.
[[noreturn]] void FailCommitCheck(const char* expression,
                                  const std::string& message) {
  const std::string text = std::string(expression) + " has failed: " + message;
  VN_LOG(kLogError) << "Throwing as " << text;
  throw VarneloException(text);
}

// The message (a bug report that renders the whole state) is built only
// when the check fails.
#define VN_COMMIT_CHECK(condition, message)                 \
  do {                                                      \
    if (!(condition)) FailCommitCheck(#condition, message); \
  } while (false)

// The objects that hold bytes of a stripe file of `size` bytes.
int64_t ObjectsForSize(int64_t size, int64_t object_size) {
  return size <= 0 ? 0 : (size - 1) / object_size + 1;
}

}  // namespace

void EcStateHolder::SetObjectCommitIdUnmutexed(int stripe, int64_t object_no,
                                               int64_t commit_id) {
  osd::EcState& state = StripeAt(stripe).ec_state;
  VN_CHECK(object_no >= 0 && object_no < std::numeric_limits<int>::max())
      << "object " << object_no << " of " << file_name_;
  if (object_no < state.object_commit_ids_size()) {
    state.set_object_commit_ids(static_cast<int>(object_no), commit_id);
    return;
  }
  while (state.object_commit_ids_size() < object_no)
    state.add_object_commit_ids(0);
  state.add_object_commit_ids(commit_id);
}

void EcStateHolder::ReflectWrite(int stripe, int64_t object_no,
                                 int64_t commit_id) {
  MutexLock lock(&mutex_);
  StripeState& state = StripeAt(stripe);
  SetObjectCommitIdUnmutexed(stripe, object_no, commit_id);
  coded_holes_.erase({object_no, stripe});
  // The row's write-back is a new one, not yet answered for.
  if (object_no >= 0 && object_no < num_coding_rows_) {
    answered_rows_[static_cast<size_t>(object_no)] = false;
  }
  const bool was_needed = needs_commit_.load();
  needs_commit_.exchange(was_needed || current_commit_id_ < commit_id);
  max_seen_commit_id_ = std::max(max_seen_commit_id_, commit_id);
  max_written_commit_id_ = std::max(max_written_commit_id_, commit_id);
  const bool was_dirty = state.ec_state.dirty();
  const bool was_unused = state.health == StripeHealth::UNUSED;
  if (was_unused) state.health = StripeHealth::HEALTHY;
  if (!was_dirty) state.ec_state.set_dirty(true);
  if (!was_dirty || was_unused) PublishStateUnmutexed();
}

void EcStateHolder::ReflectHoleCoded(int stripe, int64_t row,
                                     int64_t commit_id) {
  MutexLock lock(&mutex_);
  if (stripe >= num_data_stripes_ || row < 0 || row >= num_coding_rows_ ||
      commit_id < 1 || !HoleRecordCanStandUnmutexed(row, stripe)) {
    return;
  }
  coded_holes_[{row, stripe}] = commit_id;
}

bool EcStateHolder::HoleRecordCanStandUnmutexed(int64_t row, int stripe) const {
  const StripeState& state = StripeAt(stripe);
  const bool holds_object =
      row < state.ec_state.object_commit_ids_size() &&
      state.ec_state.object_commit_ids(static_cast<int>(row)) != 0;
  return !holds_object && IsHealthyOrUnused(state.health) &&
         rows_with_lost_objects_.count(row) == 0;
}

void EcStateHolder::ForgetTakenHolesUnmutexed() {
  for (auto it = coded_holes_.begin(); it != coded_holes_.end();) {
    const auto [row, stripe] = it->first;
    if (!HoleRecordCanStandUnmutexed(row, stripe)) {
      it = coded_holes_.erase(it);
    } else {
      ++it;
    }
  }
}

void EcStateHolder::ForgetHolesOfStripeUnmutexed(int stripe) {
  for (auto it = coded_holes_.begin(); it != coded_holes_.end();) {
    if (it->first.second == stripe) {
      it = coded_holes_.erase(it);
    } else {
      ++it;
    }
  }
}

void EcStateHolder::MarkCodingRowWritten(int64_t row) {
  MutexLock lock(&mutex_);
  written_rows_.at(static_cast<size_t>(row)) = true;
  answered_rows_.at(static_cast<size_t>(row)) = false;
}

void EcStateHolder::MarkCodingRowWrittenBack(int64_t row) {
  MarkCodingRowWritten(row);
  MutexLock lock(&mutex_);
  written_back_rows_.at(static_cast<size_t>(row)) = true;
}

bool EcStateHolder::CodingRowWasWrittenOnCurrentCommitId(int64_t row) const {
  MutexLock lock(&mutex_);
  return written_rows_.at(static_cast<size_t>(row));
}

void EcStateHolder::ReflectCommit(int64_t commit_id,
                                  const std::set<int>& committed_stripes,
                                  bool all_objects_restored) {
  MutexLock lock(&mutex_);
  for (const int stripe : committed_stripes) StripeAt(stripe);  // range check
  // The segment commit id never decreases. The stripes' ids come from
  // storage, so a commit that would lower it is refused (nothing changed)
  // instead of ending the process.
  int64_t max_stripe_commit_id = 0;
  for (size_t i = 0; i < stripe_states_.size(); ++i) {
    max_stripe_commit_id = std::max(
        max_stripe_commit_id, committed_stripes.count(static_cast<int>(i)) > 0
                                  ? commit_id
                                  : stripe_states_[i].ec_state.commit_id());
  }
  if (max_stripe_commit_id < current_commit_id_) {
    std::ostringstream detail;
    detail << file_name_ << " new_commit_id: " << commit_id
           << " committed_stripes: ";
    for (const int stripe : committed_stripes) {
      if (stripe != *committed_stripes.begin()) detail << ",";
      detail << stripe;
    }
    detail << " " << DescriptionUnmutexed(false);
    FailCommitCheck("max_stripe_commit_id >= current_commit_id_", detail.str());
  }
  for (const int stripe : committed_stripes) {
    StripeState& state = StripeAt(stripe);
    state.ec_state.set_commit_id(commit_id);
    state.ec_state.set_dirty(false);
    state.health = StripeHealth::HEALTHY;
    if (all_objects_restored) state.ec_state.set_ungracefully_closed(false);
  }
  current_commit_id_ = max_stripe_commit_id;
  // A commit below this client's write-backs (a catch-up's, at the
  // segment's id, of the stripes it caught up) seals none of them: they
  // still wait for the commit that makes them durable, and the rows they
  // wrote stay recorded for a state read that finds them lost.
  if (commit_id < max_written_commit_id_) {
    PublishStateUnmutexed();
    return;
  }
  needs_commit_.exchange(false);
  written_rows_.assign(written_rows_.size(), false);
  written_back_rows_.assign(written_back_rows_.size(), false);
  // Sealed: no id is above the segment's, and a hole is told from a lost
  // write-back by that alone.
  coded_holes_.clear();
  rows_with_lost_objects_.clear();
  answered_rows_.assign(answered_rows_.size(), false);
  written_rows_commit_id_ = current_commit_id_;
  if (NoObjectCommitIdsUnmutexed()) ec_version_ = 1;
  PublishStateUnmutexed();
}

void EcStateHolder::ReflectTruncateOnStripe(int stripe, int64_t new_stripe_size,
                                            int64_t commit_id) {
  MutexLock lock(&mutex_);
  ReflectTruncateOnStripeUnmutexed(stripe, new_stripe_size, commit_id);
}

void EcStateHolder::ReflectTruncateOnStripeUnmutexed(int stripe,
                                                     int64_t new_stripe_size,
                                                     int64_t commit_id) {
  // The cut rewrites the parity of the end row: no record survives it.
  coded_holes_.clear();
  CutState(stripe, new_stripe_size, commit_id, &StripeAt(stripe).ec_state);
}

void EcStateHolder::CutState(int stripe, int64_t new_stripe_size,
                             int64_t commit_id, osd::EcState* state) const {
  VN_CHECK(new_stripe_size >= 0) << "stripe " << stripe << " of " << file_name_
                                 << " truncated to " << new_stripe_size;
  const int64_t objects = ObjectsForSize(new_stripe_size, object_size_);
  VN_CHECK(objects < std::numeric_limits<int>::max())
      << "stripe " << stripe << " of " << file_name_ << " truncated to "
      << new_stripe_size;
  if (state->object_commit_ids_size() > objects) {
    state->mutable_object_commit_ids()->Truncate(static_cast<int>(objects));
  }
  while (state->object_commit_ids_size() < objects) {
    state->add_object_commit_ids(0);
  }
  state->set_dirty(true);
  if (objects > 0) {
    state->set_object_commit_ids(static_cast<int>(objects - 1), commit_id);
  }
}

void EcStateHolder::NoteTruncationInFlight(
    int64_t commit_id, const std::vector<int64_t>& new_stripe_sizes) {
  VN_CHECK(new_stripe_sizes.size() == static_cast<size_t>(num_stripes()))
      << "new_stripe_sizes.size() == num_data_stripes_ + num_code_stripes_";
  MutexLock lock(&mutex_);
  truncation_in_flight_ = TruncationInFlight{commit_id, new_stripe_sizes};
}

void EcStateHolder::ForgetTruncationInFlight() {
  MutexLock lock(&mutex_);
  truncation_in_flight_.reset();
}

osd::EcState EcStateHolder::RecordedStateAfterCutUnmutexed(int stripe) const {
  osd::EcState state = StripeAt(stripe).ec_state;
  if (truncation_in_flight_.has_value()) {
    CutState(
        stripe,
        truncation_in_flight_->new_stripe_sizes.at(static_cast<size_t>(stripe)),
        truncation_in_flight_->commit_id, &state);
  }
  return state;
}

void EcStateHolder::CutRecordsOfStripesLeftBehindUnmutexed(
    int64_t commit_id, const std::vector<int>& truncated_stripes) {
  if (!truncation_in_flight_.has_value() ||
      truncation_in_flight_->commit_id != commit_id) {
    return;
  }
  for (int i = 0; i < num_stripes(); ++i) {
    if (IsHealthyOrUnused(StripeAt(i).health) ||
        std::find(truncated_stripes.begin(), truncated_stripes.end(), i) !=
            truncated_stripes.end()) {
      continue;
    }
    // The stripe may still hold the length it had before: recorded with
    // it, a lock found again later would take the stripe back as it is.
    ReflectTruncateOnStripeUnmutexed(
        i, truncation_in_flight_->new_stripe_sizes.at(static_cast<size_t>(i)),
        commit_id);
  }
}

void EcStateHolder::ReflectTruncate(
    int64_t commit_id, const std::vector<int64_t>& new_stripe_sizes,
    const std::vector<int>& truncated_stripes) {
  VN_CHECK(new_stripe_sizes.size() == static_cast<size_t>(num_stripes()))
      << "new_stripe_sizes.size() == num_data_stripes_ + num_code_stripes_";
  MutexLock lock(&mutex_);
  max_seen_commit_id_ = std::max(max_seen_commit_id_, commit_id);
  if (truncated_stripes.empty()) return;
  coded_holes_.clear();
  for (const int stripe : truncated_stripes) {
    StripeState& state = StripeAt(stripe);
    const int64_t size = new_stripe_sizes[static_cast<size_t>(stripe)];
    if (state.health == StripeHealth::UNUSED || size == 0) {
      state.health = StripeHealth::HEALTHY;
    }
    ReflectTruncateOnStripeUnmutexed(stripe, size, commit_id);
  }
  CutRecordsOfStripesLeftBehindUnmutexed(commit_id, truncated_stripes);
  if (truncated_stripes.size() >= 2) {
    int64_t max_object_commit_ids = 0;
    for (int i = 0; i < num_stripes(); ++i) {
      const StripeState& state = stripe_states_[static_cast<size_t>(i)];
      if (!IsHealthyOrUnused(state.health)) {
        max_object_commit_ids =
            std::max(max_object_commit_ids,
                     ObjectsForSize(new_stripe_sizes[static_cast<size_t>(i)],
                                    object_size_));
      } else if (i < num_data_stripes_) {
        max_object_commit_ids = std::max<int64_t>(
            max_object_commit_ids, state.ec_state.object_commit_ids_size());
      } else {
        // The counts stem from storage: a mismatch fails the call, after
        // publishing what was recorded, rather than the process.
        if (max_object_commit_ids != 0 &&
            state.ec_state.object_commit_ids_size() != max_object_commit_ids) {
          PublishStateUnmutexed();
          FailCommitCheck(
              "max_object_commit_ids == 0 || stripe_states_->at(i).ec_state."
              "object_commit_ids_size() == max_object_commit_ids",
              DescriptionUnmutexed(false));
        }
      }
    }
  }
  PublishStateUnmutexed();
}

void EcStateHolder::ValidateStripesAreCommitable(const std::set<int>& stripes,
                                                 int64_t commit_id,
                                                 bool repair_overwrite) const {
  MutexLock lock(&mutex_);
  int64_t max_healthy_data_object_rows = 0;
  for (int i = 0;
       i < num_data_stripes_ && i < static_cast<int>(stripe_states_.size());
       ++i) {
    const StripeState& state = stripe_states_[static_cast<size_t>(i)];
    if (IsHealthy(state)) {
      max_healthy_data_object_rows =
          std::max<int64_t>(max_healthy_data_object_rows,
                            state.ec_state.object_commit_ids_size());
    }
  }
  for (const int stripe_no : stripes) {
    const StripeState& stripe = StripeAt(stripe_no);
    const osd::EcState& ec_state = stripe.ec_state;
    if (commit_id <= 0) {
      VN_COMMIT_CHECK(
          commit_id > 0 ||
              (repair_overwrite && ec_state.object_commit_ids_size() == 0),
          BugReportMessage("Commit to ID 0 is only allowed for repairs"));
    } else if (!repair_overwrite && !IsHealthyOrUnused(stripe.health)) {
      continue;
    }
    VN_COMMIT_CHECK(
        stripe_no < num_data_stripes_ ||
            ec_state.object_commit_ids_size() >= max_healthy_data_object_rows,
        BugReportMessage(std::to_string(stripe_no)));
    if (ec_version_ < 1 || ec_state.object_commit_ids_size() == 0) continue;
    for (int i = 0; i < ec_state.object_commit_ids_size(); ++i) {
      const int64_t row_commit_id = GetMaxObjectCommitIdUnmutexed(i, IsHealthy);
      VN_COMMIT_CHECK(
          ec_state.object_commit_ids(i) <= commit_id,
          BugReportMessage("Cannot commit to " + std::to_string(commit_id)));
      // Healthy stripes that all hold a hole in this row, no parity among
      // them, name no id to lag behind: the row's write reached only the
      // stripes being caught up.
      VN_COMMIT_CHECK(
          commit_id < current_commit_id_ ||
              ec_state.object_commit_ids(i) == 0 || row_commit_id == 0 ||
              ec_state.object_commit_ids(i) == row_commit_id,
          BugReportMessage("Cannot commit stripe " + std::to_string(stripe_no) +
                           " to " + std::to_string(commit_id) + ": Object " +
                           std::to_string(i) + " is not up-to-date"));
    }
  }
}

void EcStateHolder::MarkLost(int stripe) {
  stripes_found_bad_.fetch_add(1);
  MutexLock lock(&mutex_);
  MarkLostUnmutexed(stripe);
}

void EcStateHolder::MarkLostUnmutexed(int stripe) {
  CheckInitializedUnmutexed();
  StripeAt(stripe).health = StripeHealth::LOST;
  PublishStateUnmutexed();
}

void EcStateHolder::MarkOutdated(int stripe) {
  stripes_found_bad_.fetch_add(1);
  MutexLock lock(&mutex_);
  MarkOutdatedUnmutexed(stripe);
}

void EcStateHolder::MarkOutdatedUnmutexed(int stripe) {
  CheckInitializedUnmutexed();
  StripeState& state = StripeAt(stripe);
  if (state.health != StripeHealth::LOST) state.health = StripeHealth::OUTDATED;
  PublishStateUnmutexed();
}

void EcStateHolder::ResetStripeToOutdated(int stripe) {
  MutexLock lock(&mutex_);
  StripeState& state = StripeAt(stripe);
  state.health = StripeHealth::OUTDATED;
  state.ec_state.set_commit_id(0);
  state.ec_state.set_dirty(false);
  state.ec_state.clear_object_commit_ids();
  ForgetHolesOfStripeUnmutexed(stripe);
  PublishStateUnmutexed();
}

void EcStateHolder::ResetStripeToUnused(int stripe) {
  MutexLock lock(&mutex_);
  StripeState& state = StripeAt(stripe);
  state.health = StripeHealth::UNUSED;
  state.ec_state.set_commit_id(0);
  state.ec_state.set_dirty(false);
  ForgetHolesOfStripeUnmutexed(stripe);
  PublishStateUnmutexed();
}

bool EcStateHolder::ApplyOperationResult(const std::set<int>& succeeded,
                                         const std::set<int>& to_mark_outdated,
                                         const std::set<int>& to_mark_lost,
                                         int32_t required,
                                         bool outdated_counts_as_success) {
  MutexLock lock(&mutex_);
  int64_t good = 0;
  // Stripes that took their step while outdated for a lost lock alone come
  // in both sets. One that is usable again was locked again and found
  // holding what was recorded since the operation looked: that relock
  // wins, or the stripe would lag with nothing left to ask for it again.
  std::set<int> relocked;
  for (const int stripe : succeeded) {
    const StripeHealth health = StripeAt(stripe).health;
    if (IsHealthyOrUnused(health) ||
        (outdated_counts_as_success && health == StripeHealth::OUTDATED)) {
      ++good;
    }
    if (IsHealthyOrUnused(health) && to_mark_outdated.count(stripe) != 0) {
      relocked.insert(stripe);
    }
  }
  const int64_t outdated =
      static_cast<int64_t>(to_mark_outdated.size() - relocked.size());
  if (outdated + good < required) {
    VN_LOG(kLogError) << "XXXX required " << required
                      << " successful_healty_stripes: " << good
                      << " mark_outdated: " << outdated;
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                           "Operation cannot succeed, too many stripes lost " +
                               ShortDescriptionUnmutexed());
  }
  if (good < required) return false;
  for (const int stripe : to_mark_outdated) {
    if (relocked.count(stripe) == 0) MarkOutdatedUnmutexed(stripe);
  }
  for (const int stripe : to_mark_lost) MarkLostUnmutexed(stripe);
  return true;
}

bool EcStateHolder::IsUngracefullyClosedButHealthy(int stripe) {
  MutexLock lock(&mutex_);
  StripeState& state = StripeAt(stripe);
  if (!state.ec_state.ungracefully_closed() || state.ec_state.dirty() ||
      state.ec_state.commit_id() != current_commit_id_) {
    return false;
  }
  for (const int64_t id : state.ec_state.object_commit_ids()) {
    if (id > current_commit_id_) {
      GetEcMetrics().illegal_stripe_commit_id.Increment();
      state.health = StripeHealth::OUTDATED;
      state.ec_state.set_commit_id(0);
      state.ec_state.set_dirty(false);
      return false;
    }
  }
  return true;
}

}  // namespace varnelo
