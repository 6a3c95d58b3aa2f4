// Copyright the libvarnelo authors.

#include "status_page_metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace varnelo::bench {

double SampleValue(std::string_view rest) {
  size_t at = 0;
  while (at < rest.size() && rest[at] == ' ') ++at;
  if (at < rest.size() && rest[at] == '{') {
    bool quoted = false;
    for (++at; at < rest.size(); ++at) {
      if (quoted && rest[at] == '\\') {
        ++at;
      } else if (rest[at] == '"') {
        quoted = !quoted;
      } else if (!quoted && rest[at] == '}') {
        ++at;
        break;
      }
    }
  }
  return std::atof(std::string(rest.substr(std::min(at, rest.size()))).c_str());
}

std::string StatusPageBody(int port, std::string_view path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket for the status page");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
          0 ||
      write(fd, request.data(), request.size()) !=
          static_cast<ssize_t>(request.size())) {
    close(fd);
    throw std::runtime_error("cannot ask the status page at port " +
                             std::to_string(port));
  }
  std::string page;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0)
    page.append(buffer, static_cast<size_t>(n));
  close(fd);
  const size_t body = page.find("\r\n\r\n");
  if (body == std::string::npos) {
    throw std::runtime_error("no page " + std::string(path) + " at port " +
                             std::to_string(port));
  }
  return page.substr(body + 4);
}

std::vector<std::string> RecordedRpcNames(std::string_view json) {
  const nlohmann::json page = nlohmann::json::parse(json, nullptr, false);
  if (!page.is_object()) {
    throw std::runtime_error("the RPC page's JSON does not parse");
  }
  std::vector<std::string> names;
  for (const char* state :
       {"in-flight", "finished-with-error", "finished-success"}) {
    const auto calls = page.find(state);
    if (calls == page.end() || !calls->is_array()) {
      throw std::runtime_error(std::string("the RPC page lacks \"") + state +
                               "\"");
    }
    for (const nlohmann::json& call : *calls) {
      const auto name = call.find("name");
      if (name == call.end() || !name->is_string()) {
        throw std::runtime_error("an RPC of the RPC page has no name");
      }
      names.push_back(name->get<std::string>());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

double MetricSum(int port, std::string_view metric) {
  const std::string page = StatusPageBody(port, "/prometheus");
  double sum = 0;
  size_t at = 0;
  while (at < page.size()) {
    const size_t end = std::min(page.find('\n', at), page.size());
    const std::string_view line(page.data() + at, end - at);
    if (line.rfind(metric, 0) == 0 && line.size() > metric.size() &&
        (line[metric.size()] == ' ' || line[metric.size()] == '{')) {
      sum += SampleValue(line.substr(metric.size()));
    }
    at = end + 1;
  }
  return sum;
}

}  // namespace varnelo::bench
