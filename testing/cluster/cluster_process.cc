// Copyright the libvarnelo authors.

#include "cluster_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace varnelo::cluster {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);

void CloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

std::vector<std::string> DemoClusterFlags(const std::string& directory) {
  std::vector<std::string> flags = {
      "--registry", "--metadata-service=" + directory + "/meta"};
  for (const char* folder : {"meta", "d1", "d2", "d3", "replicas"}) {
    std::filesystem::create_directories(directory + "/" + folder);
  }
  for (int device = 1; device <= 3; ++device) {
    flags.push_back("--data-service=" + std::to_string(device) + ":" +
                    directory + "/d" + std::to_string(device));
  }
  for (int device = 4; device <= 6; ++device) {
    flags.push_back("--data-service=" + std::to_string(device) + ":" +
                    directory + "/replicas");
  }
  flags.push_back("--volume=replicated:replicated=3@4,5,6");
  flags.push_back("--volume=coded:rs=2+1@1,2,3");
  return flags;
}

ClusterProcess::ClusterProcess(std::vector<std::string> flags)
    : flags_(std::move(flags)) {
  Spawn();
}

ClusterProcess::~ClusterProcess() {
  if (running()) {
    Kill(SIGKILL);
  }
}

void ClusterProcess::Spawn() {
  const std::string port_file = dir_.File("ports");
  unlink(port_file.c_str());
  std::vector<std::string> args = {VARNELO_TEST_CLUSTER_PROGRAM};
  args.insert(args.end(), flags_.begin(), flags_.end());
  args.push_back("--port-file=" + port_file);
  args.push_back("--control-stdin");
  if (tcp_port_ != 0) {
    // A restart keeps the ports, as a restarted service would.
    args.push_back("--tcp-port=" + std::to_string(tcp_port_));
    args.push_back("--tls-port=" + std::to_string(tls_port_));
    args.push_back("--udp-port=" + std::to_string(udp_port_));
    for (const auto& [name, port] : service_ports_) {
      if (name != "registry") {
        args.push_back("--service-port=" + name + "=" + std::to_string(port));
      }
    }
  }
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(127);
    }
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  control_fd_ = in[1];
  answer_fd_ = out[0];
  if (pid_ < 0) {
    CloseFd(&control_fd_);
    CloseFd(&answer_fd_);
    throw std::runtime_error("fork failed");
  }
  ReadPortFile();
}

void ClusterProcess::ReadPortFile() {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  const std::string path = dir_.File("ports");
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("varnelo_test_cluster exited at start");
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      const std::string key = line.substr(0, eq);
      const std::string text = line.substr(eq + 1);
      const size_t colon = text.rfind(':');
      if (colon != std::string::npos) {
        // A service's HOST:PORT.
        service_ports_[key] =
            static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
        continue;
      }
      const int64_t value = std::stoll(text);
      if (key == "tcp") tcp_port_ = static_cast<uint16_t>(value);
      if (key == "tls") tls_port_ = static_cast<uint16_t>(value);
      if (key == "udp") udp_port_ = static_cast<uint16_t>(value);
      if (key == "start_ms") start_ms_ = value;
    }
    if (in.eof()) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill(SIGKILL);
  throw std::runtime_error("varnelo_test_cluster did not come up");
}

uint16_t ClusterProcess::service_port(const std::string& name) const {
  const auto it = service_ports_.find(name);
  return it == service_ports_.end() ? 0 : it->second;
}

void ClusterProcess::Control(const std::string& command) {
  const std::string line = command + "\n";
  if (write(control_fd_, line.data(), line.size()) !=
      static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot write to varnelo_test_cluster");
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  size_t newline;
  while ((newline = answers_.find('\n')) == std::string::npos) {
    pollfd fd = {answer_fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 ||
        poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("no answer from varnelo_test_cluster");
    }
    char buffer[256];
    const ssize_t n = read(answer_fd_, buffer, sizeof(buffer));
    if (n <= 0) {
      throw std::runtime_error("varnelo_test_cluster closed its output");
    }
    answers_.append(buffer, static_cast<size_t>(n));
  }
  const std::string answer = answers_.substr(0, newline);
  answers_.erase(0, newline + 1);
  if (answer != "ok") {
    throw std::runtime_error(answer);
  }
}

int ClusterProcess::Kill(int signal) {
  int status = 0;
  if (pid_ > 0) {
    kill(pid_, signal);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  CloseFd(&control_fd_);
  CloseFd(&answer_fd_);
  answers_.clear();
  return status;
}

void ClusterProcess::Restart() {
  Kill(SIGKILL);
  Spawn();
}

}  // namespace varnelo::cluster
