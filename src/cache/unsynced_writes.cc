// Copyright the libvarnelo authors.

#include "cache/unsynced_writes.h"

#include <algorithm>

namespace varnelo {

void UnsyncedWrites::Add(const rpc::ConnectionEpoch& epoch) {
  MutexLock lock(&mutex_);
  ++state_.added;
  ++state_.pending;
  if (epoch.endpoint == 0) return;
  std::vector<rpc::ConnectionEpoch>& connections = state_.connections;
  for (rpc::ConnectionEpoch& known : connections) {
    if (known.endpoint == epoch.endpoint &&
        (known.connection == epoch.connection || known.connection == -1)) {
      known.newest_at_send =
          std::min(known.newest_at_send, epoch.newest_at_send);
      if (known.run_at_send != epoch.run_at_send) known.run_at_send = 0;
      return;
    }
  }
  if (connections.size() < kMaxConnections) {
    connections.push_back(epoch);
    return;
  }
  // Too many: this endpoint's writes keep only their oldest send, which
  // rule (b) alone must pass.
  rpc::ConnectionEpoch merged;
  merged.endpoint = epoch.endpoint;
  merged.connection = -1;
  merged.newest_at_send = epoch.newest_at_send;
  merged.run_at_send = epoch.run_at_send;
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->endpoint == epoch.endpoint) {
      merged.newest_at_send =
          std::min(merged.newest_at_send, it->newest_at_send);
      if (merged.run_at_send != it->run_at_send) merged.run_at_send = 0;
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
  connections.push_back(merged);
}

UnsyncedWrites::Snapshot UnsyncedWrites::Take() const {
  MutexLock lock(&mutex_);
  return state_;
}

void UnsyncedWrites::Forget(const Snapshot& snapshot) {
  MutexLock lock(&mutex_);
  if (state_.added != snapshot.added) return;
  state_.pending = 0;
  state_.connections.clear();
}

bool UnsyncedWrites::Covers(const Snapshot& snapshot,
                            const rpc::ConnectionEpoch& sync) {
  return Uncovered(snapshot, {sync}).empty();
}

std::vector<rpc::ConnectionEpoch> UnsyncedWrites::Uncovered(
    const Snapshot& snapshot, const std::vector<rpc::ConnectionEpoch>& syncs) {
  std::vector<rpc::ConnectionEpoch> uncovered;
  if (snapshot.pending == 0) return uncovered;
  for (const rpc::ConnectionEpoch& sync : syncs) {
    if (sync.endpoint == 0) return uncovered;
  }
  for (const rpc::ConnectionEpoch& write : snapshot.connections) {
    if (std::none_of(syncs.begin(), syncs.end(),
                     [&](const rpc::ConnectionEpoch& sync) {
                       return rpc::SameRun(write, sync);
                     })) {
      uncovered.push_back(write);
    }
  }
  return uncovered;
}

std::vector<rpc::ConnectionEpoch> UnsyncedWrites::UncoveredByRuns(
    std::vector<rpc::ConnectionEpoch> uncovered,
    const std::vector<ProbedRun>& runs) {
  std::erase_if(uncovered, [&](const rpc::ConnectionEpoch& write) {
    return std::any_of(runs.begin(), runs.end(), [&](const ProbedRun& run) {
      return rpc::SameRunByPing(write, run.endpoint, run.run);
    });
  });
  return uncovered;
}

bool UnsyncedWrites::LeftUnderOtherRuns(
    const std::vector<rpc::ConnectionEpoch>& uncovered,
    const std::vector<ProbedRun>& runs) {
  return std::any_of(
      uncovered.begin(), uncovered.end(),
      [&](const rpc::ConnectionEpoch& write) {
        return std::any_of(runs.begin(), runs.end(), [&](const ProbedRun& run) {
          return run.endpoint == write.endpoint && write.run_at_send != 0 &&
                 run.run != write.run_at_send;
        });
      });
}

bool UnsyncedWrites::ReachedNoneOfTheirEndpoints(
    const std::vector<rpc::ConnectionEpoch>& uncovered,
    std::span<const rpc::ConnectionEpoch> syncs) {
  if (uncovered.empty()) return false;
  return std::all_of(uncovered.begin(), uncovered.end(),
                     [&](const rpc::ConnectionEpoch& write) {
                       return write.endpoint != 0 &&
                              std::none_of(
                                  syncs.begin(), syncs.end(),
                                  [&](const rpc::ConnectionEpoch& sync) {
                                    return sync.endpoint == write.endpoint;
                                  });
                     });
}

}  // namespace varnelo
