// Copyright the libvarnelo authors.

// asio's handlers use std::atomic_thread_fence, which GCC cannot
// instrument under ThreadSanitizer and warns about; the fences order
// nothing that TSan would otherwise miss here.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "util/status/http_server.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "metrics/scalar_metrics.h"
#include "tasks/thread_pool_executor.h"

namespace varnelo {
namespace {

constexpr char kCrlf[] = "\r\n";
// After the last answer of a connection, what the client still sends is
// read and dropped for this long, so that closing does not reset the
// connection before the client has read the answer.
constexpr int64_t kLingerMs = 1000;
// Waits before accepting again once descriptors have run out.
constexpr int64_t kFirstBackOffMs = 20;
constexpr int64_t kLastBackOffMs = 1000;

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

// Outside text in a log line: control characters become \xNN, so that
// nothing a client or a page sends can start a line of its own.
std::string ForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool HasToken(const std::string& value, const char* token) {
  for (const std::string& item : SplitString(value, ",")) {
    if (strcasecmp(Trim(item).c_str(), token) == 0) return true;
  }
  return false;
}

// The characters of a token (method, header name).
bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// Visible ASCII only: no blank, no control character, no byte above 0x7e.
bool IsTargetChar(unsigned char c) { return c > 0x20 && c < 0x7f; }

// A header value may hold tabs and bytes above 0x7f, but no other control
// character.
bool IsValueChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// What the connection needs of one request head.
struct RequestHead {
  std::string method;
  std::string path;
  bool keep_alive = false;
  int64_t content_length = 0;
  bool chunked = false;
};

// Parses "METHOD SP target SP HTTP/1.x" CRLF and the header lines, each
// ending in CRLF, up to the empty line; false when the head is malformed.
// CR and LF appear only as a pair, and nothing carries a NUL or another
// control character, so no part of a request can forge a line in a log.
bool ParseHead(std::string_view head, RequestHead* request) {
  size_t line_end = head.find(kCrlf);
  if (line_end == std::string_view::npos) return false;
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(method.begin(), method.end(),
                   [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return false;
  }
  if (target[0] != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) {
        return IsTargetChar(static_cast<unsigned char>(c));
      })) {
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  request->method = std::string(method);
  request->path = std::string(target.substr(0, target.find('?')));
  request->keep_alive = version == "HTTP/1.1";

  bool has_length = false;
  size_t pos = line_end + 2;
  while (true) {
    size_t end = head.find(kCrlf, pos);
    if (end == std::string_view::npos) return false;
    if (end == pos) return pos + 2 == head.size();  // the empty line
    std::string_view header = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = header.substr(0, colon);
    std::string_view raw_value = header.substr(colon + 1);
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) {
                       return IsTokenChar(static_cast<unsigned char>(c));
                     }) ||
        !std::all_of(raw_value.begin(), raw_value.end(), [](char c) {
          return IsValueChar(static_cast<unsigned char>(c));
        })) {
      return false;
    }
    std::string name_text(name);
    std::string value = Trim(raw_value);
    if (strcasecmp(name_text.c_str(), "Connection") == 0) {
      if (HasToken(value, "close")) request->keep_alive = false;
      if (HasToken(value, "keep-alive") && version == "HTTP/1.1") {
        request->keep_alive = true;
      }
    } else if (strcasecmp(name_text.c_str(), "Content-Length") == 0) {
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      int64_t length = std::stoll(value);
      if (has_length && length != request->content_length) return false;
      has_length = true;
      request->content_length = length;
    } else if (strcasecmp(name_text.c_str(), "Transfer-Encoding") == 0) {
      request->chunked = true;
    }
  }
}

