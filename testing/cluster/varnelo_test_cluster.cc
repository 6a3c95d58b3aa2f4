// Copyright the libvarnelo authors.
//
// varnelo_test_cluster: the test cluster's RPC peer as a program of its
// own, for tests that need the peer in another process (to kill it, to
// restart it, to let it vanish).
//
//   --address=127.0.0.1   --tcp-port=0   --udp-port=0   --no-udp
//   --tls-port=0 --certificate=PEM --key=PEM   (TLS listens with both)
//   --io-threads=2
//   --echo=INTERFACE:PROC            answer with the request unchanged
//   --access-key=ID:HEX_SECRET       check signatures made with this key
//   --fault=KEY=VALUE                a misbehaviour, see faults.h
//   --port-file=PATH                 written once listening: lines
//                                    tcp=, tls=, udp=, start_ms=
//   --control-stdin                  take commands from standard input,
//                                    one per line, answering "ok" or
//                                    "error: ..." on standard output:
//                                      fault KEY=VALUE ...   (adds faults)
//                                      clear                 (no faults)
//                                      reset                 (resets all
//                                                             connections)
//                                    and exit at the end of the input.
//
// SIGTERM and SIGINT stop the peer and end the program with status 0.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "rpc_peer.h"

namespace varnelo::cluster {
namespace {

struct ProgramOptions {
  PeerOptions peer;
  std::vector<std::pair<uint32_t, uint32_t>> echo;
  std::vector<std::pair<std::string, std::string>> access_keys;
  Faults faults;
  std::chrono::milliseconds keep_alive{0};
  std::string port_file;
  bool control_stdin = false;
};

template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() &&
         !text.empty();
}

bool ParseHex(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) {
      return false;
    }
    bytes->push_back(static_cast<char>(value));
  }
  return true;
}

bool ParseFlag(std::string_view arg, ProgramOptions* o, std::string* error) {
  const size_t eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  const std::string_view value =
      eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
  const size_t colon = value.find(':');
  if (name == "--address") {
    o->peer.address = std::string(value);
  } else if (name == "--tcp-port") {
    return ParseNumber(value, &o->peer.tcp_port);
  } else if (name == "--udp-port") {
    return ParseNumber(value, &o->peer.udp_port);
  } else if (name == "--no-udp") {
    o->peer.udp = false;
  } else if (name == "--tls-port") {
    return ParseNumber(value, &o->peer.tls_port);
  } else if (name == "--certificate") {
    o->peer.certificate_chain_file = std::string(value);
  } else if (name == "--key") {
    o->peer.private_key_file = std::string(value);
  } else if (name == "--io-threads") {
    return ParseNumber(value, &o->peer.io_threads) && o->peer.io_threads > 0;
  } else if (name == "--echo" && colon != std::string_view::npos) {
    std::pair<uint32_t, uint32_t> ids;
    o->echo.push_back(ids);
    return ParseNumber(value.substr(0, colon), &o->echo.back().first) &&
           ParseNumber(value.substr(colon + 1), &o->echo.back().second);
  } else if (name == "--access-key" && colon != std::string_view::npos) {
    std::string secret;
    o->access_keys.emplace_back(std::string(value.substr(0, colon)), "");
    return ParseHex(value.substr(colon + 1), &o->access_keys.back().second);
  } else if (name == "--fault") {
    return ParseFaultSetting(value, &o->faults, &o->keep_alive, error);
  } else if (name == "--port-file") {
    o->port_file = std::string(value);
  } else if (name == "--control-stdin") {
    o->control_stdin = true;
  } else {
    return false;
  }
  return true;
}

bool WritePortFile(const std::string& path, const RpcPeer& peer) {
  // Written aside and renamed, so a reader never sees half of it.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << "tcp=" << peer.tcp_port() << "\ntls=" << peer.tls_port()
        << "\nudp=" << peer.udp_port()
        << "\nstart_ms=" << peer.service_start_ms() << "\n";
    if (!out.flush()) {
      return false;
    }
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

std::string RunCommand(const std::string& line, RpcPeer* peer) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "clear") {
    peer->SetFaults(Faults());
    peer->SetKeepAliveInterval(std::chrono::milliseconds(0));
    return "ok";
  }
  if (command == "reset") {
    peer->ResetConnections();
    return "ok";
  }
  if (command != "fault") {
    return "error: unknown command " + command;
  }
  Faults faults = peer->faults();
  std::chrono::milliseconds keep_alive(-1);
  std::string setting;
  std::string error;
  while (words >> setting) {
    if (!ParseFaultSetting(setting, &faults, &keep_alive, &error)) {
      return "error: " + error;
    }
  }
  peer->SetFaults(faults);
  if (keep_alive.count() >= 0) {
    peer->SetKeepAliveInterval(keep_alive);
  }
  return "ok";
}

// Waits for a signal or, with control, for commands until the input ends.
void Serve(int signal_fd, bool control, RpcPeer* peer) {
  std::string input;
  while (true) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, control ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[0].revents != 0) {
      return;
    }
    if (!control || fds[1].revents == 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n <= 0) {
      return;
    }
    input.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = input.find('\n')) != std::string::npos) {
      const std::string answer = RunCommand(input.substr(0, newline), peer);
      input.erase(0, newline + 1);
      std::cout << answer << std::endl;
    }
  }
}

int Main(int argc, char** argv) {
  ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    if (!ParseFlag(argv[i], &options, &error)) {
      std::cerr << "varnelo_test_cluster: bad flag " << argv[i]
                << (error.empty() ? "" : ": ") << error << "\n";
      return 2;
    }
  }
  // Blocked before the I/O threads start, so that they inherit the mask
  // and the signals reach the signalfd only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  RpcPeer peer(options.peer);
  for (const auto& [interface_id, proc_id] : options.echo) {
    peer.RegisterEcho(interface_id, proc_id);
  }
  for (const auto& [id, secret] : options.access_keys) {
    peer.AddAccessKey(id, secret);
  }
  peer.SetFaults(options.faults);
  peer.SetKeepAliveInterval(options.keep_alive);
  try {
    peer.Start();
  } catch (const std::exception& e) {
    std::cerr << "varnelo_test_cluster: " << e.what() << "\n";
    return 1;
  }
  if (!options.port_file.empty() && !WritePortFile(options.port_file, peer)) {
    std::cerr << "varnelo_test_cluster: cannot write " << options.port_file
              << "\n";
    return 1;
  }
  Serve(signal_fd, options.control_stdin, &peer);
  peer.Stop();
  close(signal_fd);
  return 0;
}

}  // namespace
}  // namespace varnelo::cluster

int main(int argc, char** argv) {
  return varnelo::cluster::Main(argc, argv);
}
