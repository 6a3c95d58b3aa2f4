// Copyright the libvarnelo authors.
//
// The lease holder's data, its lock states and their tests, references,
// and one stripe's acquisition request with the evaluation of its answer.
// Renewal and giving back are in ec_lease_renewal.cc, the two acquisitions
// in ec_lease_acquisition.cc.

#include "ec/operations/ec_lease_holder.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "base/exceptions.h"
#include "base/log.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/ec_metrics.h"
#include "ec/operations/lease_call.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "util/oft/open_file_info.h"

namespace varnelo {
namespace {

// The number part of owner ids. Drawn once per process from the system's
// entropy source (mixed with the time and the process id, should that
// source be weak), then counted up: two holders of one process never get
// the same number, and two processes get the same one only by a 63-bit
// coincidence.
int64_t NextOwnerNumber() {
  static Mutex mutex;
  static int64_t next = [] {
    std::random_device device;
    std::seed_seq seed{
        device(),
        device(),
        device(),
        device(),
        static_cast<uint32_t>(getpid()),
        static_cast<uint32_t>(Clock::Get()->NowSteadyNanos()),
        static_cast<uint32_t>(Clock::Get()->NowRealtimeMillis())};
    std::mt19937_64 generator(seed);
    return static_cast<int64_t>(generator() >> 1);
  }();
  MutexLock lock(&mutex);
  const int64_t number = next;
  next = next == std::numeric_limits<int64_t>::max() ? 0 : next + 1;
  return number;
}

std::string MakeOwnerId(const std::string& prefix) {
  return prefix + "/" + std::to_string(getpid()) + ":" +
         std::to_string(NextOwnerNumber());
}

}  // namespace

std::ostream& operator<<(std::ostream& os, StripeLeaseState state) {
  switch (state) {
    case StripeLeaseState::NONE:
      return os << "_";
    case StripeLeaseState::LOCKED:
      return os << "L";
    case StripeLeaseState::WAITING:
      return os << "W";
    case StripeLeaseState::UNAVAILABLE:
      return os << "U";
    case StripeLeaseState::CANCELLED:
      return os << "C";
    case StripeLeaseState::CANCELLING:
      return os << "c";
    case StripeLeaseState::LOST_LOCK:
      return os << "X";
    case StripeLeaseState::STRIPE_LOST:
      return os << "S";
    case StripeLeaseState::FILE_DELETED:
      return os << "D";
  }
  VN_CHECK(false) << "Unexpected state " << static_cast<int32_t>(state);
  return os;
}

// ---- EcLeaseReference ------------------------------------------------------

EcLeaseReference::EcLeaseReference(EcLeaseHolder* lease_holder)
    : lease_holder_(lease_holder) {
  VN_CHECK(lease_holder_ != nullptr);
  lease_holder_->AddReference();
}

EcLeaseReference::EcLeaseReference(const EcLeaseReference& other)
    : lease_holder_(other.lease_holder_),
      unlock_on_last_release_(other.unlock_on_last_release_) {
  if (lease_holder_ != nullptr) lease_holder_->AddReference();
}

EcLeaseReference::EcLeaseReference(EcLeaseReference&& other) noexcept
    : lease_holder_(other.lease_holder_),
      unlock_on_last_release_(other.unlock_on_last_release_) {
  other.lease_holder_ = nullptr;
  other.unlock_on_last_release_ = false;
}

EcLeaseReference& EcLeaseReference::operator=(const EcLeaseReference& other) {
  if (this == &other) return *this;
  VN_CHECK(this->lease_holder_ == nullptr);
  lease_holder_ = other.lease_holder_;
  unlock_on_last_release_ = other.unlock_on_last_release_;
  if (lease_holder_ != nullptr) lease_holder_->AddReference();
  return *this;
}

EcLeaseReference& EcLeaseReference::operator=(EcLeaseReference&& other) {
  if (this == &other) return *this;
  VN_CHECK(this->lease_holder_ == nullptr);
  lease_holder_ = other.lease_holder_;
  unlock_on_last_release_ = other.unlock_on_last_release_;
  other.lease_holder_ = nullptr;
  other.unlock_on_last_release_ = false;
  return *this;
}

EcLeaseReference::~EcLeaseReference() {
  if (lease_holder_ != nullptr) {
    lease_holder_->ReleaseReference(unlock_on_last_release_);
  }
}

// ---- EcLeaseHolder: data and tests
// -------------------------------------------

EcLeaseHolder::EcLeaseHolder(EcStateHolder* state_holder,
                             std::unique_ptr<EcStripeChannels> stripes,
                             int32_t required_locks, std::string file_name,
                             int32_t segment_no,
                             const std::string& owner_prefix,
                             std::shared_ptr<OpenFileInfo> open_file_info)
    : state_holder_(state_holder),
      stripes_(std::move(stripes)),
      num_stripes_(stripes_->size()),
      required_locks_(required_locks),
      file_name_(std::move(file_name)),
      owner_id_(MakeOwnerId(owner_prefix)),
      segment_no_(segment_no),
      open_file_info_(std::move(open_file_info)),
      timer_guard_(std::make_shared<RenewalTimerGuard>()) {
  VN_CHECK(state_holder_ != nullptr);
  // The layout comes from the metadata service.
  VN_THROW_UNLESS(required_locks_ >= 1 && required_locks_ <= num_stripes_,
                  "A lease of " << file_name_ << " cannot need "
                                << required_locks_ << " of " << num_stripes_
                                << " stripes");
  {
    MutexLock guard_lock(&timer_guard_->mutex);
    timer_guard_->holder = this;
  }
  MutexLock lock(&state_mutex_);
  lock_states_.assign(num_stripes_, StripeLeaseState::NONE);
  renew_pending_.assign(num_stripes_, false);
  relearn_.assign(num_stripes_, false);
  kept_elsewhere_.assign(num_stripes_, false);
  lease_timeout_ms_.assign(num_stripes_, 0);
  last_renew_ns_.assign(num_stripes_, 0);
  PublishLeaseStateUnmutexed();
}

bool EcLeaseHolder::HasRequiredLocksUnmutexed() const {
  int32_t locked = 0;
  for (StripeLeaseState state : lock_states_) {
    if (state == StripeLeaseState::NONE ||
        state == StripeLeaseState::CANCELLED ||
        state == StripeLeaseState::CANCELLING) {
      return false;
    }
    if (state == StripeLeaseState::LOCKED) ++locked;
  }
  return locked >= required_locks_;
}

bool EcLeaseHolder::HasValidLeaseUnmutexed() const {
  if (CountLockStatesUnmutexed(StripeLeaseState::LOST_LOCK) == 0) {
    return lease_held_;
  }
  return HasRequiredLocksUnmutexed();
}

int32_t EcLeaseHolder::CountLockStatesUnmutexed(StripeLeaseState state) const {
  int32_t count = 0;
  for (StripeLeaseState s : lock_states_) {
    if (s == state) ++count;
  }
  return count;
}

bool EcLeaseHolder::HasValidLease() const {
  MutexLock lock(&state_mutex_);
  return HasValidLeaseUnmutexed();
}

void EcLeaseHolder::VerifyReference() const { VN_CHECK(lease_references_ > 0); }

int64_t EcLeaseHolder::GetLeaseAcquisitionTime() const {
  MutexLock lock(&state_mutex_);
  return acquisition_time_ms_;
}

uint64_t EcLeaseHolder::GetCurrentLease() const {
  MutexLock lock(&state_mutex_);
  return lease_generation_;
}

std::string EcLeaseHolder::Description() const {
  MutexLock lock(&state_mutex_);
  return LockStatesToStringUnmutexed();
}

bool EcLeaseHolder::AllLocksLost() const {
  MutexLock lock(&state_mutex_);
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (lock_states_[i] != StripeLeaseState::LOST_LOCK || renew_pending_[i]) {
      return false;
    }
  }
  return true;
}

