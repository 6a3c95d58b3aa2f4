// Copyright the libvarnelo authors.
//
// FilenamePrefetchEngine: the file-name prefetch of one volume. Many
// applications open the files of a directory in the order of a number in
// their names (frame_0001.png, frame_0002.png, ...). The engine matches
// every name that is opened against the volume's expression (a whole-name
// match; Perl syntax), takes the sequence number from the configured
// capture group, and feeds it, per series (directory, text before the
// number, text after it), to an access-pattern detector as if it were an
// object of a file. When the detector finds the series sequential, the
// engine builds the names of the next numbers and hands them to the open's
// prefetch callback, which pre-opens them; a completed pre-open comes back
// as an open with the pre-open flag and tells the detector that its
// prefetch arrived.
//
//   pbrpc::VolumePrefetchConfiguration configuration;
//   configuration.set_file_name_regex("frame_(\\d+)\\.png");
//   configuration.set_regex_match_index(1);
//   FilenamePrefetchEngine engine(configuration);  // throws for a bad one
//   engine.OnOpen(directory, "frame_0007.png", false, pre_open_callback);
//
// A series lives from its first open until a GC run ("FilenamePrefetchEngine
// GC", every "filename_prefetch_gc_interval_s") finds it idle for longer
// than "filename_prefetch_gc_threshold_s". Names whose group did not take
// part in the match, whose number is negative or above kMaxSequenceNumber,
// and matches that the expression engine gives up on (too complex) are
// ignored.
//
// Thread-safety: every method may be called from any thread.
// expression_mutex_ guards the compiled expression and its group index,
// which SetConfiguration replaces as one; OnOpen copies them and matches
// without the lock. All use of one series happens inside the map's stripe
// lock of its key (the detector's decision and the prefetch callback
// included): the callback must only queue work and must not call back into
// the engine. The destructor cancels the GC timer, which waits for a
// running collection, before the series go.

#ifndef VARNELO_VOLUME_FILENAME_PREFETCH_ENGINE_H_
#define VARNELO_VOLUME_FILENAME_PREFETCH_ENGINE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/regex.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/strong_type.h"
#include "base/thread_annotations.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "volume/inode_operations_volume.h"

namespace varnelo {

class PatternDetector;
class RegisteredTimer;

// One numbered series of one directory.
//
// Thread-safety: none of its own; its engine calls it only under the
// stripe lock of its key.
class DirectoryPrefetchEngine {
 public:
  DirectoryPrefetchEngine(file_id_t directory, std::string prefix,
                          std::string suffix);
  // Takes its horizons out of "/file/file_prefetch_horizons".
  ~DirectoryPrefetchEngine();

  DirectoryPrefetchEngine(const DirectoryPrefetchEngine&) = delete;
  DirectoryPrefetchEngine& operator=(const DirectoryPrefetchEngine&) = delete;

  // An application opened the name numbered `number`; `callback` is not
  // empty.
  void RecordOpen(int64_t number, bool zero_padded, int32_t width,
                  const FileNamePrefetchCallback& callback);
  // The pre-open of `number` has opened its file.
  void RecordPrefetchDone(int64_t number);
  // The detector's prefetch: hands the names of `range` to `callback`;
  // returns the count handed over.
  int64_t PrefetchSequenceNumber(Range range,
                                 const FileNamePrefetchCallback& callback);
  // The detector's notice of a window's change.
  void UpdateHorizon(int window, AccessPattern pattern, int horizon);

  // Monotonic seconds of the latest open or completed prefetch.
  int64_t last_access_s() const { return last_access_s_; }
  // The detector's view, for tests and status; null before the first open.
  const PatternDetector* detector() const { return detector_.get(); }
  const std::vector<int32_t>& horizons() const { return horizons_; }

  // The name of `number` as the latest open would have written it.
  std::string MakeName(int64_t number) const;

 private:
  std::unique_ptr<PatternDetector> detector_;
  const file_id_t directory_;
  const std::string prefix_;
  const std::string suffix_;
  int64_t last_access_s_;
  bool zero_padded_ = false;
  int32_t width_ = 0;
  std::vector<int32_t> horizons_;
};

class FilenamePrefetchEngine {
 public:
  // The largest sequence number a series follows: the detector counts in
  // objects, and the pre-open callback carries numbers as int.
  static constexpr int64_t kMaxSequenceNumber = INT32_MAX - 1024;
  static constexpr char kGcTimerName[] = "FilenamePrefetchEngine GC";

  // Throws boost::regex_error for an expression that does not compile and
  // VarneloException for a group index that the expression does not have.
  explicit FilenamePrefetchEngine(
      const pbrpc::VolumePrefetchConfiguration& configuration);
  ~FilenamePrefetchEngine();

  FilenamePrefetchEngine(const FilenamePrefetchEngine&) = delete;
  FilenamePrefetchEngine& operator=(const FilenamePrefetchEngine&) = delete;

  // Replaces the expression and group index; the series are kept. Throws as
  // the constructor; the old configuration then stays.
  void SetConfiguration(const pbrpc::VolumePrefetchConfiguration& configuration)
      EXCLUDES(expression_mutex_);

  // An open of `name` in `directory`. With `pre_open` the open was one of
  // this engine's predictions; otherwise an empty `callback` ignores it.
  void OnOpen(file_id_t directory, const std::string& name, bool pre_open,
              const FileNamePrefetchCallback& callback)
      EXCLUDES(expression_mutex_);

  // Drops the series idle for longer than the threshold; rearms the timer.
  void GarbageCollect();

  size_t series_count() const { return static_cast<size_t>(series_.size()); }
  pbrpc::VolumePrefetchConfiguration configuration()
      EXCLUDES(expression_mutex_);

 private:
  using SeriesKey = std::tuple<uint64_t, std::string, std::string>;
  struct CompiledExpression {
    pbrpc::VolumePrefetchConfiguration configuration;
    boost::regex expression;
    int32_t group = 0;
  };

  static std::shared_ptr<const CompiledExpression> Compile(
      const pbrpc::VolumePrefetchConfiguration& configuration);
  std::shared_ptr<const CompiledExpression> CurrentExpression()
      EXCLUDES(expression_mutex_);

  Mutex expression_mutex_;
  std::shared_ptr<const CompiledExpression> expression_
      GUARDED_BY(expression_mutex_);
  ConcurrentHashmap<SeriesKey, std::unique_ptr<DirectoryPrefetchEngine>>
      series_;
  std::shared_ptr<RegisteredTimer> gc_timer_;
};

// "disable_file_pre_open" aside, what the volume handle asks before it
// makes an engine: both fields set and a non-empty expression.
bool WantsFilenamePrefetch(
    const pbrpc::VolumePrefetchConfiguration& configuration);
// The service types that prefetch file names: clients, NFS and S3 proxies.
bool IsFilenamePrefetchServiceType(int32_t service_type);

}  // namespace varnelo

#endif  // VARNELO_VOLUME_FILENAME_PREFETCH_ENGINE_H_
