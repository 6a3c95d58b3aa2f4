// Copyright the libvarnelo authors.
//
// The embedded HTTP/1.1 server of the status pages.
//
// HttpServer::Start picks a port (the configured one, else the first free
// one from 55000 to 55099, then up to five random ones), binds it on the
// given address (the loopback interface when none is given: the pages show
// users, paths, command lines and logs and have no login) and serves every
// GET request on one thread, "httprunner", one request at a time, through
// the handler. An empty body answers 404; a handler that throws answers 500
// and the server goes on.
//
// HttpListener is the small server underneath: it binds, accepts and runs
// on a given io_context, keeps connections alive, bounds request sizes and
// read times, and can be stopped from any thread.
//
// Thread-safety: Start and Stop are called from one controlling thread;
// GetPort, GetAddress, IsRunning and StatusUrl may be called from any
// thread. HttpListener's methods other than Stop run on its io_context.

#ifndef VARNELO_UTIL_STATUS_HTTP_SERVER_H_
#define VARNELO_UTIL_STATUS_HTTP_SERVER_H_

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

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
};

class HttpConnection;

class HttpListener {
 public:
  // handler answers GET requests with a whole raw response
  // (status line, headers, body).
  using RawHandler = std::function<std::string(const std::string& path)>;

  HttpListener(asio::io_context* io, const HttpLimits& limits,
               RawHandler handler);
  ~HttpListener();

  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds address:port (port 0: any free port) with address reuse and
  // returns the bound port. Throws std::system_error.
  uint16_t Bind(const std::string& address, uint16_t port);
  // Starts accepting; returns at once, the io_context does the work.
  void AcceptAndRun();
  // Closes the listener and every connection; callable from any thread.
  // The io_context then runs out of work.
  void Stop();

 private:
  friend class HttpConnection;

  void Accept();
  void CloseAll();

  asio::io_context* const io_;
  const HttpLimits limits_;
  const RawHandler handler_;
  asio::ip::tcp::acceptor acceptor_;
  // Touched on the io_context only.
  std::set<std::shared_ptr<HttpConnection>> connections_;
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

  // Builds the raw answer to one request; exposed for the listener.
  static std::string ServeRequest(const HttpRequestHandler& handler,
                                  const std::string& path);

 private:
  // Binds and starts listening on port; false when binding failed.
  bool TryPort(const std::string& address, int port, std::string* error);

  HttpLimits limits_;
  HttpRequestHandler handler_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<HttpListener> listener_;
  // One thread, "httprunner", that runs the event loop and every request.
  std::unique_ptr<ThreadPoolExecutor> pool_;
  mutable Mutex address_mu_;
  std::string address_ GUARDED_BY(address_mu_);
  std::atomic<int> port_{0};
  std::atomic<bool> running_{false};
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool IsPortInUse(int port);

}  // namespace varnelo

#endif  // VARNELO_UTIL_STATUS_HTTP_SERVER_H_
