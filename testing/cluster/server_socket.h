// Copyright the libvarnelo authors.
//
// How a server of the test cluster sets up a TCP connection it accepted,
// and with it every plain server that a benchmark measures the cluster
// against, so that the two send alike: no Nagle delay, and a congestion
// control that does not pace where the peer is on the same host.
//
// A pacing congestion control (the kernel's default on many hosts) hands a
// large answer to the device in timer-driven steps at its estimate of the
// path's rate. On loopback there is no queue to protect, and the estimate
// of a connection that idles between answers, as each of a client's
// connections does, held 1 MiB answers back by a large part of their
// transfer time. Where the algorithm cannot be chosen (an unprivileged
// process on a host that forbids it) the kernel's default stays.
//
//   asio::ip::tcp::socket socket = acceptor.accept();
//   SetUpAcceptedSocket(socket);
//
// Thread-safety: touches only the given socket.

#ifndef VARNELO_TESTING_CLUSTER_SERVER_SOCKET_H_
#define VARNELO_TESTING_CLUSTER_SERVER_SOCKET_H_

#include <asio/ip/tcp.hpp>
#include <string>

namespace varnelo::cluster {

// The congestion control of accepted loopback connections: loss-based, not
// paced, and open to unprivileged processes on every Linux host.
inline constexpr char kLoopbackCongestionControl[] = "reno";

// Sets TCP_NODELAY, and kLoopbackCongestionControl when the peer's address
// is a loopback one. Failures leave the socket as it was.
void SetUpAcceptedSocket(asio::ip::tcp::socket& socket);

// The socket's congestion control, or empty when it cannot be read.
std::string CongestionControl(asio::ip::tcp::socket& socket);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_SERVER_SOCKET_H_
