// Copyright the libvarnelo authors.
//
// Uploads the crash dumps of earlier crashes. The crash handler writes dumps
// ("*.dmp") into its dump directory; a MinidumpUpload owned by the crash
// handler scans that directory 300 s after start and then every 30 minutes
// (the timer "BreakPad::MinidumpCheckRunner", whose pass runs as a task on
// the pool "default"), uploads each dump aged between 5 minutes and 30 days
// once, as a multipart POST signed with the object store's Signature
// Version 4, and renames an uploaded dump to its name + ".processed".
//
// Uploading happens only when all of these hold: an official build; the
// environment variable VARNELO_DISABLE_MINIDUMP_UPLOAD unset; libcurl
// initialised at load; upload settings configured (see
// minidump_upload_settings.h; nothing is built in); and the upload switch on
// when a dump is handled. The switch starts as the constructor is told and
// is set later from the registry's configuration: it can only allow or stop
// uploads to the configured endpoint, never name another one.
//
// Only regular files are dumps: an entry that is a symbolic link (or any
// other kind of file) is neither counted, followed, opened nor uploaded, and
// a dump is read through the descriptor that was checked, never reopened by
// name. A dump is uploaded only while this process holds an exclusive flock
// on it, so two processes never upload the same dump at once.
//
// A failed upload leaves the dump to the next check. While checks keep
// failing, the wait before the next one doubles, from 30 minutes up to 8
// hours; a successful upload brings it back to 30 minutes.
//
// Thread-safety: SetUploadEnabled may be called from any thread at any
// time. The other public methods are for the timer, its task and tests,
// which never run them at the same time (one check runs at a time).

#ifndef VARNELO_CRASH_MINIDUMP_UPLOAD_H_
#define VARNELO_CRASH_MINIDUMP_UPLOAD_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/expected.h"
#include "base/thread_annotations.h"
#include "crash/minidump_upload_settings.h"
#include "metrics/scalar_metrics.h"
#include "tasks/registered_timer.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace varnelo {

namespace minidump_upload_metrics {
extern GaugeMetric detected;         // "/client/minidumps/detected"
extern GaugeMetric detected_total;   // "/client/minidumps/detected_total"
extern CounterMetric upload_failed;  // "/client/minidumps/upload_failed"
}  // namespace minidump_upload_metrics

// The result of curl_global_init at load; 0 on success.
int GetCurlGlobalInitResult();

class MinidumpUpload {
 public:
  static constexpr int64_t kFirstCheckDelayMs = 300 * 1000;
  static constexpr int64_t kCheckPeriodMs = 30 * 60 * 1000;
  // The wait after failed checks doubles up to this.
  static constexpr int64_t kMaxCheckPeriodMs = 8 * 3600 * 1000;
  static constexpr int64_t kMinAgeSeconds = 300;
  static constexpr int64_t kMaxAgeSeconds = 30 * 24 * 3600;
  // Dumps are read into memory for the upload; larger files are skipped.
  static constexpr int64_t kMaxDumpBytes = 256LL * 1024 * 1024;

  // What decides whether uploads are possible; the plain constructor takes
  // it from the build, the environment and the settings file.
  struct Conditions {
    bool official_release = false;
    bool disabled_by_environment = false;
    // Nothing: no settings are configured, or they could not be read.
    std::optional<MinidumpUploadSettings> settings;
    // An upload that moves fewer than 1 byte per second for this long is
    // given up (a peer that stops answering must not hold the check).
    int64_t stall_seconds = 60;
  };
  static Conditions ConditionsFromProcess();

  // `dump_dir` empty: the home directory's ".varnelo/minidumps".
  MinidumpUpload(const std::string& dump_dir, bool upload_enabled);
  MinidumpUpload(const std::string& dump_dir, bool upload_enabled,
                 Conditions conditions);
  // Stops the timer and a running check; a transfer in flight ends within
  // about 200 ms.
  ~MinidumpUpload();

  MinidumpUpload(const MinidumpUpload&) = delete;
  MinidumpUpload& operator=(const MinidumpUpload&) = delete;

  void SetUploadEnabled(bool enabled) { upload_enabled_.store(enabled); }

  // Whether checks run (the timer exists).
  bool active() const { return check_timer_ != nullptr; }
  const std::string& dump_dir() const { return dump_dir_; }
  // The wait before the check after the current one.
  int64_t NextCheckDelayMs() const;

  // The timer's callback: submits a check unless one runs, re-arms itself.
  void RunCheck();
  // One pass over the dump directory (the check task's body).
  void CheckForMinidumps();
  // The number of regular files in the dump directory whose extension is
  // exactly `extension`.
  Expected<int64_t> CountFilesWithExtension(const std::string& extension) const;
  // Uploads the dump open at `fd` under the key `name`; `date` is its
  // modification time as text. True on success (HTTP 204).
  bool UploadMinidump(const std::string& name, int fd, const std::string& date);

 private:
  bool Stopping() const EXCLUDES(mutex_);
  // Handles one eligible dump `name` of the directory open at `dir_fd`.
  // Returns whether an upload was tried and how it ended.
  enum class Outcome { kNotTried, kUploaded, kFailed };
  Outcome HandleDump(int dir_fd, const std::string& name,
                     const std::string& date);

  std::string dump_dir_;
  const Conditions conditions_;
  std::shared_ptr<RegisteredTimer> check_timer_;
  ReferenceCount running_checks_;
  mutable Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> upload_enabled_;
  // Touched only by the one running check.
  bool first_scan_ = true;
  std::unordered_set<std::string> rename_failed_;
  // Checks in a row in which uploads failed and none succeeded.
  std::atomic<int> failed_checks_{0};
};

}  // namespace varnelo

#endif  // VARNELO_CRASH_MINIDUMP_UPLOAD_H_
