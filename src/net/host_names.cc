// Copyright the libvarnelo authors.

#include "net/host_names.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "base/log.h"
#include "base/no_destructor.h"
#include "util/logging/logging.h"

namespace varnelo {

namespace {

constexpr size_t kHostNameBufferBytes = 1024;

std::string* LocalHostnameOverride() {
  static NoDestructor<std::string> name;
  return name.get();
}

}  // namespace

void SetLocalHostnameOverride(const std::string& name) {
  VN_CHECK(Logging::Get()->IsInitialized());
  VN_LOG(kLogInfo) << "Setting local hostname to " << name;
  *LocalHostnameOverride() = name;
}

std::string GetLocalHostname() {
  if (!LocalHostnameOverride()->empty()) return *LocalHostnameOverride();
  char name[kHostNameBufferBytes] = {};
  // gethostname does not promise a terminator when it cuts the name.
  ::gethostname(name, sizeof(name) - 1);
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* result = nullptr;
  const int error = ::getaddrinfo(name, nullptr, &hints, &result);
  if (error != 0) {
    VN_LOG(kLogError) << "Could not get local hostname: "
                      << ::gai_strerror(error);
    return "";
  }
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> owned(
      result, &::freeaddrinfo);
  if (result == nullptr || result->ai_canonname == nullptr) {
    VN_LOG(kLogError) << "Could not get local hostname: no canonical name";
    return "";
  }
  return result->ai_canonname;
}

std::string GetLocalDomainName() {
  const std::string name = GetLocalHostname();
  const size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace varnelo
