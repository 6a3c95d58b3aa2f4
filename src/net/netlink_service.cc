// Copyright the libvarnelo authors.

#include "net/netlink_service.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "base/log.h"
#include "base/string_utils.h"
#include "base/system_info.h"
#include "metrics/scalar_metrics.h"
#include "tasks/submit_task.h"
#include "tasks/thread_pool_executor.h"
#include "threads/call_on_destruct.h"

namespace varnelo::rpc {

namespace {

GaugeMetric refresh_in_flight_metric(
    "/rpc_client/netlink_refresh_in_flight",
    "A refresh of the netlink statistics is currently in flight.",
    {new MetricUpperLimit(kLogInfo, 0)});

constexpr size_t kHeaderBytes = sizeof(struct nlmsghdr);
constexpr size_t kDiagMessageBytes = sizeof(struct inet_diag_msg);
constexpr size_t kMinimalResponseBytes = kHeaderBytes + kDiagMessageBytes;
constexpr size_t kErrorMessageBytes = kHeaderBytes + sizeof(struct nlmsgerr);
constexpr size_t kAttributeHeaderBytes = 4;
// The kernel's number of the TCP state (netinet/tcp.h, which clashes with
// linux/tcp.h).
constexpr int kTcpEstablished = 1;
// Bounds the work of taking an aborted pass's leftovers off the socket.
constexpr int kMaxDrainedDatagrams = 4096;

static_assert(kDiagMessageBytes == 72);
static_assert(kMinimalResponseBytes == 88);
static_assert(kErrorMessageBytes == 36);
static_assert(sizeof(struct nlmsghdr) + sizeof(struct inet_diag_req_v2) == 72);

// Byte offsets of the fields we read from the kernel's struct tcp_info; the
// reply may carry a shorter (older) struct, so fields are read by offset
// only as far as the attribute reaches.
constexpr size_t kRetransmitsOffset = 2;
constexpr size_t kAppLimitedOffset = 7;
constexpr size_t kRtoOffset = 8;
constexpr size_t kRetransOffset = 36;
constexpr size_t kRttOffset = 68;
constexpr size_t kRttvarOffset = 72;
constexpr size_t kReorderingOffset = 88;
constexpr size_t kTotalRetransOffset = 100;
constexpr size_t kBytesAckedOffset = 120;
constexpr size_t kBytesReceivedOffset = 128;
constexpr size_t kDeliveryRateOffset = 160;
constexpr size_t kBusyTimeOffset = 168;
constexpr size_t kRwndLimitedOffset = 176;
constexpr size_t kSndbufLimitedOffset = 184;

static_assert(offsetof(struct tcp_info, tcpi_retransmits) ==
              kRetransmitsOffset);
static_assert(offsetof(struct tcp_info, tcpi_rto) == kRtoOffset);
static_assert(offsetof(struct tcp_info, tcpi_retrans) == kRetransOffset);
static_assert(offsetof(struct tcp_info, tcpi_rtt) == kRttOffset);
static_assert(offsetof(struct tcp_info, tcpi_rttvar) == kRttvarOffset);
static_assert(offsetof(struct tcp_info, tcpi_reordering) == kReorderingOffset);
static_assert(offsetof(struct tcp_info, tcpi_total_retrans) ==
              kTotalRetransOffset);
static_assert(offsetof(struct tcp_info, tcpi_bytes_acked) == kBytesAckedOffset);
static_assert(offsetof(struct tcp_info, tcpi_bytes_received) ==
              kBytesReceivedOffset);
static_assert(offsetof(struct tcp_info, tcpi_delivery_rate) ==
              kDeliveryRateOffset);
static_assert(offsetof(struct tcp_info, tcpi_busy_time) == kBusyTimeOffset);
static_assert(offsetof(struct tcp_info, tcpi_rwnd_limited) ==
              kRwndLimitedOffset);
static_assert(offsetof(struct tcp_info, tcpi_sndbuf_limited) ==
              kSndbufLimitedOffset);

size_t Aligned(size_t length) {
  return (length + NLMSG_ALIGNTO - 1) & ~static_cast<size_t>(NLMSG_ALIGNTO - 1);
}

// A field of the tcp_info at `info` (`size` bytes), 0 when it lies beyond.
template <typename T>
T ReadField(const uint8_t* info, size_t size, size_t offset) {
  T value = 0;
  if (offset + sizeof(T) <= size) std::memcpy(&value, info + offset, sizeof(T));
  return value;
}

// Replaces the TCP statistics of `data` by those of one INET_DIAG_INFO
// payload, as far as `level` allows.
void ReadTcpInfo(const uint8_t* info, size_t size, int level,
                 NetlinkTargetData* data) {
  data->retransmits = ReadField<uint8_t>(info, size, kRetransmitsOffset);
  data->rto = ReadField<uint32_t>(info, size, kRtoOffset);
  data->retrans = ReadField<uint32_t>(info, size, kRetransOffset);
  data->rtt = ReadField<uint32_t>(info, size, kRttOffset);
  data->rttvar = ReadField<uint32_t>(info, size, kRttvarOffset);
  data->reordering = ReadField<uint32_t>(info, size, kReorderingOffset);
  data->total_retrans = ReadField<uint32_t>(info, size, kTotalRetransOffset);
  data->bytes_acked = 0;
  data->bytes_received = 0;
  data->delivery_rate = 0;
  data->delivery_rate_app_limited = false;
  data->busy_time = 0;
  data->rwnd_limited = 0;
  data->sndbuf_limited = 0;
  if (level >= 1) {
    data->bytes_acked = ReadField<uint64_t>(info, size, kBytesAckedOffset);
    data->bytes_received =
        ReadField<uint64_t>(info, size, kBytesReceivedOffset);
  }
  if (level >= 2) {
    data->delivery_rate = ReadField<uint64_t>(info, size, kDeliveryRateOffset);
    data->delivery_rate_app_limited =
        (ReadField<uint8_t>(info, size, kAppLimitedOffset) & 1) != 0;
  }
  if (level >= 3) {
    data->busy_time = ReadField<uint64_t>(info, size, kBusyTimeOffset);
    data->rwnd_limited = ReadField<uint64_t>(info, size, kRwndLimitedOffset);
    data->sndbuf_limited =
        ReadField<uint64_t>(info, size, kSndbufLimitedOffset);
  }
}

std::string AddressText(int family, const uint32_t (&address)[4]) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, address, text, sizeof(text)) == nullptr) return "";
  return text;
}