bool IsOutOfDescriptors(const asio::error_code& error) {
  if (error.category() != asio::error::get_system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

HttpResponse HttpResponse::Error(int status, const char* reason) {
  HttpResponse response;
  response.status = status;
  response.reason = reason;
  response.close = true;
  return response;
}

std::string HttpResponse::Head() const {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     kCrlf + "Content-Length: " + std::to_string(body.size()) +
                     kCrlf;
  for (const auto& [name, value] : headers) {
    head += name + ": " + value + kCrlf;
  }
  if (close) head += std::string("Connection: close") + kCrlf;
  head += kCrlf;
  return head;
}

// One accepted connection; lives while an operation on it is pending.
//
// Every step runs on the connection's loop except the render of a slow
// page, which runs on the render executor and reaches back only through
// gone_ and a completion posted to the loop. The connection is in one state at
// a time, and a completion or time-out acts only in the state it was
// started for: a time-out that expired in the same pass as the read it
// guards finds the deadline moved on and does nothing, and the answer
// under way is never touched until its write has completed.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // `socket` belongs to loop's io_context.
  HttpConnection(HttpListener* listener, HttpListener::Loop* loop,
                 asio::ip::tcp::socket socket)
      : listener_(listener),
        loop_(loop),
        socket_(std::move(socket)),
        timer_(*loop->io),
        buffer_(listener->limits_.max_header_bytes) {}

  void Start() {
    // Answers are first sent without waiting; only what the kernel does
    // not take at once waits for the socket.
    asio::error_code error;
    socket_.non_blocking(true, error);
    if (error) {
      Close();
      return;
    }
    ReadHead();
  }

  // Ends the connection at once; a reset when `abort`, so that the kernel
  // drops what is still queued for the client.
  void Close(bool abort = false) {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    listener_->UnlistIdle(this);
    gone_.store(true, std::memory_order_relaxed);
    DisarmTimer();
    ++timer_wait_;
    timer_waiting_ = false;
    asio::error_code ignored;
    timer_.cancel();
    if (abort) {
      socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
    socket_.close(ignored);
    listener_->Forget(loop_, shared_from_this());
  }

  // Closes the connection, as the idle time-out would, when it still
  // waits for the request head it waited for in `idle_round` with nothing
  // of it read; true when it closed.
  bool CloseIfIdle(uint64_t idle_round) {
    if (state_ != State::kReading || reading_body_ || buffer_.size() > 0 ||
        idle_round != idle_round_) {
      return false;
    }
    Close();
    return true;
  }

  HttpListener::Loop* loop() const { return loop_; }
  uint64_t idle_round() const { return idle_round_; }

 private:
  using MonotonicClock = std::chrono::steady_clock;
  enum class State { kReading, kRendering, kWriting, kLingering, kClosed };

  // The one timer guards the deadline of the current step. Moving the
  // deadline does not touch the wait under way (cancelling it would cost
  // a completion per step): when the wait ends before the deadline, it
  // waits again for the rest. A step that ended moved or cleared the
  // deadline, so an expiry that raced its completion acts on nothing.
  void ArmTimer(int64_t timeout_ms) {
    deadline_ = MonotonicClock::now() + std::chrono::milliseconds(timeout_ms);
    if (!timer_waiting_) {
      WaitForDeadline();
    } else if (timer_expiry_ > deadline_) {
      timer_.cancel();  // its completion is superseded by the new wait
      WaitForDeadline();
    }
  }

  void DisarmTimer() { deadline_ = MonotonicClock::time_point::max(); }

  void WaitForDeadline() {
    uint64_t wait = ++timer_wait_;
    timer_waiting_ = true;
    timer_expiry_ = deadline_;
    timer_.expires_at(deadline_);
    auto self = shared_from_this();
    timer_.async_wait([self, wait](const asio::error_code&) {
      if (wait != self->timer_wait_) return;  // a later wait replaced it
      self->timer_waiting_ = false;
      if (self->state_ == State::kClosed ||
          self->deadline_ == MonotonicClock::time_point::max()) {
        return;
      }
      if (MonotonicClock::now() < self->deadline_) {
        self->WaitForDeadline();
        return;
      }
      self->DisarmTimer();
      self->OnTimeout();
    });
  }

  void OnTimeout() {
    switch (state_) {
      case State::kReading:
        // An idle keep-alive connection just goes; a request that is late
        // is told so.
        if (buffer_.size() == 0 && !reading_body_) {
          Close();
        } else {
          asio::error_code ignored;
          socket_.cancel(ignored);  // the read under way
          Write(HttpResponse::Error(408, "Request Timeout"));
        }
        return;
      case State::kWriting:
        Close(/*abort=*/true);
        return;
      case State::kLingering:
        Close();
        return;
      case State::kRendering:
      case State::kClosed:
        return;
    }
  }

  void ReadHead() {
    state_ = State::kReading;
    reading_body_ = false;
    ArmTimer(listener_->limits_.read_timeout_ms);
    // A pipelined request already under way keeps the connection busy.
    if (buffer_.size() == 0) {
      ++idle_round_;
      listener_->ListIdle(this);
    }
    auto self = shared_from_this();
    asio::async_read_until(socket_, buffer_, "\r\n\r\n",
                           [self](const asio::error_code& error, size_t bytes) {
                             if (self->state_ != State::kReading) return;
                             self->OnHead(error, bytes);
                           });
  }

  void OnHead(const asio::error_code& error, size_t bytes) {
    listener_->UnlistIdle(this);
    if (error == asio::error::not_found) {
      // The buffer filled before the head ended.
      Write(HttpResponse::Error(431, "Request Header Fields Too Large"));
      return;
    }
    if (error) {
      Close();
      return;
    }
    auto data = buffer_.data();
    std::string head(asio::buffers_begin(data),
                     asio::buffers_begin(data) + bytes);
    buffer_.consume(bytes);
    RequestHead request;
    if (!ParseHead(head, &request)) {
      Write(HttpResponse::Error(400, "Bad Request"));
      return;
    }
    if (request.chunked) {
      Write(HttpResponse::Error(411, "Length Required"));
      return;
    }
    if (request.content_length >
        static_cast<int64_t>(listener_->limits_.max_body_bytes)) {
      Write(HttpResponse::Error(413, "Content Too Large"));
      return;
    }
    request_ = std::move(request);
    reading_body_ = true;
    DiscardBody(static_cast<size_t>(request_.content_length));
  }

  // A GET has no use for a body; it is read so that the next request on
  // the connection starts at the right byte.
  void DiscardBody(size_t remaining) {
    size_t buffered = std::min(remaining, buffer_.size());
    buffer_.consume(buffered);
    remaining -= buffered;
    if (remaining == 0) {
      Answer();
      return;
    }
    auto self = shared_from_this();
    socket_.async_read_some(
        asio::buffer(scratch_.data(), std::min(remaining, scratch_.size())),
        [self, remaining](const asio::error_code& error, size_t bytes) {
          if (self->state_ != State::kReading) return;
          if (error) {
            self->Close();
            return;
          }
          self->DiscardBody(remaining - bytes);
        });
  }

  void Answer() {
    if (request_.method != "GET") {
      HttpResponse response;
      response.status = 405;
      response.reason = "Method Not Allowed";
      response.headers.emplace_back("Allow", "GET");
      Write(std::move(response));
      return;
    }
    if (listener_->render_costs_.IsSlow(request_.path)) {
      RenderBeside();
    } else {
      RenderHere();
    }
  }

  // A page that renders quickly is rendered on the event loop: handing it
  // to another thread would cost more than the page. Nor is the socket
  // asked first whether the client is still there: that costs every
  // request a system call, more than a quick page rendered for nobody.
  void RenderHere() {
    MonotonicClock::time_point start = MonotonicClock::now();
    HttpResponse response = listener_->handler_(request_.path);
    listener_->render_costs_.Record(request_.path,
                                    MonotonicClock::now() - start);
    Write(std::move(response));
  }

  // A page known to take long is rendered on the render executor, so that
  // it holds up only its own client. Meanwhile the connection keeps
  // reading, so that a client that resets or leaves is noticed and its
  // page, if not begun yet, is never rendered.
  void RenderBeside() {
    state_ = State::kRendering;
    DisarmTimer();
    WatchWhileRendering();
    auto work = asio::make_work_guard(*loop_->io);
    listener_->renderer_->Add(
        "HttpServer::Render",
        [self = shared_from_this(), work, path = request_.path]() mutable {
          HttpResponse response;
          std::optional<MonotonicClock::duration> cost;
          if (!self->gone_.load(std::memory_order_relaxed)) {
            MonotonicClock::time_point start = MonotonicClock::now();
            response = self->listener_->handler_(path);
            cost = MonotonicClock::now() - start;
          }
          asio::io_context* io = self->loop_->io;
          asio::post(*io, [self = std::move(self), path = std::move(path), cost,
                           response = std::move(response)]() mutable {
            if (cost) self->listener_->render_costs_.Record(path, *cost);
            self->OnRendered(std::move(response));
          });
          work.reset();
        });
  }

  // Reads what the client sends while its page renders (a pipelined
  // request, up to the head limit); the end of the stream or an error
  // means nobody waits for the answer any more.
  void WatchWhileRendering() {
    size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return;
    watching_ = true;
    auto self = shared_from_this();
    socket_.async_read_some(
        buffer_.prepare(std::min<size_t>(room, 4096)),
        [self](const asio::error_code& error, size_t bytes) {
          self->OnWatched(error, bytes);
        });
  }

  void OnWatched(const asio::error_code& error, size_t bytes) {
    watching_ = false;
    // Bytes read just before the watch was cancelled are the next
    // request's and are kept.
    if (!error && state_ != State::kClosed) buffer_.commit(bytes);
    if (state_ != State::kRendering) return;
    if (error && error != asio::error::operation_aborted) {
      Close();
      return;
    }
    if (rendered_) {
      HttpResponse response = std::move(*rendered_);
      rendered_.reset();
      Write(std::move(response));
      return;
    }
    if (error) {
      Close();
      return;
    }
    WatchWhileRendering();
  }

  // The answer waits for the watch to end: the next read of a request
  // must not begin while the watch may still fill the same buffer.
  void OnRendered(HttpResponse response) {
    if (state_ != State::kRendering) return;  // closed meanwhile
    if (!watching_) {
      Write(std::move(response));
      return;
    }
    rendered_ = std::move(response);
    asio::error_code ignored;
    socket_.cancel(ignored);  // the watch
  }

  // Sends one answer; the connection ends after it when the answer or the
  // request says so.
  void Write(HttpResponse response) {
    VN_CHECK(state_ != State::kWriting) << "an answer is under way";
    if (!request_.keep_alive) response.close = true;
    close_after_write_ = response.close;
    out_head_ = response.Head();
    out_body_ = std::move(response.body);
    written_ = 0;
    state_ = State::kWriting;
    WriteSome();
  }

  void WriteSome() {
    // Most answers fit into the socket's buffer at once: send without
    // waiting, and wait (timed) only for what the kernel did not take.
    asio::error_code error;
    size_t bytes = socket_.write_some(Unwritten(), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error = asio::error_code();
      bytes = 0;
    }
    if (error) {
      Close();
      return;
    }
    written_ += bytes;
    if (written_ == out_head_.size() + out_body_.size()) {
      OnAllWritten();
      return;
    }
    ArmTimer(listener_->limits_.write_timeout_ms);
    auto self = shared_from_this();
    socket_.async_write_some(
        Unwritten(), [self](const asio::error_code& error, size_t bytes) {
          if (self->state_ != State::kWriting) return;
          self->OnWritten(error, bytes);
        });
  }

  std::array<asio::const_buffer, 2> Unwritten() const {
    size_t head_size = out_head_.size();
    if (written_ < head_size) {
      return {asio::buffer(out_head_) + written_, asio::buffer(out_body_)};
    }
    return {asio::buffer(out_body_) + (written_ - head_size),
            asio::const_buffer()};
  }

  void OnWritten(const asio::error_code& error, size_t bytes) {
    if (error) {
      Close();
      return;
    }
    written_ += bytes;
    if (written_ < out_head_.size() + out_body_.size()) {
      WriteSome();
      return;
    }
    OnAllWritten();
  }

  void OnAllWritten() {
    out_head_.clear();
    std::string().swap(out_body_);  // a big page is not kept for the next
    if (close_after_write_) {
      Linger();
      return;
    }
    request_ = RequestHead();
    ReadHead();
  }

  // Ends a connection after its last answer: no more is sent, what the
  // client still sends is dropped until it closes too or a second passes.
  void Linger() {
    state_ = State::kLingering;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    ArmTimer(kLingerMs);
    DropInput();
  }

  void DropInput() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(scratch_),
                            [self](const asio::error_code& error, size_t) {
                              if (self->state_ != State::kLingering) return;
                              if (error) {
                                self->Close();
                                return;
                              }
                              self->DropInput();
                            });
  }

  HttpListener* const listener_;
  HttpListener::Loop* const loop_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  // The end of the current step; max() while no step is timed.
  MonotonicClock::time_point deadline_ = MonotonicClock::time_point::max();
  // The wait under way, if any, ends at timer_expiry_; only the wait
  // numbered timer_wait_ is current.
  bool timer_waiting_ = false;
  MonotonicClock::time_point timer_expiry_;
  uint64_t timer_wait_ = 0;
  asio::streambuf buffer_;
  std::array<char, 4096> scratch_;
  State state_ = State::kReading;
  // Counts the waits for a request head that began with nothing read.
  uint64_t idle_round_ = 0;
  // Read by the render task: the client is gone, do not render for it.
  std::atomic<bool> gone_{false};
  bool reading_body_ = false;
  // A read into buffer_ is under way while the page renders.
  bool watching_ = false;
  // The page rendered while the watch was still ending.
  std::optional<HttpResponse> rendered_;
  RequestHead request_;
  // The answer under way; untouched until its last byte is written.
  std::string out_head_;
  std::string out_body_;
  size_t written_ = 0;
  bool close_after_write_ = false;
};

