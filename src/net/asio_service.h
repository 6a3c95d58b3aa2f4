// Copyright the libvarnelo authors.
//
// rpc::AsioService: a pool of I/O threads ("V-asio-0", "V-asio-1", ...)
// running one asio event loop, for the network work that has no event loop
// of its own: pings, the endpoint monitor and the multi-core client's
// connections. It makes the socket channels of those connections on its
// loop and runs posted work.
//
//   auto service = std::make_shared<rpc::AsioService>(ssl_options, 1);
//   service->Post([] { ... });                   // on a V-asio thread
//   auto channel = service->CreateChannel(target.encrypt_traffic(),
//                                         target.host());
//
// A timer re-armed every second keeps the loop from running out of work
// while the service lives. The destructor stops it and joins the threads,
// which return once the loop has no work left: owners of sockets and timers
// on the service close or cancel them first.
//
// Thread-safety: every method may be called from any thread. Handlers of
// different operations may run in parallel on the service's threads; an
// owner that needs its handlers serialised provides that itself.

#ifndef VARNELO_NET_ASIO_SERVICE_H_
#define VARNELO_NET_ASIO_SERVICE_H_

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

  asio::io_context& io_context();
  int thread_count() const { return static_cast<int>(threads_.size()); }

  // Runs `work` once on one of the service's threads.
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

 private:
  struct Loop;

  static void Run(const std::shared_ptr<Loop>& loop, const std::string& name);
  static void Tick(const std::shared_ptr<Loop>& loop);

  const std::shared_ptr<SSLOptions> options_;
  // Shared with the threads, so that a thread detached by a destructor
  // running on it still has its loop.
  const std::shared_ptr<Loop> loop_;
  std::vector<std::thread> threads_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_ASIO_SERVICE_H_
