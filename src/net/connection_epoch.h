// Copyright the libvarnelo authors.
//
// rpc::ConnectionEpoch: what an answer tells about the run of the service
// that gave it, so that a sync can tell whether it reached the run that
// took the writes it vouches for.
//
// Every connection of the default client (ClientConnection) takes a
// connection number from one process-wide sequence when its first answer
// arrives; a reconnect starts without one. Not when it is established: the
// kernel completes a connection before the service takes it from the
// listening socket, and a socket that outlives a run of the service (one
// handed over across a restart, or a listener kept across a simulated
// crash) gives a connection established under one run to the next. An
// answer shows that the run which serves the connection had taken it.
// Every attempt of a request reads the newest number handed out so far
// when the client takes it, and its connection reads it again just before
// writing it. An answer carries its endpoint's id, the number of the
// connection that carried it and that newest number of its request.
//
// Two facts of a service behind one endpoint (host and port) make it work:
// one run serves the endpoint at a time, and a connection that a run took
// lives and dies with it, so every answer on one connection comes from one
// run, and that run is alive from the connection's first answer until its
// last. Hence a sync answered on connection X reached the run that
// answered a write w of the same endpoint when
//   (a) w was answered on X itself, or
//   (b) X's first answer came before w's request left (X's number is at
//       most the newest number w read): the run of X was alive from before
//       w was sent until the sync was answered, and w's answer came in
//       between; or
//   (c) the connection that answered w answered a request that left after
//       X's first answer (it keeps the newest number its answers had read,
//       ConnectionEpoch::answered): its run was alive then, and so was
//       X's, and two runs of one endpoint are never alive at once.
// None needs the client to notice when a connection ends, so a reset
// noticed late by some connection changes nothing. A write that an earlier
// run answered is never vouched for by a later run: a connection of the
// later run first answers after the earlier run ended, so after every
// request that run answered left (not (b)); it is another connection (not
// (a)); and the earlier run's connections answer nothing that left after
// it ended (not (c)). The multi-core client's connections (ConnectionHandle)
// are numbered when established and keep no `answered`: (a) only.
//
// Endpoint ids tell endpoints apart (a run of one service says nothing of
// another's); an endpoint object that the monitor lets go of and makes
// anew for the same address gets a new id, which only errs on the safe
// side. An endpoint id of 0: the transport cannot tell (nothing checked).
//
// The run itself, where pings tell it. A service answers a ping with its
// start time, one value per run that grows from run to run. Every attempt
// also keeps the start time of the newest ping answer its endpoint had
// when the request left (`run_at_send`, 0: none yet): that run was alive
// at some time before the request left. A ping sent after a sync's answer
// arrived (MonitoredEndpoint::ProbeRun) names a run alive after the sync
// was answered. When the two name the same run, that run was alive from
// before the write left until after the sync was answered, and as two
// runs of one endpoint are never alive at once it answered both: the sync
// vouches for the write (SameRunByPing). This covers what rules (a) to (c)
// cannot: a write and a sync of one run over two connections made one
// after the other (a connection reset, a failover and back). A crash is a
// new run with a later start time, so its loss is never vouched for.
//
// Thread-safety: the functions may be called from any thread; the values
// are copies, `answered` an atomic that its connection raises.

#ifndef VARNELO_NET_CONNECTION_EPOCH_H_
#define VARNELO_NET_CONNECTION_EPOCH_H_

#include <atomic>
#include <cstdint>
#include <memory>

namespace varnelo::rpc {

class MonitoredEndpoint;

struct ConnectionEpoch {
  // MonitoredEndpoint::id() of the answering endpoint; 0: unknown.
  int64_t endpoint = 0;
  // The number of the connection that carried the answer.
  int64_t connection = 0;
  // The newest connection number of the process when the request left.
  int64_t newest_at_send = 0;
  // The answering connection's largest newest_at_send of any request it
  // answered, growing while it lives (null: not kept).
  std::shared_ptr<const std::atomic<int64_t>> answered = nullptr;
  // The default client's socket client whose connection carried the answer
  // (MultiClient): a call sent with that socket client turn
  // (RpcControl::SetSocketClientTurn) to the same target goes over the
  // same connection while it lives. -1: the transport does not tell.
  int64_t socket_client = -1;
  // The service start time of the newest ping answer of the endpoint when
  // the request left; 0: none known.
  int64_t run_at_send = 0;
  // The answering endpoint, to ask after a sync which run is alive.
  std::weak_ptr<MonitoredEndpoint> monitored = {};
};

// Raises `*answered` to `newest_at_send` unless it is larger already.
void RecordAnswer(std::atomic<int64_t>* answered, int64_t newest_at_send);

// A new connection number, larger than every one handed out before.
int64_t NewConnectionNumber();
// The newest connection number handed out so far (0 before the first).
int64_t NewestConnectionNumber();

// Whether a sync answered as `sync` reached the run of the service that
// answered a write as `write`, by rule (a), (b) or (c) above. False when
// either endpoint is unknown.
bool SameRun(const ConnectionEpoch& write, const ConnectionEpoch& sync);

// Whether a write answered as `write` was answered by the run `run` of the
// endpoint `endpoint`, which a ping sent after a sync's answer from that
// endpoint found alive (see above). False when anything is unknown.
bool SameRunByPing(const ConnectionEpoch& write, int64_t endpoint, int64_t run);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CONNECTION_EPOCH_H_