HttpListener::HttpListener(const std::vector<asio::io_context*>& loops,
                           const HttpLimits& limits, Executor* renderer,
                           Handler handler)
    : limits_(limits),
      renderer_(renderer),
      handler_(std::move(handler)),
      acceptor_(*loops.at(0)),
      backoff_timer_(*loops.at(0)) {
  VN_CHECK(renderer_ != nullptr);
  for (asio::io_context* io : loops) {
    loops_.push_back(std::make_unique<Loop>(io));
  }
}

HttpListener::~HttpListener() = default;

uint16_t HttpListener::Bind(const std::string& address, uint16_t port) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  return acceptor_.local_endpoint().port();
}

void HttpListener::AcceptAndRun() {
  asio::post(*loops_[0]->io, [this] { Accept(); });
}

void HttpListener::Accept() {
  // Clients accepted past the cap wait for room; a few at most, the rest
  // in the listen queue.
  if (stopped_ || accepting_ ||
      parked_.size() >= static_cast<size_t>(kMaxParked)) {
    return;
  }
  accepting_ = true;
  Loop* loop = loops_[next_loop_].get();
  next_loop_ = (next_loop_ + 1) % loops_.size();
  acceptor_.async_accept(*loop->io, [this, loop](const asio::error_code& error,
                                                 asio::ip::tcp::socket socket) {
    accepting_ = false;
    OnAccepted(error, std::move(socket), loop);
  });
}

