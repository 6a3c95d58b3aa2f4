// Copyright the libvarnelo authors.
//
// rpc::NetlinkService collects the kernel's statistics of every established
// TCP connection of this host (round-trip time, retransmissions, delivery
// rate, time limited by the receive window or the send buffer ...) through
// the socket-diagnostics netlink interface and hands one record per
// connection to a subscriber. The endpoint monitor owns one and matches the
// records to its connections by address and port.
//
// A refresh is two passes, IPv4 then IPv6; each sends one dump request and
// reads the reply in a task "NetlinkService::Receiver" on the default
// thread pool, where the callback and the done function run. Only one
// refresh runs at a time.
//
// The kernel's reply is checked before use: message and attribute lengths
// must lie inside the datagram, the TCP statistics are read only as far as
// the attribute carries them, and a reply that stops coming ends the pass
// after kReceiveTimeoutMs. A malformed reply ends the pass or skips the rest
// of its datagram; it never ends the service.
//
// Thread-safety: Refresh and RefreshAndWait may be called from any thread.
// The destructor wakes a receiver that waits for the kernel and waits for a
// running refresh to end, so it must not run on a thread of the default
// pool that a receiver might need, nor inside the callback or done.

#ifndef VARNELO_NET_NETLINK_SERVICE_H_
#define VARNELO_NET_NETLINK_SERVICE_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/scoped_fd.h"
#include "threads/reference_count.h"

namespace varnelo::rpc {

// The kernel's statistics of one TCP connection. Fields the running kernel
// does not deliver (see NetlinkService::tcp_info_level), and every TCP
// statistic of a reply without them, are 0. Times in microseconds, the
// delivery rate in bytes per second.
struct NetlinkTargetData {
  std::string local_address;
  uint16_t local_port = 0;
  uint8_t retransmits = 0;
  bool delivery_rate_app_limited = false;
  uint32_t total_retrans = 0;
  uint32_t retrans = 0;
  uint32_t rto = 0;
  uint32_t rtt = 0;
  uint32_t rttvar = 0;
  uint64_t delivery_rate = 0;
  uint32_t reordering = 0;
  uint64_t busy_time = 0;
  uint64_t rwnd_limited = 0;
  uint64_t sndbuf_limited = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_acked = 0;
};

class NetlinkService {
 public:
  // One record per connection, keyed by (remote address text, remote port).
  using Callback = std::function<void(const std::pair<std::string, int>& key,
                                      const NetlinkTargetData& data)>;
  // Called once when a refresh has finished (may be empty).
  using Done = std::function<void()>;

  static constexpr int64_t kMaxTimeWaitOnShutdownMs = 10000;
  // How long a pass waits for the next datagram of the kernel's reply.
  static constexpr int kReceiveTimeoutMs = 5000;
  static constexpr size_t kReceiveBufferBytes = 8192;

  // A service without a callback must be refreshed with the caller's
  // functions (internal check).
  NetlinkService();
  NetlinkService(Callback callback, Done done);
  ~NetlinkService();

  // A service that speaks over `socket` (a connected datagram socket whose
  // other end plays the kernel) and assumes `tcp_info_level`.
  static std::unique_ptr<NetlinkService> CreateForTesting(int socket,
                                                          int tcp_info_level,
                                                          Callback callback,
                                                          Done done);

  NetlinkService(const NetlinkService&) = delete;
  NetlinkService& operator=(const NetlinkService&) = delete;

  // Starts a refresh with the stored functions, from the family `ipv6`
  // names (the owner passes false: IPv4, then IPv6); false when one is
  // already running.
  bool Refresh(bool ipv6 = false);
  // The same with the caller's functions.
  bool Refresh(Callback callback, Done done, bool ipv6 = false);
  // Refresh, then waits until no refresh is running (also when one was
  // running already).
  void RefreshAndWait();

  // The two halves of one pass: sends the request for one family and
  // queues the Receiver, which reads the reply and then starts the IPv6
  // pass or ends the refresh.
  void TriggerInternalRefresh(Callback callback, Done done, bool ipv6);
  void Receiver(bool ipv6, Callback callback, Done done);

  // 0 to 3: which parts of the kernel's TCP statistics this kernel delivers
  // (0: the basic fields; 1: also bytes acked and received; 2: also the
  // delivery rate and its application-limited flag; 3: also the busy,
  // receive-window-limited and send-buffer-limited times).
  int tcp_info_level() const { return tcp_info_level_; }

 private:
  NetlinkService(int socket, int tcp_info_level, Callback callback, Done done);
  // The wake-up event; logs when it cannot be made.
  void OpenWakeEvent();

  // Ends a pass: the IPv6 pass follows an IPv4 one; after the IPv6 pass
  // `done` runs and the refresh ends.
  void CompletePass(bool ipv6, Callback callback, Done done);
  // Ends the refresh; touches nothing of the service after waking the
  // destructor.
  void EndRefresh(const Done& done);
  // Takes what an earlier, aborted pass left on the socket, so that a new
  // pass reads only the reply to its own request.
  void DrainSocket();
  // Waits for the socket to become readable; false on shutdown or time-out.
  bool WaitForReply();

  const Callback callback_;
  const Done done_;
  ReferenceCount request_in_flight_;
  std::atomic<bool> shutting_down_{false};
  ScopedFd socket_;
  // Written by the destructor to wake a receiver out of WaitForReply.
  ScopedFd wake_;
  int tcp_info_level_ = 0;
};

namespace netlink_internal {

// The level of TCP statistics of a kernel release (major, minor, ...);
// 0 for fewer than two numbers.
int TcpInfoLevelForKernel(const std::vector<int32_t>& version);

// The 72-byte socket-diagnostics dump request of established TCP
// connections of one family, asking for the TCP statistics.
std::array<uint8_t, 72> BuildSockDiagRequest(bool ipv6);

// Parses one SOCK_DIAG_BY_FAMILY message of `length` bytes (header
// included); false (logged) when it is too short or of another family.
bool ParseSockDiagMessage(const uint8_t* message, size_t length,
                          int tcp_info_level, std::pair<std::string, int>* key,
                          NetlinkTargetData* data);

enum class DatagramOutcome { kEndPass, kNextDatagram };

// Walks one received datagram of a dump reply, handing each record to
// `callback`; kEndPass at NLMSG_DONE, an error reply or garbage.
DatagramOutcome ProcessSockDiagDatagram(
    const uint8_t* datagram, size_t size, int tcp_info_level,
    const NetlinkService::Callback& callback);

}  // namespace netlink_internal

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_NETLINK_SERVICE_H_
