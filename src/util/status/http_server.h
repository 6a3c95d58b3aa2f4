// Copyright the libvarnelo authors.
//
// The embedded HTTP/1.1 server of the status pages.
//
// HttpServer::Start picks a port (the configured one, else the first free
// one from 55000 to 55099, then up to five random ones), binds it on the
// given address (the loopback interface when none is given: the pages show
// users, paths, command lines and logs and have no login) and answers every
// GET request through the handler. The threads of "httprunner" each run
// one event loop; a connection stays on the loop it was handed at accept,
// and the loop renders the pages that render quickly itself. Pages that
// have been seen to take long (PageRenderCosts) render on a few threads of
// their own, "httprender", so that a slow page holds up only its own
// client, and is not rendered for a client that has reset or left. An
// empty body answers 404; a handler that throws answers 500, closes that
// connection, and the server goes on.
//
// HttpListener is the small server underneath: it binds, accepts on the
// first of the io_contexts it is given and spreads the connections over
// all of them, keeps connections alive, bounds request sizes, read and
// write times, connections and renders, and can be stopped from any
// thread. At the connection cap it closes the connection that has waited
// longest for its next request to make room for a new client, so that
// idle keep-alive connections never keep anybody out; only connections
// that are busy with a request hold the cap.
//
// Thread-safety: Start, Stop and SetLimits are called from one controlling
// thread; GetPort, GetAddress, IsRunning and StatusUrl may be called from
// any thread. A connection is served on its own io_context only; accepting
// runs on the first one. The handler runs on every io_context and on the
// render executor for slow pages, several calls at once.

#ifndef VARNELO_UTIL_STATUS_HTTP_SERVER_H_
#define VARNELO_UTIL_STATUS_HTTP_SERVER_H_

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/status/page_render_costs.h"

namespace varnelo {

class Executor;
class ThreadPoolExecutor;

// (request path without query, content type out) -> body.
using HttpRequestHandler =
    std::function<std::string(const std::string&, std::string*)>;

struct HttpLimits {
  // Request line and headers together.
  size_t max_header_bytes = 16 * 1024;
  // A GET body is read and dropped up to this size.
  size_t max_body_bytes = 64 * 1024;
  // Time for a whole request to arrive, and for an idle keep-alive
  // connection before it is closed.
  int64_t read_timeout_ms = 10000;
  // Time an answer may go without the client taking a byte of it before
  // the connection is dropped with everything queued for it.
  int64_t write_timeout_ms = 10000;
  // Connections served at once. At the cap the connection idle longest
  // is closed for the next client; while all are busy with a request,
  // further clients wait in the listen queue until one closes or goes
  // idle.
  int max_connections = 512;
  // Slow pages rendered at once beside the event loops.
  int max_renders = 4;
  // Event loops, each on a thread of its own, that share the connections:
  // a request costs the loop a few system calls, so one loop falls behind
  // many keep-alive clients long before the machine does.
  int event_loops = 4;
};

// One answer. The head is the status line, "Content-Length", the other
// headers in order, and "Connection: close" when the connection ends after
// this answer.
struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;

  // An answer without a body that ends the connection.
  static HttpResponse Error(int status, const char* reason);
  std::string Head() const;
};

class HttpConnection;

class HttpListener {
 public:
  // Clients accepted past the connection cap that wait at once for room.
  static constexpr int kMaxParked = 16;

  // Answers a GET of `path` (without the query string).
  using Handler = std::function<HttpResponse(const std::string& path)>;

  // Connections are served on `loops` (at least one; the first also
  // accepts), each of which must be run by one thread until it runs out
  // of work after Stop. Slow pages render on `renderer`, which must
  // outlive the listener.
  HttpListener(const std::vector<asio::io_context*>& loops,
               const HttpLimits& limits, Executor* renderer, Handler handler);
  ~HttpListener();

  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds address:port (port 0: any free port) with address reuse and
  // returns the bound port. Throws std::system_error, with
  // asio::error::address_in_use when something else holds the port.
  uint16_t Bind(const std::string& address, uint16_t port);
  // Starts accepting; returns at once, the io_context does the work.
  void AcceptAndRun();
  // Closes the listener and every connection; callable from any thread.
  // Each io_context then runs out of work once its renders under way end.
  void Stop();

 private:
  friend class HttpConnection;

  // One io_context and the connections it serves; touched on it only.
  struct Loop {
    explicit Loop(asio::io_context* context)
        : io(context), work(asio::make_work_guard(*context)) {}
    asio::io_context* const io;
    // Keeps the loop running while it has no connection, until Stop.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::set<std::shared_ptr<HttpConnection>> connections;
    bool stopped = false;
  };