void HttpListener::OnAccepted(const asio::error_code& error,
                              asio::ip::tcp::socket socket, Loop* loop) {
  if (stopped_) return;
  if (IsOutOfDescriptors(error)) {
    BackOff();
    return;
  }
  if (!error) {
    backoff_ms_ = 0;
    ++open_connections_;
    auto connection =
        std::make_shared<HttpConnection>(this, loop, std::move(socket));
    if (!parked_.empty() ||
        open_connections_.load() - static_cast<int>(parked_.size()) >
            limits_.max_connections) {
      // Past the cap the client waits, unserved and behind those waiting
      // already, for a connection idle long to close, or for any to close.
      parked_.emplace_back(loop, std::move(connection));
      MakeRoom();
      return;
    }
    Hand(loop, std::move(connection));
  }
  Accept();
}

void HttpListener::Hand(Loop* loop,
                        std::shared_ptr<HttpConnection> connection) {
  if (loop == loops_[0].get()) {
    Adopt(loop, std::move(connection));
    return;
  }
  // Posted before StopAccepting posts the loop's CloseAll, so it comes
  // first there.
  asio::post(*loop->io,
             [this, loop, connection = std::move(connection)]() mutable {
               Adopt(loop, std::move(connection));
             });
}

void HttpListener::MakeRoom() {
  if (stopped_) return;
  const int cap = limits_.max_connections;
  while (true) {
    // Serves parked clients while connections have closed for them.
    while (!parked_.empty() &&
           open_connections_.load() - static_cast<int>(parked_.size()) < cap) {
      auto [loop, connection] = std::move(parked_.front());
      parked_.pop_front();
      Hand(loop, std::move(connection));
    }
    if (parked_.empty()) break;
    // The flag goes up before the idle list and the count are read again,
    // so that a connection that goes idle or closes on another loop
    // meanwhile either is seen here or sees the flag and resumes.
    accept_paused_.store(true);
    // Each parked client has an idle connection closing for it, as far
    // as there are idle ones; they close on their loops at once.
    while (closing_for_parked_ < static_cast<int>(parked_.size()) &&
           CloseLongestIdle()) {
      ++closing_for_parked_;
    }
    if (open_connections_.load() - static_cast<int>(parked_.size()) >= cap) {
      break;
    }
    accept_paused_.store(false);
  }
  Accept();
}

