// Copyright the libvarnelo authors.

#include "test_certificates.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace varnelo::cluster {
namespace {

KeyPair Pair(const std::string& dir, const std::string& name) {
  return {dir + "/" + name + ".pem", dir + "/" + name + ".key"};
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir) {
  std::string script = VARNELO_TEST_CERTIFICATE_SCRIPT;
  std::string target = dir;
  char* argv[] = {script.data(), target.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot run " + script);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("lost " + script);
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(script + " failed");
  }
  TestCertificates certificates;
  certificates.ca = dir + "/ca.pem";
  certificates.server = Pair(dir, "server");
  certificates.wrong_host = Pair(dir, "wrong_host");
  certificates.expired = Pair(dir, "expired");
  certificates.other_ca = dir + "/other_ca.pem";
  certificates.untrusted = Pair(dir, "untrusted");
  return certificates;
}

}  // namespace varnelo::cluster
