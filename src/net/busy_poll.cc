// Copyright the libvarnelo authors.

#include "net/busy_poll.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/global_constant.h"
#include "base/no_destructor.h"
#include "base/system_info.h"

namespace varnelo::rpc {
namespace {

constexpr int64_t kNanosPerMicro = 1000;
// A few microseconds: long enough to take an answer that is already on its
// way, far shorter than a TCP round trip, which the waiter sleeps through.
constexpr int kDefaultBusyPollMicros = 4;
// How long the cycle counter's rate is measured, once per process.
constexpr auto kCalibration = std::chrono::microseconds(200);

// Never destroyed: a loop or a waiter of a client that was never stopped
// still asks for the window while the process exits.
const GlobalConstant<int>& BusyPollMicros() {
  static const NoDestructor<GlobalConstant<int>> micros(
      "rpc_client_busy_poll_us", kDefaultBusyPollMicros,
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

namespace {

// Ticks of CycleCount per nanosecond, over a short spin on the steady
// clock. Only the poll windows depend on it; an error of a few per cent
// lengthens or shortens them alike.
double MeasureCyclesPerNano() {
  using std::chrono::steady_clock;
  const steady_clock::time_point start = steady_clock::now();
  const uint64_t start_count = CycleCount();
  steady_clock::time_point now;
  do {
    Pause();
    now = steady_clock::now();
  } while (now - start < kCalibration);
  const uint64_t count = CycleCount() - start_count;
  const double nanos = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
          .count());
  return static_cast<double>(count) / nanos;
}

}  // namespace

uint64_t NanosToCycles(int64_t nanos) {
  static const double cycles_per_nano = MeasureCyclesPerNano();
  if (nanos <= 0) return 0;
  const double cycles = std::ceil(static_cast<double>(nanos) * cycles_per_nano);
  if (cycles >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return std::max<uint64_t>(1, static_cast<uint64_t>(cycles));
}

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
