// Copyright the libvarnelo authors.
//
// Test support: the TLS material of the network tests, made once per test
// binary with the openssl command (testdata/make_test_certificates.sh), and
// an `openssl s_server` on a free loopback port as a real TLS peer.

#ifndef VARNELO_NET_TLS_TEST_MATERIAL_H_
#define VARNELO_NET_TLS_TEST_MATERIAL_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace varnelo::testing_tls {

// A temporary directory, removed with everything in it at process exit.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char path[] = "/tmp/varnelo_tls_XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(path));
    path_ = path;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The directory holding the material; made on first use.
inline const std::string& MaterialDir() {
  static const TemporaryDirectory dir;
  static const bool made = [] {
    const std::string script = std::string(VARNELO_SOURCE_DIR) +
                               "/src/net/testdata/make_test_certificates.sh";
    return std::system((script + " " + dir.path()).c_str()) == 0;
  }();
  EXPECT_TRUE(made) << "making the TLS test material failed";
  return dir.path();
}

inline std::string PathOf(const std::string& name) {
  return MaterialDir() + "/" + name;
}

inline std::string ReadMaterial(const std::string& name) {
  std::ifstream file(PathOf(name));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// `openssl s_server` with the given certificate and key, answering on a
// free loopback port until the object goes.
class OpensslServer {
 public:
  OpensslServer(const std::string& cert, const std::string& key,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"openssl",     "s_server", "-accept",
                                     "127.0.0.1:0", "-www",     "-cert",
                                     PathOf(cert),  "-key",     PathOf(key)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    EXPECT_EQ(0, pipe(pipe_fds));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    EXPECT_EQ(0, posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(),
                              environ));
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    output_ = fdopen(pipe_fds[0], "r");
    char line[256];
    while (output_ != nullptr && std::fgets(line, sizeof(line), output_)) {
      const std::string text(line);
      const size_t colon = text.rfind(':');
      if (text.rfind("ACCEPT", 0) == 0 && colon != std::string::npos) {
        port_ = std::atoi(text.c_str() + colon + 1);
        break;
      }
    }
    EXPECT_NE(0, port_) << "s_server did not start";
  }

  ~OpensslServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ != nullptr) std::fclose(output_);
  }

  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  int port_ = 0;
};

}  // namespace varnelo::testing_tls

#endif  // VARNELO_NET_TLS_TEST_MATERIAL_H_
