// Copyright the libvarnelo authors.
//
// Test-only: the I/O service that pings and monitors run on, without TLS,
// and a wait for a condition with a deadline generous enough for a loaded
// machine.

#ifndef VARNELO_NET_IO_SERVICE_FOR_TESTING_H_
#define VARNELO_NET_IO_SERVICE_FOR_TESTING_H_

#include <chrono>
#include <memory>
#include <thread>

#include "net/asio_service.h"

namespace varnelo::test_support {

inline constexpr std::chrono::seconds kGenerousDeadline{30};

// Waits for `condition`; false when it did not hold by the deadline.
template <typename Condition>
bool Eventually(Condition condition,
                std::chrono::milliseconds deadline = kGenerousDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Two threads, so that completions meet callers on other threads.
inline std::shared_ptr<rpc::AsioService> NewIoService() {
  return std::make_shared<rpc::AsioService>(nullptr, 2);
}

}  // namespace varnelo::test_support

#endif  // VARNELO_NET_IO_SERVICE_FOR_TESTING_H_
