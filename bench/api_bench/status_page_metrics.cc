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

double MetricSum(int port, std::string_view metric) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket for the status page");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET /prometheus HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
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
