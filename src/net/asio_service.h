// Copyright the libvarnelo authors.
//
// rpc::AsioService: a pool of I/O threads ("V-asio-0", "V-asio-1", ...),
// each running an asio event loop of its own, for the network work that has
// no event loop of its own: pings, the endpoint monitor and the multi-core
// client's connections. It makes the socket channels of those connections
// and runs posted work.
//
//   auto service = std::make_shared<rpc::AsioService>(ssl_options, 1);
//   service->Post([] { ... });                   // on a V-asio thread
//   asio::io_context& loop = service->NextIoContext();
//   auto channel = service->CreateChannel(target.encrypt_traffic(),
//                                         target.host(), loop);
//
// One loop per thread rather than one loop shared by all threads: a loop
// run by several threads wakes another of them for every completion it
// handles, so that one keeps watching the sockets; that wake-up costs more
// than a small request's round trip on a busy machine. An owner keeps its
// sockets and timers on one loop (NextIoContext deals the loops out in
// turn), so its completions never wait for another thread.
//
// After each handler a loop polls for the next one for a few tens of
// microseconds before it parks (net/busy_poll.h): a connection's response
// usually follows soon after its request, and a loop that never slept
// needs no wake-up.
//
// A timer re-armed every second keeps each loop from running out of work
// while the service lives. The destructor stops them and joins the threads,
// which return once their loop has no work left: owners of sockets and
// timers on the service close or cancel them first.
//
// Thread-safety: every method may be called from any thread. Handlers of
// different owners may run in parallel on the service's threads; an owner
// that needs its handlers serialised provides that itself (one loop's
// handlers run one at a time, but an owner should not rely on it).

#ifndef VARNELO_NET_ASIO_SERVICE_H_
#define VARNELO_NET_ASIO_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "net/abstract_socket_channel.h"
#include "net/ssl_options.h"

namespace varnelo::rpc {

class AsioService {
 public:
  // `options` may be null, which is TLS not set up. `nr_threads` must be
  // positive.
  AsioService(std::shared_ptr<SSLOptions> options, int nr_threads);
  // Two threads per usable CPU.
  explicit AsioService(std::shared_ptr<SSLOptions> options);
  // Stops the tick and joins the threads. Run on one of the service's own
  // threads (a handler dropped the last reference) it detaches them
  // instead; they end once the loop has no work left.
  ~AsioService();

  AsioService(const AsioService&) = delete;
  AsioService& operator=(const AsioService&) = delete;

  // The first thread's loop.
  asio::io_context& io_context();
  // The loops in turn, one per call: where an owner keeps its sockets and
  // timers.
  asio::io_context& NextIoContext();
  int thread_count() const { return static_cast<int>(threads_.size()); }

  // Runs `work` once on one of the service's threads (each in turn).
  void Post(std::function<void()> work);

  // A new, unconnected channel on this service's loop for a target at
  // `peer_name` (host name or address text), owned by the caller. With TLS
  // set up a TLS channel whose handshake verifies the server's chain and
  // `peer_name`, configured for `traffic_encryption`; otherwise a TCP
  // channel. Throws VarneloException when the target requires encryption
  // but TLS is not set up, and what the TLS set-up throws (unreadable
  // certificates): the caller fails that connection, not the process.
  std::unique_ptr<AbstractSocketChannel> CreateChannel(
      bool traffic_encryption, const std::string& peer_name);
  // The same on `io_context`, one of this service's loops.
  std::unique_ptr<AbstractSocketChannel> CreateChannel(
      bool traffic_encryption, const std::string& peer_name,
      asio::io_context& io_context);

 private:
  struct Loop;

  static void Run(const std::shared_ptr<Loop>& loop, const std::string& name);
  static void Tick(const std::shared_ptr<Loop>& loop);

  const std::shared_ptr<SSLOptions> options_;
  // One per thread, shared with it, so that a thread detached by a
  // destructor running on it still has its loop.
  std::vector<std::shared_ptr<Loop>> loops_;
  std::atomic<uint32_t> next_loop_{0};
  std::vector<std::thread> threads_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_ASIO_SERVICE_H_
