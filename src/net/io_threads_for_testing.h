// Copyright the libvarnelo authors.
//
// Test-only: an asio I/O context run by threads of its own, and a wait for
// a condition with a deadline generous enough for a loaded machine.

#ifndef VARNELO_NET_IO_THREADS_FOR_TESTING_H_
#define VARNELO_NET_IO_THREADS_FOR_TESTING_H_

#include <chrono>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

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

// Two threads by default, so that completions meet callers on other
// threads. Whatever runs on the context is destroyed before this.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  asio::io_context* io() { return &io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace varnelo::test_support

#endif  // VARNELO_NET_IO_THREADS_FOR_TESTING_H_