// "2: No such file or directory" for the negated code of an error reply;
// a code whose negation is no errno value prints as the number.
std::string ErrorReplyText(int32_t error) {
  const int64_t negated = -static_cast<int64_t>(error);
  if (negated < INT_MIN || negated > INT_MAX) return std::to_string(negated);
  return ErrnoToString(static_cast<int>(negated));
}

}  // namespace

namespace netlink_internal {

int TcpInfoLevelForKernel(const std::vector<int32_t>& version) {
  if (version.size() < 2) return 0;
  const int32_t major = version[0];
  const int32_t minor = version[1];
  if (major > 4) return 3;
  if (major < 4 || minor < 2) return 0;
  if (minor <= 8) return 1;
  if (minor == 9) return 2;
  return 3;
}

std::array<uint8_t, 72> BuildSockDiagRequest(bool ipv6) {
  struct nlmsghdr header = {};
  header.nlmsg_len = 72;
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  struct inet_diag_req_v2 request = {};
  request.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  request.idiag_states = 1 << kTcpEstablished;
  std::array<uint8_t, 72> bytes = {};
  std::memcpy(bytes.data(), &header, sizeof(header));
  std::memcpy(bytes.data() + sizeof(header), &request, sizeof(request));
  return bytes;
}

bool ParseSockDiagMessage(const uint8_t* message, size_t length,
                          int tcp_info_level, std::pair<std::string, int>* key,
                          NetlinkTargetData* data) {
  if (length < kMinimalResponseBytes) {
    VN_LOG(kLogWarning) << "NetlinkService received short response of length "
                        << length << " < " << kMinimalResponseBytes;
    return false;
  }
  struct inet_diag_msg diag;
  std::memcpy(&diag, message + kHeaderBytes, sizeof(diag));
  if (diag.idiag_family != AF_INET && diag.idiag_family != AF_INET6) {
    VN_LOG(kLogWarning) << "NetlinkService received an unexpected inet family "
                        << static_cast<int>(diag.idiag_family);
    return false;
  }
  *data = NetlinkTargetData();
  data->local_address = AddressText(diag.idiag_family, diag.id.idiag_src);
  data->local_port = ntohs(diag.id.idiag_sport);
  size_t offset = kMinimalResponseBytes;
  while (length - offset >= kAttributeHeaderBytes) {
    uint16_t attribute_length;
    uint16_t attribute_type;
    std::memcpy(&attribute_length, message + offset, 2);
    std::memcpy(&attribute_type, message + offset + 2, 2);
    if (attribute_length < kAttributeHeaderBytes ||
        attribute_length > length - offset) {
      break;
    }
    if (attribute_type == INET_DIAG_INFO) {
      ReadTcpInfo(message + offset + kAttributeHeaderBytes,
                  attribute_length - kAttributeHeaderBytes, tcp_info_level,
                  data);
    }
    offset += Aligned(attribute_length);
    if (offset > length) break;
  }
  *key = {AddressText(diag.idiag_family, diag.id.idiag_dst),
          ntohs(diag.id.idiag_dport)};
  return true;
}

DatagramOutcome ProcessSockDiagDatagram(
    const uint8_t* datagram, size_t size, int tcp_info_level,
    const NetlinkService::Callback& callback) {
  struct nlmsghdr header;
  if (size >= kHeaderBytes) std::memcpy(&header, datagram, kHeaderBytes);
  if (size < kHeaderBytes || header.nlmsg_len < kHeaderBytes ||
      header.nlmsg_len > size) {
    VN_LOG(kLogWarning) << "NetlinkService received garbage, aborting";
    return DatagramOutcome::kEndPass;
  }
  size_t offset = 0;
  while (size - offset >= kHeaderBytes) {
    const uint8_t* message = datagram + offset;
    std::memcpy(&header, message, kHeaderBytes);
    if (header.nlmsg_len < kHeaderBytes || header.nlmsg_len > size - offset) {
      break;
    }
    switch (header.nlmsg_type) {
      case NLMSG_DONE:
        return DatagramOutcome::kEndPass;
      case NLMSG_ERROR:
        if (header.nlmsg_len >= kErrorMessageBytes) {
          int32_t error;
          std::memcpy(&error, message + kHeaderBytes, sizeof(error));
          VN_LOG(kLogWarning)
              << "NetlinkService received an error: " << ErrorReplyText(error);
        } else {
          VN_LOG(kLogWarning)
              << "NetlinkService received a too short message: "
              << header.nlmsg_len << " < " << kErrorMessageBytes;
        }
        return DatagramOutcome::kEndPass;
      case SOCK_DIAG_BY_FAMILY: {
        std::pair<std::string, int> key;
        NetlinkTargetData data;
        if (!ParseSockDiagMessage(message, header.nlmsg_len, tcp_info_level,
                                  &key, &data)) {
          return DatagramOutcome::kNextDatagram;
        }
        callback(key, data);
        offset += Aligned(header.nlmsg_len);
        if (offset > size) return DatagramOutcome::kNextDatagram;
        break;
      }
      default:
        VN_LOG(kLogWarning) << "NetlinkService received an unexpected family: "
                            << header.nlmsg_type;
        return DatagramOutcome::kNextDatagram;
    }
  }
  return DatagramOutcome::kNextDatagram;
}

}  // namespace netlink_internal

