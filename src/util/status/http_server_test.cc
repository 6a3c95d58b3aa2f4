// Copyright the libvarnelo authors.

#include "util/status/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "util/status/http_test_util.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

using testing_http::Curl;
using testing_http::RunHttpCheck;
using testing_http::ThisProcessListensOn;

class EchoPage : public StatusServerPage {
 public:
  EchoPage() : StatusServerPage("/echo", "Echo") {}
  PageFormat GetFormat(const std::string& sub_path) override { return kText; }
  std::string GenerateText(const std::string& sub_path) override {
    return "sub=" + sub_path;
  }
};

class ThrowingPage : public StatusServerPage {
 public:
  ThrowingPage() : StatusServerPage("/throw", "Throw") {}
  std::string GenerateStatusPage(const std::string&) override {
    throw std::runtime_error("page broke");
  }
};

class EmptyPage : public StatusServerPage {
 public:
  EmptyPage() : StatusServerPage("/empty", "Empty") {}
  PageFormat GetFormat(const std::string&) override { return kJson; }
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_.RegisterPages({&echo_, &throwing_, &empty_});
    HttpLimits limits;
    limits.max_header_bytes = 2048;
    limits.max_body_bytes = 1024;
    limits.read_timeout_ms = 300;
    server_.SetLimits(limits);
    testing_http::ServeOnLoopback(&server_, &status_);
    ASSERT_TRUE(server_.IsRunning());
    port_ = server_.GetPort();
  }
  void TearDown() override {
    server_.Stop();
    status_.UnregisterPages({&echo_, &throwing_, &empty_});
  }

  StatusServer status_;
  EchoPage echo_;
  ThrowingPage throwing_;
  EmptyPage empty_;
  HttpServer server_;
  int port_ = 0;
};

TEST_F(HttpServerTest, CurlGetsStatusLineAndHeaders) {
  EXPECT_EQ("127.0.0.1", server_.GetAddress());
  EXPECT_GE(port_, HttpServer::kFirstSearchPort);
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(port_) + "/",
            HttpServer::StatusUrl());
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: text/plain\r\n"
      "\r\nsub=/a/b%20",
      Curl(port_, "/echo/a/b%20?q=1&r=2").substr(0, 80));
  EXPECT_EQ("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
            Curl(port_, "/nosuchpage"));
  EXPECT_EQ("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
            Curl(port_, "/empty"));
}

TEST_F(HttpServerTest, KeepAliveQueryStringsAndAFailingHandler) {
  nlohmann::json answers =
      RunHttpCheck("keepalive " + std::to_string(port_) +
                   " '/echo?x=1' '/throw' '/echo/s?y' '/missing' '/echo'");
  ASSERT_TRUE(answers.is_array()) << answers;
  ASSERT_EQ(5u, answers.size());
  EXPECT_EQ(200, answers[0]["status"]);
  EXPECT_EQ("sub=", answers[0]["body"]);
  EXPECT_EQ(500, answers[1]["status"]);
  EXPECT_EQ(200, answers[2]["status"]);
  EXPECT_EQ("sub=/s", answers[2]["body"]);
  EXPECT_EQ(404, answers[3]["status"]);
  EXPECT_EQ(200, answers[4]["status"]);
  // The 500 answer closes its connection; http.client reconnects.
  EXPECT_TRUE(answers[0]["same_connection"]);
  EXPECT_TRUE(answers[3]["same_connection"] == answers[2]["same_connection"]);
}

TEST_F(HttpServerTest, MalformedOversizedAndOtherRequests) {
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET nopath HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/1.1\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /echo HTTP/1.1\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"GET /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n"
       "\r\nabc",
       "HTTP/1.1 405 Method Not Allowed"},
      {"GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      // Incomplete: the read time-out answers.
      {"GET /echo HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout"},
  };
  nlohmann::json requests = nlohmann::json::array();
  for (const Case& c : cases) requests.push_back(c.request);
  nlohmann::json answers =
      RunHttpCheck("raw " + std::to_string(port_), requests.dump());
  ASSERT_EQ(std::size(cases), answers.size()) << answers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string answer = answers[i];
    EXPECT_EQ(cases[i].status_line, answer.substr(0, answer.find("\r\n")))
        << cases[i].request.substr(0, 60);
    EXPECT_EQ(std::string::npos, answer.find("<timeout>")) << answer;
  }
  // The server is still serving.
  EXPECT_EQ(0u, Curl(port_, "/echo").find("HTTP/1.1 200 OK"));
}

