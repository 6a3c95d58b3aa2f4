// Copyright the libvarnelo authors.

#include "file/coded/stripe_requests.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/base_file.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.stub.h"
#include "file/coded/writeback_steps.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/reference_count.h"
#include "threads/rpc_retry_mode.h"
#include "time/sleep.h"

namespace varnelo {

namespace {

// Asks of one stripe's size and state when its device answers with an I/O
// error.
constexpr int kStateReadAttempts = 2;

// A stripe with nothing stored: UNUSED at commit id 0, not dirty.
StripeState EmptyStripeState() {
  StripeState state;
  state.health = StripeHealth::UNUSED;
  state.ec_state.set_commit_id(0);
  state.ec_state.set_dirty(false);
  return state;
}

// One getEcState in flight; owned by its completion.
struct EcStateCall {
  RpcControl control;
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
};

void FinishRetrieveEcStateFromStorage(RpcControl* control,
                                      osd::StorageServiceRequest*,
                                      osd::StorageServiceResponse* response,
                                      int, StripeState* out,
                                      const std::function<void()>& callback) {
  VN_CHECK(callback) << "callback";
  if (control->GetResponseInto(response)) {
    out->ec_state.Clear();
    if (response->has_get_ec_state_response() &&
        response->get_ec_state_response().has_ec_state()) {
      out->ec_state = response->get_ec_state_response().ec_state();
    }
    out->health = out->ec_state.ungracefully_closed() ? StripeHealth::OUTDATED
                                                      : StripeHealth::HEALTHY;
  } else {
    const pbrpc::ErrorType type = control->error().error_type();
    out->health =
        (type == pbrpc::ENTITY_NOT_FOUND || type == pbrpc::ENTITY_UNREADABLE)
            ? StripeHealth::LOST
            : StripeHealth::UNKNOWN;
    out->ec_state.Clear();
  }
  callback();
}

}  // namespace

StripeRequests::StripeRequests(Segment segment)
    : file_id_(std::move(segment.file_id)),
      stripes_(*segment.stripes),
      state_(segment.state),
      lease_(segment.lease),
      data_stripes_(segment.data_stripes),
      required_code_stripe_writes_(segment.required_code_stripe_writes),
      object_size_(segment.object_size),
      executor_(segment.executor),
      writeback_steps_(segment.writeback_steps) {}

// ===== The erasure-coding state ============================================

void StripeRequests::UpdateEveryStripeState(std::vector<int>* silent) {
  const int stripes = stripe_count();
  std::vector<StripeState> states(stripes);
  const auto read = [&] {
    states.assign(stripes, StripeState());
    ReferenceCount pending;
    for (int i = 0; i < stripes; ++i) {
      pending.Increase();
      RetrieveEcStateFromStorage(i, &states[i],
                                 [&pending] { pending.Decrease(); });
    }
    pending.WaitForNoReferences();
  };
  // Answers that a row's write-back overtook would set its ids back.
  if (writeback_steps_ != nullptr) {
    writeback_steps_->ReadUndisturbed(read);
  } else {
    read();
  }
  if (silent != nullptr) {
    silent->clear();
    for (int i = 0; i < stripes; ++i) {
      if (states[i].health == StripeHealth::UNKNOWN) silent->push_back(i);
    }
  }
  state_->Update(std::move(states));
}

void StripeRequests::RetrieveEcStateFromStorage(
    int stripe_no, StripeState* out, std::function<void()> callback) {
  VN_CHECK(callback) << "callback";
  BaseFile* file = stripes_[stripe_no]->GetBaseFile();
  if (file->IsJustCreated()) {
    // This client made the file: nothing to ask.
    *out = EmptyStripeState();
    callback();
    return;
  }
  auto call = std::make_unique<EcStateCall>();
  call->request.mutable_get_ec_state_request()->set_include_object_commit_ids(
      true);
  call->control.SetPriority(file->config()->priority());
  call->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
  EcStateCall* raw = call.release();
  raw->control.SetCallback(
      [raw, stripe_no, out, callback = std::move(callback)] {
        std::unique_ptr<EcStateCall> owned(raw);
        FinishRetrieveEcStateFromStorage(&owned->control, &owned->request,
                                         &owned->response, stripe_no, out,
                                         callback);
      },
      "StripeRequests::FinishRetrieveEcStateFromStorage");
  file->GetStorageService()->getEcState(&raw->control, &raw->request,
                                        &raw->response);
}

std::vector<StripeState> StripeRequests::RetrieveEcStatesFromStorage(
    const std::vector<int>& stripes) {
  std::vector<StripeState> states(stripes_.size());
  ReferenceCount pending;
  for (const int stripe : stripes) {
    pending.Increase();
    RetrieveEcStateFromStorage(stripe, &states.at(stripe),
                               [&pending] { pending.Decrease(); });
  }
  pending.WaitForNoReferences();
  return states;
}

void StripeRequests::RetrieveFileSizeAndEcStateOfStripe(
    int stripe_no, std::optional<pbrpc::OSDWriteResponse>* size,
    StripeState* out, int* ungracefully_closed) {
  BaseFile* file = stripes_[stripe_no]->GetBaseFile();
  ObjectCacheIO* cache = stripes_[stripe_no]->GetObjectCacheIO();
  if (file->IsJustCreated()) {
    *out = EmptyStripeState();
    size->reset();
    return;
  }
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  try {
    osd::StorageServiceRequest request;
    request.mutable_get_file_size_request();
    osd::StorageServiceResponse response;
    for (int attempt = 1;; ++attempt) {
      RpcControl control;
      control.SetPriority(file->config()->priority());
      control.SetRetryMode(kRpcRetryModeOnlyRedirect);
      try {
        file->GetStorageService()->getFileSize(&control, &request, &response);
        control.Wait();
        break;
      } catch (const ErrorResponseException& e) {
        // A stripe that cannot be asked counts for nothing until the state
        // is read again, which under a standing lease may be never: a
        // writer with no parity to spare then fails. A device that
        // answered with an I/O error once may well answer the next time;
        // one that is away would only make the caller wait again.
        if (e.error_type() != pbrpc::IO_ERROR ||
            attempt >= kStateReadAttempts) {
          throw;
        }
        response.Clear();
      }
    }

    const osd::EcState ec_state =
        response.has_get_file_size_response()
            ? response.get_file_size_response().ec_state()
            : osd::EcState();
    const bool state_present =
        response.has_get_file_size_response() &&
        response.get_file_size_response().has_ec_state() &&
        ec_state.has_dirty();
    const pbrpc::OSDWriteResponse written = response.has_file_size_update()
                                                ? response.file_size_update()
                                                : pbrpc::OSDWriteResponse();
    const bool empty =
        written.size_in_bytes() == 0 && written.truncate_epoch() == 0;
    bool adopt = false;
    if (empty) {
      adopt = state_present && (ec_state.commit_id() != 0 || ec_state.dirty() ||
                                ec_state.ungracefully_closed() ||
                                ec_state.object_commit_ids_size() > 0);
    } else {
      adopt = state_present && (ec_state.commit_id() != 0 || ec_state.dirty());
    }
    if (adopt) {
      out->ec_state = ec_state;
      out->health = StripeHealth::HEALTHY;
      if (ec_state.ungracefully_closed()) {
        *ungracefully_closed = 1;
        out->health = StripeHealth::OUTDATED;
      }
    } else if (empty) {
      *out = EmptyStripeState();
    } else {
      // Data without a state this client can use.
      out->ec_state.Clear();
      out->health = StripeHealth::OUTDATED;
    }
    *size = written;
  } catch (const ErrorResponseException& e) {
    out->health = e.error_type() == pbrpc::ENTITY_NOT_FOUND
                      ? StripeHealth::LOST
                      : StripeHealth::UNKNOWN;
    cache->InitializeEmptyFileSize();
  } catch (const VarneloException&) {
    out->health = StripeHealth::UNKNOWN;
    cache->InitializeEmptyFileSize();
  }
}

void StripeRequests::RetrieveFileSizeAndEcStateFromStorage(
    StripeSizes* sizes, std::vector<int>* ungracefully_closed,
    const std::vector<int>& relearned) {
  const int stripes = static_cast<int>(stripes_.size());
  sizes->resize(stripes);
  ungracefully_closed->assign(stripes, 0);
  std::vector<StripeState> states(stripes);
  {
    TaskGroup group(executor_, OperationContext::Current());
    for (int i = 0; i < stripes; ++i) {
      group.Add("StripeRequests::RetrieveFileSizeAndEcStateFromStorage",
                [this, i, sizes, &states, ungracefully_closed] {
                  RetrieveFileSizeAndEcStateOfStripe(
                      i, &(*sizes)[i], &states[i], &(*ungracefully_closed)[i]);
                });
    }
    group.Join();
  }
  state_->Update(std::move(states), relearned);
  if (!relearned.empty()) {
    std::vector<int> current;
    for (const int stripe : relearned) {
      if (state_->IsStripeUpToDate(stripe)) current.push_back(stripe);
    }
    lease_->NoteRelockedStripesCaughtUp(current);
  }

  std::set<int> flagged;
  for (int i = 0; i < stripes; ++i) {
    if ((*ungracefully_closed)[i] == 1) flagged.insert(i);
  }
  if (!flagged.empty()) {
    VN_LOG(kLogInfo) << "Retrieving state of " << file_id_
                     << " revealed ungracefully closed stripes: ["
                     << JoinNumbers(flagged) << "] " << state_->Description()
                     << " Will be fixed with Restore() on file open,"
                     << " or Scrub/CatchUp task.";
  }

  // The newest truncate epoch among the healthy stripes wins; a stripe
  // that missed a truncation holds bytes the file no longer has.
  int64_t epoch = 0;
  std::vector<int> voters;
  for (const int i : state_->GetCurrentHealthyStripes()) {
    if (!(*sizes)[i].has_value()) continue;
    voters.push_back(i);
    epoch = std::max(epoch, (*sizes)[i]->truncate_epoch());
  }
  for (const int i : voters) {
    const int64_t stripe_epoch = (*sizes)[i]->truncate_epoch();
    if (stripe_epoch == epoch) continue;
    VN_LOG(kLogError)
        << "Stripe " << i << " of file " << file_id_
        << " has outdated truncate epoch " << stripe_epoch
        << " (expected: " << epoch << "). "
        << "Marked as empty and outdated. Scrub/Catchup required.";
    state_->ResetStripeToOutdated(i);
  }

  // A stripe's size tells its cache where it ends, and a data stripe's cache
  // the segment where it ends: not one that lags. Such a stripe may hold a
  // row past the file's end that no commit covers (a write-back that a
  // restart kept on it alone); the file grew by it, and the catch-up, now
  // taking that row for the file's, neither cut the stripe nor coded the
  // row, and committed it current.
  for (int i = 0; i < stripes; ++i) {
    if (!(*sizes)[i].has_value() || state_->IsStripeOutdated(i)) {
      continue;
    }
    stripes_[i]->GetObjectCacheIO()->UpdateFileSizeFromTruncate(*(*sizes)[i]);
  }
}

// ===== What the size answers tell =========================================

std::set<int> StripeRequests::GetStripesThatDidNotAnswer(
    const StripeSizes& sizes) const {
  std::set<int> silent;
  bool any_answered = false;
  bool any_usable = false;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int stripe = static_cast<int>(i);
    if (sizes[i].has_value()) {
      any_answered = true;
    } else if (state_->IsStripeOutdated(stripe)) {
      silent.insert(stripe);
    } else if (state_->IsStripeHealthyOrUnused(stripe) &&
               !stripes_[stripe]->GetBaseFile()->IsJustCreated()) {
      silent.insert(stripe);
      any_usable = true;
    }
  }
  // Sizes that nobody was asked for say nothing about the devices.
  if (!any_answered) return {};
  // The restore commits what is left; too few for a write, it cannot leave
  // them behind and fails for now instead. Those usable as held cannot
  // even take part: they would be committed without their locks, over
  // write-backs they may have lost and rows they hold past the size.
  const int64_t left =
      static_cast<int64_t>(state_->GetAvailableStripes().size()) -
      static_cast<int64_t>(silent.size());
  if (left >= data_stripes_ + required_code_stripe_writes_) return silent;
  if (any_usable) {
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "File " + file_id_ + " cannot be restored while stripes " +
            JoinNumbers(silent) + " do not answer.");
  }
  return {};
}

