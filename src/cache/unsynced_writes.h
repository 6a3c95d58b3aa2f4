// Copyright the libvarnelo authors.
//
// UnsyncedWrites: what a stripe file's sync has to vouch for. A write sent
// without sync lives in the data service's memory until a sync; a restart
// of the service in between loses it, and a sync that reaches the
// restarted service succeeds all the same. Every such write answer comes
// with its rpc::ConnectionEpoch (RpcControl::connection_epoch): the
// answering endpoint, connection and the newest connection number when the
// request left. A sync vouches for the writes since the last sync only if
// its answer reached the run of the service that answered each of them
// (rpc::SameRun, net/connection_epoch.h): it came over a connection that
// answered the write itself, or that was established before the write
// left, or the write's connection has since answered a call that left
// after the sync's connection was established. Otherwise they may be
// gone, and the sync must not report success.
//
// Where connections cannot tell, the run can: a ping sent after a sync's
// answer names the run alive then, and a write that left while the
// endpoint's pings already named that same run was answered by it
// (UncoveredByRuns, rpc::SameRunByPing).
//
// The check errs on the safe side: a sync over a connection established
// after a write left (a failover to another replica whose connection was
// down, a connection that noticed its reset late) fails although the
// service may still hold the data. A write that one run answered and a
// sync that a later run answered never pass: a connection to the later
// run is established after the earlier run ended, so after every request
// it answered left. Answers of a transport that tells no endpoint (0) are
// not checked.
//
// A sync sent more than once vouches for a write when any of its answers
// does: each answer made durable what its run held of the file when it
// synced, and each write was answered before the first attempt left.
//
//   writes.Add(control.connection_epoch());    // each unsynced write answer
//   UnsyncedWrites::Snapshot before = writes.Take();
//   ... send syncFile, collecting its answers' epochs ...
//   writes.Forget(before);
//   if (!UnsyncedWrites::Uncovered(before, answers).empty())
//     ... send it again (to the socket clients of what is left), or send
//         the writes again from their copies (unsynced_write_copies.h)
//         and sync those, or fail the sync with EIO
//
// Thread-safety: every method may be called from any thread; mutex_
// guards the state.

#ifndef VARNELO_CACHE_UNSYNCED_WRITES_H_
#define VARNELO_CACHE_UNSYNCED_WRITES_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/thread_annotations.h"
#include "net/connection_epoch.h"
#include "threads/mutex.h"

namespace varnelo {

class UnsyncedWrites {
 public:
  // More answering connections than this since the last sync are kept as
  // one entry per endpoint that only rule (b) can pass.
  static constexpr size_t kMaxConnections = 8;

  struct Snapshot {
    // Unsynced writes added so far (over the life of the object).
    int64_t added = 0;
    // Unsynced writes since the last forgotten snapshot.
    int64_t pending = 0;
    // Per answering connection of those that told an endpoint, the oldest
    // newest_at_send of its writes; connection -1 for the merged rest.
    std::vector<rpc::ConnectionEpoch> connections;
  };

  // A write without sync was answered as `epoch`.
  void Add(const rpc::ConnectionEpoch& epoch) EXCLUDES(mutex_);
  // The writes that a sync sent from now on covers.
  Snapshot Take() const EXCLUDES(mutex_);
  // After a sync, successful or not: forgets the writes of `snapshot`
  // unless more came since (those keep their epochs, and the next sync
  // checks them all again).
  void Forget(const Snapshot& snapshot) EXCLUDES(mutex_);
  // Whether a sync answered as `sync` reached the run of the service that
  // answered every write of `snapshot` (Uncovered of that one answer is
  // empty).
  static bool Covers(const Snapshot& snapshot,
                     const rpc::ConnectionEpoch& sync);
  // The entries of `snapshot.connections` whose run none of the sync
  // answers `syncs` reached; empty when the snapshot holds no write, or when
  // an answer tells no endpoint (as Covers).
  static std::vector<rpc::ConnectionEpoch> Uncovered(
      const Snapshot& snapshot, const std::vector<rpc::ConnectionEpoch>& syncs);

  // A run that a ping sent after a sync's answer from `endpoint` found
  // alive (rpc::MonitoredEndpoint::ProbeRun).
  struct ProbedRun {
    int64_t endpoint = 0;
    int64_t run = 0;
  };
  // `uncovered` without the writes that one of `runs` answered
  // (rpc::SameRunByPing): the sync that preceded its probe reached them.
  static std::vector<rpc::ConnectionEpoch> UncoveredByRuns(
      std::vector<rpc::ConnectionEpoch> uncovered,
      const std::vector<ProbedRun>& runs);
  // Whether one of `runs` is another run than the one the pings of its
  // endpoint named when a write of `uncovered` left: that write's run may
  // be gone. A run named late (a restart just before the write left) errs
  // on the side of sending it again; a write that left before any ping
  // named a run tells nothing.
  static bool LeftUnderOtherRuns(
      const std::vector<rpc::ConnectionEpoch>& uncovered,
      const std::vector<ProbedRun>& runs);
  // Whether no answer of `syncs` came from the endpoint of any write of
  // `uncovered` (not empty, every endpoint known): the sync's attempts all
  // ended at other replicas, so none of them could vouch for those writes
  // however many were sent, and one that reaches their replica later may.
  static bool ReachedNoneOfTheirEndpoints(
      const std::vector<rpc::ConnectionEpoch>& uncovered,
      std::span<const rpc::ConnectionEpoch> syncs);

 private:
  mutable Mutex mutex_;
  Snapshot state_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_UNSYNCED_WRITES_H_
