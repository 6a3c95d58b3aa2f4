// Copyright the libvarnelo authors.
//
// varnelo_api_exerciser: runs of the exerciser through the C interface,
// each against a test cluster process of its own.
//
//   varnelo_api_exerciser [--layout=NAME] [--seed=S] [--seeds=N]
//                         [--operations=N] [--files=N]
//                         [--data-restart-every=N] [--metadata-restarts=N]
//                         [--drops-per-mille=N] [--lose-unsynced] [--trace]
//                         [--adapter-flag=--NAME=VALUE ...]
//
// NAME is one of the names of kApiLayouts; every layout runs when none is
// given. Seeds S to S + N - 1 run for each layout. Each run prints its
// figures; a failed one also prints its problems and the command that
// repeats it. Exits 0 when no run saw a mismatch or a failed call.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api_exerciser.h"
#include "cluster_process.h"
#include "scoped_temp_dir.h"

namespace {

void PrintRun(const varnelo::ApiExerciserOptions& options,
              const varnelo::ApiExerciserResult& r, double seconds) {
  auto n = [](int64_t value) { return static_cast<long long>(value); };
  std::printf(
      "%s seed=%llu: %lld operations in %.1f s (%lld reads, %lld writes, %lld "
      "aio requests, "
      "%lld truncates, %lld fallocates, %lld syncs of which %lld failed, %lld "
      "reopens, "
      "%lld renames, %lld recreates, %lld refused opens; %lld data-service "
      "restarts, %lld metadata-service "
      "restarts, %lld connection drops): %lld mismatches, %lld failures\n",
      options.layout->name, static_cast<unsigned long long>(options.seed),
      n(r.operations), seconds, n(r.reads), n(r.writes), n(r.aio_requests),
      n(r.truncates), n(r.fallocates), n(r.syncs), n(r.failed_syncs),
      n(r.reopens), n(r.renames), n(r.recreates), n(r.refused_opens),
      n(r.data_restarts), n(r.metadata_restarts), n(r.drops), n(r.mismatches),
      n(r.failures));
  for (const std::string& problem : r.problems)
    std::printf("  %s\n", problem.c_str());
  if (!r.clean()) {
    std::printf("  repeat with: %s\n",
                varnelo::ApiExerciser::ReproductionCommand(options).c_str());
  }
  std::fflush(stdout);
}

bool Flag(std::string_view arg, std::string_view name, long long* value) {
  if (arg.rfind(name, 0) != 0) return false;
  char* end = nullptr;
  const std::string text(arg.substr(name.size()));
  *value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && *value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A cluster process that died shows as a failed control command.
  std::signal(SIGPIPE, SIG_IGN);
  varnelo::ApiExerciserOptions base;
  std::string layout;
  long long seeds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    long long value = 0;
    if (arg.rfind("--layout=", 0) == 0) {
      layout = std::string(arg.substr(9));
      if (varnelo::FindApiLayout(layout) == nullptr) {
        std::fprintf(stderr, "no layout named \"%s\"\n", layout.c_str());
        return 2;
      }
    } else if (Flag(arg, "--seed=", &value)) {
      base.seed = static_cast<uint64_t>(value);
    } else if (Flag(arg, "--seeds=", &value) && value > 0) {
      seeds = value;
    } else if (Flag(arg, "--operations=", &value)) {
      base.operations = value;
    } else if (Flag(arg, "--files=", &value) && value > 0) {
      base.files = static_cast<int>(value);
    } else if (Flag(arg, "--data-restart-every=", &value)) {
      base.data_restart_every = value;
    } else if (Flag(arg, "--metadata-restarts=", &value)) {
      base.metadata_restarts = static_cast<int>(value);
    } else if (Flag(arg, "--drops-per-mille=", &value)) {
      base.drops_per_mille = static_cast<int>(value);
    } else if (arg == "--lose-unsynced") {
      base.lose_unsynced = true;
    } else if (arg.rfind("--adapter-flag=", 0) == 0) {
      base.adapter_flags.emplace_back(arg.substr(15));
    } else if (arg == "--trace") {
      base.trace = true;
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--layout=NAME] [--seed=S] [--seeds=N] [--operations=N] "
          "[--files=N] [--data-restart-every=N] [--metadata-restarts=N] "
          "[--drops-per-mille=N] [--lose-unsynced] [--trace] "
          "[--adapter-flag=--NAME=VALUE]\n",
          argv[0]);
      return 2;
    }
  }
  bool clean = true;
  for (const varnelo::ApiLayout& l : varnelo::kApiLayouts) {
    if (!layout.empty() && layout != l.name) continue;
    for (long long s = 0; s < seeds; ++s) {
      varnelo::ApiExerciserOptions options = base;
      options.layout = &l;
      options.seed = base.seed + static_cast<uint64_t>(s);
      varnelo::cluster::ScopedTempDir dir;
      varnelo::cluster::ClusterProcess cluster(
          varnelo::ApiExerciser::ClusterFlags(dir.path(), l));
      const auto start = std::chrono::steady_clock::now();
      const varnelo::ApiExerciserResult result =
          varnelo::ApiExerciser(&cluster, options).Run();
      const std::chrono::duration<double> took =
          std::chrono::steady_clock::now() - start;
      PrintRun(options, result, took.count());
      clean = clean && result.clean();
    }
  }
  return clean ? 0 : 1;
}
