// Copyright the libvarnelo authors.
//
// FileExerciser: random reads, writes, truncates, syncs and reopen cycles
// over one storage file of the data path, against the test cluster's data
// service, with every read checked against an in-memory model of the file.
// Runs are seeded and repeatable. Between operations it may crash the data
// service (losing its unsynced writes) or restart the whole cluster
// process, and it injects transient errors and corrupted reads; each of
// those follows a sync, so every byte the model holds was acknowledged and
// must come back.
//
//   cluster::ScopedTempDir dir;
//   cluster::ClusterProcess cluster(FileExerciser::ClusterFlags(dir.path()));
//   ExerciserOptions options;
//   options.seed = 7;
//   options.operations = 1000;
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
  // Data-service crashes and cluster restarts between operations.
  bool restarts = true;
  // Injected transient errors and corrupted reads.
  bool faults = true;
  // Largest file offset written.
  int64_t max_file_size = 1 << 20;
};

struct ExerciserResult {
  int64_t operations = 0;
  int64_t reads = 0;
  int64_t writes = 0;
  int64_t truncates = 0;
  int64_t syncs = 0;
  int64_t reopens = 0;
  int64_t crashes = 0;
  int64_t restarts = 0;
  int64_t faults = 0;
  // Reads (and size checks) that disagreed with the model.
  int64_t mismatches = 0;
  // Operations that failed although the faults were transient.
  int64_t failures = 0;
  // The first few problems, with the operation number, for the log.
  std::vector<std::string> problems;
};

class FileExerciser {
 public:
  // The cluster flags the exerciser needs: a registry and three data
  // devices (1 to 3) under `directory`.
  static std::vector<std::string> ClusterFlags(const std::string& directory);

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
