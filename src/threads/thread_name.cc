// Copyright the libvarnelo authors.

#include "threads/thread_name.h"

#include <pthread.h>

#include <algorithm>

#include "base/log.h"

namespace varnelo {

std::string MakeThreadName(const std::string& prefix, const std::string& name,
                           const std::string& suffix) {
  constexpr size_t kVisible = kMaxThreadNameLen - 1;
  std::string cut_prefix = prefix.substr(0, kVisible);
  std::string cut_suffix =
      suffix.substr(0, kVisible - std::min(kVisible, cut_prefix.size()));
  size_t room = kVisible - cut_prefix.size() - cut_suffix.size();
  return cut_prefix + name.substr(0, room) + cut_suffix;
}

void MaybeSetThreadName(const std::string& prefix, const std::string& name,
                        const std::string& suffix) {
  std::string full = MakeThreadName(prefix, name, suffix);
  int result = pthread_setname_np(pthread_self(), full.c_str());
  if (result != 0) {
    VN_LOG(kLogDebug) << "Could not name thread " << full << ": error "
                      << result;
  }
}

void MaybeSetThreadName(const std::string& name) {
  MaybeSetThreadName("", name, "");
}

std::string GetThreadName() {
  char buffer[kMaxThreadNameLen] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0) {
    return std::string();
  }
  return buffer;
}

}  // namespace varnelo