void HttpListener::Adopt(Loop* loop,
                         std::shared_ptr<HttpConnection> connection) {
  loop->connections.insert(connection);
  if (loop->stopped) {
    connection->Close();
    return;
  }
  connection->Start();
}

void HttpListener::BackOff() {
  if (backoff_ms_ == 0) {
    VN_LOG(kLogWarning) << "HTTP server out of descriptors with "
                        << open_connections_.load()
                        << " connections open; accepting again later";
  }
  backoff_ms_ = std::clamp(backoff_ms_ * 2, kFirstBackOffMs, kLastBackOffMs);
  accepting_ = true;
  // A connection that closes meanwhile frees a descriptor and cuts the
  // wait short.
  accept_paused_.store(true);
  backoff_timer_.expires_after(std::chrono::milliseconds(backoff_ms_));
  backoff_timer_.async_wait([this](const asio::error_code&) {
    accepting_ = false;
    accept_paused_.store(false);
    Accept();
  });
}

void HttpListener::Resume() {
  if (stopped_) return;
  if (!parked_.empty()) {
    MakeRoom();
    return;
  }
  if (backoff_ms_ > 0) backoff_timer_.cancel();
  Accept();
}

void HttpListener::Forget(Loop* loop,
                          const std::shared_ptr<HttpConnection>& connection) {
  if (loop->connections.erase(connection) == 0) return;
  --open_connections_;
  // A freed slot or descriptor is the first sign that accepting may work
  // again.
  ResumeIfPaused();
}

