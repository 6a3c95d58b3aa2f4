// Copyright the libvarnelo authors.
//
// What the TCP and the TLS channel do alike on their TCP socket: opening
// and configuring it, the address queries and shutting it down.
//
// Thread-safety: the functions touch only the socket they are given;
// SocketFacts has its own mutex.

#ifndef VARNELO_NET_SOCKET_CHANNEL_COMMON_H_
#define VARNELO_NET_SOCKET_CHANNEL_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "base/expected.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

// Unless the socket is open already (left from an earlier attempt), opens
// it for the endpoint's address family and sets TCP_NODELAY. The error
// names the step: "Could not open socket: 24/Too many open files".
std::error_code OpenTcpSocket(asio::ip::tcp::socket* socket,
                              const asio::ip::tcp::endpoint& endpoint,
                              std::string* error_text);

// What a channel's address queries answer, taken from its socket when it
// opens, connects and closes, so that a query from any thread never touches
// a socket whose executor may be closing it. The texts of failures are
// those of asio's throwing queries: "remote_endpoint: Bad file descriptor"
// before the socket opens and after close, "...: Transport endpoint is not
// connected" while it connects.
//
// Thread-safety: every method may be called from any thread (mu_).
class SocketFacts {
 public:
  // The socket has been opened (it has a descriptor) and is connecting.
  void Opened(asio::ip::tcp::socket& socket) EXCLUDES(mu_);
  // The connect succeeded: the endpoints are known now.
  void Connected(const asio::ip::tcp::socket& socket) EXCLUDES(mu_);
  // From now on every query answers as for a closed socket. Called before
  // the socket itself closes; available() does not use the descriptor
  // afterwards, so it cannot reach a socket that reused the number.
  void Closed() EXCLUDES(mu_);

  Expected<uint16_t> LocalPort() const EXCLUDES(mu_);
  Expected<std::string> LocalAddress() const EXCLUDES(mu_);
  Expected<uint16_t> RemotePort() const EXCLUDES(mu_);
  Expected<std::string> RemoteAddress() const EXCLUDES(mu_);
  // The descriptor as decimal text, "-1" when not open.
  std::string FileHandle() const EXCLUDES(mu_);
  // The bytes in the receive queue (FIONREAD); 0 and bad_descriptor when
  // not open.
  std::size_t Available(std::error_code& ec) const EXCLUDES(mu_);

 private:
  enum State { kNotOpen, kOpen, kConnected, kClosed };

  // The endpoint of a connected socket, else the error of `query`.
  Expected<asio::ip::tcp::endpoint> Endpoint(
      const char* query, const asio::ip::tcp::endpoint& endpoint,
      const std::error_code& error) const REQUIRES(mu_);

  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_) = kNotOpen;
  int descriptor_ GUARDED_BY(mu_) = -1;
  asio::ip::tcp::endpoint local_ GUARDED_BY(mu_);
  std::error_code local_error_ GUARDED_BY(mu_);
  asio::ip::tcp::endpoint remote_ GUARDED_BY(mu_);
  std::error_code remote_error_ GUARDED_BY(mu_);
};

// The completion condition of the composed reads and writes on a bare
// socket: every step may move up to kMaxBytesPerStep. asio's own
// conditions stop each step at 64 KiB, which splits a 1 MiB frame into
// sixteen system calls, each a pass through the event loop with a poll of
// its own. The bound keeps one connection's copy from holding a loop that
// other connections share for more than a fraction of a millisecond.
//
//   asio::async_read(socket, buffers, TransferInLargeSteps(), handler);
struct TransferInLargeSteps {
  static constexpr std::size_t kMaxBytesPerStep = std::size_t{4} << 20;

  std::size_t operator()(const std::error_code& error,
                         std::size_t /*transferred*/) const {
    return error ? 0 : kMaxBytesPerStep;
  }
};

// Shuts both directions down and closes; errors are ignored. Pending
// operations complete with asio::error::operation_aborted.
void ShutdownAndClose(asio::ip::tcp::socket* socket);

// Keeps a socket's descriptor open while blocking reads and writes run on
// callers' threads, so that a close on the socket's strand cannot free the
// number under them (the next step of such a call would reach whatever
// socket reused it) nor change the socket object while they read it.
//
//   if (!calls.Enter()) { ec = asio::error::bad_descriptor; return; }
//   asio::write(socket, buffers, ec);
//   if (calls.Leave()) post the close to the strand;
//
//   on the strand:
//   if (calls.BeginClose()) ShutdownAndClose(&socket);
//   else ShutdownAndCancel(&socket);  // wakes the blocked calls
//
// Thread-safety: every method may be called from any thread (mu_).
class BlockingCalls {
 public:
  // False once the close has begun: the call must not touch the socket.
  bool Enter() EXCLUDES(mu_);
  // True when this was the last call and a close waits for it: the caller
  // then closes the socket on its strand.
  bool Leave() EXCLUDES(mu_);
  // True when no call runs, so the socket may close now. Otherwise the
  // close waits for the last Leave, and the socket should only be shut
  // down to end the calls soon. No call enters afterwards.
  bool BeginClose() EXCLUDES(mu_);
  // Before a closed socket opens again: false while a close still waits
  // for its calls (the old socket is not closed yet).
  bool Reopen() EXCLUDES(mu_);

 private:
  Mutex mu_;
  int running_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  bool close_waiting_ GUARDED_BY(mu_) = false;
};

// Shuts both directions down and aborts pending asynchronous operations
// (asio::error::operation_aborted), leaving the descriptor open for the
// blocking calls still using it; errors are ignored.
void ShutdownAndCancel(asio::ip::tcp::socket* socket);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_SOCKET_CHANNEL_COMMON_H_
