// Copyright the libvarnelo authors.

// asio's handlers use std::atomic_thread_fence, which GCC cannot
// instrument under ThreadSanitizer and warns about; the fences order
// nothing that TSan would otherwise miss here.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "util/status/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <strings.h>

#include "base/exceptions.h"
#include "metrics/scalar_metrics.h"
#include "tasks/thread_pool_executor.h"
#include "base/log.h"

namespace varnelo {
namespace {

constexpr char kCrlf[] = "\r\n";

// The URL of the port served in this process, for StatusUrl.
struct PublishedStatusUrl {
  Mutex mu;
  std::string url GUARDED_BY(mu);
};

PublishedStatusUrl& StatusUrlState() {
  static PublishedStatusUrl* const state = new PublishedStatusUrl;
  return *state;
}

StringMetric* StatusUrlMetric() {
  static StringMetric* const metric = new StringMetric(
      "/client/status_url", "URL on which the client web server is listening");
  return metric;
}

// Registered when the library is loaded.
const bool kStatusUrlMetricRegistered = (StatusUrlMetric(), true);

void PublishStatusUrl(const std::string& url) {
  {
    PublishedStatusUrl& state = StatusUrlState();
    MutexLock lock(&state.mu);
    state.url = url;
  }
  StatusUrlMetric()->Set(url);
}

std::string ErrorResponse(const char* status) {
  return std::string("HTTP/1.1 ") + status + kCrlf +
         "Content-Length: 0" + kCrlf + "Connection: close" + kCrlf + kCrlf;
}

bool IsWildcard(const std::string& address) {
  return address == "0.0.0.0" || address == "::" || address == "::0";
}

std::string UrlHost(const std::string& address) {
  if (IsWildcard(address)) {
    char name[256] = "";
    if (gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') {
      return name;
    }
    return "localhost";
  }
  if (address.find(':') != std::string::npos) return "[" + address + "]";
  return address;
}

std::string TrimSpaces(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool HasToken(const std::string& value, const char* token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string item = TrimSpaces(value.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (strcasecmp(item.c_str(), token) == 0) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// What the connection needs of one request head.
struct RequestHead {
  std::string method;
  std::string path;
  bool keep_alive = false;
  int64_t content_length = 0;
  bool chunked = false;
};

// Parses "METHOD SP target SP HTTP/1.x" and the header lines; false when
// the head is malformed.
bool ParseHead(const std::string& head, RequestHead* request) {
  size_t line_end = head.find(kCrlf);
  if (line_end == std::string::npos) return false;
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1 || sp1 == 0) return false;
  request->method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  for (char c : request->method) {
    if (c < 'A' || c > 'Z') return false;
  }
  if (target.empty() || target[0] != '/' ||
      target.find_first_of(" \t") != std::string::npos) {
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  request->path = target.substr(0, target.find('?'));
  request->keep_alive = version == "HTTP/1.1";

  bool has_length = false;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find(kCrlf, pos);
    if (end == std::string::npos) return false;
    if (end == pos) break;  // the empty line
    std::string header = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = header.find(':');
    if (colon == std::string::npos || colon == 0 ||
        header.find_first_of(" \t") < colon) {
      return false;
    }
    std::string name = header.substr(0, colon);
    std::string value = TrimSpaces(header.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Connection") == 0) {
      if (HasToken(value, "close")) request->keep_alive = false;
      if (HasToken(value, "keep-alive") && version == "HTTP/1.1") {
        request->keep_alive = true;
      }
    } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      int64_t length = std::stoll(value);
      if (has_length && length != request->content_length) return false;
      has_length = true;
      request->content_length = length;
    } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      request->chunked = true;
    }
  }
  return true;
}

}  // namespace

// One accepted connection; lives while an operation on it is pending.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpListener* listener, asio::ip::tcp::socket socket)
      : listener_(listener),
        socket_(std::move(socket)),
        timer_(*listener->io_),
        buffer_(listener->limits_.max_header_bytes) {}