NetlinkService::NetlinkService() : NetlinkService(nullptr, nullptr) {}

NetlinkService::NetlinkService(Callback callback, Done done)
    : callback_(std::move(callback)), done_(std::move(done)) {
  socket_.Reset(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket_.valid()) {
    VN_LOG(kLogError) << "Failed to open netlink socket: "
                      << ErrnoToString(errno);
    return;
  }
  // Requests go to the kernel (port 0) without naming it in each send.
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (::connect(socket_.get(), reinterpret_cast<struct sockaddr*>(&kernel),
                sizeof(kernel)) != 0) {
    VN_LOG(kLogError) << "Failed to open netlink socket: "
                      << ErrnoToString(errno);
    socket_.Reset();
    return;
  }
  OpenWakeEvent();
  const std::vector<int32_t> version = GetKernelVersion();
  if (version.size() < 2) {
    VN_LOG(kLogError) << "Failed to get system version.";
    return;
  }
  tcp_info_level_ = netlink_internal::TcpInfoLevelForKernel(version);
}

NetlinkService::NetlinkService(int socket, int tcp_info_level,
                               Callback callback, Done done)
    : callback_(std::move(callback)),
      done_(std::move(done)),
      socket_(socket),
      tcp_info_level_(tcp_info_level) {
  OpenWakeEvent();
}

std::unique_ptr<NetlinkService> NetlinkService::CreateForTesting(
    int socket, int tcp_info_level, Callback callback, Done done) {
  return std::unique_ptr<NetlinkService>(new NetlinkService(
      socket, tcp_info_level, std::move(callback), std::move(done)));
}

void NetlinkService::OpenWakeEvent() {
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) {
    // Shutdown then waits for the receive time-out instead.
    VN_LOG(kLogWarning) << "NetlinkService could not create its wake-up event: "
                        << ErrnoToString(errno);
  }
}

