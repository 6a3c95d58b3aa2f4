// Copyright the libvarnelo authors.
//
// An application of the tracing test: loads the "pattern_detector" probe
// library (as a tracing session's preload would), waits for its
// registration with the session daemon, and drives a classic detector so
// that it decides, moves, resets, proposes, finishes prefetches and changes
// a horizon; then emits the remaining event once with known values. Exit
// codes: 0 emitted, 2 the probe library did not load, 3 no event was
// enabled.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "file/pattern_detector.h"
#include "file/pattern_detector_trace.h"

int main(int argc, char** argv) {
  // Registration waits for the session daemon up to this long.
  setenv("LTTNG_UST_REGISTER_TIMEOUT", "30000", 0);
  const char* probe_library = argc > 1 ? argv[1] : VARNELO_TRACE_PROBE_LIBRARY;
  if (dlopen(probe_library, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  if (!lttng_ust_tracepoint_enabled(pattern_detector, detected_pattern)) {
    return 3;
  }

  using namespace varnelo;
  constexpr int64_t kObject = 4096;
  PatternDetector detector(3, [](Range range) -> long { return range.size(); });
  detector.SetName("trace-file");
  detector.SetObjectSize(kObject);
  for (int64_t object = 0; object < 6; ++object) {
    detector.RecordRead(object * kObject, kObject);
  }
  detector.PrefetchFinished(3 * kObject);
  detector.PrefetchFinished(6 * kObject);
  detector.NotifyEviction(7 * kObject);
  TraceScheduledMetricsReset("trace-file[0]");
  std::printf("emitted\n");
  // The tracer's threads end with the process; its memory is not ours
  // to account for.
  std::fflush(stdout);
  std::_Exit(0);
}
