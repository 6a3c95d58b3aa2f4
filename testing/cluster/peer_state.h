// Copyright the libvarnelo authors.
//
// The part of the test peer that its connections share and that outlives
// each of them: handlers, access keys, misbehaviours, counters and the
// table of open connections. Connections hold it by shared pointer, so a
// handler still queued on an I/O thread never sees it go away.
//
// Thread-safety: every method may be called from any thread; mu_ guards
// the members marked so, the counters are atomic.

#ifndef VARNELO_TESTING_CLUSTER_PEER_STATE_H_
#define VARNELO_TESTING_CLUSTER_PEER_STATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "call.h"
#include "faults.h"
#include "frame.h"

namespace varnelo::cluster {

// What the peer counts; tests read it to see the peer's side of a fault.
struct PeerStats {
  int64_t connections_accepted = 0;
  int64_t tls_handshakes_failed = 0;
  int64_t requests = 0;
  int64_t keep_alives_received = 0;
  int64_t responses_sent = 0;
  int64_t malformed_frames = 0;
  int64_t pings_answered = 0;
};

// One open connection as the peer's table sees it. Close and
// KeepAliveChanged post to the connection's own executor and return at
// once.
class PeerConnectionBase {
 public:
  virtual ~PeerConnectionBase() = default;
  virtual void Close(bool reset) = 0;
  virtual void KeepAliveChanged() = 0;
  // Closes on the calling thread, without a reset, once the I/O threads
  // have stopped and can take no post; a receiving thread of the
  // connection ends soon after (see WaitForReceivingThreads).
  virtual void CloseStopped() = 0;
  // Once every thread of the peer has ended: takes the connection back
  // from a deferred answer's work that has not finished it, waiting for a
  // finish under way. The service may keep that work past the peer's stop;
  // the connection must not go with it, after its I/O context.
  virtual void ReleaseDeferred() = 0;
};

// At most this many connections of a peer have a thread of their own that
// blocks in the connection's receive; those beyond wait in the event loop
// of an I/O thread.
inline constexpr int kMaxReceivingThreads = 64;

class PeerState {
 public:
  explicit PeerState(const FrameLimits& limits) : limits_(limits) {}

  const FrameLimits& limits() const { return limits_; }

  void Register(uint32_t interface_id, uint32_t proc_id, Handler handler);
  // See RpcPeer::SetChunkLayoutFor.
  void SetChunkLayoutFor(ChunkLayoutFor layout_for);
  // What the set function says of a frame; no chunks without one.
  ChunkLayout ChunkLayoutOf(std::string_view header,
                            std::string_view message) const;
  // Checks the signature, takes the method's next scripted reply or its
  // standing one, else finds the handler and runs it; a handler that
  // throws answers INTERNAL_SERVER_ERROR with the exception's text.
  Reply Dispatch(Call* call);

  // See RpcPeer::Script and RpcPeer::SetStandingReply.
  void Script(uint32_t interface_id, uint32_t proc_id,
              std::vector<Reply> replies);
  void SetStandingReply(uint32_t interface_id, uint32_t proc_id,
                        std::optional<Reply> reply);
  void ClearScripts();
  size_t scripted_left(uint32_t interface_id, uint32_t proc_id) const;
  int64_t requests_for(uint32_t interface_id, uint32_t proc_id) const;

  void AddAccessKey(std::string key_id, std::string secret);

  void SetFaults(const Faults& faults);
  Faults faults() const;
  // The faults for one response; counts a limited run of them down and
  // returns to good behaviour when it is over.
  Faults TakeFaults();

  void SetKeepAliveInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds keep_alive_interval() const;

  void set_service_start_ms(int64_t ms) { service_start_ms_ = ms; }
  int64_t service_start_ms() const { return service_start_ms_; }

  uint64_t AddConnection(std::weak_ptr<PeerConnectionBase> connection);
  void RemoveConnection(uint64_t id);
  std::vector<std::shared_ptr<PeerConnectionBase>> Connections() const;
  size_t open_connections() const;

  // A connection's receiving thread: false when kMaxReceivingThreads run
  // already. Each granted one ends with ReceivingThreadEnded, after it
  // dropped its hold on the connection.
  bool TryAddReceivingThread();
  void ReceivingThreadEnded();
  // Blocks until every receiving thread has ended.
  void WaitForReceivingThreads();

  PeerStats stats() const;

  std::atomic<int64_t> connections_accepted{0};
  std::atomic<int64_t> tls_handshakes_failed{0};
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> keep_alives_received{0};
  std::atomic<int64_t> responses_sent{0};
  std::atomic<int64_t> malformed_frames{0};
  std::atomic<int64_t> pings_answered{0};

 private:
  using MethodKey = std::pair<uint32_t, uint32_t>;

  // The call's handler (null when none; *interface_known tells whether
  // the interface has others) and its method's scripted or standing reply,
  // if any, into *scripted; counts the request.
  std::shared_ptr<const Handler> Route(const Call& call,
                                       std::optional<Reply>* scripted,
                                       bool* interface_known);
  std::shared_ptr<const Handler> FindHandlerLocked(const Call& call,
                                                   bool* interface_known) const
      REQUIRES(mu_);
  std::optional<Reply> TakeScriptedReplyLocked(const Call& call) REQUIRES(mu_);
  // Runs `handler`, or answers that there is none.
  Reply RunHandler(const Handler* handler, bool interface_known,
                   Call& call) const;

  const FrameLimits limits_;
  std::atomic<int64_t> service_start_ms_{0};

  mutable std::mutex mu_;
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const Handler>>
      handlers_ GUARDED_BY(mu_);
  std::shared_ptr<const ChunkLayoutFor> layout_for_ GUARDED_BY(mu_);
  std::map<std::string, std::string> access_keys_ GUARDED_BY(mu_);
  std::map<MethodKey, std::deque<Reply>> scripts_ GUARDED_BY(mu_);
  std::map<MethodKey, Reply> standing_replies_ GUARDED_BY(mu_);
  std::map<MethodKey, int64_t> method_requests_ GUARDED_BY(mu_);
  Faults faults_ GUARDED_BY(mu_);
  std::chrono::milliseconds keep_alive_interval_ GUARDED_BY(mu_){0};
  uint64_t next_connection_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::weak_ptr<PeerConnectionBase>> connections_
      GUARDED_BY(mu_);
  int receiving_threads_ GUARDED_BY(mu_) = 0;
  std::condition_variable receiving_threads_ended_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_PEER_STATE_H_
