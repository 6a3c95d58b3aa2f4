// Copyright the libvarnelo authors.
//
// The status server against clients that misbehave on purpose: requests
// that race the idle time-out, pipelines behind an answer that closes,
// control characters in the head, clients that never read, clients that
// reset at once, requests pipelined behind a slow page, more clients than
// the server may hold, and more than it
// has descriptors for. Every client here is a raw loopback socket, so that
// each byte the server sends is seen as it was sent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/status_server_page.h"
#include "threads/mutex.h"
#include "util/status/http_server.h"
#include "util/status/http_test_util.h"
#include "util/status/status_server.h"

extern char** environ;

namespace varnelo {
namespace {

using MonotonicClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kChildFlag[] = "--serve-with-descriptor-limit";

int64_t MillisSince(MonotonicClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(MonotonicClock::now() - start)
      .count();
}

// One answer as it came off the wire.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  bool close = false;
};

// Takes one whole answer (head and Content-Length body) off the front of
// `bytes`; false when `bytes` does not hold one yet or is not an answer.
bool TakeAnswer(std::string* bytes, Answer* answer, bool* malformed) {
  *malformed = false;
  size_t head_end = bytes->find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = bytes->substr(0, head_end + 2);
  int status = 0;
  if (sscanf(head.c_str(), "HTTP/1.1 %3d ", &status) != 1) {
    *malformed = true;
    return false;
  }
  size_t length_at = head.find("\r\nContent-Length: ");
  if (length_at == std::string::npos) {
    *malformed = true;
    return false;
  }
  size_t length = std::strtoull(head.c_str() + length_at + 18, nullptr, 10);
  if (bytes->size() < head_end + 4 + length) return false;
  answer->status = status;
  answer->head = head;
  answer->body = bytes->substr(head_end + 4, length);
  answer->close = head.find("\r\nConnection: close\r\n") != std::string::npos;
  bytes->erase(0, head_end + 4 + length);
  return true;
}

// A blocking loopback client whose reads all have deadlines.
class RawClient {
 public:
  enum class Read { kData, kClosed, kTimeout };

  // A receive buffer of `receive_buffer` bytes when positive.
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                 sizeof(receive_buffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
        0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  std::string& received() { return received_; }

  bool Send(std::string_view data) {
    while (!data.empty() && fd_ >= 0) {
      ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<size_t>(sent));
    }
    return data.empty();
  }

  // Appends what arrives before the deadline to received().
  Read ReadMore(MonotonicClock::time_point deadline) {
    if (fd_ < 0) return Read::kClosed;
    while (true) {
      int64_t left = std::chrono::duration_cast<milliseconds>(
                         deadline - MonotonicClock::now())
                         .count();
      if (left <= 0) return Read::kTimeout;
      pollfd item{fd_, POLLIN, 0};
      int ready = poll(&item, 1, static_cast<int>(left));
      if (ready == 0) return Read::kTimeout;
      if (ready < 0) continue;
      char buffer[65536];
      ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
      if (got <= 0) return Read::kClosed;
      received_.append(buffer, static_cast<size_t>(got));
      return Read::kData;
    }
  }

  // Reads until one whole answer is in; false (with *closed set when the
  // server closed) when none came in time. *malformed: the bytes were not
  // an answer.
  bool ReadAnswer(Answer* answer, int timeout_ms, bool* closed = nullptr,
                  bool* malformed = nullptr) {
    MonotonicClock::time_point deadline =
        MonotonicClock::now() + milliseconds(timeout_ms);
    bool bad = false;
    if (closed != nullptr) *closed = false;
    while (!TakeAnswer(&received_, answer, &bad)) {
      if (bad) break;
      Read read = ReadMore(deadline);
      if (read == Read::kData) continue;
      if (read == Read::kClosed && closed != nullptr) *closed = true;
      break;
    }
    if (malformed != nullptr) *malformed = bad;
    return !bad && answer->status != 0;
  }