  void Start() { ReadHead(); }

  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    listener_->connections_.erase(shared_from_this());
  }

 private:
  void ArmTimer() {
    timer_.expires_after(
        std::chrono::milliseconds(listener_->limits_.read_timeout_ms));
    auto self = shared_from_this();
    timer_.async_wait([self](const asio::error_code& error) {
      if (error) return;  // cancelled: the read finished in time
      self->Reply(ErrorResponse("408 Request Timeout"), false);
    });
  }

  void ReadHead() {
    ArmTimer();
    auto self = shared_from_this();
    asio::async_read_until(
        socket_, buffer_, "\r\n\r\n",
        [self](const asio::error_code& error, size_t bytes) {
          self->OnHead(error, bytes);
        });
  }

  void OnHead(const asio::error_code& error, size_t bytes) {
    if (closed_) return;
    if (error == asio::error::not_found) {
      // The buffer filled before the head ended.
      Reply(ErrorResponse("431 Request Header Fields Too Large"), false);
      return;
    }
    if (error) {
      Close();
      return;
    }
    std::string head(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + bytes);
    buffer_.consume(bytes);
    RequestHead request;
    if (!ParseHead(head, &request)) {
      Reply(ErrorResponse("400 Bad Request"), false);
      return;
    }
    if (request.chunked) {
      Reply(ErrorResponse("411 Length Required"), false);
      return;
    }
    if (request.content_length >
        static_cast<int64_t>(listener_->limits_.max_body_bytes)) {
      Reply(ErrorResponse("413 Content Too Large"), false);
      return;
    }
    request_ = request;
    DiscardBody(static_cast<size_t>(request.content_length));
  }

  // A GET has no use for a body; it is read so that the next request on
  // the connection starts at the right byte.
  void DiscardBody(size_t remaining) {
    size_t buffered = std::min(remaining, buffer_.size());
    buffer_.consume(buffered);
    remaining -= buffered;
    if (remaining == 0) {
      timer_.cancel();
      Answer();
      return;
    }
    auto self = shared_from_this();
    socket_.async_read_some(
        asio::buffer(scratch_.data(), std::min(remaining, scratch_.size())),
        [self, remaining](const asio::error_code& error, size_t bytes) {
          if (self->closed_) return;
          if (error) {
            self->Close();
            return;
          }
          self->DiscardBody(remaining - bytes);
        });
  }

  void Answer() {
    if (request_.method != "GET") {
      std::string response = std::string("HTTP/1.1 405 Method Not Allowed") +
                             kCrlf + "Allow: GET" + kCrlf +
                             "Content-Length: 0" + kCrlf + kCrlf;
      Reply(response, request_.keep_alive);
      return;
    }
    Reply(listener_->handler_(request_.path), request_.keep_alive);
  }

  void Reply(std::string response, bool keep_alive) {
    if (closed_) return;
    timer_.cancel();
    if (!keep_alive &&
        response.find("\r\nConnection: close\r\n") == std::string::npos) {
      size_t line_end = response.find(kCrlf);
      if (line_end != std::string::npos) {
        response.insert(line_end + 2, "Connection: close\r\n");
      }
    }
    response_ = std::move(response);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(response_),
                      [self, keep_alive](const asio::error_code& error,
                                         size_t) {
                        if (self->closed_) return;
                        if (error || !keep_alive) {
                          self->Close();
                          return;
                        }
                        self->ReadHead();
                      });
  }

  HttpListener* const listener_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  asio::streambuf buffer_;
  std::array<char, 4096> scratch_;
  RequestHead request_;
  std::string response_;
  bool closed_ = false;
};

HttpListener::HttpListener(asio::io_context* io, const HttpLimits& limits,
                           RawHandler handler)
    : io_(io), limits_(limits), handler_(std::move(handler)), acceptor_(*io) {}

HttpListener::~HttpListener() = default;

uint16_t HttpListener::Bind(const std::string& address, uint16_t port) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  return acceptor_.local_endpoint().port();
}

void HttpListener::AcceptAndRun() { Accept(); }

void HttpListener::Accept() {
  acceptor_.async_accept(
      [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (error) {
          if (!acceptor_.is_open()) return;  // stopped
          Accept();
          return;
        }
        auto connection =
            std::make_shared<HttpConnection>(this, std::move(socket));
        connections_.insert(connection);
        connection->Start();
        Accept();
      });
}

void HttpListener::Stop() {
  asio::post(*io_, [this] { CloseAll(); });
}

void HttpListener::CloseAll() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  auto connections = connections_;
  for (const auto& connection : connections) connection->Close();
}

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::GetAddress() const {
  MutexLock lock(&address_mu_);
  return address_;
}

