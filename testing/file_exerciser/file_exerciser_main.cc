// Copyright the libvarnelo authors.
//
// varnelo_file_exerciser: long runs of the file exerciser against a test
// cluster process of its own, in every mode (caching on and off,
// encryption on and off) and over every layout, with crashes, restarts and
// injected faults.
//
//   varnelo_file_exerciser [--operations=N] [--seed=S] [--mode=M] [--layout=L]
//                          [--crashes-per-mille=N] [--outages-per-mille=N]
//                          [--two-writers] [--retry-delay=SECONDS] [--handles]
//                          [--log] [--trace]
//
// M is one of cached, cached-encrypted, direct, direct-encrypted; L one of
// the names of kExerciserLayouts, or with --handles of
// kHandleExerciserLayouts (whole files through their handles). Every mode
// and layout runs when none is given. --log sends the library's log (Info and
// more severe) to standard output, --trace each operation to standard error.
//
// Exits 0 when no run saw a mismatch, a lease violation, a failed
// operation or a sync whose answer the crashes before it do not explain.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_process.h"
#include "file_exerciser.h"
#include "scoped_temp_dir.h"
#include "util/logging/logging.h"

namespace {

void Print(const std::string& name, const varnelo::ExerciserOptions& options,
           const varnelo::ExerciserResult& result, double seconds) {
  auto n = [](int64_t value) { return static_cast<long long>(value); };
  std::printf(
      "%s seed=%llu: %lld operations in %.1f s (%lld reads, %lld writes, %lld "
      "truncates, "
      "%lld syncs of which %lld failed and %lld disagreed with the crashes "
      "before them, %lld flushes, %lld reopens, %lld crashes of which %lld "
      "with unsynced writes, %lld restarts, %lld faults, %lld outages of one "
      "device and %lld of "
      "as many as there are parity stripes, %lld writer turns, %lld lease "
      "checks, %lld "
      "refused opens): %lld "
      "mismatches, %lld lease violations, %lld failures\n",
      name.c_str(), static_cast<unsigned long long>(options.seed),
      n(result.operations), seconds, n(result.reads), n(result.writes),
      n(result.truncates), n(result.syncs), n(result.failed_syncs),
      n(result.unexplained_syncs), n(result.flushes), n(result.reopens),
      n(result.crashes + result.restarts), n(result.unsynced_crashes),
      n(result.restarts), n(result.faults), n(result.outages),
      n(result.wide_outages), n(result.writer_turns), n(result.lease_checks),
      n(result.refused_opens), n(result.mismatches), n(result.lease_violations),
      n(result.failures));
  for (const std::string& problem : result.problems)
    std::printf("  %s\n", problem.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A cluster process that died must show as a failed control command of
  // the run, not end the program silently on its closed control pipe.
  std::signal(SIGPIPE, SIG_IGN);
  varnelo::ExerciserOptions base;
  base.operations = 100000;
  std::string mode;
  std::string layout;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--log") {
      varnelo::Logging::Get()->InitializeToStdout(varnelo::kLogInfo);
    } else if (arg == "--trace") {
      base.trace = true;
    } else if (arg.rfind("--operations=", 0) == 0) {
      base.operations = std::strtoll(argv[i] + 13, nullptr, 10);
    } else if (arg.rfind("--seed=", 0) == 0) {
      base.seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else if (arg.rfind("--mode=", 0) == 0) {
      mode = std::string(arg.substr(7));
    } else if (arg.rfind("--layout=", 0) == 0) {
      layout = std::string(arg.substr(9));
    } else if (arg.rfind("--crashes-per-mille=", 0) == 0) {
      base.crashes_per_mille =
          static_cast<int>(std::strtol(argv[i] + 20, nullptr, 10));
      base.restarts = base.crashes_per_mille > 0;
    } else if (arg.rfind("--outages-per-mille=", 0) == 0) {
      base.outages_per_mille =
          static_cast<int>(std::strtol(argv[i] + 20, nullptr, 10));
      base.outages = base.outages_per_mille > 0;
    } else if (arg == "--handles") {
      base.through_handles = true;
    } else if (arg == "--two-writers") {
      base.writers = 2;
    } else if (arg.rfind("--retry-delay=", 0) == 0) {
      base.retry_delay_s =
          static_cast<int32_t>(std::strtol(argv[i] + 14, nullptr, 10));
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--operations=N] [--seed=S] [--mode=M] [--layout=L] "
          "[--crashes-per-mille=N] [--outages-per-mille=N] [--two-writers] "
          "[--retry-delay=SECONDS] [--handles] [--log] [--trace]\n",
          argv[0]);
      return 2;
    }
  }
  bool clean = true;
  int runs = 0;
  std::vector<varnelo::ExerciserLayout> layouts(
      std::begin(varnelo::kExerciserLayouts),
      std::end(varnelo::kExerciserLayouts));
  if (base.through_handles) {
    layouts.assign(std::begin(varnelo::kHandleExerciserLayouts),
                   std::end(varnelo::kHandleExerciserLayouts));
  }
  for (const varnelo::ExerciserLayout& l : layouts) {
    if (!layout.empty() && layout != l.name) continue;
    for (const bool caching : {true, false}) {
      for (const bool encrypted : {false, true}) {
        const std::string name = std::string(caching ? "cached" : "direct") +
                                 (encrypted ? "-encrypted" : "");
        if (!mode.empty() && mode != name) continue;
        if (encrypted && !l.SupportsEncryption()) continue;
        ++runs;
        varnelo::ExerciserOptions options = base;
        l.ApplyTo(&options);
        options.caching = caching;
        options.encrypted = encrypted;
        varnelo::cluster::ScopedTempDir dir;
        varnelo::cluster::ClusterProcess cluster(
            varnelo::FileExerciser::ClusterFlags(dir.path(), options));
        const auto start = std::chrono::steady_clock::now();
        const varnelo::ExerciserResult result =
            varnelo::FileExerciser(&cluster, options).Run();
        const std::chrono::duration<double> took =
            std::chrono::steady_clock::now() - start;
        Print(name + " " + l.name, options, result, took.count());
        clean = clean && result.mismatches == 0 &&
                result.lease_violations == 0 && result.failures == 0 &&
                result.unexplained_syncs == 0;
      }
    }
  }
  if (runs == 0) {
    // A sweep that names a layout and mode that cannot go together must not
    // pass as a clean run.
    std::fprintf(stderr,
                 "no run: no layout named \"%s\" takes the mode \"%s\"\n",
                 layout.c_str(), mode.c_str());
    return 2;
  }
  return clean ? 0 : 1;
}
