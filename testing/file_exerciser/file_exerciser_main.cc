// Copyright the libvarnelo authors.
//
// varnelo_file_exerciser: long runs of the file exerciser against a test
// cluster process of its own, in every mode (caching on and off,
// encryption on and off), with crashes, restarts and injected faults.
//
//   varnelo_file_exerciser [--operations=N] [--seed=S] [--mode=M]
//
// M is one of cached, cached-encrypted, direct, direct-encrypted; every
// mode runs when none is given.
//
// Exits 0 when no mode saw a mismatch or a failed operation.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cluster_process.h"
#include "file_exerciser.h"
#include "scoped_temp_dir.h"

int main(int argc, char** argv) {
  int64_t operations = 100000;
  uint64_t seed = 1;
  std::string mode;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.rfind("--operations=", 0) == 0) {
      operations = std::strtoll(argv[i] + 13, nullptr, 10);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else if (arg.rfind("--mode=", 0) == 0) {
      mode = std::string(arg.substr(7));
    } else {
      std::fprintf(stderr, "usage: %s [--operations=N] [--seed=S] [--mode=M]\n", argv[0]);
      return 2;
    }
  }
  bool clean = true;
  for (const bool caching : {true, false}) {
    for (const bool encrypted : {false, true}) {
      const std::string name =
          std::string(caching ? "cached" : "direct") + (encrypted ? "-encrypted" : "");
      if (!mode.empty() && mode != name) continue;
      varnelo::cluster::ScopedTempDir dir;
      varnelo::cluster::ClusterProcess cluster(
          varnelo::FileExerciser::ClusterFlags(dir.path()));
      varnelo::ExerciserOptions options;
      options.seed = seed;
      options.operations = operations;
      options.caching = caching;
      options.encrypted = encrypted;
      const varnelo::ExerciserResult result =
          varnelo::FileExerciser(&cluster, options).Run();
      std::printf(
          "%s seed=%llu: %lld operations (%lld reads, %lld writes, "
          "%lld truncates, %lld syncs, %lld reopens, %lld crashes, %lld restarts, "
          "%lld faults): %lld mismatches, %lld failures\n",
          name.c_str(), static_cast<unsigned long long>(seed),
          static_cast<long long>(result.operations), static_cast<long long>(result.reads),
          static_cast<long long>(result.writes), static_cast<long long>(result.truncates),
          static_cast<long long>(result.syncs), static_cast<long long>(result.reopens),
          static_cast<long long>(result.crashes), static_cast<long long>(result.restarts),
          static_cast<long long>(result.faults), static_cast<long long>(result.mismatches),
          static_cast<long long>(result.failures));
      for (const std::string& problem : result.problems) {
        std::printf("  %s\n", problem.c_str());
      }
      std::fflush(stdout);
      clean = clean && result.mismatches == 0 && result.failures == 0;
    }
  }
  return clean ? 0 : 1;
}