void HttpListener::ResumeIfPaused() {
  if (accept_paused_.exchange(false)) {
    asio::post(*loops_[0]->io, [this] { Resume(); });
  }
}

void HttpListener::ListIdle(HttpConnection* connection) {
  bool resume = false;
  {
    MutexLock lock(&idle_mu_);
    auto [position, added] = idle_positions_.try_emplace(connection);
    if (!added) idle_.erase(position->second);
    position->second = idle_.insert(
        idle_.end(), IdleEntry{connection, connection->weak_from_this(),
                               connection->loop(), connection->idle_round()});
    resume = std::exchange(waiting_for_idle_, false);
  }
  // Accepting waited at the cap for a connection that it may close.
  if (resume) ResumeIfPaused();
}

void HttpListener::UnlistIdle(HttpConnection* connection) {
  MutexLock lock(&idle_mu_);
  auto position = idle_positions_.find(connection);
  if (position == idle_positions_.end()) return;
  idle_.erase(position->second);
  idle_positions_.erase(position);
}

bool HttpListener::CloseLongestIdle() {
  IdleEntry longest;
  {
    MutexLock lock(&idle_mu_);
    if (idle_.empty()) {
      waiting_for_idle_ = true;
      return false;
    }
    longest = std::move(idle_.front());
    idle_.pop_front();
    idle_positions_.erase(longest.connection);
  }
  // Closed on its own loop. A connection that has begun a request
  // meanwhile stays, and the next idle one is tried.
  asio::post(*longest.loop->io, [this, longest = std::move(longest)] {
    std::shared_ptr<HttpConnection> connection = longest.owner.lock();
    if (connection != nullptr) connection->CloseIfIdle(longest.idle_round);
    asio::post(*loops_[0]->io, [this] {
      --closing_for_parked_;
      MakeRoom();
    });
  });
  return true;
}

void HttpListener::Stop() {
  asio::post(*loops_[0]->io, [this] { StopAccepting(); });
}

void HttpListener::StopAccepting() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  backoff_timer_.cancel();
  // Handed to their loops, whose CloseAll below closes them.
  for (auto& [loop, connection] : parked_) Hand(loop, std::move(connection));
  parked_.clear();
  // Every connection accepted so far has been posted to its loop before
  // this, so each loop's CloseAll finds all of its connections.
  for (const auto& loop : loops_) {
    Loop* target = loop.get();
    asio::post(*target->io, [this, target] { CloseAll(target); });
  }
}

