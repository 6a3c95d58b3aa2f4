// Copyright the libvarnelo authors.
//
// Helpers for tests that drive the status server with real HTTP clients
// (curl, python3's http.client) as child processes.

#ifndef VARNELO_UTIL_STATUS_HTTP_TEST_UTIL_H_
#define VARNELO_UTIL_STATUS_HTTP_TEST_UTIL_H_

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/status/http_server.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace testing_http {

// Runs a shell command and returns its standard output.
inline std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  pclose(pipe);
  return output;
}

// Taken from the build rather than from __FILE__, which ccache may make
// relative to a build directory that is not the tests' working directory.
inline std::string TestdataDir() {
  return std::string(VARNELO_SOURCE_DIR) + "/src/util/status/testdata";
}

// python3 testdata/http_check.py <args>, parsed.
inline nlohmann::json RunHttpCheck(const std::string& args,
                                   const std::string& input = "") {
  std::string command =
      "/usr/bin/python3 " + TestdataDir() + "/http_check.py " + args;
  if (!input.empty()) {
    char path[] = "/tmp/http_check_input_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return nlohmann::json();
    ssize_t written = write(fd, input.data(), input.size());
    close(fd);
    if (written != static_cast<ssize_t>(input.size())) return nlohmann::json();
    command += std::string(" < ") + path;
    std::string out = RunCommand(command);
    unlink(path);
    return nlohmann::json::parse(out, nullptr, false);
  }
  return nlohmann::json::parse(RunCommand(command), nullptr, false);
}

inline std::string Curl(int port, const std::string& path,
                        const std::string& options = "-s -i") {
  return RunCommand("curl " + options + " --max-time 5 'http://127.0.0.1:" +
                    std::to_string(port) + path + "'");
}

// Fetches a page with http.client and checks that it answers 200 with
// well-formed HTML that runs no script; returns the parser's findings
// ("text", "tags", ...).
inline nlohmann::json FetchCheckedHtml(int port, const std::string& path) {
  nlohmann::json result =
      RunHttpCheck("html " + std::to_string(port) + " '" + path + "'");
  EXPECT_EQ(200, result.value("status", 0)) << path;
  EXPECT_EQ("text/html", result.value("content_type", "")) << path;
  EXPECT_TRUE(result["errors"].empty()) << path << ": " << result["errors"];
  EXPECT_FALSE(result["tags"].contains("script")) << path;
  return result;
}

// Fetches a page with http.client on a kept-alive connection, checks that
// it answers 200 as application/json, and returns the parsed body (null
// when it is no JSON).
inline nlohmann::json FetchCheckedJson(int port, const std::string& path) {
  nlohmann::json answers =
      RunHttpCheck("keepalive " + std::to_string(port) + " '" + path + "'");
  EXPECT_EQ(1u, answers.size()) << path << ": " << answers;
  if (answers.size() != 1) return nlohmann::json();
  EXPECT_EQ(200, answers[0].value("status", 0)) << path;
  bool json_type = false;
  for (const auto& header : answers[0]["headers"]) {
    if (header[0] == "Content-Type") {
      json_type = header[1] == "application/json";
    }
  }
  EXPECT_TRUE(json_type) << path << ": " << answers[0]["headers"];
  return nlohmann::json::parse(answers[0].value("body", ""), nullptr,
                               /*allow_exceptions=*/false);
}

// The process-wide page `Page::Get()` is one object with this address and
// title.
template <typename Page>
void ExpectSingletonPage(const std::string& uri, const std::string& title) {
  Page* page = Page::Get();
  EXPECT_EQ(page, Page::Get());
  EXPECT_EQ(uri, page->GetUri());
  EXPECT_EQ(title, page->GetTitle());
}

// Serves `status` through `server` on a free loopback port.
inline void ServeOnLoopback(HttpServer* server, StatusServer* status) {
  server->Start("", 0, [status](const std::string& path, std::string* type) {
    return status->HandleHttpRequest(path, type);
  });
}

// Whether a socket of this process listens on TCP `port`. Unlike a probe
// by connecting, it cannot be fooled by another test process that takes
// the freed port a moment later.
inline bool ThisProcessListensOn(int port) {
  constexpr const char* kListenState = "0A";
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid,
          timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >>
          retransmits >> uid >> timeout >> inode;
      size_t colon = local.rfind(':');
      if (state != kListenState || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      listening.insert("socket:[" + inode + "]");
    }
  }
  if (listening.empty()) return false;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return true;
  bool found = false;
  while (dirent* entry = readdir(fds)) {
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[64];
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    if (listening.count(std::string(target, static_cast<size_t>(n))) > 0) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

}  // namespace testing_http
}  // namespace varnelo

#endif  // VARNELO_UTIL_STATUS_HTTP_TEST_UTIL_H_
