// Copyright the libvarnelo authors.
//
// Load on the status server: serves a small text page and a one-line
// JSON page on loopback and points wrk at them with many keep-alive
// connections, then prints wrk's figures (requests per second, latency,
// and the answers that failed: socket errors and non-2xx statuses) and
// the rate beside the baseline it must not fall below.
//
//   http_server_load_bench [seconds [connections [path [renders
//                           [baseline [event_loops]]]]]]
//
// Defaults: 30 seconds, 200 connections, "/text", the server's default
// numbers of render threads and event loops, a baseline of
// kBaselineRequestsPerSecond. A
// program, not a test: the figures depend on the machine, so compare with
// a baseline measured on the same machine at the same time.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/status_server_page.h"
#include "util/status/http_server.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

// What the single-threaded server that rendered every page on its event
// loop served with 200 keep-alive clients in a release build.
constexpr double kBaselineRequestsPerSecond = 40000;

class TextPage : public StatusServerPage {
 public:
  TextPage() : StatusServerPage("/text", "Text") {
    for (int i = 0; i < 8; ++i) body_ += "a line of a small status page\n";
  }
  PageFormat GetFormat(const std::string&) override { return kText; }
  std::string GenerateText(const std::string&) override { return body_; }

 private:
  std::string body_;
};

class JsonPage : public StatusServerPage {
 public:
  JsonPage() : StatusServerPage("/json", "Json") {}
  PageFormat GetFormat(const std::string&) override { return kJson; }
  std::string GenerateJson(const std::string&) override {
    return "{\"requests\": \"served\"}";
  }
};

// The number after `label` in wrk's output; 0 when the line is missing
// (wrk prints the error lines only when there were errors).
double FigureAfter(const std::string& output, const char* label) {
  size_t at = output.find(label);
  if (at == std::string::npos) return 0;
  return strtod(output.c_str() + at + strlen(label), nullptr);
}

int Run(int seconds, int connections, const std::string& path, int renders,
        double baseline, int event_loops) {
  StatusServer status;
  TextPage text;
  JsonPage json;
  status.RegisterPages({&text, &json});
  HttpServer server;
  HttpLimits limits;
  if (renders > 0) limits.max_renders = renders;
  if (event_loops > 0) limits.event_loops = event_loops;
  server.SetLimits(limits);
  server.Start("", 0, [&status](const std::string& p, std::string* type) {
    return status.HandleHttpRequest(p, type);
  });
  if (!server.IsRunning()) {
    fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::string command =
      "wrk --latency -t4 -c" + std::to_string(connections) + " -d" +
      std::to_string(seconds) +
      "s http://127.0.0.1:" + std::to_string(server.GetPort()) + path;
  printf("== %s\n", command.c_str());
  fflush(stdout);
  std::string output;
  FILE* wrk = popen(command.c_str(), "r");
  if (wrk != nullptr) {
    char line[1024];
    while (fgets(line, sizeof(line), wrk) != nullptr) {
      output += line;
      fputs(line, stdout);
    }
  }
  int result = wrk == nullptr ? -1 : pclose(wrk);
  server.Stop();
  status.UnregisterPages({&text, &json});
  if (result != 0) {
    fprintf(stderr, "wrk failed (scripts/install-deps.sh installs it)\n");
    return 1;
  }
  double rate = FigureAfter(output, "Requests/sec:");
  double non_2xx = FigureAfter(output, "Non-2xx or 3xx responses:");
  bool socket_errors = output.find("Socket errors:") != std::string::npos;
  printf("== %.0f requests/s, baseline %.0f (%+.1f %%); %s\n", rate, baseline,
         (rate / baseline - 1) * 100,
         non_2xx == 0 && !socket_errors
             ? "every answer complete"
             : "FAILED ANSWERS: see the non-2xx and socket error lines");
  return 0;
}

}  // namespace
}  // namespace varnelo

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 30;
  int connections = argc > 2 ? atoi(argv[2]) : 200;
  std::string path = argc > 3 ? argv[3] : "/text";
  int renders = argc > 4 ? atoi(argv[4]) : 0;
  double baseline =
      argc > 5 ? atof(argv[5]) : varnelo::kBaselineRequestsPerSecond;
  int event_loops = argc > 6 ? atoi(argv[6]) : 0;
  return varnelo::Run(seconds, connections, path, renders, baseline,
                      event_loops);
}