void HttpListener::CloseAll(Loop* loop) {
  loop->stopped = true;
  auto connections = loop->connections;
  for (const auto& connection : connections) connection->Close();
  // The loop runs on while renders it handed out are under way.
  loop->work.reset();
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

HttpResponse HttpServer::ServeRequest(const HttpRequestHandler& handler,
                                      const std::string& path) {
  std::string content_type;
  HttpResponse response;
  try {
    response.body = handler(path, &content_type);
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Status page " << ForLog(path)
                      << " failed: " << ForLog(e.what());
    return HttpResponse::Error(500, "Internal Server Error");
  } catch (...) {
    VN_LOG(kLogError) << "Status page " << ForLog(path) << " failed";
    return HttpResponse::Error(500, "Internal Server Error");
  }
  if (response.body.empty()) {
    response.status = 404;
    response.reason = "Not Found";
    return response;
  }
  response.headers.emplace_back("Content-Type", content_type);
  return response;
}

std::error_code HttpServer::TryPort(const std::string& address, int port,
                                    std::string* error) {
  std::vector<asio::io_context*> loops;
  for (const auto& loop : loops_) loops.push_back(loop.get());
  HttpRequestHandler handler = handler_;
  listener_ = std::make_unique<HttpListener>(
      loops, limits_, render_pool_.get(), [handler](const std::string& path) {
        return ServeRequest(handler, path);
      });
  try {
    uint16_t used = listener_->Bind(address, static_cast<uint16_t>(port));
    VN_CHECK(used == port) << "bound " << used << " instead of " << port;
  } catch (const std::system_error& e) {
    *error = e.what();
    listener_.reset();
    // The listener held the loops' only work: letting go of it marked
    // them stopped, and a stopped loop's run() returns at once.
    for (const auto& loop : loops_) loop->restart();
    return e.code();
  }
  listener_->AcceptAndRun();
  return std::error_code();
}

void HttpServer::Start(const std::string& address, int port,
                       HttpRequestHandler handler) {
  Stop();
  VN_THROW_UNLESS(port <= 65535, "Port " << port << " is out of range.");
  std::string bind_address = address.empty() ? kDefaultAddress : address;
  handler_ = std::move(handler);
  {
    MutexLock lock(&address_mu_);
    address_ = bind_address;
  }
  render_pool_ = std::make_unique<ThreadPoolExecutor>(
      "httprender", std::max(1, limits_.max_renders));
  // The loops serve every listener the port search makes; a failed bind
  // leaves nothing on them.
  loops_.clear();
  for (int i = 0; i < std::max(1, limits_.event_loops); ++i) {
    // The hint tells asio that one thread runs each loop.
    loops_.push_back(std::make_unique<asio::io_context>(1));
  }
  // Binding is the test of a free port: a probe before it could be
  // overtaken by another process binding in between.
  std::string error;
  bool bound = false;
  if (port > 0) {
    port_.store(port);
    std::error_code code = TryPort(bind_address, port, &error);
    VN_THROW_UNLESS(code != asio::error::address_in_use,
                    "Port " << port << " already in use.");
    bound = !code;
    VN_THROW_UNLESS(
        bound, "HTTP server start failed on port " << port << ": " << error);
  } else {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> random_port(1024, 65535);
    for (int attempt = 1; attempt <= kSearchPorts + kRandomPorts && !bound;
         ++attempt) {
      int candidate = attempt <= kSearchPorts ? kFirstSearchPort + attempt - 1
                                              : random_port(random);
      port_.store(candidate);
      std::error_code code = TryPort(bind_address, candidate, &error);
      bound = !code;
      if (!bound && code != asio::error::address_in_use) {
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
  int threads = static_cast<int>(loops_.size());
  if (!pool_ || pool_threads_ != threads) {
    pool_.reset();
    pool_ = std::make_unique<ThreadPoolExecutor>("httprunner", threads);
    pool_threads_ = threads;
  }
  for (const auto& loop : loops_) {
    asio::io_context* io = loop.get();
    pool_->Add("HttpServer::Run", [io] { io->run(); });
  }
}

void HttpServer::Stop() {
  if (!listener_) return;
  listener_->Stop();
  // Each event loop returns once the listener and its connections are
  // closed and every render it handed out has come back.
  pool_->WaitUntilIdle();
  render_pool_->WaitUntilIdle();
  listener_.reset();
  loops_.clear();
  running_.store(false);
  // The URL must not name a port that nobody serves any more.
  PublishStatusUrl(std::string());
}

bool IsPortInUse(int port) {
  if (port <= 0 || port > 65535) return false;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  const asio::ip::tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"),
                                       static_cast<uint16_t>(port));
  socket.connect(target, error);
  // A probe of a free port in the ephemeral range can be given that very
  // port as its own and connect to itself; that is no listener.
  asio::error_code local_error;
  const bool self_connected =
      !error && socket.local_endpoint(local_error) == target;
  asio::error_code ignored;
  socket.close(ignored);
  return !error && !self_connected;
}

}  // namespace varnelo
