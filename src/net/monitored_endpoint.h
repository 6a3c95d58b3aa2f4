// Copyright the libvarnelo authors.
//
// rpc::MonitoredEndpoint: the liveness of one service endpoint (a numeric
// host address and a port) as one network client sees it, shared by the
// endpoint monitor and by every connection to the endpoint.
//
// Connections account their traffic here without a lock (requests in
// flight, responses and keep-alives), register their established
// connections, and give up on the endpoint with MarkDead. The monitor's
// refresh (RefreshState) turns that evidence and the answers to UDP pings
// into the verdict, and SetAlive tells the subscribed connections when the
// verdict changes or the service behind the endpoint was restarted:
//
//   (false, false)  declared dead
//   (true,  false)  alive again (also when it came back restarted)
//   (true,  true)   restarted while alive
//
//   auto endpoint = monitor->GetAndSubscribe(host, port, this, weak_self);
//   if (!endpoint->IsAlive()) ... give up early
//   endpoint->AddRequestsInFlight(1);
//   endpoint->OnResponseReceived(/*interim=*/false);
//   endpoint->Unsubscribe(this);
//
// Thread-safety: every public method may be called from any thread. The
// counters and the verdict are atomics; mutex_ guards the subscribers, the
// connection table and the decide-and-notify step of SetAlive. Lock order:
// a stripe lock of the monitor's map, then mutex_; subscribers are never
// called with mutex_ held, except GetLocalPort (see EndpointSubscriber).

#ifndef VARNELO_NET_MONITORED_ENDPOINT_H_
#define VARNELO_NET_MONITORED_ENDPOINT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "base/thread_annotations.h"
#include "net/channel_security_information.h"
#include "net/endpoint_subscriber.h"
#include "net/netlink_service.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

class PingServiceClient;

