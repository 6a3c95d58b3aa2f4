// Copyright the libvarnelo authors.
//
// One accepted connection of the test peer, over plain TCP or TLS: reads
// frames, hands each request to the peer's handlers and writes the answers
// the way the current misbehaviours say (late, dribbled, coalesced, cut off,
// or not at all), with keep-alives between them when asked to.
//
// Thread-safety: everything runs on the connection's I/O thread (the one
// thread of its io_context); Close and KeepAliveChanged post there and may
// be called from any thread.

#ifndef VARNELO_TESTING_CLUSTER_PEER_CONNECTION_H_
#define VARNELO_TESTING_CLUSTER_PEER_CONNECTION_H_

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>

#include "peer_state.h"

namespace varnelo::cluster {

using TcpStream = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Starts serving a connection; the connection keeps itself alive while it
// has work pending and unregisters when it ends.
void ServeTcpConnection(std::shared_ptr<PeerState> state, TcpStream socket);
void ServeTlsConnection(std::shared_ptr<PeerState> state, TcpStream socket,
                        asio::ssl::context& context);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_PEER_CONNECTION_H_