  // Reads until the server closes (kClosed) or sends nothing for idle_ms
  // (kTimeout).
  Read ReadUntilQuiet(int idle_ms) {
    while (true) {
      Read read = ReadMore(MonotonicClock::now() + milliseconds(idle_ms));
      if (read != Read::kData) return read;
    }
  }

  // Closes with a reset instead of an orderly close.
  void Reset() {
    if (fd_ < 0) return;
    linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

std::string Get(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: loopback\r\n" + headers + "\r\n";
}

// A text page of `size` bytes that shows where a byte went missing.
class PatternPage : public StatusServerPage {
 public:
  PatternPage(const std::string& uri, size_t size)
      : StatusServerPage(uri, "Pattern") {
    body_.reserve(size);
    for (size_t line = 0; body_.size() < size; ++line) {
      body_ += "line " + std::to_string(line) + " of the pattern\n";
    }
    body_.resize(size);
  }
  PageFormat GetFormat(const std::string&) override { return kText; }
  std::string GenerateText(const std::string&) override { return body_; }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

// Takes its time and remembers how many renders ran at once.
class SlowPage : public StatusServerPage {
 public:
  SlowPage() : StatusServerPage("/slow", "Slow") {}
  void set_delay_ms(int delay_ms) { delay_ms_ = delay_ms; }
  PageFormat GetFormat(const std::string&) override { return kText; }
  std::string GenerateText(const std::string&) override {
    int now = ++rendering_;
    int seen = most_at_once_.load();
    while (now > seen && !most_at_once_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(milliseconds(delay_ms_.load()));
    --rendering_;
    ++rendered_;
    return "slow";
  }
  int most_at_once() const { return most_at_once_.load(); }
  int rendered() const { return rendered_.load(); }

 private:
  std::atomic<int> delay_ms_{0};
  std::atomic<int> rendering_{0};
  std::atomic<int> most_at_once_{0};
  std::atomic<int> rendered_{0};
};

class ThrowingPage : public StatusServerPage {
 public:
  ThrowingPage() : StatusServerPage("/throw", "Throw") {}
  std::string GenerateStatusPage(const std::string&) override {
    throw std::runtime_error("page broke");
  }
};

// Collects what is logged while it lives; lines come from the server's
// threads.
class LogCollector : public LogBackend {
 public:
  LogCollector() { next_ = SetLogBackend(this); }
  ~LogCollector() override { SetLogBackend(next_); }
  void Write(int level, const char* file, const char* function, int line,
             const std::string& prefix, const std::string& message,
             const std::string& extra) override {
    {
      MutexLock lock(&mu_);
      text_ += prefix + message + "\n";
    }
    if (next_ != nullptr && level > kLogEmergency) {
      next_->Write(level, file, function, line, prefix, message, extra);
    }
  }
  std::string text() {
    MutexLock lock(&mu_);
    return text_;
  }

 private:
  LogBackend* next_ = nullptr;
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Server-side sockets of `port` in /proc/net/tcp, other than the listener,
// the bytes waiting in their send queues, and those the server has not
// read yet.
struct ServerSockets {
  int established = 0;
  int other = 0;
  int64_t queued_bytes = 0;
  int64_t unread_bytes = 0;
};

// The sockets this process holds open, by inode.
std::set<uint64_t> OwnSocketInodes() {
  std::set<uint64_t> inodes;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const std::string target =
        std::filesystem::read_symlink(entry.path(), link_error).string();
    if (!link_error && target.rfind("socket:[", 0) == 0) {
      inodes.insert(std::stoull(target.substr(8)));
    }
  }
  return inodes;
}

// With `held`, only the sockets among them: those the server has accepted,
// not those still queued for it nor those of other processes.
ServerSockets ServerSocketsOf(int port,
                              const std::set<uint64_t>* held = nullptr) {
  ServerSockets sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid,
        timeout;
    uint64_t inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >>
        retransmits >> uid >> timeout >> inode;
    size_t colon = local.find(':');
    if (colon == std::string::npos ||
        std::stoi(local.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    if (held != nullptr && held->count(inode) == 0) continue;
    if (state == "0A") continue;  // the listener
    if (state == "01") {
      ++sockets.established;
    } else {
      ++sockets.other;
    }
    const size_t colon_at = queues.find(':');
    sockets.queued_bytes += std::stoll(queues.substr(0, colon_at), nullptr, 16);
    sockets.unread_bytes +=
        std::stoll(queues.substr(colon_at + 1), nullptr, 16);
  }
  return sockets;
}

class HostileClientTest : public ::testing::Test {
 protected:
  HostileClientTest()
      : small_("/small", 100),
        page_("/page", 256 * 1024),
        big_("/big", 8 << 20) {}

  void TearDown() override {
    server_.Stop();
    status_.UnregisterPages(pages_);
  }

  void Serve(const HttpLimits& limits) {
    status_.RegisterPages(pages_);
    server_.SetLimits(limits);
    server_.Start("", 0, [this](const std::string& path, std::string* type) {
      return status_.HandleHttpRequest(path, type);
    });
    ASSERT_TRUE(server_.IsRunning());
    port_ = server_.GetPort();
  }

  StatusServer status_;
  PatternPage small_;
  PatternPage page_;
  PatternPage big_;
  SlowPage slow_;
  ThrowingPage throwing_;
  std::vector<StatusServerPage*> pages_{&small_, &page_, &big_, &slow_,
                                        &throwing_};
  HttpServer server_;
  int port_ = 0;
};

// Keep-alive clients send their next request just as the idle time-out
// expires while others keep the server busy: an answer under way must
// never be replaced, cut or followed by a stray time-out answer.
TEST_F(HostileClientTest, IdleTimeOutRacingARequestLeavesEveryAnswerWhole) {
  constexpr int kIdleMs = 100;
  constexpr int kBoundaryClients = 16;
  constexpr int kBusyClients = 2;
  slow_.set_delay_ms(30);
  HttpLimits limits;
  limits.read_timeout_ms = kIdleMs;
  Serve(limits);

  const MonotonicClock::time_point end =
      MonotonicClock::now() + milliseconds(3000);
  std::atomic<int> whole{0};
  std::atomic<int> closed_idle{0};
  std::atomic<int> broken{0};
  Mutex example_mu;
  std::string example;
  auto note_broken = [&](const std::string& what) {
    if (++broken == 1) {
      MutexLock lock(&example_mu);
      example = what.substr(0, 300);
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kBusyClients; ++i) {
    clients.emplace_back([&] {
      while (MonotonicClock::now() < end) {
        RawClient client(port_);
        Answer answer;
        while (MonotonicClock::now() < end && client.Send(Get("/slow")) &&
               client.ReadAnswer(&answer, 5000)) {
        }
      }
    });
  }
  for (int i = 0; i < kBoundaryClients; ++i) {
    clients.emplace_back([&, i] {
      auto client = std::make_unique<RawClient>(port_);
      while (MonotonicClock::now() < end) {
        if (!client->Send(Get("/page"))) {
          client = std::make_unique<RawClient>(port_);
          continue;
        }
        Answer answer;
        bool closed = false;
        bool malformed = false;
        if (!client->ReadAnswer(&answer, 5000, &closed, &malformed)) {
          // The server may close an idle connection just as a request
          // comes; anything else is a fault.
          if (malformed || !closed || !client->received().empty()) {
            note_broken("no whole answer: " + client->received());
          } else {
            ++closed_idle;
          }
          client = std::make_unique<RawClient>(port_);
          continue;
        }
        if (answer.status == 200 && answer.body == page_.body()) {
          ++whole;
        } else if (answer.status == 408 && answer.body.empty()) {
          if (client->ReadUntilQuiet(1000) != RawClient::Read::kClosed ||
              !client->received().empty()) {
            note_broken("bytes after a 408: " + client->received());
          }
          ++closed_idle;
          client = std::make_unique<RawClient>(port_);
          continue;
        } else {
          note_broken(answer.head + answer.body.substr(0, 100));
        }
        // Idle until just before, at, or just after the time-out.
        std::this_thread::sleep_for(milliseconds(kIdleMs - 3 + i % 7));
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(0, broken.load()) << " of " << broken + whole + closed_idle
                              << " answers; the first: " << example;
  EXPECT_GT(whole.load(), 10) << closed_idle.load() << " closed while idle";
}

// Whatever closes the connection, no request pipelined behind the answer
// is served.
TEST_F(HostileClientTest, AnswerThatClosesIsTheLastOnItsConnection) {
  HttpLimits limits;
  limits.read_timeout_ms = 5000;
  Serve(limits);
  struct Case {
    const char* name;
    std::string requests;
    std::vector<int> statuses;
    bool closed;
  } cases[] = {
      {"a page that throws", Get("/throw") + Get("/small"), {500}, true},
      {"the client asks",
       Get("/small", "Connection: close\r\n") + Get("/small"),
       {200},
       true},
      {"HTTP/1.0", "GET /small HTTP/1.0\r\n\r\n" + Get("/small"), {200}, true},
      {"a malformed request",
       "GET nopath HTTP/1.1\r\n\r\n" + Get("/small"),
       {400},
       true},
      {"oversized body",
       Get("/small", "Content-Length: 999999999\r\n") + Get("/small"),
       {413},
       true},
      {"keep-alive",
       Get("/small") + Get("/nosuchpage") + Get("/small"),
       {200, 404, 200},
       false},
  };
  for (const Case& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(c.requests)) << c.name;
    RawClient::Read end = client.ReadUntilQuiet(500);
    std::vector<int> statuses;
    Answer answer;
    bool malformed = false;
    bool closing_seen = false;
    while (TakeAnswer(&client.received(), &answer, &malformed)) {
      EXPECT_FALSE(closing_seen) << c.name << ": answer after a closing one";
      closing_seen = closing_seen || answer.close;
      statuses.push_back(answer.status);
    }
    EXPECT_FALSE(malformed) << c.name;
    EXPECT_EQ(c.statuses, statuses) << c.name;
    EXPECT_EQ("", client.received()) << c.name;
    EXPECT_EQ(c.closed, end == RawClient::Read::kClosed) << c.name;
    EXPECT_EQ(c.closed, closing_seen) << c.name;
  }
}

// NUL, bare CR or LF and other control characters anywhere in the request
// line or the headers are refused before any page sees the request, and
// none of them reaches the log as a line of its own.
TEST_F(HostileClientTest, ControlCharactersInTheHeadAreRefusedAndNotLogged) {
  HttpLimits limits;
  limits.read_timeout_ms = 2000;
  Serve(limits);
  using namespace std::string_literals;
  const std::string cases[] = {
      "GET /small\0x HTTP/1.1\r\n\r\n"s,
      "GET /throw/\nFORGED HTTP/1.1\r\n\r\n",
      "GET /throw/\rFORGED HTTP/1.1\r\n\r\n",
      "GET /small\x7f HTTP/1.1\r\n\r\n",
      "GET /small\x01 HTTP/1.1\r\n\r\n",
      "GET /small HTTP/1.1\nHost: x\r\n\r\n",
      "GET /small HTTP/1.1\r\nX-A: a\nFORGED: b\r\n\r\n",
      "GET /small HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s,
      "GET /small HTTP/1.1\r\nX-A: a\rb\r\n\r\n",
      "GET /small HTTP/1.1\r\nX-A: a\x1b[2Jb\r\n\r\n",
      "GET /small HTTP/1.1\r\nX-A: a\r\n folded\r\n\r\n",
      "GET /small HTTP/1.1\r\nX\0A: a\r\n\r\n"s,
  };
  LogCollector log;
  for (const std::string& request : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(request));
    Answer answer;
    EXPECT_TRUE(client.ReadAnswer(&answer, 3000)) << request;
    EXPECT_EQ(400, answer.status) << request;
    EXPECT_TRUE(answer.close) << request;
    EXPECT_EQ(RawClient::Read::kClosed, client.ReadUntilQuiet(1000)) << request;
  }
  // A tab in a header value and bytes above 0x7f are allowed there.
  RawClient client(port_);
  ASSERT_TRUE(client.Send(Get("/small", "X-A: a\tb \xc3\xa9\r\n")));
  Answer answer;
  EXPECT_TRUE(client.ReadAnswer(&answer, 3000));
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ(std::string::npos, log.text().find("\nFORGED")) << log.text();
}

// Clients that ask for a big page and never read are dropped once the
// write makes no progress for the write time-out, and what they held goes
// with them; a client that reads gets the whole page.
//
// The reader must never stall for a whole write time-out itself, or it is
// dropped as well: with many suites running at once on a loaded machine a
// thread can wait for a CPU for well over a second, so the time-out is a
// few seconds and every wait below has a deadline far past it.
TEST_F(HostileClientTest, ClientsThatNeverReadAreDroppedAfterTheWriteTimeOut) {
  constexpr int kSilentClients = 20;
  constexpr int64_t kWriteTimeoutMs = 4000;
  constexpr int64_t kDeadlineMs = 60000;
  HttpLimits limits;
  limits.read_timeout_ms = kDeadlineMs;
  limits.write_timeout_ms = kWriteTimeoutMs;
  Serve(limits);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < kSilentClients; ++i) {
    silent.push_back(std::make_unique<RawClient>(port_, 4096));
    ASSERT_TRUE(silent.back()->Send(Get("/big")));
  }
  // The answers fill the kernel's buffers while the pages render.
  int64_t most_queued = 0;
  for (MonotonicClock::time_point start = MonotonicClock::now();
       most_queued == 0 && MillisSince(start) < kDeadlineMs;) {
    std::this_thread::sleep_for(milliseconds(20));
    most_queued = ServerSocketsOf(port_).queued_bytes;
  }
  EXPECT_GT(most_queued, 0);
  const MonotonicClock::time_point queued_at = MonotonicClock::now();

  RawClient reader(port_);
  ASSERT_TRUE(reader.Send(Get("/big")));
  Answer answer;
  EXPECT_TRUE(reader.ReadAnswer(&answer, kDeadlineMs));
  EXPECT_EQ(200, answer.status);
  EXPECT_TRUE(answer.body == big_.body()) << answer.body.size();

  MonotonicClock::time_point start = MonotonicClock::now();
  ServerSockets after;
  do {
    std::this_thread::sleep_for(milliseconds(100));
    after = ServerSocketsOf(port_);
  } while ((after.established > 1 || after.queued_bytes > 0) &&
           MillisSince(start) < kDeadlineMs);
  // Only the reader's connection is left, with nothing queued. The silent
  // clients were not dropped at their first stalled write: their writes
  // stalled at most one poll before queued_at, so going took about the
  // time-out (half of it allows for the polls' own slack).
  EXPECT_LE(after.established, 1) << after.queued_bytes << " bytes queued";
  EXPECT_EQ(0, after.queued_bytes);
  EXPECT_GE(MillisSince(queued_at), kWriteTimeoutMs / 2);
}

// Clients that send a request for a slow page and reset at once must not
// make the next client wait for pages nobody will read.
TEST_F(HostileClientTest, ResetClientsDoNotHoldUpOthers) {
  constexpr int kResetClients = 100;
  slow_.set_delay_ms(50);
  HttpLimits limits;
  Serve(limits);
  for (int i = 0; i < kResetClients; ++i) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(Get("/slow")));
    client.Reset();
  }
  MonotonicClock::time_point start = MonotonicClock::now();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(Get("/small")));
  Answer answer;
  EXPECT_TRUE(client.ReadAnswer(&answer, 10000));
  EXPECT_EQ(200, answer.status);
  int64_t waited_ms = MillisSince(start);
  EXPECT_LT(waited_ms, 2000) << slow_.rendered() << " slow pages rendered";
}

// Once a page has been seen to take long, it renders beside the event
// loop, a bounded number at once, while the loop goes on serving quick
// pages.
TEST_F(HostileClientTest, SlowPagesRenderBesideTheEventLoopBoundedInNumber) {
  constexpr int kClients = 12;
  slow_.set_delay_ms(200);
  HttpLimits limits;
  limits.max_renders = 3;
  Serve(limits);
  {
    RawClient first(port_);
    Answer answer;
    ASSERT_TRUE(first.Send(Get("/slow")));
    ASSERT_TRUE(first.ReadAnswer(&answer, 10000));
  }
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send(Get("/slow")));
  }
  RawClient quick(port_);
  ASSERT_TRUE(quick.Send(Get("/small")));
  Answer quick_answer;
  EXPECT_TRUE(quick.ReadAnswer(&quick_answer, 10000));
  EXPECT_EQ(small_.body(), quick_answer.body);
  // Four rounds of slow renders take 800 ms; the quick page came first.
  EXPECT_LT(slow_.rendered(), kClients + 1);
  for (auto& client : clients) {
    Answer answer;
    EXPECT_TRUE(client->ReadAnswer(&answer, 10000));
    EXPECT_EQ("slow", answer.body);
  }
  EXPECT_GE(slow_.most_at_once(), 2);
  EXPECT_LE(slow_.most_at_once(), limits.max_renders);
}

// A request that arrives while a slow page renders for the same
// connection is kept and answered after it, byte for byte.
TEST_F(HostileClientTest, RequestPipelinedBehindASlowPageIsAnsweredNext) {
  constexpr int kRounds = 20;
  slow_.set_delay_ms(20);
  HttpLimits limits;
  limits.read_timeout_ms = 5000;
  Serve(limits);
  RawClient client(port_);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(client.Send(Get("/slow")));
    // The next request comes while the page renders, in two parts.
    std::this_thread::sleep_for(milliseconds(round % 3 * 5));
    std::string next = Get(round % 2 == 0 ? "/small" : "/page");
    ASSERT_TRUE(client.Send(next.substr(0, 7)));
    ASSERT_TRUE(client.Send(next.substr(7)));
    Answer slow;
    Answer after;
    ASSERT_TRUE(client.ReadAnswer(&slow, 10000)) << round;
    ASSERT_TRUE(client.ReadAnswer(&after, 10000)) << round;
    EXPECT_EQ("slow", slow.body) << round;
    EXPECT_EQ(round % 2 == 0 ? small_.body() : page_.body(), after.body)
        << round;
  }
  EXPECT_EQ(kRounds, slow_.rendered());
}

// Past the connection cap, while every connection is busy with a request
// (its head half sent), a client waits for a free slot rather than being
// served or refused; one connection that finishes its request and goes
// idle makes room for it.
TEST_F(HostileClientTest, ConnectionsBeyondTheCapWaitWhileAllAreBusy) {
  HttpLimits limits;
  limits.read_timeout_ms = 5000;
  limits.max_connections = 8;
  Serve(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < limits.max_connections; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(held.back()->Send("GET /small HTTP/1.1\r\nHost: loopback\r\n"));
  }
  // Busy once the server has taken every half head off its sockets.
  const MonotonicClock::time_point deadline =
      MonotonicClock::now() + milliseconds(3000);
  while (true) {
    const std::set<uint64_t> own = OwnSocketInodes();
    const ServerSockets sockets = ServerSocketsOf(port_, &own);
    if (sockets.established == limits.max_connections &&
        sockets.unread_bytes == 0)
      break;
    ASSERT_LT(MonotonicClock::now(), deadline)
        << "half heads not read: " << sockets.established << " connections, "
        << sockets.unread_bytes << " bytes unread";
    std::this_thread::sleep_for(milliseconds(5));
  }
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send(Get("/small")));
  Answer answer;
  EXPECT_FALSE(waiting.ReadAnswer(&answer, 300)) << "served past the cap";

