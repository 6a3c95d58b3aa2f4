// Copyright the libvarnelo authors.
//
// rpc::EndpointSubscriber: what a connection offers the endpoint monitor.
// A connection subscribes to the endpoint it talks to (under its own
// address as the key) and is told when the endpoint is declared dead,
// comes back, or the service behind it was restarted. The endpoint holds a
// subscriber only weakly, so a connection may go away without telling.
//
// Thread-safety: both operations are called from threads of the monitor
// (its refresh on the timer pool, ping answers on an I/O thread) and of
// other connections, at any time while the subscriber lives.

#ifndef VARNELO_NET_ENDPOINT_SUBSCRIBER_H_
#define VARNELO_NET_ENDPOINT_SUBSCRIBER_H_

#include <cstdint>

#include "base/expected.h"

namespace varnelo::rpc {

class EndpointSubscriber {
 public:
  virtual ~EndpointSubscriber() = default;

  // The endpoint's verdict changed to `alive`, or (alive and `restarted`)
  // the service behind it started anew. It may be called with a lock of
  // the monitor held: it must return at once, hand the reaction to the
  // connection's own event loop and never call back into the monitor.
  virtual void OnEndpointStateChange(bool alive, bool restarted) noexcept = 0;

  // The local port of the subscriber's connection, or why it has none.
  // Called with the endpoint's mutex held: it must not call into the
  // endpoint.
  virtual Expected<uint16_t> GetLocalPort() = 0;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_ENDPOINT_SUBSCRIBER_H_