std::vector<int> StripeRequests::GetStripesThatMissedATruncation(
    const StripeSizes& sizes, int64_t truncate_epoch) const {
  bool reached = false;
  std::vector<int> missed;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!sizes[i].has_value()) continue;
    const int64_t epoch = sizes[i]->truncate_epoch();
    if (epoch >= truncate_epoch) reached = true;
    if (epoch < truncate_epoch &&
        state_->IsStripeOutdated(static_cast<int>(i))) {
      missed.push_back(static_cast<int>(i));
    }
  }
  return reached ? missed : std::vector<int>{};
}

bool StripeRequests::IsTruncateAheadOfStripes(const StripeSizes& sizes,
                                              int64_t epoch) const {
  // The metadata service hands out a truncate's epoch and size before the
  // stripes are cut. Until they are, the stripes still hold what the older
  // record describes: the end row's parity rewrite reconstructs from those
  // bytes, which a stripe cache told of the new end no longer reads.
  bool answered = false;
  for (const int i : state_->GetCurrentHealthyStripes()) {
    if (!sizes[i].has_value()) continue;
    answered = true;
    if (sizes[i]->truncate_epoch() >= epoch) return false;
  }
  return answered;
}

std::vector<int> StripeRequests::GetIncompleteStripes(
    int64_t segment_size) const {
  std::vector<int> incomplete;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
    if (!state_->IsStripeUpToDate(i)) continue;
    if (!state_->ShouldRegenerateTruncateZero(i)) continue;
    const int64_t stripe_size =
        stripes_[i]->GetStripeSizeForSegmentSize(segment_size);
    const int64_t objects = (stripe_size + object_size_ - 1) / object_size_;
    const bool ids_differ =
        state_->GetNumObjectCommitIdsForStripe(i) != objects;
    const bool size_differs = stripes_[i]
                                  ->GetObjectCacheIO()
                                  ->GetCurrentLocalFileSize()
                                  .logical_size_in_bytes() != stripe_size;
    if (ids_differ || size_differs) incomplete.push_back(i);
  }
  return incomplete;
}

