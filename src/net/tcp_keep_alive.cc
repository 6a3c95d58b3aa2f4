// Copyright the libvarnelo authors.

#include "net/tcp_keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/string_utils.h"

namespace varnelo {

namespace {

GlobalConstant<bool> tcp_keepalive("net-tcp-keepalive", false,
                                   "Activate TCP-Keep-Alive.");
GlobalConstant<int> tcp_keepcnt(
    "net-tcp-keepcnt", 7,
    "TCP_KEEPCNT option, number of probes that TCP should send before "
    "dropping the connection.");
GlobalConstant<int> tcp_keepidle(
    "net-tcp-keepidle", 60,
    "TCP_KEEPIDLE option, number of seconds the connection needs to idle "
    "before sending probes.");
GlobalConstant<int> tcp_keepintvl(
    "net-tcp-keepintvl", 30,
    "TCP_KEEPINTVL option, number of seconds between keepalive probes.");

using tcp_keep_alive_internal::KeepAliveSettings;

const KeepAliveSettings& Settings() {
  static const KeepAliveSettings settings{tcp_keepalive.Get(),
                                          tcp_keepcnt.Get(), tcp_keepidle.Get(),
                                          tcp_keepintvl.Get()};
  return settings;
}

}  // namespace

void SetTcpKeepAlive(asio::ip::tcp::socket* socket) {
  tcp_keep_alive_internal::ApplyTcpKeepAlive(socket, Settings());
}

namespace tcp_keep_alive_internal {

void ApplyTcpKeepAlive(asio::ip::tcp::socket* socket,
                       const KeepAliveSettings& settings) {
  if (!settings.enabled) return;
  const int fd = socket->is_open() ? socket->native_handle() : -1;
  const struct {
    int level;
    int name;
    int value;
  } options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                 {IPPROTO_TCP, TCP_KEEPCNT, settings.count},
                 {IPPROTO_TCP, TCP_KEEPIDLE, settings.idle_s},
                 {IPPROTO_TCP, TCP_KEEPINTVL, settings.interval_s}};
  for (const auto& option : options) {
    if (setsockopt(fd, option.level, option.name, &option.value,
                   sizeof(option.value)) != 0) {
      VN_LOG(kLogInfo) << "Setting up TCP Keep Alive Socket options failed: "
                       << ErrnoToString(errno);
      return;
    }
  }
}

}  // namespace tcp_keep_alive_internal

}  // namespace varnelo
