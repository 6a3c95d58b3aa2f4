// Copyright the libvarnelo authors.
//
// Test-only HTTP peers on loopback for the reads of files at external
// locations:
// - LighttpdServer: the system's lighttpd serving a fresh document folder
//   with a generated configuration (range requests, a denied folder that
//   answers 403, XML documents as the bodies of 403 and 404 answers);
// - ScriptedHttpServer: a peer of the test's own that answers every
//   request with scripted bytes, possibly short, over-long or stalled, and
//   records the request heads it saw.
//
// Thread-safety: a server is made and destroyed by one thread; its
// accessors may be called from any thread while it runs.

#ifndef VARNELO_FILE_HTTP_SERVERS_FOR_TESTING_H_
#define VARNELO_FILE_HTTP_SERVERS_FOR_TESTING_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_fd.h"

namespace varnelo::testing_http {

inline constexpr char kLighttpdBinary[] = "/usr/sbin/lighttpd";

// The error document that both servers send with failing answers.
inline std::string XmlErrorDocument(const std::string& code,
                                    const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
         "</Code><Message>" + message + "</Message></Error>\n";
}

// A loopback port that was free a moment ago.
inline int PickFreePort() {
  ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    return -1;
  }
  socklen_t length = sizeof(address);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

inline bool CanConnect(int port) {
  ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                 sizeof(address)) == 0;
}

class LighttpdServer {
 public:
  // The document folder holds the files that AddFile writes; paths under
  // "/denied/" answer 403. Check started() before use.
  LighttpdServer() {
    if (access(kLighttpdBinary, X_OK) != 0) return;
    char pattern[] = "/tmp/varnelo-lighttpd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/docs/denied");
    WriteText(folder_ + "/error-403.html",
              XmlErrorDocument("AccessDenied", "Request has expired"));
    WriteText(
        folder_ + "/error-404.html",
        XmlErrorDocument("NoSuchKey", "The specified key does not exist."));
    for (int tries = 0; tries < 5 && pid_ <= 0; ++tries) Start();
  }
  ~LighttpdServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  static bool Installed() { return access(kLighttpdBinary, X_OK) == 0; }
  bool started() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void AddFile(const std::string& path, const std::string& content) {
    WriteText(folder_ + "/docs" + path, content);
  }

 private:
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  void Start() {
    port_ = PickFreePort();
    if (port_ <= 0) return;
    const std::string config = folder_ + "/lighttpd.conf";
    WriteText(config, "server.document-root = \"" + folder_ +
                          "/docs\"\n"
                          "server.bind = \"127.0.0.1\"\n"
                          "server.port = " +
                          std::to_string(port_) +
                          "\n"
                          "server.errorlog = \"" +
                          folder_ +
                          "/error.log\"\n"
                          "server.errorfile-prefix = \"" +
                          folder_ +
                          "/error-\"\n"
                          "server.max-keep-alive-requests = 1000\n"
                          "server.modules += (\"mod_access\")\n"
                          "$HTTP[\"url\"] =~ \"^/denied/\" {\n"
                          "  url.access-deny = (\"\")\n"
                          "}\n");
    std::string binary = kLighttpdBinary;
    std::string foreground = "-D";
    std::string file_flag = "-f";
    std::string config_copy = config;
    char* argv[] = {binary.data(), foreground.data(), file_flag.data(),
                    config_copy.data(), nullptr};
    // The server dies with the test, also when the test aborts.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      execv(kLighttpdBinary, argv);
      _exit(127);
    }
    for (int waited_ms = 0; waited_ms < 5000; waited_ms += 10) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;  // it gave up
      if (CanConnect(port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  std::string folder_;
  int port_ = -1;
  pid_t pid_ = -1;
};

class ScriptedHttpServer {
 public:
  // What the server does with one request: send `bytes`, then either close
  // or, with `stall`, keep the connection open and silent until the client
  // goes or the server stops.
  struct Answer {
    std::string bytes;
    bool stall = false;
  };
  using Script = std::function<Answer(const std::string& request_head)>;

  // A complete answer with a Content-Length header; `extra_headers` are
  // whole lines, each ending in "\r\n".
  static std::string Response(int status, const std::string& body,
                              const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "Connection: close\r\n\r\n" + body;
  }

  explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
    listener_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address),
             sizeof(address)) != 0 ||
        listen(listener_.get(), 16) != 0) {
      return;
    }
    socklen_t length = sizeof(address);
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address),
                &length);
    port_ = ntohs(address.sin_port);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    stop_read_.Reset(fds[0]);
    stop_write_.Reset(fds[1]);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedHttpServer() {
    if (thread_.joinable()) {
      (void)!write(stop_write_.get(), "x", 1);
      thread_.join();
    }
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t request_count() const { return requests().size(); }

 private:
  // Waits for `fd` to be readable; false when the server stops first.
  bool WaitReadable(int fd) const {
    pollfd items[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    while (true) {
      if (poll(items, 2, -1) < 0) continue;
      if (items[1].revents != 0) return false;
      if (items[0].revents != 0) return true;
    }
  }

  void Serve() {
    while (WaitReadable(listener_.get())) {
      ScopedFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (!WaitReadable(client.get())) return;
        const ssize_t got = recv(client.get(), buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
      }
      if (head.find("\r\n\r\n") == std::string::npos) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
      }
      const Answer answer = script_(head);
      size_t sent = 0;
      while (sent < answer.bytes.size()) {
        const ssize_t n = send(client.get(), answer.bytes.data() + sent,
                               answer.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (!answer.stall) continue;
      // Silent until the client hangs up (a read of 0) or the server stops.
      while (WaitReadable(client.get())) {
        if (recv(client.get(), buffer, sizeof(buffer), 0) <= 0) break;
      }
    }
  }

  const Script script_;
  ScopedFd listener_;
  ScopedFd stop_read_;
  ScopedFd stop_write_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace varnelo::testing_http

#endif  // VARNELO_FILE_HTTP_SERVERS_FOR_TESTING_H_