std::string HttpServer::StatusUrl() {
  PublishedStatusUrl& state = StatusUrlState();
  MutexLock lock(&state.mu);
  return state.url;
}

std::string HttpServer::ServeRequest(const HttpRequestHandler& handler,
                                     const std::string& path) {
  std::string content_type;
  std::string body;
  try {
    body = handler(path, &content_type);
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Status page " << path << " failed: " << e.what();
    return ErrorResponse("500 Internal Server Error");
  } catch (...) {
    VN_LOG(kLogError) << "Status page " << path << " failed";
    return ErrorResponse("500 Internal Server Error");
  }
  if (body.empty()) {
    return std::string("HTTP/1.1 404 Not Found") + kCrlf +
           "Content-Length: 0" + kCrlf + kCrlf;
  }
  std::string response = std::string("HTTP/1.1 200 OK") + kCrlf;
  response += "Content-Length: " + std::to_string(body.size()) + kCrlf;
  response += "Content-Type: " + content_type + kCrlf + kCrlf;
  response += body;
  return response;
}

bool HttpServer::TryPort(const std::string& address, int port,
                         std::string* error) {
  io_ = std::make_unique<asio::io_context>();
  HttpRequestHandler handler = handler_;
  listener_ = std::make_unique<HttpListener>(
      io_.get(), limits_, [handler](const std::string& path) {
        return ServeRequest(handler, path);
      });
  try {
    uint16_t used = listener_->Bind(address, static_cast<uint16_t>(port));
    VN_CHECK(used == port) << "bound " << used << " instead of " << port;
  } catch (const std::system_error& e) {
    *error = e.what();
    listener_.reset();
    io_.reset();
    return false;
  }
  listener_->AcceptAndRun();
  return true;
}

void HttpServer::Start(const std::string& address, int port,
                       HttpRequestHandler handler) {
  Stop();
  VN_THROW_UNLESS(port <= 65535, "Port " << port << " is out of range.");
  if (port > 0 && IsPortInUse(port)) {
    VN_THROW_UNLESS(false, "Port " << port << " already in use.");
  }
  std::string bind_address = address.empty() ? kDefaultAddress : address;
  handler_ = std::move(handler);
  {
    MutexLock lock(&address_mu_);
    address_ = bind_address;
  }
  std::string error;
  bool bound = false;
  if (port > 0) {
    port_.store(port);
    bound = TryPort(bind_address, port, &error);
    VN_THROW_UNLESS(bound, "HTTP server start failed on port " << port << ": "
                                                              << error);
  } else {
    for (int attempt = 1;
         attempt <= kSearchPorts + kRandomPorts && !bound; ++attempt) {
      int candidate = attempt <= kSearchPorts
                          ? kFirstSearchPort + attempt - 1
                          : rand() % 64512 + 1024;
      if (IsPortInUse(candidate)) continue;
      port_.store(candidate);
      bound = TryPort(bind_address, candidate, &error);
      if (!bound) {
        VN_LOG(kLogInfo) << "HTTP server start failed on port " << candidate
                         << ": " << error << ". Trying a different port";
      }
    }
    if (!bound) {
      VN_LOG(kLogError) << "Could not start HTTP server.";
      return;
    }
  }
  PublishStatusUrl("http://" + UrlHost(bind_address) + ":" +
                   std::to_string(port_.load()) + "/");
  VN_LOG(kLogInfo) << "HTTP server started on port " << port_.load();
  running_.store(true);
  if (!pool_) pool_ = std::make_unique<ThreadPoolExecutor>("httprunner", 1);
  asio::io_context* io = io_.get();
  pool_->Add("HttpServer::Run", [io] { io->run(); });
}

void HttpServer::Stop() {
  if (!listener_) return;
  listener_->Stop();
  // The event loop returns once the listener and connections are closed.
  pool_->WaitUntilIdle();
  listener_.reset();
  io_.reset();
  running_.store(false);
  // The URL must not name a port that nobody serves any more.
  PublishStatusUrl(std::string());
}

bool IsPortInUse(int port) {
  if (port <= 0 || port > 65535) return false;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                         static_cast<uint16_t>(port)),
                 error);
  asio::error_code ignored;
  socket.close(ignored);
  return !error;
}

}  // namespace varnelo
