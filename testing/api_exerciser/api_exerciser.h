// Copyright the libvarnelo authors.
//
// ApiExerciser: random operations on a few files of one volume through the
// C interface alone (include/varnelo/varnelo.h): writes (buffered and
// synced), reads, truncates by path and by handle, fallocate (extend and
// punch), fsync, close and reopen (with O_TRUNC now and then), rename,
// unlink (also while the file is open) and recreate, asynchronous reads,
// writes and fsyncs through a varnelo_aio_* context, and two handles of
// each file. Every read and every size is checked against a model of the
// file (FileModel). Runs are seeded and repeatable.
//
// Faults come from the test cluster process the run is given, between
// operations:
//   - a data-service restart every `data_restart_every` operations: the
//     service keeps what it received (as a restarted server keeps what it
//     wrote to its disks) and drops every connection; with
//     `lose_unsynced` it also loses every write that no sync covered, as a
//     machine that lost its power;
//   - `metadata_restarts` restarts of the metadata service, at operations
//     the seed picks;
//   - connections dropped, about `drops_per_mille` in a thousand
//     operations.
// Without lost writes every byte must read back as last written, so a
// lost acknowledged write is a mismatch; with them, the model allows what
// such a crash may leave (see file_model.h) and a failed fsync after it.
//
// The run creates the adapter itself (one per process, as the C interface
// has it) and destroys it at the end; a watchdog ends the process with a
// report when one operation hangs for `hang_timeout_s`.
//
//   cluster::ScopedTempDir dir;
//   cluster::ClusterProcess cluster(ApiExerciser::ClusterFlags(dir.path(),
//                                   *FindApiLayout("coded")));
//   ApiExerciserOptions options;
//   options.layout = FindApiLayout("coded");
//   ApiExerciserResult result = ApiExerciser(&cluster, options).Run();
//
// Thread-safety: one exerciser runs at a time in a process.

#ifndef VARNELO_TESTING_API_EXERCISER_API_EXERCISER_H_
#define VARNELO_TESTING_API_EXERCISER_API_EXERCISER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace varnelo {

namespace cluster {
class ClusterProcess;
}  // namespace cluster

// A volume of the cluster that ClusterFlags makes, by the name the
// exerciser's flags use.
struct ApiLayout {
  const char* name;
  // The cluster's volume ("--volume=NAME:LAYOUT").
  const char* volume;
  const char* cluster_layout;
};

// Over three data services: a volume kept three times, one striped over
// all three, one coded 2 + 1, each plain and encrypted. Small objects, so that
// the exerciser's transfers cross objects and stripes.
inline constexpr ApiLayout kApiLayouts[] = {
    {"replicated", "replicated", "replicated=3,object=16384"},
    {"striped", "striped", "striped=3,object=16384"},
    {"coded", "coded", "rs=2+1,object=16384"},
    {"replicated-encrypted", "replicated_enc",
     "replicated=3,object=16384,encrypted=1"},
    {"striped-encrypted", "striped_enc", "striped=3,object=16384,encrypted=1"},
    {"coded-encrypted", "coded_enc", "rs=2+1,object=16384,encrypted=1"},
};

// Null for an unknown name.
const ApiLayout* FindApiLayout(const std::string& name);

struct ApiExerciserOptions {
  const ApiLayout* layout = &kApiLayouts[0];
  uint64_t seed = 1;
  int64_t operations = 1000;
  // Files exercised at once, each with two handles.
  int files = 3;
  // Largest offset a file is written to.
  int64_t max_file_size = 512 << 10;
  // 0: no data-service restarts.
  int64_t data_restart_every = 0;
  bool lose_unsynced = false;
  int metadata_restarts = 0;
  int drops_per_mille = 0;
  // An operation that takes longer ends the process with a report.
  int hang_timeout_s = 120;
  // Each operation is printed on standard error before it runs.
  bool trace = false;
  // More options of the adapter ("--name=value"), e.g. its log level.
  std::vector<std::string> adapter_flags;
};

struct ApiExerciserResult {
  int64_t operations = 0;
  int64_t reads = 0;
  int64_t writes = 0;
  int64_t truncates = 0;
  int64_t fallocates = 0;
  int64_t syncs = 0;
  int64_t failed_syncs = 0;
  int64_t reopens = 0;
  int64_t renames = 0;
  int64_t recreates = 0;
  int64_t aio_requests = 0;
  int64_t data_restarts = 0;
  int64_t metadata_restarts = 0;
  int64_t drops = 0;
  // Opens refused (EIO) after a crash took the tail of the file from the
  // data services but not its size from the metadata service; the file
  // is then replaced.
  int64_t refused_opens = 0;
  // Reads and sizes that disagreed with the model.
  int64_t mismatches = 0;
  // Calls that failed, or answered what the interface rules out.
  int64_t failures = 0;
  // The first few problems, each with its operation number.
  std::vector<std::string> problems;

  bool clean() const { return mismatches == 0 && failures == 0; }
};

class ApiExerciser {
 public:
  // Registry, metadata service and three data services under `directory`,
  // with the layout's volume.
  static std::vector<std::string> ClusterFlags(const std::string& directory,
                                               const ApiLayout& layout);

  // `cluster` runs with ClusterFlags and outlives the exerciser.
  ApiExerciser(cluster::ClusterProcess* cluster,
               const ApiExerciserOptions& options);

  ApiExerciserResult Run();

  // The command line of the program that repeats this run.
  static std::string ReproductionCommand(const ApiExerciserOptions& options);

 private:
  cluster::ClusterProcess* const cluster_;
  const ApiExerciserOptions options_;
};

}  // namespace varnelo

#endif  // VARNELO_TESTING_API_EXERCISER_API_EXERCISER_H_