TEST_F(HttpServerTest, PipelinedRequestsAndABodyToSkip) {
  std::string requests =
      "GET /echo/1 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyGET /echo/2 "
      "HTTP/1.1\r\n\r\nGET /echo/3 HTTP/1.1\r\nConnection: close\r\n\r\n";
  std::string answer = RunHttpCheck("raw " + std::to_string(port_),
                                    nlohmann::json({requests}).dump())[0];
  EXPECT_NE(std::string::npos, answer.find("sub=/1"));
  EXPECT_NE(std::string::npos, answer.find("sub=/2"));
  EXPECT_NE(std::string::npos, answer.find("Connection: close\r\n"));
  EXPECT_EQ(answer.size() - 6, answer.find("sub=/3"));
}

TEST_F(HttpServerTest, PortSearchSkipsOccupiedPortsAndConfiguredPortInUse) {
  HttpServer second;
  second.Start("", 0, [](const std::string&, std::string*) { return "x"; });
  ASSERT_TRUE(second.IsRunning());
  // Other processes may free a lower port of the range meanwhile: only
  // the occupied one is out of the question.
  EXPECT_NE(second.GetPort(), port_);
  EXPECT_GE(second.GetPort(), HttpServer::kFirstSearchPort);
  EXPECT_LT(second.GetPort(),
            HttpServer::kFirstSearchPort + HttpServer::kSearchPorts);
  EXPECT_EQ(0u, Curl(second.GetPort(), "/").find("HTTP/1.1 200 OK"));
  second.Stop();

  HttpServer third;
  try {
    third.Start("", port_, nullptr);
    FAIL() << "started on a port in use";
  } catch (const VarneloException& e) {
    EXPECT_EQ("Port " + std::to_string(port_) + " already in use.",
              std::string(e.what()));
  }
  EXPECT_FALSE(third.IsRunning());
  EXPECT_THROW(third.Start("", 70000, nullptr), VarneloException);
}

// A port that another socket has bound but does not listen on yet answers
// no probe; binding is what finds it taken.
TEST_F(HttpServerTest, ConfiguredPortBoundButNotListeningIsInUse) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  socklen_t size = sizeof(address);
  ASSERT_EQ(0,
            getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size));
  int port = ntohs(address.sin_port);
  ASSERT_FALSE(IsPortInUse(port));
  HttpServer other;
  try {
    other.Start("127.0.0.1", port, nullptr);
    ADD_FAILURE() << "started on a bound port";
  } catch (const VarneloException& e) {
    EXPECT_EQ("Port " + std::to_string(port) + " already in use.",
              std::string(e.what()));
  }
  EXPECT_FALSE(other.IsRunning());
  close(holder);
}

// A port that nothing used a moment ago, away from the searched range that
// servers of other tests running beside this one take.
int UnusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

TEST_F(HttpServerTest, ConfiguredPortAndStopFromAnotherThread) {
  server_.Stop();
  EXPECT_EQ("", HttpServer::StatusUrl());
  int port = UnusedLoopbackPort();
  ASSERT_GT(port, 0);
  server_.Start("127.0.0.1", port, [](const std::string&, std::string* t) {
    *t = "text/plain";
    return std::string("configured");
  });
  EXPECT_EQ(port, server_.GetPort());
  EXPECT_NE(std::string::npos, Curl(port, "/").find("configured"));
  EXPECT_TRUE(ThisProcessListensOn(port));
  std::thread stopper([this] { server_.Stop(); });
  stopper.join();
  EXPECT_FALSE(ThisProcessListensOn(port));
  server_.Stop();  // twice: nothing
}

TEST_F(HttpServerTest, ListensOnLoopbackOnly) {
  // Any address of this host other than loopback must not answer.
  std::string addresses = testing_http::RunCommand("hostname -I 2>/dev/null");
  std::string first = addresses.substr(0, addresses.find_first_of(" \n"));
  if (first.empty() || first.find(':') != std::string::npos) {
    GTEST_SKIP() << "no non-loopback IPv4 address";
  }
  std::string out = testing_http::RunCommand(
      "curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://" + first +
      ":" + std::to_string(port_) + "/echo");
  EXPECT_EQ("000", out);
}

}  // namespace
}  // namespace varnelo
