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
//   cluster::ClusterProcess cluster(FileExerciser::ClusterFlags(dir.path(),
//   options)); ExerciserResult result = FileExerciser(&cluster, options).Run();
//   // result.mismatches == 0, result.failures == 0
//
// Coded segments (ExerciserOptions::coding_stripes above 0): the file's
// segment is a CodedSegment over k data and m parity stripes. Besides the
// crashes and restarts, devices go down for a stretch of operations, one
// at a time or m at once, and reads must recover what they held. With two
// writers, two client instances (each its own channels, storage files,
// caches and lease owner id) take turns on the one file; the data service's
// own view of every stripe's lease is checked after each operation: one
// holder at a time, and only the writer whose turn it is.
//
// Through handles (ExerciserOptions::through_handles): the file is a
// whole file of a volume of the test cluster's metadata service, opened
// with its createOrOpen and driven through the library's FileInfo and
// FileHandle (a read-write handle and a read-only one beside it, the
// FileIO made by the library's own factory): reads, writes, truncates
// (through the metadata service), fsyncs, flushes and closes with a
// reopen, under the same crashes, restarts and injected faults. The opens
// ask the client to check read data against its checksums, so a corrupted
// read is read again. An open that the file refuses because the metadata
// service knows a larger size than a crash left at the data services is
// explained only by such a crash; the file is then opened without the
// size check, and its size must lie where the model allows.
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
  // Parity stripes: above 0 the segment is erasure-coded, `stripes` being
  // its data stripes.
  int coding_stripes = 0;
  // Coded segments: devices down for a stretch (0.3 to 2.5 s), about
  // `outages_per_mille` in a thousand operations start one. Operations
  // that need the devices wait for them meanwhile.
  bool outages = true;
  int outages_per_mille = 10;
  // Coded segments: 2 lets two client instances take turns writing.
  int writers = 1;
  // The first pause (seconds) of the client's back-off after a failed
  // call; a long one makes every crash and injected error cost that long.
  int32_t retry_delay_s = 0;
  // The operations go through the handles of a whole file (see above) on
  // a volume of the layout's geometry, each stripe kept `replicas` times.
  bool through_handles = false;
  int replicas = 1;
  // Each operation is printed on standard error before it runs, and after
  // it the size the segment holds beside the bounds the model allows.
  bool trace = false;
};

struct ExerciserResult {
  int64_t operations = 0;
  int64_t reads = 0;
  int64_t writes = 0;
  int64_t truncates = 0;
  int64_t syncs = 0;
  // Syncs that failed with EIO, unable to vouch for writes a crash took.
  int64_t failed_syncs = 0;
  // Syncs of a plain segment that failed where no crash can have taken a
  // write, or succeeded where a crash took one the client had sent.
  int64_t unexplained_syncs = 0;
  int64_t flushes = 0;
  int64_t reopens = 0;
  int64_t crashes = 0;
  // Crashes that found writes not yet synced.
  int64_t unsynced_crashes = 0;
  int64_t restarts = 0;
  int64_t faults = 0;
  // Stretches with one device down, and with as many as there are parity
  // stripes.
  int64_t outages = 0;
  int64_t wide_outages = 0;
  // Turns handed from one writer to the other.
  int64_t writer_turns = 0;
  // Lease checks at the data service, and those that found a stripe's
  // lease with the writer whose turn it is not, or two holders at once.
  int64_t lease_checks = 0;
  int64_t lease_violations = 0;
  // Through handles: opens that the file refused since the metadata
  // service knew of a larger size than the data services kept, each after
  // a crash that may have taken the tail; the file is then opened without
  // that check.
  int64_t refused_opens = 0;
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
  int coding_stripes = 0;
  int replicas = 1;

  // Object-level coding keeps no encrypted files (a truncation of one ends
  // the process by an internal check).
  bool SupportsEncryption() const { return coding_stripes == 0 || block_level; }

  void ApplyTo(ExerciserOptions* options) const {
    options->object_size = object_size;
    options->block_size = block_size;
    options->stripes = stripes;
    options->block_level = block_level;
    options->max_file_size = max_file_size;
    options->coding_stripes = coding_stripes;
    options->replicas = replicas;
  }
};

// Object- and block-level striping over several stripes, one stripe
// alone, and awkward sizes: objects of four chunks over three stripes,
// where a row of chunks does not end with an object. Then coded segments:
// 4 + 2 and 2 + 1 block-level, small blocks, and object-level 2 + 1.
inline constexpr ExerciserLayout kExerciserLayouts[] = {
    {"objects-over-3", 4 * 4096, 4096, 3, false, 1 << 20},
    {"blocks-over-4", 4 * 4096, 4096, 4, true, 1 << 20},
    {"awkward-blocks-over-3", 1024, 256, 3, true, 64 << 10},
    {"one-stripe", 16 * 4096, 4096, 1, false, 1 << 20},
    {"coded-4+2-blocks", 4 * 4096, 4096, 4, true, 1 << 20, 2},
    {"coded-2+1-blocks", 4 * 4096, 4096, 2, true, 512 << 10, 1},
    {"coded-2+1-small-blocks", 1024, 256, 2, true, 64 << 10, 1},
    {"coded-2+1-objects", 4 * 4096, 4096, 2, false, 512 << 10, 1},
};

// The layouts of whole files through their handles, as volumes of the
// metadata service lay them out: one stripe kept twice, three stripes
// (object-level), and a block-level 2 + 1 code.
inline constexpr ExerciserLayout kHandleExerciserLayouts[] = {
    {"file-replicated-2", 4 * 4096, 4096, 1, false, 1 << 20, 0, 2},
    {"file-striped-3", 4 * 4096, 4096, 3, false, 1 << 20},
    {"file-coded-2+1", 4 * 4096, 4096, 2, true, 512 << 10, 1},
};

// The metadata service's volume of the file driven through handles (its
// uuid is "uuid-" and the name).
inline constexpr char kHandleExerciserVolume[] = "exercised";

class FileExerciser {
 public:
  // The cluster flags the exerciser needs: a registry and one data device
  // per stripe, data and parity (1 to stripes + coding_stripes), each in
  // its own folder under `directory`. Through handles, one device per
  // replica of every stripe, the metadata service and its volume.
  static std::vector<std::string> ClusterFlags(const std::string& directory,
                                               const ExerciserOptions& options);

  // `cluster` runs with ClusterFlags and outlives the exerciser.
  FileExerciser(cluster::ClusterProcess* cluster,
                const ExerciserOptions& options);
  ~FileExerciser();
  FileExerciser(const FileExerciser&) = delete;
  FileExerciser& operator=(const FileExerciser&) = delete;

  ExerciserResult Run();

 private:
  class Cluster;
  class Session;
  class LeaseObserver;
  class MetadataFile;
  class HandleFile;

  ExerciserResult RunThroughHandles();

  cluster::ClusterProcess* const cluster_;
  const ExerciserOptions options_;
};

}  // namespace varnelo

#endif  // VARNELO_TESTING_FILE_EXERCISER_FILE_EXERCISER_H_