  ASSERT_TRUE(held.back()->Send("\r\n"));
  Answer finished;
  ASSERT_TRUE(held.back()->ReadAnswer(&finished, 3000));
  EXPECT_EQ(200, finished.status);
  EXPECT_TRUE(waiting.ReadAnswer(&answer, 3000));
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ(RawClient::Read::kClosed, held.back()->ReadUntilQuiet(3000))
      << "the idle connection stays";
}

// Idle keep-alive connections, four times more than the cap, keep no new
// client out: the longest idle ones are closed to make room, and the
// server never serves more than the cap.
TEST_F(HostileClientTest, IdleConnectionsMakeRoomForANewClient) {
  constexpr int kIdle = 2000;
  const HttpLimits limits;  // the cap and idle time-out as shipped
  rlimit files{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  const rlim_t needed = kIdle + limits.max_connections + 200;
  if (files.rlim_cur < needed) {
    if (files.rlim_max < needed) {
      GTEST_SKIP() << "needs " << needed << " descriptors, may have "
                   << files.rlim_max;
    }
    files.rlim_cur = needed;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  }
  Serve(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }

  const MonotonicClock::time_point start = MonotonicClock::now();
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(Get("/small")));
  Answer answer;
  ASSERT_TRUE(client.ReadAnswer(&answer, 1000))
      << "not served within 1 s of connecting";
  EXPECT_EQ(200, answer.status);
  EXPECT_LE(MillisSince(start), 1000);
  // The server holds no more than the cap, and the few clients it may
  // have accepted past the cap to wait, unserved, for room (connections
  // that the kernel took late, behind the client, still come in). The
  // idle ones it closes to make room go on their loops' next turn, so
  // the count may stand above that bound for a moment.
  const int bound = limits.max_connections + HttpListener::kMaxParked;
  const MonotonicClock::time_point deadline =
      MonotonicClock::now() + milliseconds(2000);
  int held = 0;
  do {
    const std::set<uint64_t> own = OwnSocketInodes();
    held = ServerSocketsOf(port_, &own).established;
    if (held <= bound) break;
    std::this_thread::sleep_for(milliseconds(10));
  } while (MonotonicClock::now() < deadline);
  EXPECT_LE(held, bound);
  // The first ones in were the longest idle and are gone.
  EXPECT_EQ(RawClient::Read::kClosed, idle.front()->ReadUntilQuiet(1000));
}

// Many keep-alive clients spread over every event loop while the server
// is stopped from another thread: every answer that arrives whole is the
// page asked for, nothing else comes, Stop returns, and a server started
// again with another number of loops serves.
TEST_F(HostileClientTest, ConcurrentClientsOnEveryLoopWhileTheServerStops) {
  constexpr int kClients = 24;
  HttpLimits limits;
  limits.read_timeout_ms = 5000;
  limits.event_loops = 4;
  Serve(limits);
  std::atomic<int> whole{0};
  std::atomic<int> broken{0};
  std::atomic<bool> stopping{false};
  Mutex example_mu;
  std::string example;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawClient client(port_);
      const PatternPage& page = i % 2 == 0 ? small_ : page_;
      const std::string request = Get(i % 2 == 0 ? "/small" : "/page");
      while (client.Send(request)) {
        Answer answer;
        bool closed = false;
        bool malformed = false;
        if (!client.ReadAnswer(&answer, 10000, &closed, &malformed)) {
          // Stopping may cut an answer short; before, or anything but a
          // close, is a fault.
          if (malformed || !closed || !stopping.load()) {
            if (++broken == 1) {
              MutexLock lock(&example_mu);
              example = client.received().substr(0, 200);
            }
          }
          return;
        }
        if (answer.status == 200 && answer.body == page.body()) {
          ++whole;
        } else if (++broken == 1) {
          MutexLock lock(&example_mu);
          example = answer.head;
        }
      }
    });
  }
  const MonotonicClock::time_point start = MonotonicClock::now();
  while (whole.load() < kClients * 20 && MillisSince(start) < 20000) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  stopping.store(true);
  std::thread stopper([this] { server_.Stop(); });
  stopper.join();
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(0, broken.load()) << "the first: " << example;
  EXPECT_GE(whole.load(), kClients * 20);
  EXPECT_FALSE(testing_http::ThisProcessListensOn(port_));

  limits.event_loops = 2;
  server_.SetLimits(limits);
  server_.Start("", 0, [this](const std::string& path, std::string* type) {
    return status_.HandleHttpRequest(path, type);
  });
  ASSERT_TRUE(server_.IsRunning());
  for (int i = 0; i < 4; ++i) {
    RawClient client(server_.GetPort());
    Answer answer;
    ASSERT_TRUE(client.Send(Get("/small")));
    EXPECT_TRUE(client.ReadAnswer(&answer, 5000));
    EXPECT_EQ(small_.body(), answer.body);
  }
}