std::string EcLeaseHolder::LockStatesToStringUnmutexed() const {
  std::ostringstream text;
  for (int32_t i = 0; i < num_stripes_; ++i) {
    text << i << ":" << lock_states_[i] << " ";
  }
  return text.str();
}

void EcLeaseHolder::PublishLeaseStateUnmutexed() const {
  if (open_file_info_ != nullptr) {
    open_file_info_->SetEcLease(segment_no_, LockStatesToStringUnmutexed());
  }
}

osd::Lock EcLeaseHolder::MakeLeaseLock() const {
  osd::Lock lock;
  lock.set_owner_id(owner_id_);
  lock.set_length(-1);
  lock.set_offset(0);
  lock.set_lock_namespace(osd::Lock::EC_LEASE);
  return lock;
}

bool EcLeaseHolder::IsLeaseLock(const osd::Lock& lock) const {
  return lock.lock_namespace() == osd::Lock::EC_LEASE &&
         lock.owner_id() == owner_id_ && lock.length() == -1 &&
         lock.offset() == 0;
}

int64_t EcLeaseHolder::CalculateNegotiationTimeMs(
    const std::vector<StripeLeaseState>& lock_states) const {
  const double round_trip_ms =
      GetEcMetrics().estimated_ec_state_round_trip_time_ms.Get();
  const int n = static_cast<int>(lock_states.size());
  double locked = 0;
  double weight = 0;
  for (int i = 0; i < n; ++i) {
    if (lock_states[i] == StripeLeaseState::LOCKED) {
      locked += 1;
      weight += std::ldexp(1.0, i);
    }
  }
  if (n == 0) return 0;
  const double all = std::ldexp(1.0, n) - 1;
  return static_cast<int64_t>(round_trip_ms * locked +
                              2 * round_trip_ms * weight / all);
}

