// Copyright the libvarnelo authors.

#include "file/advisory_lock_metrics.h"

#include <cstdint>
#include <vector>

#include "base/log.h"
#include "base/no_destructor.h"
#include "time/clock.h"

namespace varnelo {

namespace {

[[maybe_unused]] const bool kAdvisoryLockMetricsRegisteredAtLoad =
    (GetAdvisoryLockMetrics(), true);

NoteFilters Above(int level, int64_t limit) {
  return NoteFilters{new MetricUpperLimit(level, limit)};
}

NoteFilters SlowRpcFilters() {
  return NoteFilters{new MetricUpperLimit(kLogInfo, kNanosPerSecond),
                     new MetricUpperLimit(kLogWarning, 10 * kNanosPerSecond),
                     new MetricUpperLimit(kLogError, 30 * kNanosPerSecond)};
}

constexpr char kRenewLatencyHelp[] = "Histogram of times a renew lock RPC took";

}  // namespace

AdvisoryLockMetrics::AdvisoryLockMetrics()
    : waiting_for_lock(
          "/client/locks/waiting_for_lock",
          "Number of threads currently blocked waiting for a file lock",
          Above(kLogInfo, 0)),
      waiting_for_local_lock(
          "/client/locks/waiting_for_local_lock",
          "Number of threads currently blocked waiting for a local file lock",
          Above(kLogInfo, 0)),
      nr_of_lock_retries("/client/locks/nr_of_lock_retries",
                         "Number of retry attemps by the client in order to "
                         "get a lock the application waits for",
                         Above(kLogInfo, 0)),
      local_lock_conflicts("/client/locks/local_lock_conflicts",
                           "Number of lock conflicts detected locally",
                           Above(kLogInfo, 0)),
      lock_conflicts("/client/locks/lock_conflicts",
                     "Number of lock conflicts reported by data service",
                     Above(kLogInfo, 0)),
      lock_interrupts("/client/locks/lock_interrupts",
                      "Number of locks interrupted", Above(kLogInfo, 0)),
      periodic_renews_in_flight(
          "/client/locks/periodic_renews_in_flight",
          "Current number of periodic lock renewals in flight",
          Above(kLogDebug, 0)),
      renew_failed_due_conflict(
          "/client/locks/renew_failed_due_conflict",
          "Number of periodic lock renewals failed due to a lock conflict",
          Above(kLogInfo, 0)),
      renew_failed_due_rpc_error(
          "/client/locks/renew_failed_due_rpc_error",
          "Number of periodic lock renewals failed due to a RPC error. These "
          "are being retried after a short amount of time.",
          Above(kLogInfo, 0)),
      block_waiting_for_replay_events(
          "/client/locks/block_waiting_for_replay_events",
          "Number of times a thread was blocked waiting for locks to be "
          "replayed",
          Above(kLogInfo, 0)),
      block_waiting_for_replay(
          "/client/locks/block_waiting_for_replay",
          "Number of threads currently blocked waiting for locks to be "
          "replayed",
          Above(kLogInfo, 0)),
      lost_locks("/client/locks/lost_locks",
                 "Number of times IO was declined due to a lost lock",
                 Above(kLogInfo, 0)),
      renew_wait_without_notification(
          "/client/locks/renew_wait_without_notification",
          "Some threads were waiting for a renew notification that did not "
          "arrive although the timed out locks were refreshed.",
          Above(kLogError, 0)),
      renew_wait_during_canceled_timer(
          "/client/locks/renew_wait_during_canceled_timer",
          "Some threads were waiting for a renew notification that did not "
          "arrive because the timer was not scheduled.",
          Above(kLogError, 0)),
      renew_wait_timer_scheduled_in(
          "/client/locks/renew_wait_timer_scheduled_in",
          "Some threads were waiting for a renew notification that did not "
          "arrive because the timer is scheduled in the future.",
          NoteFilters{}),
      time_to_timeout(
          "/client/locks/time_to_timeout",
          "Histogram of remaining time before a lock timed out when it was "
          "renewed",
          std::vector<int64_t>{0, kNanosPerMillisecond,
                               500 * kNanosPerMillisecond, kNanosPerSecond,
                               5 * kNanosPerSecond, 10 * kNanosPerSecond,
                               20 * kNanosPerSecond, 30 * kNanosPerSecond},
          NoteFilters{}),
      renew_latency("/client/locks/renew_latency", kRenewLatencyHelp,
                    SlowRpcFilters()),
      setlock_latency("/client/locks/setlock_latency", kRenewLatencyHelp,
                      NoteFilters{}),
      unlock_latency("/client/locks/unlock_latency", kRenewLatencyHelp,
                     SlowRpcFilters()) {}

AdvisoryLockMetrics& GetAdvisoryLockMetrics() {
  static NoDestructor<AdvisoryLockMetrics> metrics;
  return *metrics;
}

}  // namespace varnelo