NetlinkService::~NetlinkService() {
  shutting_down_ = true;
  if (wake_.valid()) {
    const uint64_t one = 1;
    const ssize_t written = ::write(wake_.get(), &one, sizeof(one));
    (void)written;  // a full counter wakes as well
  }
  if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
  // The socket stays open until no receiver can use its number any more.
  VN_CHECK(request_in_flight_.WaitForNoReferencesForMilliseconds(
      kMaxTimeWaitOnShutdownMs))
      << "Netlink data collection did not return within "
      << kMaxTimeWaitOnShutdownMs << "ms on service shutdown. "
      << "This may happen if the service is about to terminate itself.";
}

bool NetlinkService::Refresh(bool ipv6) {
  return Refresh(callback_, done_, ipv6);
}

bool NetlinkService::Refresh(Callback callback, Done done, bool ipv6) {
  if (request_in_flight_.Increase() > 1) {
    request_in_flight_.Decrease();
    return false;
  }
  refresh_in_flight_metric.IncrementBy(1);
  TriggerInternalRefresh(std::move(callback), std::move(done), ipv6);
  return true;
}

void NetlinkService::RefreshAndWait() {
  Refresh(false);
  request_in_flight_.WaitForNoReferences();
}

void NetlinkService::TriggerInternalRefresh(Callback callback, Done done,
                                            bool ipv6) {
  VN_CHECK(callback) << "a refresh needs a callback";
  if (shutting_down_) {
    EndRefresh(done);
    return;
  }
  DrainSocket();
  const std::array<uint8_t, 72> request =
      netlink_internal::BuildSockDiagRequest(ipv6);
  struct iovec vector = {const_cast<uint8_t*>(request.data()), request.size()};
  struct msghdr message = {};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    VN_LOG(kLogError) << "NetlinkService failed to sendmsg: "
                      << ErrnoToString(errno);
    refresh_in_flight_metric.DecrementBy(1);
    request_in_flight_.Decrease();
    return;
  }
  SubmitTask("NetlinkService::Receiver", GetDefaultExecutor(),
             [this, ipv6, callback = std::move(callback),
              done = std::move(done)]() mutable {
               Receiver(ipv6, std::move(callback), std::move(done));
             });
}

void NetlinkService::Receiver(bool ipv6, Callback callback, Done done) {
  CallOnDestruct complete([this, ipv6, &callback, &done] {
    CompletePass(ipv6, std::move(callback), std::move(done));
  });
  std::vector<uint8_t> buffer(kReceiveBufferBytes);
  while (!shutting_down_) {
    if (!WaitForReply()) return;
    struct sockaddr_nl source = {};
    struct iovec vector = {buffer.data(), buffer.size()};
    struct msghdr message = {};
    message.msg_name = &source;
    message.msg_namelen = sizeof(source);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(socket_.get(), &message, 0);
    if (received < 0) {
      if (errno == EINTR) {
        VN_LOG(kLogInfo) << "recvmsg interrupted";
        continue;
      }
      if (!shutting_down_) {
        VN_LOG(kLogError) << "NetlinkService recvmsg failed with "
                          << ErrnoToString(errno) << ". socket << "
                          << socket_.get();
      }
      return;
    }
    if (received == 0) return;
    // A datagram larger than the buffer arrives cut; its whole messages
    // are used and a cut one ends the walk.
    if (netlink_internal::ProcessSockDiagDatagram(
            buffer.data(), static_cast<size_t>(received), tcp_info_level_,
            callback) == netlink_internal::DatagramOutcome::kEndPass) {
      return;
    }
  }
}

void NetlinkService::CompletePass(bool ipv6, Callback callback, Done done) {
  if (!ipv6) {
    TriggerInternalRefresh(std::move(callback), std::move(done), true);
    return;
  }
  EndRefresh(done);
}

void NetlinkService::EndRefresh(const Done& done) {
  if (done) done();
  refresh_in_flight_metric.DecrementBy(1);
  request_in_flight_.Decrease();
}

void NetlinkService::DrainSocket() {
  uint8_t discard[256];
  for (int i = 0; i < kMaxDrainedDatagrams; ++i) {
    if (::recv(socket_.get(), discard, sizeof(discard), MSG_DONTWAIT) < 0 &&
        errno != EINTR) {
      return;
    }
  }
}

bool NetlinkService::WaitForReply() {
  struct pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (true) {
    const int ready = ::poll(fds, 2, kReceiveTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      VN_LOG(kLogError) << "NetlinkService poll failed with "
                        << ErrnoToString(errno);
      return false;
    }
    if (ready == 0) {
      VN_LOG(kLogWarning) << "NetlinkService received no reply within "
                          << kReceiveTimeoutMs << " ms";
      return false;
    }
    if (shutting_down_ || fds[1].revents != 0) return false;
    return true;
  }
}

}  // namespace varnelo::rpc