// ---- References
// ----------------------------------------------------------------

EcLeaseReference EcLeaseHolder::GetLeaseReference() {
  MutexLock lock(&state_mutex_);
  if (!HasValidLeaseUnmutexed()) {
    throw VarneloException("No lease " + LockStatesToStringUnmutexed());
  }
  return EcLeaseReference(this);
}

void EcLeaseHolder::AddReference() { lease_references_.fetch_add(1); }

void EcLeaseHolder::ReleaseReference(bool unlock_when_last) {
  VN_CHECK(lease_references_ > 0);
  last_release_time_ms_.exchange(Clock::Get()->NowSteadyMillis());
  if (lease_references_.fetch_sub(1) == 1 && unlock_when_last) {
    ReleaseLease();
  }
}

int64_t EcLeaseHolder::GetUnusedTimeMs() const {
  if (lease_references_.load() > 0) return 0;
  return Clock::Get()->NowSteadyMillis() - last_release_time_ms_.load();
}

// ---- One stripe's acquisition request
// ----------------------------------------

void EcLeaseHolder::GetFileSizeAndEcStateAndLeaseForStripe(
    int32_t stripe, bool wait_for_lock, bool exclusive,
    std::optional<pbrpc::OSDWriteResponse>* file_size,
    StripeState* stripe_state, LeaseStateCallback callback) {
  osd::StorageService* stub = stripes_->GetStorageService(stripe);
  const int32_t priority = stripes_->GetPriority(stripe);
  auto call = std::make_unique<LeaseCall>();
  call->request.mutable_get_file_size_request();
  osd::SetLockRequest* set_lock = call->request.mutable_set_lock_request();
  set_lock->set_wait_for_lock(wait_for_lock);
  osd::Lock* lock = set_lock->add_lock();
  *lock = MakeLeaseLock();
  lock->set_exclusive(exclusive);
  call->control.SetPriority(priority);
  call->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
  LeaseCall* raw = call.release();
  raw->control.SetCallback(
      [this, raw, stripe, file_size, stripe_state,
       callback = std::move(callback)] {
        std::unique_ptr<LeaseCall> owned(raw);
        FinishGetFileSizeAndEcStateAndLeaseForStripe(
            &owned->control, &owned->request, &owned->response, stripe,
            file_size, stripe_state, callback);
      },
      "EcLeaseHolder::FinishGetFileSizeAndEcStateAndLeaseForStripe");
  stub->getFileSize(&raw->control, &raw->request, &raw->response);
}