// ===== Per-stripe requests =================================================

void StripeRequests::SendAgainAfterPassingFailures(
    const std::function<bool()>& pass) {
  int64_t pause_ms = kPassingFailurePauseMs;
  for (int attempt = 1; pass() && attempt < kPassingFailureAttempts;
       ++attempt) {
    SleepForMilliseconds(pause_ms);
    pause_ms *= 2;
  }
}

void StripeRequests::ResetStripeForRebuild(int stripe_no,
                                           int64_t truncate_epoch,
                                           EcIOResponse* result) {
  try {
    stripes_[stripe_no]->GetObjectCacheIO()->ResetStripeForRebuild(
        lease_->GetLeaseOwnerId(), truncate_epoch);
    *result = EcIOResponse::SUCCESS;
    return;
  } catch (const ErrorResponseException& e) {
    const std::string failed =
        "ResetStripeForRebuild for " + file_id_ +
        " failed. Stripe_no: " + std::to_string(stripe_no) + ": " + e.what();
    switch (e.error_type()) {
      case pbrpc::COMMIT_ID_MISMATCH:
        VN_LOG(kLogInfo) << failed << " --> Consider stripe as lost.";
        *result = EcIOResponse::OUTDATED;
        return;
      case pbrpc::ENTITY_NOT_FOUND:
        VN_LOG(kLogInfo) << "ResetStripeForRebuild failed on lost stripe "
                         << stripe_no << ", " << file_id_ << " "
                         << state_->ShortDescription();
        *result = EcIOResponse::LOST;
        return;
      case pbrpc::LOCK_EXPECTED:
        if (state_->IsStripeLost(stripe_no)) {
          *result = EcIOResponse::OUTDATED;
          return;
        }
        lease_->RenewLeaseForStripeIfUnreferenced(stripe_no);
        break;
      default:
        break;
    }
    VN_LOG(kLogInfo) << failed << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT) {
      *result = EcIOResponse::NOT_FOUND;
      return;
    }
    VN_LOG(kLogError) << "ResetStripeForRebuild for " << file_id_
                      << " failed unexpectedly. Stripe_no: " << stripe_no
                      << ": " << e.what();
    *result = EcIOResponse::OUTDATED;
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "ResetStripeForRebuild for " << file_id_
                     << " failed. Stripe_no: " << stripe_no << ": " << e.what()
                     << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  }
}

