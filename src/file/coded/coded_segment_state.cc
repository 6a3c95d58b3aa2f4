// Copyright the libvarnelo authors.
//
// The erasure-coding state of a coded segment: its reads from the stripes,
// the catch-up that maintenance asks for, the state text and the health
// report.

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/base_file.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coding_row.h"
#include "file/coded/raised_flag.h"
#include "io/file_size_updater.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/reference_count.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

// ===== Reading the state ====================================================

void CodedSegment::UpdateEcStateUnmutexed(std::vector<int>* silent) {
  stripe_requests_.UpdateEveryStripeState(silent);
}

void CodedSegment::UpdateEcState() {
  MutexLock lock(&mutex_);
  UpdateEcStateUnmutexed();
}

void CodedSegment::UpdateEcStateAfterOtherWriters() {
  {
    MutexLock lock(&mutex_);
    std::vector<int> silent;
    UpdateEcStateUnmutexed(&silent);
    // The other writer's write-backs may have changed any row of a stripe
    // that did not answer, also when no commit followed them or when no
    // stripe answered at all (so nothing told of a change). Kept as
    // recorded, such a stripe would be read, and the rows cached from it
    // served, as they were before the other writer's turn. Unknown, its
    // rows are decoded from the stripes that answered, or the reader waits
    // until enough answer, and its next answer is compared with the record.
    ec_state_holder_.ForgetSilentStripes(silent);
  }
  // The changed rows are no sign of a new size here: a state read for the
  // first time since the open (a client that opened the file and waited for
  // its lock) counts no row as changed, and the other writer may have moved
  // the end by a truncate alone. The size of this client's open stayed, and
  // its reads ended there, or went past a cut end.
  state_loader_.RefreshFileSizesChangedElsewhere();
}

// ===== Catch-up =============================================================

void CodedSegment::CatchUp(const std::vector<int>& stripes) {
  try {
    EcLeaseReference reference;
    try {
      reference = EnsureRepairable();
    } catch (const EcErrorException& e) {
      // Another client holds the lease: its own catch-up is its business.
      if (e.ec_error() == EcErrorException::LEASE_LOCKED) return;
      throw;
    }
    MutexLock lock(&mutex_);
    try {
      stripe_catch_up_.CatchUp(stripes, true);
    } catch (const EcErrorException& e) {
      if (e.ec_error() == EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE &&
          e.posix_errno() != EAGAIN &&
          ec_state_holder_.CountLostStripes() <= coding_blocks_) {
        // The stripes are not gone, only away: worth trying again later.
        throw EcErrorException(EAGAIN, e.ec_error(), e.what());
      }
      throw;
    }
  } catch (const PosixErrorException& e) {
    GetCodedMetrics().catchedup_segments_fails.Increment();
    if (e.posix_errno() == EPERM) {
      VN_LOG(kLogError) << "CatchUp for " << file_id_
                        << " failed with error: " << e.what();
    }
    throw;
  }
}

// ===== Texts and reports ====================================================

std::string CodedSegment::GetEcStateString() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  return ec_state_holder_.Description();
}

nlohmann::json CodedSegment::GetHealthReport() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  nlohmann::json report;
  report["redundancy"] = "EC" + std::to_string(data_blocks_) + "+" +
                         std::to_string(coding_blocks_);
  report["segment_start_offset"] = segment_start_offset_;
  report["segment_length"] = segment_max_length_;
  const nlohmann::ordered_json status = ec_state_holder_.GetEcStatus();
  report["status"] = status.at("status");
  report["details"] = status.at("details");
  return report;
}

nlohmann::json CodedSegment::GetRedundancyStatus() { return GetHealthReport(); }

}  // namespace varnelo
