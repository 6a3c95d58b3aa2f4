// Copyright the libvarnelo authors.
//
// One accepted connection of the test peer, over plain TCP or TLS: reads
// frames, hands each request to the peer's handlers and writes the answers
// the way the current misbehaviours say (late, dribbled, coalesced, cut off,
// or not at all), with keep-alives between them when asked to.
//
// A plain TCP connection is received and served on a thread of its own
// that blocks in its receive, as long as the peer grants one (see
// kMaxReceivingThreads); its answers leave from the thread that has them.
// TLS connections and the plain ones beyond the limit wait in the event
// loop of their I/O thread.
//
// Thread-safety: a connection's own mutex guards its state; whichever
// thread runs its code holds it (the receiving thread, the I/O thread of
// the connection's io_context for timers and asynchronous writes, the
// thread that finishes a deferred answer). Handlers run without it, one
// frame at a time. Close and KeepAliveChanged post to the I/O thread and
// may be called from any thread.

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