void StripeRequests::TruncateStripeOnStorage(
    int stripe_no, int64_t new_stripe_size, int64_t truncate_epoch,
    int64_t commit_id, bool repair_overwrite, EcIOResponse* result) {
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  lease_->VerifyReference();
  const std::string failed =
      "TruncateOnStorage for " + file_id_ +
      " failed. Stripe_no: " + std::to_string(stripe_no) + ": ";
  try {
    stripes_[stripe_no]->GetObjectCacheIO()->TruncateEc(
        new_stripe_size, truncate_epoch, commit_id, repair_overwrite, state_,
        lease_->GetLeaseOwnerId());
    *result = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& e) {
    switch (e.error_type()) {
      case pbrpc::COMMIT_ID_MISMATCH:
        VN_LOG(kLogInfo) << failed << e.what()
                         << " --> Consider stripe as lost.";
        *result = EcIOResponse::OUTDATED;
        return;
      case pbrpc::ENTITY_NOT_FOUND:
        VN_LOG(kLogInfo) << "Truncate failed on lost stripe " << stripe_no
                         << ", " << file_id_ << " "
                         << state_->ShortDescription();
        *result = EcIOResponse::LOST;
        return;
      case pbrpc::LOCK_EXPECTED:
        // The truncation holds a reference to the lease, so a renewal only
        // when unreferenced would never come before its passes run out:
        // the stripe's lock is asked at once, and a lock the data service
        // lost (a restart) is known lost for the next pass to take again.
        lease_->RenewLeaseForStripeNow(stripe_no);
        break;
      default:
        break;
    }
    VN_LOG(kLogInfo) << failed << e.what() << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << failed << e.what() << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  }
}

