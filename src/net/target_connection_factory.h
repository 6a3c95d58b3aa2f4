// Copyright the libvarnelo authors.
//
// rpc::TargetConnectionFactory: how a connection pool opens connections to
// its target. The multi-core client's factory makes connection handles on
// its I/O service; tests may make their own connections.
//
// Thread-safety: both operations may be called from any thread; a pool
// calls CreateConnection with its own mutex held, so a factory must not
// call back into the pool.

#ifndef VARNELO_NET_TARGET_CONNECTION_FACTORY_H_
#define VARNELO_NET_TARGET_CONNECTION_FACTORY_H_

#include <functional>
#include <memory>

#include "net/target_connection.h"
#include "net/target_descriptor.h"

namespace varnelo::rpc {

class TargetConnectionFactory {
 public:
  virtual ~TargetConnectionFactory() = default;

  // A new connection to `target` that has started connecting (never
  // empty). `on_close` is called exactly once, when its close completes;
  // it takes no lock, and may run on any thread, even before
  // CreateConnection returns.
  virtual std::shared_ptr<TargetConnection> CreateConnection(
      const TargetDescriptor& target, std::function<void()> on_close) = 0;

  // Whether this client can encrypt: its TLS options were enabled when the
  // factory was made.
  virtual bool HasTlsSetup() = 0;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_TARGET_CONNECTION_FACTORY_H_
