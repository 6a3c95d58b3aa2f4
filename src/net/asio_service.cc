// Copyright the libvarnelo authors.

#include "net/asio_service.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/system_info.h"
#include "net/busy_poll.h"
#include "net/ssl_socket_channel.h"
#include "net/tcp_socket_channel.h"
#include "threads/thread_name.h"

namespace varnelo::rpc {

namespace {
constexpr std::chrono::milliseconds kTickPeriod{1000};
}  // namespace

struct AsioService::Loop {
  // Run by one thread: the loop takes no locks for it.
  asio::io_context io{1};
  // The tick's wait, re-arm and cancel all run on this strand, so the
  // destructor's cancel never races with a handler re-arming the timer.
  asio::strand<asio::io_context::executor_type> tick_strand{io.get_executor()};
  asio::steady_timer tick{io};
  std::atomic<bool> stopping{false};
};

AsioService::AsioService(std::shared_ptr<SSLOptions> options, int nr_threads)
    : options_(std::move(options)) {
  VN_CHECK(nr_threads > 0) << "nr_threads " << nr_threads;
  loops_.reserve(nr_threads);
  threads_.reserve(nr_threads);
  for (int i = 0; i < nr_threads; ++i) {
    auto loop = std::make_shared<Loop>();
    asio::post(loop->tick_strand, [loop] { Tick(loop); });
    loops_.push_back(loop);
  }
  for (int i = 0; i < nr_threads; ++i) {
    threads_.emplace_back(Run, loops_[i], "V-asio-" + std::to_string(i));
  }
}

AsioService::AsioService(std::shared_ptr<SSLOptions> options)
    : AsioService(std::move(options), 2 * GetNumberOfUsableCpus()) {}

AsioService::~AsioService() {
  for (const std::shared_ptr<Loop>& loop : loops_) {
    loop->stopping = true;
    asio::post(loop->tick_strand, [loop] { loop->tick.cancel(); });
  }
  // On one of our own threads the others cannot finish while this handler
  // runs; they are detached too and end with their loop's last work.
  bool on_own_thread = false;
  for (const std::thread& thread : threads_) {
    on_own_thread |= thread.get_id() == std::this_thread::get_id();
  }
  for (std::thread& thread : threads_) {
    if (on_own_thread) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

asio::io_context& AsioService::io_context() { return loops_.front()->io; }

asio::io_context& AsioService::NextIoContext() {
  const uint32_t next = next_loop_.fetch_add(1, std::memory_order_relaxed);
  return loops_[next % loops_.size()]->io;
}

void AsioService::Post(std::function<void()> work) {
  VN_CHECK(static_cast<bool>(work)) << "empty work";
  asio::post(NextIoContext(), std::move(work));
}

std::unique_ptr<AbstractSocketChannel> AsioService::CreateChannel(
    bool traffic_encryption, const std::string& peer_name) {
  return CreateChannel(traffic_encryption, peer_name, NextIoContext());
}

std::unique_ptr<AbstractSocketChannel> AsioService::CreateChannel(
    bool traffic_encryption, const std::string& peer_name,
    asio::io_context& io_context) {
  if (options_ != nullptr && options_->enabled()) {
    return std::make_unique<SSLSocketChannel>(io_context, options_,
                                              traffic_encryption, peer_name);
  }
  VN_THROW_UNLESS(!traffic_encryption,
                  "Target requires encryption, but TLS setup is missing");
  return std::make_unique<TCPSocketChannel>(io_context);
}

void AsioService::Run(const std::shared_ptr<Loop>& loop,
                      const std::string& name) {
  MaybeSetThreadName(name);
  for (;;) {
    try {
      RunEventLoop(loop->io);
      return;
    } catch (const std::exception& e) {
      // A throwing handler must not end the process; the loop goes on
      // with the next one.
      VN_LOG(kLogError) << "Handler on " << name << " threw: " << e.what();
    }
  }
}

void AsioService::Tick(const std::shared_ptr<Loop>& loop) {
  if (loop->stopping) return;
  loop->tick.expires_after(kTickPeriod);
  loop->tick.async_wait(
      asio::bind_executor(loop->tick_strand, [loop](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        Tick(loop);
      }));
}

}  // namespace varnelo::rpc