void EcLeaseHolder::FinishGetFileSizeAndEcStateAndLeaseForStripe(
    RpcControl* control, osd::StorageServiceRequest* request,
    osd::StorageServiceResponse* response, int32_t stripe,
    std::optional<pbrpc::OSDWriteResponse>* file_size,
    StripeState* stripe_state, const LeaseStateCallback& callback) {
  VN_CHECK(callback) << "no callback for stripe " << stripe;
  if (control->GetResponseInto(response)) {
    const pbrpc::OSDWriteResponse record = response->has_file_size_update()
                                               ? response->file_size_update()
                                               : pbrpc::OSDWriteResponse();
    if (file_size != nullptr) *file_size = record;
    if (response->has_get_file_size_response() &&
        response->get_file_size_response().has_ec_state()) {
      stripe_state->ec_state = response->get_file_size_response().ec_state();
      stripe_state->health = StripeHealth::HEALTHY;
    } else {
      // A data service without EC state: the stripe counts as written
      // exactly when its size record says so.
      const bool used =
          record.size_in_bytes() != 0 || record.truncate_epoch() != 0;
      stripe_state->ec_state.Clear();
      stripe_state->ec_state.set_commit_id(0);
      stripe_state->ec_state.set_dirty(used);
      stripe_state->health =
          used ? StripeHealth::HEALTHY : StripeHealth::UNUSED;
    }
    if (!response->has_set_lock_response()) {
      VN_LOG(kLogError) << " Client cannot create ec lease for file "
                        << file_name_
                        << " due to a protocol error. Most likely, "
                        << "the data services require an update to at "
                        << "least the client's version.";
      callback(StripeLeaseState::UNAVAILABLE, 0);
      return;
    }
    const osd::SetLockResponse& answer = response->set_lock_response();
    for (const osd::Lock& lock : answer.locks()) {
      if (IsLeaseLock(lock)) {
        callback(StripeLeaseState::LOCKED, answer.lock_timeout_timestamp_ms());
        return;
      }
    }
    callback(StripeLeaseState::CANCELLED, 0);
    return;
  }

  const pbrpc::RPCHeader_ErrorResponse error = control->error();
  if (error.posix_errno() == pbrpc::POSIX_ERROR_EAGAIN) {
    callback(StripeLeaseState::CANCELLED, 0);
  } else if (error.posix_errno() == pbrpc::POSIX_ERROR_ENOENT) {
    stripe_state->health = StripeHealth::LOST;
    VN_LOG(kLogInfo) << "File " << file_name_ << " has been deleted. "
                     << "Aborting lease acquisition.";
    callback(StripeLeaseState::FILE_DELETED, 0);
  } else if (error.error_type() == pbrpc::MAJORITY_INACCESSIBLE ||
             error.error_type() == pbrpc::ENTITY_NOT_FOUND) {
    stripe_state->health = StripeHealth::LOST;
    callback(StripeLeaseState::STRIPE_LOST, 0);
  } else {
    stripe_state->health = StripeHealth::UNKNOWN;
    callback(StripeLeaseState::UNAVAILABLE, 0);
  }
}

void EcLeaseHolder::OnLeaseAcquiredUnmutexed(
    std::vector<StripeState>* stripe_states) {
  // The gauge counts holders whose lease is held: a negotiation that
  // replaces a lease invalidated by lost locks does not count it twice.
  if (!lease_held_) GetEcMetrics().current_active_segment_leases.IncrementBy(1);
  acquisition_time_ms_ = Clock::Get()->NowSteadyMillis();
  lease_held_ = true;
  ++lease_generation_;
  std::vector<int> relearned;
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (lock_states_[i] == StripeLeaseState::LOCKED) {
      if (relearn_[i]) relearned.push_back(i);
      continue;
    }
    StripeState& state = stripe_states->at(i);
    if (state.health != StripeHealth::LOST)
      state.health = StripeHealth::UNKNOWN;
  }
  state_holder_->Update(std::move(*stripe_states), relearned);
  for (const int stripe : relearned) relearn_[stripe] = false;
  ec_state_installed_ = true;
  // A renewal answered while this acquisition still waited for other
  // stripes, before there was a state to mark, and a lock lost under an
  // earlier lease stays lost: the installed state learns now what
  // HandleRenewResult could not tell it then. Otherwise a stripe that
  // another writer may have changed would count as merely unknown.
  MutexLock state_lock(&state_holder_->mutex());
  for (int32_t i = 0; i < num_stripes_; ++i) {
    switch (lock_states_[i]) {
      case StripeLeaseState::LOST_LOCK:
        state_holder_->MarkOutdatedUnmutexed(i);
        relearn_[i] = true;
        break;
      case StripeLeaseState::FILE_DELETED:
        state_holder_->MarkOutdatedUnmutexed(i);
        break;
      case StripeLeaseState::STRIPE_LOST:
        state_holder_->MarkLostUnmutexed(i);
        break;
      default:
        break;
    }
  }
}

}  // namespace varnelo
