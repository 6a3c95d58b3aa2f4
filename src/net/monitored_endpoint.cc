// Copyright the libvarnelo authors.

#include "net/monitored_endpoint.h"

#include <chrono>
#include <cmath>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "net/netlink_service.h"
#include "base/time_format.h"
#include "metrics/scalar_metrics.h"
#include "net/format_byte_size.h"
#include "net/ping_service_client.h"
#include "time/sync/time_sync.h"

namespace varnelo::rpc {

namespace {

// One sequence for the whole process: an endpoint made anew after the
// monitor let go of the old one never repeats an id.
int64_t NewEndpointId() {
  static std::atomic<int64_t> last_id{0};
  return last_id.fetch_add(1) + 1;
}

CounterMetric& LostPings() {
  static NoDestructor<CounterMetric> lost_pings(
      "/rpc_client/lost_pings",
      "Number of pings that were lost or took too long to return",
      NoteFilters{});
  return *lost_pings;
}

[[maybe_unused]] const bool kLostPingsRegisteredAtLoad = (LostPings(), true);

// RTTs above these (microseconds) are shown in yellow and red.
constexpr uint32_t kElevatedRttUs = 100000;
constexpr uint32_t kHighlightedRttUs = 500000;
// Retransmit time-outs above this are shown in red.
constexpr uint32_t kManyRetransmits = 10;

// The kernel's figures of one connection, as the page shows them; all 0
// until the kernel reported the connection.
using TcpFigures = NetlinkTargetData;

std::string MicrosAsDuration(uint64_t micros) {
  return FormatDuration(static_cast<int64_t>(micros) * 1000);
}

void AppendConnectionRow(bool alive,
                         const MonitoredEndpoint::ConnectionInfo& info,
                         const TcpFigures& tcp, std::ostringstream* html) {
  *html << "<tr class=\"mainTable\" "
        << (alive ? "" : "style=\"background: rgb(255,100,100);\"") << ">"
        << "<td colspan=\"6\" style=\"background: white\"></td>"
        << "<td>" << HtmlEscape(tcp.local_address) << ":" << tcp.local_port
        << "</td>"
        << "<td>" << HtmlEscape(info.target) << "</td>"
        << "<td"
        << (tcp.retransmits > kManyRetransmits
                ? " style=\"background:rgb(255,100,100);\""
                : "")
        << ">" << static_cast<uint32_t>(tcp.retransmits) << "</td>"
        << "<td>" << tcp.retrans << "</td>"
        << "<td>" << tcp.total_retrans << "</td>"
        << "<td>" << tcp.reordering << "</td>"
        << "<td>" << MicrosAsDuration(tcp.rto) << "</td>"
        << "<td "
        << (tcp.rtt > kHighlightedRttUs
                ? "style=\"background:rgb(255,150,150);\""
            : tcp.rtt > kElevatedRttUs
                ? "style=\"background:rgb(255,255,150);\""
                : "")
        << ">" << MicrosAsDuration(tcp.rtt) << "</td>"
        << "<td>&#x0b1; "
        << MicrosAsDuration(static_cast<uint64_t>(std::sqrt(tcp.rttvar)))
        << "</td>"
        << "<td>" << (tcp.delivery_rate_app_limited ? "" : "(NL)")
        << FormatByteSize(tcp.delivery_rate, 2) << "/s</td>"
        << "<td>" << MicrosAsDuration(tcp.busy_time) << "</td>"
        << "<td>" << PrintByteSize(static_cast<int64_t>(tcp.bytes_received), 2)
        << "</td>"
        << "<td>" << PrintByteSize(static_cast<int64_t>(tcp.bytes_acked), 2)
        << "</td>"
        << "<td>" << MicrosAsDuration(tcp.rwnd_limited) << "</td>"
        << "<td>" << MicrosAsDuration(tcp.sndbuf_limited) << "</td>"
        << "<td>" << info.security.mode << "</td>"
        << "<td>" << (info.security.data_encryption ? "yes" : "no") << "</td>"
        << "<td>" << HtmlEscape(info.security.transport_security.cipher)
        << "</td>"
        << "<td>" << HtmlEscape(info.security.transport_security.peer_cert)
        << "</td>"
        << "</tr>";
}

nlohmann::json ConnectionJson(uint16_t local_port,
                              const MonitoredEndpoint::ConnectionInfo& info,
                              const TcpFigures& tcp) {
  nlohmann::json connection;
  connection["source"] = {{"ip", tcp.local_address}, {"port", local_port}};
  connection["target"] = info.target;
  connection["stats"] = {
      {"retransmits", tcp.retransmits},
      {"retrans_out", tcp.retrans},
      {"total_retransmits", tcp.total_retrans},
      {"rto_us", tcp.rto},
      {"rtt_us", tcp.rtt},
      {"rtt_variance_us", tcp.rttvar},
      {"delivery_rate", tcp.delivery_rate},
      {"delivery_rate_app_limited", tcp.delivery_rate_app_limited},
      {"reorderings", tcp.reordering},
      {"busy_sending_data_us", tcp.busy_time},
      {"receive_window_limited_us", tcp.rwnd_limited},
      {"send_buffer_limited_us", tcp.sndbuf_limited},
      {"received_bytes", tcp.bytes_received},
      {"acked_bytes", tcp.bytes_acked},
  };
  return connection;
}

}  // namespace

MonitoredEndpoint::MonitoredEndpoint(PingServiceClient* ping_client,
                                     std::string host, int32_t port)
    : host_(std::move(host)),
      port_(port),
      ping_client_(ping_client),
      service_start_time_ms_(TimeSync::Get()->GetGlobalTimeMs()),
      id_(NewEndpointId()) {}

void MonitoredEndpoint::OnResponseReceived(bool interim) {
  responses_.fetch_add(1);
  if (!interim) requests_in_flight_.fetch_sub(1);
}

void MonitoredEndpoint::RegisterConnection(
    uint16_t local_port, const std::string& target,
    const ChannelSecurityInformation& security) {
  SetAlive(true, 0);
  AskRunOnce();
  MutexLock lock(&mutex_);
  connections_.emplace(local_port,
                       ConnectionInfo{NetlinkTargetData{}, target, security});
}

void MonitoredEndpoint::Unsubscribe(const void* key) {
  MutexLock lock(&mutex_);
  auto it = subscribers_.find(key);
  if (it == subscribers_.end()) return;
  if (std::shared_ptr<EndpointSubscriber> subscriber = it->second.lock()) {
    Expected<uint16_t> local_port = subscriber->GetLocalPort();
    if (local_port.has_value()) connections_.erase(*local_port);
  }
  subscribers_.erase(it);
}

void MonitoredEndpoint::Subscribe(
    const void* key, std::weak_ptr<EndpointSubscriber> subscriber) {
  MutexLock lock(&mutex_);
  subscribers_.emplace(key, std::move(subscriber));
}

void MonitoredEndpoint::SetAlive(bool alive, int64_t service_start_time_ms) {
  std::vector<std::shared_ptr<EndpointSubscriber>> to_notify;
  bool restarted = false;
  {
    MutexLock lock(&mutex_);
    if (service_start_time_ms != 0) {
      if (service_start_time_ms_ < service_start_time_ms) {
        VN_LOG(kLogInfo) << "Server " << host_ << ":" << port_
                         << " has been restarted. "
                         << "Previous start time " << service_start_time_ms_
                         << ", current start time " << service_start_time_ms;
        service_start_time_ms_ = service_start_time_ms;
        restarted = true;
      } else if (service_start_time_ms_ > service_start_time_ms) {
        service_start_time_ms_ = service_start_time_ms;
      }
    }
    if (alive == alive_.load() && !restarted) return;
    if (alive != alive_.load()) {
      if (alive) {
        restarted = false;
        if (service_start_time_ms == 0) {
          service_start_time_ms_ = TimeSync::Get()->GetGlobalTimeMs();
        }
      } else {
        VN_LOG(kLogWarning)
            << "Server " << host_ << ":" << port_
            << " did not respond to requests or pings, considering dead. "
            << "Notifying " << subscribers_.size() << " connections with "
            << requests_in_flight_.load() << " requests in flight.";
      }
    }
    to_notify.reserve(subscribers_.size());
    for (const auto& [key, weak] : subscribers_) {
      if (std::shared_ptr<EndpointSubscriber> subscriber = weak.lock()) {
        to_notify.push_back(std::move(subscriber));
      }
    }
    alive_.exchange(alive);
  }
  for (const std::shared_ptr<EndpointSubscriber>& subscriber : to_notify) {
    subscriber->OnEndpointStateChange(alive, restarted);
  }
}

void MonitoredEndpoint::OnPingResponse(long /*sent_time_ms*/,
                                       long service_start_time_ms) {
  unanswered_pings_.exchange(0);
  RecordRun(service_start_time_ms);
  SetAlive(true, service_start_time_ms);
}

bool MonitoredEndpoint::RefreshState() {
  {
    MutexLock lock(&mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      if (it->second.expired()) {
        it = subscribers_.erase(it);
      } else {
        ++it;
      }
    }
    if (subscribers_.empty()) {
      if (alive_.load()) return true;
      if (unanswered_pings_.load() > kMaxUnansweredPingsWithoutSubscribers) {
        return true;
      }
    }
  }
  if (responses_.load() != 0) {
    responses_.exchange(0);
    unanswered_pings_.exchange(0);
    SetAlive(true, 0);
    return false;
  }
  const int32_t unanswered = unanswered_pings_.load();
  if (unanswered > 0) {
    LostPings().Increment();
    SetAlive(false, 0);
  }
  if (unanswered > 0 || requests_in_flight_.load() != 0) {
    unanswered_pings_.fetch_add(1);
    SendPing();
  }
  return false;
}

void MonitoredEndpoint::SendPing() {
  // The answer may come after the monitor let go of the endpoint; it
  // reaches the endpoint only while some connection still holds it.
  std::weak_ptr<MonitoredEndpoint> weak_self = weak_from_this();
  SendPingWithCallback([weak_self](long sent_ms, long started_ms) {
    if (auto self = weak_self.lock()) self->OnPingResponse(sent_ms, started_ms);
  });
}

void MonitoredEndpoint::AskRun(PingCallback also) {
  std::weak_ptr<MonitoredEndpoint> weak_self = weak_from_this();
  SendPingWithCallback(
      [weak_self, also = std::move(also)](long sent_ms, long started_ms) {
        if (auto self = weak_self.lock()) self->RecordRun(started_ms);
        if (also) also(sent_ms, started_ms);
      });
}

void MonitoredEndpoint::AskRunOnce() {
  if (ping_client_ != nullptr && !run_asked_.exchange(true)) AskRun(nullptr);
}

void MonitoredEndpoint::RecordRun(int64_t service_start_time_ms) {
  int64_t known = pinged_run_ms_.load();
  while (known < service_start_time_ms &&
         !pinged_run_ms_.compare_exchange_weak(known, service_start_time_ms)) {
  }
}

void MonitoredEndpoint::SendPingWithCallback(PingCallback callback) {
  if (ping_client_ == nullptr) {
    VN_LOG(kLogInfo) << "No ping service registered";
    return;
  }
  try {
    ping_client_->SendPing(host_, static_cast<uint16_t>(port_),
                           std::move(callback));
  } catch (const std::system_error& error) {
    // The ping stays owed: without answers the endpoint is judged by its
    // connections' responses alone.
    VN_LOG(kLogWarning) << "Cannot ping " << EscapeForMessage(host_) << ":"
                        << port_ << ": " << error.what();
  }
}

int64_t MonitoredEndpoint::ProbeRun(int64_t timeout_ms) {
  if (ping_client_ == nullptr) return 0;
  struct Probe {
    Mutex mutex;
    ConditionVariable answered_cv;
    bool answered GUARDED_BY(mutex) = false;
    int64_t run GUARDED_BY(mutex) = 0;
  };
  // Shared with the callback, which may come after this call gave up.
  auto probe = std::make_shared<Probe>();
  AskRun([probe](long /*sent_ms*/, long started_ms) {
    MutexLock lock(&probe->mutex);
    probe->answered = true;
    probe->run = started_ms;
    probe->answered_cv.NotifyAll();
  });
  const auto deadline = ConditionVariable::MonotonicClock::now() +
                        std::chrono::milliseconds(timeout_ms);
  MutexLock lock(&probe->mutex);
  while (!probe->answered) {
    if (!probe->answered_cv.WaitUntil(&lock, deadline)) break;
  }
  return probe->answered ? probe->run : 0;
}

std::string MonitoredEndpoint::ToString(int local_port) {
  std::ostringstream text;
  text << host_ << ":" << port_ << " " << (alive_.load() ? "alive " : "dead ");
  if (static_cast<unsigned>(local_port) > 65535) return text.str();
  MutexLock lock(&mutex_);
  text << "#connections: " << subscribers_.size() << " ";
  auto it = connections_.find(static_cast<uint16_t>(local_port));
  if (it == connections_.end()) {
    text << "No detailed information for local port " << local_port;
    return text.str();
  }
  text << "Local port: " << local_port << " ";
  const NetlinkTargetData& tcp = it->second.tcp_stats;
  if (tcp.retransmits != 0) {
    text << "Retrans: " << static_cast<uint32_t>(tcp.retransmits) << " ";
  }
  if (tcp.total_retrans != 0)
    text << "Tot retrans: " << tcp.total_retrans << " ";
  if (tcp.retrans != 0) text << "Retrans out: " << tcp.retrans << " ";
  if (tcp.rto != 0) text << "RTO: " << MicrosAsDuration(tcp.rto) << " ";
  if (tcp.rtt != 0) {
    text << "RTT: " << MicrosAsDuration(tcp.rtt);
    if (tcp.rttvar != 0) text << "+-" << MicrosAsDuration(tcp.rttvar);
    text << " ";
  }
  if (tcp.delivery_rate != 0) {
    text << "Delivery Rate: " << FormatByteSize(tcp.delivery_rate, 2) << " ";
  }
  if (tcp.delivery_rate_app_limited) text << "App limited: 1 ";
  if (tcp.reordering != 0) text << "Reorders: " << tcp.reordering << " ";
  if (tcp.busy_time != 0) {
    text << "Busy Sending: " << MicrosAsDuration(tcp.busy_time) << " ";
  }
  if (tcp.rwnd_limited != 0) {
    text << "Recv Win Limit: " << MicrosAsDuration(tcp.rwnd_limited) << " ";
  }
  if (tcp.sndbuf_limited != 0) {
    text << "Send Buf Limit: " << MicrosAsDuration(tcp.sndbuf_limited) << " ";
  }
  if (tcp.bytes_received != 0) {
    text << "Recv: " << FormatByteSize(tcp.bytes_received, 2) << " ";
  }
  if (tcp.bytes_acked != 0) {
    text << "Acked: " << FormatByteSize(tcp.bytes_acked, 2) << " ";
  }
  return text.str();
}

void MonitoredEndpoint::UpdateTcpStatistics(const NetlinkTargetData& record,
                                            int64_t now_s) {
  if (now_s >= last_tcp_warning_s_.load() + kTcpWarningIntervalSeconds) {
    if (record.rtt > kHighRttWarningUs) {
      VN_LOG(kLogWarning) << "TCP RoundTripTime to " << EscapeForMessage(host_)
                          << ":" << port_ << " is higher than usual with "
                          << MicrosAsDuration(record.rtt)
                          << ". Please check your network for optimal "
                             "performance.";
    }
    if (record.retransmits > kRetransmitTimeoutsWarning) {
      VN_LOG(kLogWarning) << "TCP retransmit timeouts ("
                          << static_cast<uint32_t>(record.retransmits)
                          << ") occurred on a connection to "
                          << EscapeForMessage(host_) << ":" << port_
                          << ". Please check your network for optimal "
                             "performance.";
    }
    last_tcp_warning_s_.store(now_s);
  }
  MutexLock lock(&mutex_);
  const auto it = connections_.find(record.local_port);
  if (it != connections_.end()) it->second.tcp_stats = record;
}

int64_t MonitoredEndpoint::service_start_time_ms() const {
  MutexLock lock(&mutex_);
  return service_start_time_ms_;
}

size_t MonitoredEndpoint::subscriber_count() const {
  MutexLock lock(&mutex_);
  return subscribers_.size();
}

std::map<uint16_t, MonitoredEndpoint::ConnectionInfo>
MonitoredEndpoint::connections() const {
  MutexLock lock(&mutex_);
  return connections_;
}

std::string MonitoredEndpoint::GenerateHtmlRows() {
  MutexLock lock(&mutex_);
  const bool alive = alive_.load();
  std::ostringstream html;
  html << "<tr class=\"mainTable\" style=\""
       << (alive ? "background: rgb(230,230,230);"
                 : "background: rgb(255,100,100);")
       << "\">"
       << "<td style=\"background: white\"></td>"
       << "<td><a href=\"http://" << HtmlEscape(host_) << ":" << (port_ + 10)
       << "\">" << port_ << "</a></td>"
       << "<td>" << (alive ? "Alive" : "Dead") << "</td>"
       << "<td>"
       << FormatDurationMillis(TimeSync::Get()->GetGlobalTimeMs() -
                               service_start_time_ms_)
       << " ago</td>"
       << "<td>" << requests_in_flight_.load() << "</td>"
       << "<td>" << connections_.size() << "</td>"
       << "<td colspan=\"19\" style=\"background: white;\"></td>"
       << "</tr>";
  for (const auto& [local_port, info] : connections_) {
    AppendConnectionRow(alive, info, info.tcp_stats, &html);
  }
  return html.str();
}

nlohmann::json MonitoredEndpoint::ToJson() {
  nlohmann::json json;
  json["target"] = {{"ip", host_}, {"port", port_}};
  json["alive"] = alive_.load();
  nlohmann::json connections = nlohmann::json::array();
  size_t subscribers = 0;
  {
    MutexLock lock(&mutex_);
    for (const auto& [local_port, info] : connections_) {
      connections.push_back(ConnectionJson(local_port, info, info.tcp_stats));
    }
    subscribers = subscribers_.size();
  }
  json["connections"] = std::move(connections);
  json["nr_connections"] = subscribers;
  json["requests_in_flight"] = requests_in_flight_.load();
  return json;
}

}  // namespace varnelo::rpc
