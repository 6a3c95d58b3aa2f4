// Copyright the libvarnelo authors.
//
// FileExerciser: random reads, writes, truncates, syncs, flushes and
// reopen cycles over a file's segment (FileSegment over the stripes of a
// StripedSegment) against the test cluster's data service, with every read
// checked against a model of the file (FileModel). Runs are seeded and
// repeatable. Between operations it may crash the data service or restart
// the whole cluster process, both losing the writes that were not synced,
// also between a write and its sync; the model then takes either the old
// or the new bytes of what was not synced, and only the new bytes of what
// was. It also injects transient errors and corrupted reads, which the
// client must ride out.
//
//   cluster::ScopedTempDir dir;
//   ExerciserOptions options;
//   options.seed = 7;
//   options.operations = 1000;
//   cluster::ClusterProcess cluster(FileExerciser::ClusterFlags(dir.path(), options));
//   ExerciserResult result = FileExerciser(&cluster, options).Run();
//   // result.mismatches == 0, result.failures == 0
//
// Thread-safety: one thread runs an exerciser.

#ifndef VARNELO_TESTING_FILE_EXERCISER_FILE_EXERCISER_H_
#define VARNELO_TESTING_FILE_EXERCISER_FILE_EXERCISER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace varnelo {

namespace cluster {
class ClusterProcess;
}  // namespace cluster

struct ExerciserOptions {
  uint64_t seed = 1;
  int64_t operations = 1000;
  // Off: the file is opened for direct I/O, every transfer bypasses the
  // cache. On: each operation picks cached or direct at random.
  bool caching = true;
  bool encrypted = false;
  // Data-service crashes and cluster restarts between operations, about
  // `crashes_per_mille` in a thousand. Each costs the client up to a
  // second (the connection's back-off after a reset).
  bool restarts = true;
  int crashes_per_mille = 30;
  // Injected transient errors and corrupted reads.
  bool faults = true;
  // The segment's layout.
  int64_t object_size = 4 * 4096;
  int32_t block_size = 4096;
  int stripes = 3;
  bool block_level = false;
  // Largest file offset written.
  int64_t max_file_size = 1 << 20;
  // The first pause (seconds) of the client's back-off after a failed
  // call; a long one makes every crash and injected error cost that long.
  int32_t retry_delay_s = 0;
};

struct ExerciserResult {
  int64_t operations = 0;
  int64_t reads = 0;
  int64_t writes = 0;
  int64_t truncates = 0;
  int64_t syncs = 0;
  // Syncs that failed with EIO, unable to vouch for writes a crash took.
  int64_t failed_syncs = 0;
  int64_t flushes = 0;
  int64_t reopens = 0;
  int64_t crashes = 0;
  // Crashes that found writes not yet synced.
  int64_t unsynced_crashes = 0;
  int64_t restarts = 0;
  int64_t faults = 0;
  // Reads (and size checks) that disagreed with the model.
  int64_t mismatches = 0;
  // Operations that failed although the faults were transient.
  int64_t failures = 0;
  // The first few problems, with the operation number, for the log.
  std::vector<std::string> problems;
};

// A segment layout the exerciser runs over, by name.
struct ExerciserLayout {
  const char* name;
  int64_t object_size;
  int32_t block_size;
  int stripes;
  bool block_level;
  int64_t max_file_size;

  void ApplyTo(ExerciserOptions* options) const {
    options->object_size = object_size;
    options->block_size = block_size;
    options->stripes = stripes;
    options->block_level = block_level;
    options->max_file_size = max_file_size;
  }
};

// Object- and block-level striping over several stripes, one stripe
// alone, and awkward sizes: objects of four chunks over three stripes,
// where a row of chunks does not end with an object.
inline constexpr ExerciserLayout kExerciserLayouts[] = {
    {"objects-over-3", 4 * 4096, 4096, 3, false, 1 << 20},
    {"blocks-over-4", 4 * 4096, 4096, 4, true, 1 << 20},
    {"awkward-blocks-over-3", 1024, 256, 3, true, 64 << 10},
    {"one-stripe", 16 * 4096, 4096, 1, false, 1 << 20},
};

class FileExerciser {
 public:
  // The cluster flags the exerciser needs: a registry and one data device
  // per stripe (1 to stripes), each in its own folder under `directory`.
  static std::vector<std::string> ClusterFlags(const std::string& directory,
                                               const ExerciserOptions& options);

  // `cluster` runs with ClusterFlags and outlives the exerciser.
  FileExerciser(cluster::ClusterProcess* cluster, const ExerciserOptions& options);
  ~FileExerciser();
  FileExerciser(const FileExerciser&) = delete;
  FileExerciser& operator=(const FileExerciser&) = delete;

  ExerciserResult Run();

 private:
  class Session;

  cluster::ClusterProcess* const cluster_;
  const ExerciserOptions options_;
};

}  // namespace varnelo

#endif  // VARNELO_TESTING_FILE_EXERCISER_FILE_EXERCISER_H_
