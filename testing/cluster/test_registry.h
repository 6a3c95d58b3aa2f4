// Copyright the libvarnelo authors.
//
// TestRegistry: the registry's services that the client library calls, on
// a test peer. It answers
//   - resolveTarget and resolveTargetBatch (interface 12001) from a table of
//     targets that the test fills; a target not in the table is NO_ENTITY;
//   - getGlobalTime (interface 11001) with the local wall clock plus a
//     settable offset, the answer held back by a settable delay;
//   - the metrics sink's push (interface 51001), recording every push and
//     answering a settable next-push interval and metric selection.
// Errors, redirects and delays of single calls are scripted on the peer
// (RpcPeer::Script); the ids below name the methods:
//
//   RpcPeer peer(PeerOptions{});
//   TestRegistry registry(&peer);
//   peer.Start();
//   registry.AddEndpoint("volume:v1", "127.0.0.1", data_peer.tcp_port());
//   registry.SetTimeOffset(milliseconds(-5000));
//   peer.Script(kResolverInterfaceId, kResolveTargetProcId,
//               {Reply::Error(pbrpc::ERRNO, "try again",
//                             pbrpc::POSIX_ERROR_EAGAIN)});
//
// Thread-safety: every method may be called from any thread, also while
// the peer serves; the peer's handlers read the tables under mu_.

#ifndef VARNELO_TESTING_CLUSTER_TEST_REGISTRY_H_
#define VARNELO_TESTING_CLUSTER_TEST_REGISTRY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "foundation/RESOLVER.pb.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "rpc_peer.h"

namespace varnelo::cluster {

inline constexpr uint32_t kResolverInterfaceId = 12001;
inline constexpr uint32_t kResolveTargetProcId = 1;
inline constexpr uint32_t kResolveTargetBatchProcId = 2;
inline constexpr uint32_t kTimeSourceInterfaceId = 11001;
inline constexpr uint32_t kGetGlobalTimeProcId = 1;
inline constexpr uint32_t kMetricsSinkInterfaceId = 51001;
inline constexpr uint32_t kPushProcId = 1;

class TestRegistry {
 public:
  // Registers the handlers on `peer`, which must outlive the registry's
  // use; the peer may already be running.
  explicit TestRegistry(RpcPeer* peer);
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // Target table. SetTarget replaces the target's entry.
  void SetTarget(const std::string& target,
                 std::vector<resolver::NetworkEndpoint> endpoints,
                 resolver::ResolveTargetResult result = resolver::RESOLVED);
  // Appends a TCP endpoint (TLS when `encrypt`) to the target's entry,
  // making it RESOLVED.
  void AddEndpoint(const std::string& target, const std::string& ip,
                   uint16_t port, bool encrypt = false);
  // Appends the target's TLS endpoint: a resolve request that arrives over
  // TLS is answered with these (encrypt_traffic set) instead of the plain
  // ones, so that a client that speaks TLS to the registry speaks it to
  // every service too; one that arrives in plain gets the plain ones.
  void AddTlsEndpoint(const std::string& target, const std::string& ip,
                      uint16_t port);
  void RemoveTarget(const std::string& target);
  // Every target asked for so far, in order of arrival, batch members one
  // by one.
  std::vector<std::string> resolved_targets() const;

  // Time source. The answer carries the local wall clock plus the offset,
  // read when the request arrives and moved on by half the delay: the
  // registry's clock at the middle of a round trip whose delay is split
  // evenly between the two ways, so that a client that adds half the round
  // trip to the answer lands on the registry's time at arrival.
  void SetTimeOffset(std::chrono::milliseconds offset);
  void SetTimeDelay(std::chrono::milliseconds delay);
  // The registry's clock now (local wall clock plus the offset), the
  // cluster-global time that lock timeouts of the data service follow.
  int64_t GlobalTimeMs() const;
  int64_t time_requests() const;

  // Metrics sink. The interval is sent when set; the selection when not
  // empty.
  void SetNextPushInterval(std::optional<int64_t> seconds);
  void SetRequestedMetrics(std::vector<std::string> names);
  std::vector<metrics::PushRequest> pushes() const;
  // Waits until `count` pushes have arrived or `timeout` passed; true when
  // they have.
  bool WaitForPushes(size_t count, std::chrono::milliseconds timeout) const;

 private:
  // `tls`: the request arrived over TLS.
  Reply ResolveTarget(const resolver::ResolveTargetRequest& request, bool tls);
  Reply ResolveTargetBatch(const resolver::ResolveTargetBatchRequest& request,
                           bool tls);
  Reply GetGlobalTime();
  Reply Push(const metrics::PushRequest& request);

  struct Entry {
    resolver::ResolveTargetResult result = resolver::RESOLVED;
    std::vector<resolver::NetworkEndpoint> endpoints;
    std::vector<resolver::NetworkEndpoint> tls_endpoints;
    // The endpoints a request that arrived over TLS (`tls`) or in plain is
    // answered with.
    const std::vector<resolver::NetworkEndpoint>& For(bool tls) const {
      return tls && !tls_endpoints.empty() ? tls_endpoints : endpoints;
    }
  };
  // The table's answer for one target; mu_ held.
  Entry LookUp(const std::string& target) const REQUIRES(mu_);

  mutable std::mutex mu_;
  mutable std::condition_variable pushed_;
  std::map<std::string, Entry> targets_ GUARDED_BY(mu_);
  std::vector<std::string> resolved_targets_ GUARDED_BY(mu_);
  // Apart from mu_: every coded request and capability check of the
  // services reads the global time.
  std::atomic<int64_t> time_offset_ms_{0};
  std::chrono::milliseconds time_delay_ GUARDED_BY(mu_){0};
  int64_t time_requests_ GUARDED_BY(mu_) = 0;
  std::optional<int64_t> next_push_interval_s_ GUARDED_BY(mu_);
  std::vector<std::string> requested_metrics_ GUARDED_BY(mu_);
  std::vector<metrics::PushRequest> pushes_ GUARDED_BY(mu_);
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_TEST_REGISTRY_H_