// The server as a child process with few descriptors, for the test below;
// it serves "/small" and an 8 MiB "/big" until its standard input closes.
int ServeWithDescriptorLimit(int limit) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = static_cast<rlim_t>(limit);
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
  StatusServer status;
  PatternPage small("/small", 100);
  PatternPage big("/big", 8 << 20);
  status.RegisterPages({&small, &big});
  HttpServer server;
  server.Start("", 0, [&status](const std::string& path, std::string* type) {
    return status.HandleHttpRequest(path, type);
  });
  if (!server.IsRunning()) return 3;
  printf("%d\n", server.GetPort());
  fflush(stdout);
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  server.Stop();
  status.UnregisterPages({&small, &big});
  return 0;
}

// Clock ticks the process has run, user and system.
int64_t CpuTicksOf(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)),
                   std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  int64_t user = 0;
  int64_t system = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoll(field);
    if (i == 15) system = std::stoll(field);
  }
  return user + system;
}

// Once descriptors run out the server waits for some to come back instead
// of spinning on accept, and then serves again.
TEST(DescriptorExhaustionTest, ServerBacksOffAndServesOnceDescriptorsReturn) {
  constexpr int kDescriptorLimit = 64;
  constexpr int kClients = 150;
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(0, pipe2(to_child, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(from_child, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::string limit = std::to_string(kDescriptorLimit);
  char* argv[] = {const_cast<char*>("http_hostile_tests"),
                  const_cast<char*>(kChildFlag), limit.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(0, posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv,
                           environ));
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  char line[32] = {};
  ssize_t got = read(from_child[0], line, sizeof(line) - 1);
  close(from_child[0]);
  int port = got > 0 ? atoi(line) : 0;
  ASSERT_GT(port, 0) << "the child did not serve";

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->Send(Get("/small"));
  }
  std::this_thread::sleep_for(milliseconds(300));
  int64_t ticks_before = CpuTicksOf(child);
  MonotonicClock::time_point start = MonotonicClock::now();
  std::this_thread::sleep_for(milliseconds(1000));
  double cpu_share = static_cast<double>(CpuTicksOf(child) - ticks_before) /
                     static_cast<double>(sysconf(_SC_CLK_TCK)) /
                     (static_cast<double>(MillisSince(start)) / 1000.0);
  EXPECT_LT(cpu_share, 0.3) << "the server spins on accept";

  clients.clear();
  RawClient late(port);
  ASSERT_TRUE(late.Send(Get("/small")));
  Answer answer;
  EXPECT_TRUE(late.ReadAnswer(&answer, 5000));
  EXPECT_EQ(200, answer.status);

  close(to_child[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace varnelo

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == varnelo::kChildFlag) {
    return varnelo::ServeWithDescriptorLimit(atoi(argv[2]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