class MonitoredEndpoint
    : public std::enable_shared_from_this<MonitoredEndpoint> {
 public:
  // One established connection to the endpoint.
  struct ConnectionInfo {
    // The kernel's latest figures of the connection: an empty address
    // text and all 0 until the first netlink record arrives.
    NetlinkTargetData tcp_stats;
    // The connection's target text as the connection gave it.
    std::string target;
    ChannelSecurityInformation security;
  };

  // An endpoint without subscribers that owes more answers than this is
  // given up by the monitor.
  static constexpr int32_t kMaxUnansweredPingsWithoutSubscribers = 100;

  // Alive, with the current global time as its service start time. Pings
  // go through `ping_client` (may be null: then none are sent).
  MonitoredEndpoint(PingServiceClient* ping_client, std::string host,
                    int32_t port);

  MonitoredEndpoint(const MonitoredEndpoint&) = delete;
  MonitoredEndpoint& operator=(const MonitoredEndpoint&) = delete;

  // ---- What connections report. ----

  // Requests just sent to the endpoint.
  void AddRequestsInFlight(int n) { requests_in_flight_.fetch_add(n); }
  // A response, or a keep-alive or interim response (`interim` true: no
  // request ends with it).
  void OnResponseReceived(bool interim);
  // A request ended without a response.
  void OnRequestFinished() { requests_in_flight_.fetch_sub(1); }
  bool IsAlive() const { return alive_.load(); }
  // The connection gave up on the endpoint (connect time-out, missing
  // keep-alives, unresolvable host).
  void MarkDead() { SetAlive(false, 0); }
  // A connection was established: the endpoint is alive, and the
  // connection is listed under its local port unless one is already.
  void RegisterConnection(uint16_t local_port, const std::string& target,
                          const ChannelSecurityInformation& security)
      EXCLUDES(mutex_);
  // Removes the subscriber under `key` and, when it still names its local
  // port, that port's connection entry. An unknown key changes nothing.
  void Unsubscribe(const void* key) EXCLUDES(mutex_);
  // A process-unique id of this endpoint object (net/connection_epoch.h).
  int64_t id() const { return id_; }
  // The service start time of the newest ping answer so far (the largest
  // one: runs start later than the runs before them); 0 before the first.
  int64_t pinged_run_ms() const { return pinged_run_ms_.load(); }
  // Sends a ping now and waits at most `timeout_ms` for its answer: the
  // start time of the service run that answered it, a run alive after
  // this call began (net/connection_epoch.h); 0 when no answer came in
  // time or no ping can be sent. Blocks the calling thread.
  int64_t ProbeRun(int64_t timeout_ms) EXCLUDES(mutex_);
  // Asks for the run once in the endpoint's life (the monitor when it
  // makes the endpoint, else the first registered connection), so that
  // the writes that follow leave under a known run.
  void AskRunOnce();
  // "<host>:<port> alive " or "... dead ", and with a local port of 0 to
  // 65535 (callers without one pass -1) the subscriber count and what is
  // known about that connection.
  std::string ToString(int local_port) EXCLUDES(mutex_);

  // ---- Used by the monitor. ----

  // Adds the subscriber under `key` unless the key is present.
  void Subscribe(const void* key, std::weak_ptr<EndpointSubscriber> subscriber)
      EXCLUDES(mutex_);
  // Decides the verdict from `alive` and a service start time (0: none
  // known) and notifies the subscribers of a change or a restart.
  void SetAlive(bool alive, int64_t service_start_time_ms) EXCLUDES(mutex_);
  // A ping was answered by a service started at `service_start_time_ms`.
  void OnPingResponse(long sent_time_ms, long service_start_time_ms);
  // One refresh step; true when the endpoint leaves the monitor (no
  // subscriber left, and alive or long silent). May send a ping.
  bool RefreshState() EXCLUDES(mutex_);
  // The kernel's figures of one connection to this endpoint, at steady
  // second `now_s`: warns of a high RTT or many retransmit time-outs (at
  // most every kTcpWarningIntervalSeconds) and keeps the figures when the
  // record's local port is a registered connection's.
  void UpdateTcpStatistics(const NetlinkTargetData& record, int64_t now_s)
      EXCLUDES(mutex_);
  static constexpr int64_t kTcpWarningIntervalSeconds = 850;
  static constexpr uint32_t kHighRttWarningUs = 500000;
  static constexpr uint8_t kRetransmitTimeoutsWarning = 10;

  // The page's endpoint row and one row per connection; outside texts are
  // HTML-escaped.
  std::string GenerateHtmlRows() EXCLUDES(mutex_);
  nlohmann::json ToJson() EXCLUDES(mutex_);

  const std::string& host() const { return host_; }
  int32_t port() const { return port_; }
  int32_t requests_in_flight() const { return requests_in_flight_.load(); }
  int32_t unanswered_pings() const { return unanswered_pings_.load(); }
  int64_t service_start_time_ms() const EXCLUDES(mutex_);
  size_t subscriber_count() const EXCLUDES(mutex_);
  std::map<uint16_t, ConnectionInfo> connections() const EXCLUDES(mutex_);

 private:
  using PingCallback = std::function<void(long, long)>;
  // Sends one ping whose answer reaches this endpoint while it exists.
  void SendPing();
  // Sends one ping whose answer only records its run (no verdict, no
  // restart notice: a question of the data path, not of the monitor),
  // then calls `also` (may be empty).
  void AskRun(PingCallback also);
  void RecordRun(int64_t service_start_time_ms);
  void SendPingWithCallback(PingCallback callback);

  mutable Mutex mutex_;
  std::atomic<int32_t> requests_in_flight_{0};
  std::atomic<int32_t> responses_{0};
  std::unordered_map<const void*, std::weak_ptr<EndpointSubscriber>>
      subscribers_ GUARDED_BY(mutex_);
  std::atomic<bool> alive_{true};
  std::atomic<int32_t> unanswered_pings_{0};
  std::atomic<int64_t> pinged_run_ms_{0};
  std::atomic<bool> run_asked_{false};  // AskRunOnce
  const std::string host_;
  const int32_t port_;
  PingServiceClient* const ping_client_;
  // Steady seconds of the last TCP warning check.
  std::atomic<int64_t> last_tcp_warning_s_{0};
  int64_t service_start_time_ms_ GUARDED_BY(mutex_);
  std::map<uint16_t, ConnectionInfo> connections_ GUARDED_BY(mutex_);
  const int64_t id_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_MONITORED_ENDPOINT_H_
