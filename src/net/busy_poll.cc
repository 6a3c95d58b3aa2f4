// Copyright the libvarnelo authors.

#include "net/busy_poll.h"

#include <atomic>

#include "base/global_constant.h"
#include "base/no_destructor.h"
#include "base/system_info.h"

namespace varnelo::rpc {
namespace {

constexpr int64_t kNanosPerMicro = 1000;

// Never destroyed: a loop or a waiter of a client that was never stopped
// still asks for the window while the process exits.
const GlobalConstant<int>& BusyPollMicros() {
  static const NoDestructor<GlobalConstant<int>> micros(
      "rpc_client_busy_poll_us", 50,
      "Microseconds that a thread waiting for an RPC response (the caller, "
      "the network client's event loop) keeps polling before it sleeps; 0 "
      "turns polling off. Always off with one usable CPU.");
  return *micros;
}

// Made while the library loads, so that the tunable can be set and listed
// before the first wait.
[[maybe_unused]] const bool kBusyPollRegisteredAtLoad =
    (BusyPollMicros(), true);

// Asked once: the CPU set of a process hardly changes, and the query is a
// system call.
int UsableCpus() {
  static const int cpus = GetNumberOfUsableCpus();
  return cpus;
}

std::atomic<int> pollers{0};

}  // namespace

int64_t BusyPollNanos() {
  if (UsableCpus() <= 1) return 0;
  const int micros = BusyPollMicros().Get();
  return micros > 0 ? int64_t{micros} * kNanosPerMicro : 0;
}

namespace busy_poll_internal {

Place::Place() {
  const int64_t window_ns = BusyPollNanos();
  if (window_ns <= 0) return;
  if (pollers.fetch_add(1, std::memory_order_relaxed) >= UsableCpus() / 2) {
    pollers.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  window_ns_ = window_ns;
}

Place::~Place() {
  if (window_ns_ > 0) pollers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace busy_poll_internal

void RunEventLoop(asio::io_context& io) {
  // run_one parks until a handler has run; poll runs what is ready without
  // waiting; a loop out of work or told to stop ends as run() would. The
  // window is read after every handler, so that a changed tunable reaches
  // loops that are already running.
  while (io.run_one() != 0) {
    bool stopped = false;
    while (BusyPoll([&] {
      stopped = io.stopped();
      return stopped || io.poll() != 0;
    })) {
      if (stopped) return;
    }
  }
}

}  // namespace varnelo::rpc