  // On the first loop.
  void Accept();
  void OnAccepted(const asio::error_code& error, asio::ip::tcp::socket socket,
                  Loop* loop);
  // Accepting again after the process ran out of descriptors.
  void BackOff();
  // Serves an accepted connection on `loop`.
  void Hand(Loop* loop, std::shared_ptr<HttpConnection> connection);
  // A connection closed or went idle somewhere while accepting waited.
  void Resume();
  // Serves parked clients where connections have closed for them, asks
  // idle connections to close for the others, and accepts on while few
  // are parked.
  void MakeRoom();
  // Asks the connection idle longest to close, and MakeRoom to run again
  // once it has; false when none is idle, and the next one that goes idle
  // resumes.
  bool CloseLongestIdle() EXCLUDES(idle_mu_);
  void StopAccepting();
  // On the connection's loop.
  void Adopt(Loop* loop, std::shared_ptr<HttpConnection> connection);
  void Forget(Loop* loop, const std::shared_ptr<HttpConnection>& connection);
  void CloseAll(Loop* loop);
  // The connection waits for its next request, or no longer does.
  void ListIdle(HttpConnection* connection) EXCLUDES(idle_mu_);
  void UnlistIdle(HttpConnection* connection) EXCLUDES(idle_mu_);
  // A slot may have come free: accepting goes on if it waited.
  void ResumeIfPaused();

  const HttpLimits limits_;
  Executor* const renderer_;
  const Handler handler_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // Shared by the loops.
  PageRenderCosts render_costs_;
  // Connections accepted and not yet closed, on every loop.
  std::atomic<int> open_connections_{0};
  // Set by the first loop when accepting waits for a connection to close
  // (past the cap, or out of descriptors); whoever clears it resumes it.
  std::atomic<bool> accept_paused_{false};

  // A connection waiting for its next request, and its count of such
  // waits when it went on the list: a connection that became busy and
  // idle again since it was picked is not closed for having been idle.
  struct IdleEntry {
    HttpConnection* connection = nullptr;
    std::weak_ptr<HttpConnection> owner;
    Loop* loop = nullptr;
    uint64_t idle_round = 0;
  };
  using IdleList = std::list<IdleEntry>;
  // Leaf lock: nothing else is taken while it is held.
  Mutex idle_mu_;
  // Idle connections in the order they went idle, longest idle first. A
  // connection is on the list from the moment it waits for a request
  // head with nothing of it read until a head arrives, it is picked to
  // close, or it closes; while it is listed it is alive.
  IdleList idle_ GUARDED_BY(idle_mu_);
  // Where each listed connection stands in idle_.
  std::unordered_map<HttpConnection*, IdleList::iterator> idle_positions_
      GUARDED_BY(idle_mu_);
  // Accepting waits at the cap with no idle connection to close.
  bool waiting_for_idle_ GUARDED_BY(idle_mu_) = false;
  // The rest is touched on the first loop only.
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_timer_;
  // An accept is pending, or a back-off wait before one.
  bool accepting_ = false;
  // Clients accepted past the cap, counted in open_connections_ and not
  // yet served, first come first; at most kMaxParked, so that several
  // idle connections close for them at once.
  std::deque<std::pair<Loop*, std::shared_ptr<HttpConnection>>> parked_;
  // Idle connections asked to close for parked clients, not yet done.
  int closing_for_parked_ = 0;
  int64_t backoff_ms_ = 0;
  bool stopped_ = false;
  // The loop that gets the next connection.
  size_t next_loop_ = 0;
};

class HttpServer {
 public:
  static constexpr int kFirstSearchPort = 55000;
  static constexpr int kSearchPorts = 100;
  static constexpr int kRandomPorts = 5;
  static constexpr char kDefaultAddress[] = "127.0.0.1";

  HttpServer();
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Returns once the server listens or every port attempt has failed.
  // Throws VarneloException when a configured port (1..65535) is in use,
  // out of range, or cannot be bound.
  void Start(const std::string& address, int port, HttpRequestHandler handler);
  // Stops listening, closes the connections and waits for the server's
  // thread. Does nothing when not started.
  void Stop();

  void SetLimits(const HttpLimits& limits) { limits_ = limits; }
  int GetPort() const { return port_.load(); }
  std::string GetAddress() const;
  bool IsRunning() const { return running_.load(); }

  // "http://<host>:<port>/" of the port served in this process; empty
  // while none is.
  static std::string StatusUrl();

  // Builds the answer to one request; exposed for the listener.
  static HttpResponse ServeRequest(const HttpRequestHandler& handler,
                                   const std::string& path);

 private:
  // Binds and starts listening on port; on failure returns the error.
  std::error_code TryPort(const std::string& address, int port,
                          std::string* error);

  HttpLimits limits_;
  HttpRequestHandler handler_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::unique_ptr<HttpListener> listener_;
  // "httprunner": one thread per event loop.
  std::unique_ptr<ThreadPoolExecutor> pool_;
  int pool_threads_ = 0;
  // "httprender": limits_.max_renders threads for the pages.
  std::unique_ptr<ThreadPoolExecutor> render_pool_;
  mutable Mutex address_mu_;
  std::string address_ GUARDED_BY(address_mu_);
  std::atomic<int> port_{0};
  std::atomic<bool> running_{false};
};

// True when something accepts TCP connections on 127.0.0.1:port. A probe
// only: binding is what decides whether a port is free.
bool IsPortInUse(int port);

}  // namespace varnelo

#endif  // VARNELO_UTIL_STATUS_HTTP_SERVER_H_