void StripeRequests::TruncateOnCatchup(int stripe_no, int64_t new_stripe_size,
                                       int64_t truncate_epoch,
                                       int64_t commit_id,
                                       std::set<int>* stripes_to_commit,
                                       std::set<int>* failed_stripes) {
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, false);
  try {
    stripes_[stripe_no]->GetObjectCacheIO()->TruncateEc(
        new_stripe_size, truncate_epoch, commit_id, true, state_,
        lease_->GetLeaseOwnerId());
    if (state_->IsStripeUpToDate(stripe_no)) {
      stripes_to_commit->insert(stripe_no);
    }
    state_->ReflectCatchUpTruncate(stripe_no, new_stripe_size, commit_id);
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "TruncateOnCatchup on " << file_id_ << ", stripe_no "
                     << stripe_no << ", new stripe size " << new_stripe_size
                     << ", target_commit_id " << commit_id << " failed. "
                     << e.what() << " " << state_->ShortDescription();
    failed_stripes->insert(stripe_no);
    stripes_to_commit->erase(stripe_no);
    const auto* error = dynamic_cast<const ErrorResponseException*>(&e);
    if (error != nullptr && error->error_type() == pbrpc::ENTITY_NOT_FOUND) {
      state_->MarkLost(stripe_no);
    } else {
      state_->MarkOutdated(stripe_no);
    }
  }
}

void StripeRequests::PrepareRequest(osd::StorageServiceRequest* request,
                                    int stripe_no) {
  if (!request->has_read_request()) return;
  VN_CHECK(state_->IsInitialized()) << " file " << file_id_;
  osd::ReadRequest* read = request->mutable_read_request();
  read->mutable_read_ec_options()->set_expected_object_commit_id(
      state_->GetObjectCommitId(stripe_no, read->object_number()));
}

}  // namespace varnelo
