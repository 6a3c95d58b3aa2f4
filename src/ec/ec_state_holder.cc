// Copyright the libvarnelo authors.
//
// Construction, the merge of states read from storage, and publication.

#include "ec/ec_state_holder.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "ec/ec_metrics.h"
#include "rpc/common/secret_replace_printer.h"
#include "util/oft/open_file_info.h"

namespace varnelo {

namespace {

bool SameObjectCommitIds(const osd::EcState& a, const osd::EcState& b) {
  return std::equal(a.object_commit_ids().begin(), a.object_commit_ids().end(),
                    b.object_commit_ids().begin(), b.object_commit_ids().end());
}

bool IsKnown(StripeHealth health) {
  return health != StripeHealth::UNKNOWN && health != StripeHealth::LOST;
}

bool IsValidId(int64_t id) {
  return id >= 0 && id < std::numeric_limits<int64_t>::max();
}

// Why a state from storage cannot be a data service's, or empty when it
// can. Ids are bounded so that "one more than the highest" never
// overflows.
std::string InvalidStateReason(const StripeState& state) {
  const int32_t health = static_cast<int32_t>(state.health);
  if (health < static_cast<int32_t>(StripeHealth::UNKNOWN) ||
      health > static_cast<int32_t>(StripeHealth::LOST)) {
    return "health " + std::to_string(health) + " is no stripe health";
  }
  if (state.ec_state.has_commit_id() &&
      !IsValidId(state.ec_state.commit_id())) {
    return "commit id " + std::to_string(state.ec_state.commit_id());
  }
  for (int i = 0; i < state.ec_state.object_commit_ids_size(); ++i) {
    if (!IsValidId(state.ec_state.object_commit_ids(i))) {
      return "object " + std::to_string(i) + " has commit id " +
             std::to_string(state.ec_state.object_commit_ids(i));
    }
  }
  return "";
}

// Turns a state that no data service can have sent into that of a stripe
// that did not answer.
void SanitizeReportedState(const std::string& file_name, int stripe,
                           StripeState* state) {
  const std::string reason = InvalidStateReason(*state);
  if (reason.empty()) return;
  VN_LOG(kLogError) << "Stripe " << stripe << " of file " << file_name
                    << " reported an impossible erasure-coding state ("
                    << reason << "). Considering it unavailable.";
  state->health = StripeHealth::UNKNOWN;
  state->ec_state.Clear();
}

int64_t MaxObjectCommitId(const osd::EcState& state) {
  int64_t max_id = 0;
  for (const int64_t id : state.object_commit_ids())
    max_id = std::max(max_id, id);
  return max_id;
}

void Demote(osd::EcState* state) {
  state->set_commit_id(0);
  state->set_dirty(false);
}

}  // namespace

const char* StripeHealthName(StripeHealth health) {
  switch (health) {
    case StripeHealth::UNUSED:
      return "UNUSED";
    case StripeHealth::HEALTHY:
      return "HEALTHY";
    case StripeHealth::OUTDATED:
      return "OUTDATED";
    case StripeHealth::LOST:
      return "LOST";
    default:
      return "UNKNOWN";
  }
}

int32_t ClampEcVersion(int32_t ec_version) {
  if (ec_version <= 0) return 0;
  if (ec_version == 1) return 1;
  return ec_version - 1;
}

EcStateHolder::EcStateHolder(std::string file_name, int32_t segment_no,
                             int64_t segment_size, int32_t num_data_stripes,
                             int32_t num_code_stripes, int32_t block_size,
                             int64_t object_size,
                             int32_t required_code_stripe_writes,
                             int64_t num_coding_rows, bool block_level_striping,
                             int32_t ec_version,
                             std::shared_ptr<OpenFileInfo> open_file_info)
    : file_name_(std::move(file_name)),
      segment_no_(segment_no),
      segment_size_(segment_size),
      num_data_stripes_(num_data_stripes),
      num_code_stripes_(num_code_stripes),
      block_size_(block_size),
      object_size_(object_size),
      required_code_stripe_writes_(required_code_stripe_writes),
      num_coding_rows_(num_coding_rows),
      block_level_striping_(block_level_striping),
      open_file_info_(std::move(open_file_info)),
      ec_version_(ec_version) {
  VN_THROW_UNLESS(required_code_stripe_writes_ <= num_code_stripes_,
                  "File " << file_name_ << " requires "
                          << required_code_stripe_writes_
                          << " code stripe writes of " << num_code_stripes_
                          << " code stripes");
  VN_THROW_UNLESS(
      num_data_stripes_ >= 1 && num_code_stripes_ >= 0 &&
          num_data_stripes_ <=
              std::numeric_limits<int32_t>::max() - num_code_stripes_ &&
          required_code_stripe_writes_ >= 0 && block_size_ >= 1 &&
          object_size_ >= 1 && num_coding_rows_ >= 0 && segment_size_ >= 0 &&
          object_size_ <=
              std::numeric_limits<int64_t>::max() / num_data_stripes_,
      "File " << file_name_ << " has an unusable erasure-coding layout: "
              << num_data_stripes_ << "+" << num_code_stripes_ << " stripes, "
              << "block size " << block_size_ << ", object size "
              << object_size_ << ", " << num_coding_rows_ << " rows");
  MutexLock lock(&mutex_);
  written_rows_.assign(static_cast<size_t>(num_coding_rows_), false);
  written_back_rows_.assign(static_cast<size_t>(num_coding_rows_), false);
  answered_rows_.assign(static_cast<size_t>(num_coding_rows_), false);
}

EcStateHolder::~EcStateHolder() = default;

StripeState& EcStateHolder::StripeAt(int stripe) {
  return stripe_states_.at(static_cast<size_t>(stripe));
}

const StripeState& EcStateHolder::StripeAt(int stripe) const {
  return stripe_states_.at(static_cast<size_t>(stripe));
}

void EcStateHolder::CheckInitializedUnmutexed() const {
  VN_CHECK(initialized_) << "State holder for " << file_name_
                         << " not initialized.";
}

void EcStateHolder::ThrowUnlessInitializedUnmutexed() const {
  VN_THROW_UNLESS(initialized_,
                  "State holder for " << file_name_ << " not initialized.");
}

void EcStateHolder::Update(std::vector<StripeState> new_states) {
  Update(std::move(new_states), {});
}

void EcStateHolder::Update(std::vector<StripeState> new_states,
                           const std::vector<int>& relearned) {
  VN_THROW_UNLESS(new_states.size() == static_cast<size_t>(num_stripes()),
                  "EC state of " << file_name_ << " has " << new_states.size()
                                 << " stripes instead of " << num_stripes());
  for (size_t i = 0; i < new_states.size(); ++i) {
    SanitizeReportedState(file_name_, static_cast<int>(i), &new_states[i]);
  }
  MutexLock lock(&mutex_);
  if (initialized_) {
    for (const int stripe : relearned) {
      StripeState& held = StripeAt(stripe);
      if (held.health == StripeHealth::OUTDATED &&
          new_states.at(static_cast<size_t>(stripe)).health !=
              StripeHealth::UNKNOWN) {
        held.health = StripeHealth::UNKNOWN;
      }
    }
  }
  int64_t new_max = 0;
  const bool merged = MergeStatesUnmutexed(&new_states, &new_max);
  committed_elsewhere_.store(false);
  PublishStateUnmutexed();
  if (!merged) {
    throw VarneloException(
        "EC commit ID of " + file_name_ + " decreased from " +
        std::to_string(current_commit_id_) + " to " + std::to_string(new_max));
  }
}

bool EcStateHolder::MergeStatesUnmutexed(std::vector<StripeState>* new_states,
                                         int64_t* new_max) {
  std::vector<StripeState>& n = *new_states;
  const bool held = initialized_;
  // Rows changed under a commit this client never made are another
  // writer's doing: a stripe locked again showed it, or a stripe reports
  // a commit above any this client stamped or saw.
  bool by_others = committed_elsewhere_.load();
  for (const StripeState& state : n) {
    if (IsKnown(state.health) &&
        state.ec_state.commit_id() > max_seen_commit_id_) {
      by_others = true;
    }
  }

  // Survey the report as it arrived.
  int64_t max_commit_id = 0;
  bool any_known = false;
  // Whether a stripe held at the segment commit id answers: only its
  // report can tell that the services went back.
  bool up_to_date_answered = false;
  std::vector<int64_t> row_max(n.size());
  for (size_t i = 0; i < n.size(); ++i) {
    if (n[i].ec_state.has_commit_id()) {
      max_commit_id = std::max(max_commit_id, n[i].ec_state.commit_id());
    }
    row_max[i] = MaxObjectCommitId(n[i].ec_state);
    any_known = any_known || IsKnown(n[i].health);
    up_to_date_answered =
        up_to_date_answered ||
        (held && IsKnown(n[i].health) &&
         IsHealthyOrUnused(stripe_states_[i].health) &&
         stripe_states_[i].ec_state.commit_id() == current_commit_id_);
  }
  // Stripes that missed commits, answering while those that took them stay
  // silent (a device back from an outage, a restarted service), report a
  // lower id than the segment's: they lag, the segment does not go back.
  const int64_t segment_commit_id =
      held ? std::max(max_commit_id, current_commit_id_) : max_commit_id;

  if (reset_for_emergency_reading_) {
    for (StripeState& state : n) {
      if (IsKnown(state.health)) {
        state.health = StripeHealth::HEALTHY;
        state.ec_state.set_commit_id(1);
        state.ec_state.set_dirty(false);
      } else {
        state.ec_state.set_commit_id(0);
      }
    }
    stripe_states_ = std::move(n);
    initialized_ = true;
    return true;
  }

  EcMetrics& metrics = GetEcMetrics();
  for (size_t i = 0; i < n.size(); ++i) {
    StripeState& fresh = n[i];
    osd::EcState& state = fresh.ec_state;
    const int stripe = static_cast<int>(i);

    // Normalise the reported state.
    bool normalised = false;
    if (state.ungracefully_closed()) {
      fresh.health = StripeHealth::OUTDATED;
      metrics.open_ungracefully_closed_stripe.Increment();
    } else if (IsHealthyOrUnused(fresh.health)) {
      if (state.commit_id() != segment_commit_id) {
        fresh.health = StripeHealth::OUTDATED;
      } else if (fresh.health == StripeHealth::HEALTHY &&
                 segment_commit_id == 0) {
        if (state.dirty()) {
          max_seen_commit_id_ = std::max(max_seen_commit_id_, row_max[i]);
          normalised = true;
        } else if (state.object_commit_ids_size() == 0) {
          fresh.health = StripeHealth::UNUSED;
        }
      }
    }
    if (!normalised) {
      max_seen_commit_id_ = std::max(max_seen_commit_id_, row_max[i]);
      if (!state.dirty() && row_max[i] > state.commit_id()) {
        if (fresh.health == StripeHealth::HEALTHY) {
          VN_LOG(kLogError) << file_name_ << " stripe " << stripe
                            << " in illegal state! Max object commit id "
                            << row_max[i] << " exceeds stripe commit id "
                            << rpc::ToShortTextRedacted(state);
          metrics.illegal_stripe_commit_id.Increment();
          fresh.health = StripeHealth::OUTDATED;
          Demote(&state);
        } else if (state.ungracefully_closed()) {
          fresh.health = StripeHealth::OUTDATED;
          Demote(&state);
        }
      }
    }

    if (!held) continue;
    // Merge into the held stripe.
    StripeState& old = stripe_states_[i];
    const StripeHealth h = old.health;
    const StripeHealth r = fresh.health;
    // A usable stripe that does not answer keeps what was held of it only
    // while no commit passed it by. Behind the segment's id, it missed
    // commits of another writer whose turn came in between, and what it
    // holds now is known once it answers: taken as held, a commit counted
    // its object commit ids from before that writer's rows.
    const StripeHealth unanswered = old.ec_state.commit_id() < segment_commit_id
                                        ? StripeHealth::UNKNOWN
                                        : h;
    StripeHealth merged = r;
    switch (h) {
      case StripeHealth::UNKNOWN:
        merged = r;
        break;
      case StripeHealth::UNUSED:
        merged = r == StripeHealth::UNKNOWN ? unanswered : r;
        break;
      case StripeHealth::HEALTHY:
        if (r == StripeHealth::UNKNOWN) {
          merged = unanswered;
        } else if (r == StripeHealth::UNUSED) {
          VN_LOG(kLogWarning)
              << "Stripe " << stripe << " of file " << file_name_
              << " was unexpectedly reset. Considering outdated.";
          merged = StripeHealth::OUTDATED;
        } else {
          merged = r;
        }
        break;
      case StripeHealth::OUTDATED:
        merged = r == StripeHealth::LOST ? StripeHealth::LOST
                                         : StripeHealth::OUTDATED;
        if (r == StripeHealth::HEALTHY &&
            state.commit_id() > old.ec_state.commit_id() &&
            state.commit_id() == segment_commit_id &&
            AreAllObjectCommitIdsUpToDate(stripe, state)) {
          VN_LOG(kLogInfo) << "Previously outdated stripe " << stripe
                           << " is now considered healthy after catchup";
          merged = StripeHealth::HEALTHY;
        }
        break;
      case StripeHealth::LOST:
        merged = StripeHealth::LOST;
        break;
    }
    if (r != StripeHealth::UNKNOWN) {
      // A restart dropped this client's write-back of a row on this
      // stripe while k others kept it: the stripe lags for that row and
      // is caught up from them before a commit may count it.
      if (NoteChangedRowsUnmutexed(old.ec_state, state, &n, by_others) &&
          IsHealthyOrUnused(merged)) {
        VN_LOG(kLogWarning) << "Stripe " << stripe << " of " << file_name_
                            << " lost a write-back that the others hold; "
                               "considering it outdated: it reports "
                            << rpc::ToShortTextRedacted(state) << ", recorded "
                            << rpc::ToShortTextRedacted(old.ec_state);
        merged = StripeHealth::OUTDATED;
      }
      old.ec_state = state;
    }
    old.health = merged;
  }

  if (!held) {
    stripe_states_ = std::move(n);
    initialized_ = true;
  }
  ForgetTakenHolesUnmutexed();
  if (NoObjectCommitIdsUnmutexed()) ec_version_ = 1;
  max_seen_commit_id_ = std::max(max_seen_commit_id_, max_commit_id);
  if (max_commit_id >= current_commit_id_) {
    current_commit_id_ = max_commit_id;
    if (!held) written_rows_commit_id_ = current_commit_id_;
    return true;
  }
  *new_max = max_commit_id;
  return !any_known || !up_to_date_answered;
}

bool EcStateHolder::NoObjectCommitIdsUnmutexed() const {
  for (const StripeState& stripe : stripe_states_) {
    if (stripe.ec_state.object_commit_ids_size() > 0) return false;
  }
  return true;
}

void EcStateHolder::ResetForEmergencyReading() {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  reset_for_emergency_reading_ = true;
  coded_holes_.clear();
  for (StripeState& stripe : stripe_states_) {
    stripe.health = StripeHealth::HEALTHY;
    stripe.ec_state.set_commit_id(0);
    stripe.ec_state.set_dirty(false);
  }
  PublishStateUnmutexed();
}

void EcStateHolder::ForgetSilentStripes(const std::vector<int>& stripes) {
  if (stripes.empty()) return;
  MutexLock lock(&mutex_);
  if (!initialized_ || reset_for_emergency_reading_) return;
  bool changed = false;
  for (const int stripe : stripes) {
    StripeState& held = StripeAt(stripe);
    if (!IsHealthyOrUnused(held.health)) continue;
    held.health = StripeHealth::UNKNOWN;
    changed = true;
  }
  if (changed) PublishStateUnmutexed();
}

void EcStateHolder::RefreshStripes(
    const std::vector<int>& stripes,
    const std::vector<StripeState>& fresh_states) {
  MutexLock lock(&mutex_);
  for (const int stripe : stripes) {
    StripeState& held = StripeAt(stripe);
    StripeState fresh = fresh_states.at(static_cast<size_t>(stripe));
    SanitizeReportedState(file_name_, stripe, &fresh);
    if (!IsHealthyOrUnused(fresh.health)) continue;
    if (fresh.ec_state.commit_id() == current_commit_id_ - 1) {
      NoteChangedRowsUnmutexed(held.ec_state, fresh.ec_state, nullptr, false);
      held = std::move(fresh);
    } else {
      held.health = StripeHealth::OUTDATED;
    }
  }
  ForgetTakenHolesUnmutexed();
  PublishStateUnmutexed();
}

std::vector<int> EcStateHolder::RelearnLockedStripes(
    const std::vector<int>& stripes,
    const std::vector<StripeState>& fresh_states) {
  MutexLock lock(&mutex_);
  std::vector<int> taken;
  if (!initialized_ || reset_for_emergency_reading_) return taken;
  // Outdated copies, restored for the stripes that the second step turns
  // down.
  std::vector<StripeState> before;
  for (const int stripe : stripes) {
    StripeState& held = StripeAt(stripe);
    StripeState fresh = fresh_states.at(static_cast<size_t>(stripe));
    SanitizeReportedState(file_name_, stripe, &fresh);
    const osd::EcState& reported = fresh.ec_state;
    // While a truncation is in flight the stripe may show its cut already:
    // the truncation records the cuts only at its end.
    const bool as_recorded = SameObjectCommitIds(reported, held.ec_state);
    const osd::EcState cut = RecordedStateAfterCutUnmutexed(stripe);
    const bool as_cut =
        truncation_in_flight_.has_value() && SameObjectCommitIds(reported, cut);
    // A commit of this client that reached the stripe while its lock was
    // away raised its id up to at most the highest id this client stamped.
    const bool own_commit_id = reported.commit_id() == current_commit_id_ ||
                               (reported.commit_id() > current_commit_id_ &&
                                reported.commit_id() <= max_seen_commit_id_);
    if (reported.commit_id() >
        std::max(current_commit_id_, max_seen_commit_id_)) {
      committed_elsewhere_.store(true);
    }
    // Anything else than what this client recorded may be another
    // writer's doing or a write the restart dropped: it lags.
    if (held.health != StripeHealth::OUTDATED ||
        !IsHealthyOrUnused(fresh.health) || reported.ungracefully_closed() ||
        held.ec_state.commit_id() != current_commit_id_ || !own_commit_id ||
        !(as_recorded || as_cut)) {
      VN_LOG(kLogInfo) << "Stripe " << stripe << " of " << file_name_
                       << " locked again stays outdated: it reports "
                       << rpc::ToShortTextRedacted(reported) << ", recorded "
                       << rpc::ToShortTextRedacted(held.ec_state);
      continue;
    }
    before.push_back(held);
    held.health = reported.object_commit_ids_size() == 0 &&
                          fresh.health == StripeHealth::UNUSED
                      ? StripeHealth::UNUSED
                      : StripeHealth::HEALTHY;
    // A stripe found cut keeps the record the others have until the
    // truncation records every cut at once.
    if (as_recorded) held.ec_state = reported;
    taken.push_back(stripe);
  }
  // A stripe outdated by a write that failed on it alone records what it
  // holds as well; the rows of the others, those taken back with it
  // included when every lock was lost at once, tell that it lags.
  // Only a row written since the commit can have passed a stripe by (a
  // commit meanwhile left the stripe at an older commit id): a committed
  // row where it holds less is a hole of its own, an object never written.
  // A truncation in flight stamps its own id on the stripes it cut only.
  const int64_t truncation_id =
      truncation_in_flight_.has_value() ? truncation_in_flight_->commit_id : 0;
  int healthy_data_rows = 0;
  for (int stripe = 0; stripe < num_data_stripes_; ++stripe) {
    const StripeState& data = StripeAt(stripe);
    if (IsHealthy(data)) {
      healthy_data_rows =
          std::max(healthy_data_rows, data.ec_state.object_commit_ids_size());
    }
  }
  std::vector<int> kept;
  for (size_t i = 0; i < taken.size(); ++i) {
    StripeState& held = StripeAt(taken[i]);
    // A data stripe may hold fewer rows than the others: only the rows it
    // holds are compared. A parity codes every row a data stripe holds, so
    // it lags on a row written since the commit that ends past its own.
    const int rows = taken[i] < num_data_stripes_
                         ? held.ec_state.object_commit_ids_size()
                         : std::max(held.ec_state.object_commit_ids_size(),
                                    healthy_data_rows);
    bool rows_agree = true;
    for (int row = 0; row < rows; ++row) {
      const int64_t own_id = row < held.ec_state.object_commit_ids_size()
                                 ? held.ec_state.object_commit_ids(row)
                                 : 0;
      const int64_t max_id = GetMaxObjectCommitIdUnmutexed(row, IsHealthy);
      if (max_id > current_commit_id_ && max_id != truncation_id &&
          max_id != own_id) {
        rows_agree = false;
      }
    }
    if (held.ec_state.commit_id() != current_commit_id_ || rows_agree) {
      kept.push_back(taken[i]);
      continue;
    }
    VN_LOG(kLogInfo) << "Stripe " << taken[i] << " of " << file_name_
                     << " locked again stays outdated: its rows lag behind "
                     << ShortDescriptionUnmutexed();
    held = before[i];
  }
  ForgetTakenHolesUnmutexed();
  if (!kept.empty()) PublishStateUnmutexed();
  return kept;
}

bool EcStateHolder::NoteChangedRowsUnmutexed(
    const osd::EcState& held, const osd::EcState& fresh,
    const std::vector<StripeState>* reports, bool by_others) {
  auto id_of = [](const osd::EcState& state, int row) -> int64_t {
    return row < state.object_commit_ids_size() ? state.object_commit_ids(row)
                                                : 0;
  };
  // A committed write-back counts on the stripes that report it. For the
  // lag of this stripe, a usable stripe that does not answer now counts
  // with what was held of it: after a restart the stripes answer one by
  // one, and the lag must not go unseen because this one answered first.
  // Returns how many of the stripes that can tell so (`*telling`) hold
  // the row at `id`. The analysis does not follow the lock into the lambda.
  const std::vector<StripeState>* held_states = &stripe_states_;
  auto count_holding = [reports, &id_of, held_states](int row, int64_t id,
                                                      bool committed,
                                                      int32_t* telling) {
    int32_t holding = 0;
    *telling = 0;
    for (size_t s = 0; s < reports->size(); ++s) {
      const StripeState& report = (*reports)[s];
      if (IsKnown(report.health)) {
        ++*telling;
        if ((!committed || report.ec_state.commit_id() >= id) &&
            id_of(report.ec_state, row) == id) {
          ++holding;
        }
      } else if (!committed && s < held_states->size() &&
                 IsHealthyOrUnused((*held_states)[s].health)) {
        ++*telling;
        if (id_of((*held_states)[s].ec_state, row) == id) ++holding;
      }
    }
    return holding;
  };
  auto held_by_enough = [this, reports, &count_holding](int row, int64_t id,
                                                        bool committed) {
    int32_t telling = 0;
    return reports != nullptr &&
           count_holding(row, id, committed, &telling) >= num_data_stripes_;
  };
  // Whether every stripe that can tell holds the row at `id`.
  auto held_by_all = [reports, &count_holding](int row, int64_t id) {
    int32_t telling = 0;
    return reports != nullptr &&
           count_holding(row, id, false, &telling) == telling;
  };
  bool passed_by = false;
  // The report is outside input: only rows of this segment count, so a
  // service that lists a huge number of ids costs no more than the segment.
  const int64_t rows = std::min<int64_t>(
      num_coding_rows_,
      std::max(held.object_commit_ids_size(), fresh.object_commit_ids_size()));
  for (int64_t row = 0; row < rows; ++row) {
    const int i = static_cast<int>(row);
    const int64_t was =
        i < held.object_commit_ids_size() ? held.object_commit_ids(i) : 0;
    const int64_t is =
        i < fresh.object_commit_ids_size() ? fresh.object_commit_ids(i) : 0;
    if (was == is) continue;
    changed_rows_.insert(row);
    if (is == 0) rows_with_lost_objects_.insert(row);
    if (by_others) {
      rows_changed_by_others_.insert(row);
    } else {
      rows_changed_by_others_.erase(row);
    }
    // Only an id this client stamped after the last commit can go back
    // without a truncation or a commit of this client's own in between.
    // That commit is the last one recorded: a stripe that took a later one
    // alone and answered first has raised the segment's id already, yet
    // the write-back is covered only where k stripes hold it committed.
    if (was <= is || was <= written_rows_commit_id_ ||
        !written_rows_.at(static_cast<size_t>(row))) {
      continue;
    }
    // Held uncommitted, a restore may still roll it back.
    if (!held_by_enough(i, was, true)) {
      if (!answered_rows_.at(static_cast<size_t>(row))) {
        lost_write_back_rows_.emplace(row, ++losses_recorded_);
      }
      // Fewer than k stripes keep it even uncommitted: the stripes may no
      // longer code the row together, and only a restore re-encodes it
      // from what the data stripes hold before a commit can seal it.
      // Lost on every stripe alike, the row is one code still, the one it
      // was before the write-back: a restore would change nothing, and a
      // catch-up of stripes locked again meanwhile leaves no restore to
      // forget the note, so each commit after it failed.
      if (!held_by_enough(i, was, false) && !held_by_all(i, is)) {
        half_written_rows_ = true;
      }
    }
    // Whatever a commit makes of the write-back, k stripes still code the
    // row with it and this one does not: committed at what it holds now,
    // it would be sealed as part of a code it is not.
    if (held_by_enough(i, was, false)) passed_by = true;
  }
  has_changed_rows_.store(!changed_rows_.empty());
  return passed_by;
}

bool EcStateHolder::HasHalfWrittenRows() const {
  MutexLock lock(&mutex_);
  return half_written_rows_;
}

void EcStateHolder::ForgetHalfWrittenRows() {
  MutexLock lock(&mutex_);
  half_written_rows_ = false;
}

bool EcStateHolder::TakeLostWriteBacks() {
  MutexLock lock(&mutex_);
  const bool lost = !lost_write_back_rows_.empty();
  lost_write_back_rows_.clear();
  return lost;
}

std::set<int64_t> EcStateHolder::TakeLostWriteBackRows() {
  MutexLock lock(&mutex_);
  std::set<int64_t> rows;
  for (const auto& [row, recorded] : lost_write_back_rows_) rows.insert(row);
  lost_write_back_rows_.clear();
  return rows;
}

int64_t EcStateHolder::LossesRecorded() const {
  MutexLock lock(&mutex_);
  return losses_recorded_;
}

void EcStateHolder::ForgetLostWriteBacksRewrittenWhole(int64_t row,
                                                       int64_t started) {
  MutexLock lock(&mutex_);
  const auto it = lost_write_back_rows_.find(row);
  if (it == lost_write_back_rows_.end() || it->second <= started ||
      written_back_rows_.at(static_cast<size_t>(row))) {
    return;
  }
  lost_write_back_rows_.erase(it);
}

void EcStateHolder::AnswerForWriteBacks() {
  MutexLock lock(&mutex_);
  lost_write_back_rows_.clear();
  for (size_t row = 0; row < written_rows_.size(); ++row) {
    if (written_rows_[row]) answered_rows_[row] = true;
  }
}

std::set<int64_t> EcStateHolder::TakeChangedRows() {
  MutexLock lock(&mutex_);
  std::set<int64_t> rows;
  rows.swap(changed_rows_);
  has_changed_rows_.store(false);
  return rows;
}

bool EcStateHolder::TakeChangedRow(int64_t row) {
  if (!has_changed_rows_.load()) return false;
  MutexLock lock(&mutex_);
  if (changed_rows_.erase(row) == 0) return false;
  has_changed_rows_.store(!changed_rows_.empty());
  return true;
}

bool EcStateHolder::RowChangedByOthers(int64_t row) const {
  MutexLock lock(&mutex_);
  return rows_changed_by_others_.count(row) > 0;
}

void EcStateHolder::ReturnChangedRows(const std::set<int64_t>& rows) {
  if (rows.empty()) return;
  MutexLock lock(&mutex_);
  changed_rows_.insert(rows.begin(), rows.end());
  has_changed_rows_.store(true);
}

bool EcStateHolder::AreAllObjectCommitIdsUpToDate(
    int stripe, const osd::EcState& state) const {
  int64_t most_ids = 0;
  for (size_t i = 0; i < stripe_states_.size(); ++i) {
    if (static_cast<int>(i) == stripe ||
        !IsHealthyOrUnused(stripe_states_[i].health)) {
      continue;
    }
    most_ids = std::max<int64_t>(
        most_ids, stripe_states_[i].ec_state.object_commit_ids_size());
  }
  if (state.object_commit_ids_size() != most_ids) return false;
  for (int64_t row = 0; row < most_ids; ++row) {
    const int64_t row_id = GetMaxObjectCommitIdUnmutexed(
        row,
        [](const StripeState& s) { return s.health == StripeHealth::HEALTHY; });
    if (row_id != state.object_commit_ids(static_cast<int>(row))) return false;
  }
  return true;
}

void EcStateHolder::PublishStateUnmutexed() const {
  if (open_file_info_ == nullptr || !initialized_) return;
  open_file_info_->SetEcState(segment_no_, ShortDescriptionUnmutexed());
}

std::string EcStateHolder::ShortDescription() const {
  MutexLock lock(&mutex_);
  return ShortDescriptionUnmutexed();
}

std::string EcStateHolder::ShortDescriptionUnmutexed() const {
  VN_CHECK(initialized_) << "State holder uninitialized";
  std::string text = "[";
  text += std::to_string(current_commit_id_);
  text += "] ";
  for (size_t i = 0; i < stripe_states_.size(); ++i) {
    const StripeState& stripe = stripe_states_[i];
    if (static_cast<int>(i) == num_data_stripes_) text += "|| ";
    text += std::to_string(stripe.ec_state.commit_id());
    switch (stripe.health) {
      case StripeHealth::UNUSED:
        text += "_";
        break;
      case StripeHealth::HEALTHY:
        text += "H";
        break;
      case StripeHealth::OUTDATED:
        text += "O";
        break;
      case StripeHealth::LOST:
        text += "L";
        break;
      default:
        text += "U";
        break;
    }
    if (stripe.ec_state.dirty()) text += "d";
    if (stripe.ec_state.ungracefully_closed()) text += "u";
    if (i + 1 < stripe_states_.size()) text += " ";
  }
  return text;
}

}  // namespace varnelo
