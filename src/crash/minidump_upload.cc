// Copyright the libvarnelo authors.

#include "crash/minidump_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <curl/curl.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "base/string_utils.h"
#include "base/system_info.h"
#include "base/time_format.h"
#include "base/version.h"
#include "crash/aws4_signature.h"
#include "tasks/submit_task.h"
#include "tasks/thread_pool_executor.h"
#include "threads/call_on_destruct.h"
#include "time/clock.h"
#include "time/sleep.h"

namespace varnelo {

namespace minidump_upload_metrics {
GaugeMetric detected(
    "/client/minidumps/detected",
    "Number of minidump files detected, refreshed in an interval.",
    NoteFilters{});
GaugeMetric detected_total(
    "/client/minidumps/detected_total",
    "Total number of minidump files detected including already "
    "uploaded, refreshed in an interval.",
    NoteFilters{});
CounterMetric upload_failed("/client/minidumps/upload_failed",
                            "Nr of times a minidump could not be uploaded",
                            NoteFilters{});
}  // namespace minidump_upload_metrics

namespace {

constexpr char kDisableUploadVariable[] = "VARNELO_DISABLE_MINIDUMP_UPLOAD";
constexpr char kTimerName[] = "BreakPad::MinidumpCheckRunner";

// libcurl's process-wide set-up, once at load and undone at unload.
class CurlGlobal {
 public:
  CurlGlobal() : result_(curl_global_init(CURL_GLOBAL_ALL)) {}
  ~CurlGlobal() {
    if (result_ == 0) curl_global_cleanup();
  }
  int result() const { return result_; }

 private:
  const int result_;
};
CurlGlobal curl_global;

// The part of `name` from its last dot on; none when the only dot starts it.
std::string Extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

// A JSON string; the settings hold no control characters.
std::string JsonString(const std::string& text) { return Quoted(text); }

std::string PolicyDocument(const std::string& bucket,
                           const std::string& credential,
                           const std::string& request_time) {
  return "{ \"expiration\": \"2050-12-30T12:00:00.000Z\",\n"
         "  \"conditions\": [\n"
         "    {\"bucket\": " +
         JsonString(bucket) +
         "},\n"
         "    [\"starts-with\", \"$key\", \"\"],\n"
         "    {\"acl\": \"bucket-owner-full-control\"},\n"
         "    {\"x-amz-server-side-encryption\": \"AES256\"},\n"
         "    [\"starts-with\", \"$Content-Type\", \"\"],\n"
         "    [\"starts-with\", \"$x-amz-meta-os\", \"\"],\n"
         "    [\"starts-with\", \"$x-amz-meta-version\", \"\"],\n"
         "    [\"starts-with\", \"$x-amz-meta-date\", \"\"],\n"
         "    {\"x-amz-algorithm\": \"AWS4-HMAC-SHA256\"},\n"
         "    {\"x-amz-credential\": " +
         JsonString(credential) +
         "},\n"
         "    {\"x-amz-date\": " +
         JsonString(request_time) +
         "}\n"
         "]}\n";
}

// The answer's body is of no use; it is read and dropped.
size_t DiscardBody(char* /*data*/, size_t size, size_t count,
                   void* /*context*/) {
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

void AddTextPart(curl_mime* mime, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
}

// The whole file open at `fd`, at most `limit` bytes; nothing when it
// cannot be read or is larger.
std::optional<std::string> ReadWhole(int fd, int64_t limit) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_size > limit) return std::nullopt;
  std::string contents;
  contents.reserve(static_cast<size_t>(info.st_size));
  char buffer[64 * 1024];
  int64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return contents;
    offset += n;
    if (offset > limit) return std::nullopt;
    contents.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int GetCurlGlobalInitResult() { return curl_global.result(); }

MinidumpUpload::Conditions MinidumpUpload::ConditionsFromProcess() {
  Conditions conditions;
  conditions.official_release = IsOfficialRelease();
  conditions.disabled_by_environment =
      std::getenv(kDisableUploadVariable) != nullptr;
  const std::string settings_file = kMinidumpUploadSettingsFile.Get();
  if (!settings_file.empty()) {
    Expected<MinidumpUploadSettings> settings =
        ReadMinidumpUploadSettingsFile(settings_file);
    if (settings) {
      conditions.settings = std::move(*settings);
    } else {
      VN_LOG(kLogError)
          << "Minidump upload disabled, its settings are unusable: "
          << settings.error();
    }
  }
  return conditions;
}

MinidumpUpload::MinidumpUpload(const std::string& dump_dir, bool upload_enabled)
    : MinidumpUpload(dump_dir, upload_enabled, ConditionsFromProcess()) {}

MinidumpUpload::MinidumpUpload(const std::string& dump_dir, bool upload_enabled,
                               Conditions conditions)
    : dump_dir_(dump_dir),
      conditions_(std::move(conditions)),
      upload_enabled_(upload_enabled) {
  if (!conditions_.official_release) {
    VN_LOG(kLogInfo)
        << "Minidump upload disabled because this is not an official release: "
        << GetShortVersionString();
    return;
  }
  if (conditions_.disabled_by_environment) {
    VN_LOG(kLogInfo)
        << "Uploading minidumps to Varnelo disabled by environment variable "
        << kDisableUploadVariable;
    return;
  }
  if (dump_dir_.empty()) dump_dir_ = GetHomeDirectory() + "/.varnelo/minidumps";
  if (GetCurlGlobalInitResult() != 0) {
    VN_LOG(kLogError)
        << "Unable to initialize libcurl, minidump upload is disabled";
    return;
  }
  if (!conditions_.settings) {
    VN_LOG(kLogInfo)
        << "Minidump upload disabled because no upload endpoint is configured";
    return;
  }
  check_timer_ =
      std::make_shared<RegisteredTimer>(kTimerName, [this] { RunCheck(); });
  GetDefaultTimer()->Schedule(check_timer_, kFirstCheckDelayMs);
}

MinidumpUpload::~MinidumpUpload() {
  if (check_timer_) check_timer_->Cancel();
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  running_checks_.WaitForNoReferences();
}

int64_t MinidumpUpload::NextCheckDelayMs() const {
  int64_t delay = kCheckPeriodMs;
  for (int i = 0; i < failed_checks_.load() && delay < kMaxCheckPeriodMs; ++i)
    delay *= 2;
  return std::min(delay, kMaxCheckPeriodMs);
}

bool MinidumpUpload::Stopping() const {
  MutexLock lock(&mutex_);
  return stopping_;
}

void MinidumpUpload::RunCheck() {
  if (!active()) return;
  if (!running_checks_.HasReferences()) {
    running_checks_.Increase();
    SubmitTask(kTimerName, GetDefaultExecutor(), [this] {
      CallOnDestruct done([this] { running_checks_.Decrease(); });
      CheckForMinidumps();
    });
  }
  if (check_timer_)
    check_timer_->RescheduleWithDefaultJitter(NextCheckDelayMs());
}

Expected<int64_t> MinidumpUpload::CountFilesWithExtension(
    const std::string& extension) const {
  DIR* directory = ::opendir(dump_dir_.c_str());
  if (directory == nullptr)
    return Unexpected(dump_dir_ + ": " + ErrnoToString(errno));
  CallOnDestruct close_directory([directory] { ::closedir(directory); });
  int64_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (Extension(name) != extension) continue;
    struct stat info;
    if (::fstatat(::dirfd(directory), entry->d_name, &info,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      ++count;
    }
  }
  if (errno != 0) return Unexpected(dump_dir_ + ": " + ErrnoToString(errno));
  return count;
}

void MinidumpUpload::CheckForMinidumps() {
  const Expected<int64_t> dumps = CountFilesWithExtension(".dmp");
  const Expected<int64_t> processed =
      dumps ? CountFilesWithExtension(".processed") : Expected<int64_t>(0);
  if (!dumps || !processed) {
    VN_LOG(kLogError) << "Cannot check for minidumps: "
                      << (dumps ? processed.error() : dumps.error());
    return;
  }
  minidump_upload_metrics::detected.Set(*dumps);
  minidump_upload_metrics::detected_total.Set(*dumps + *processed);

  const int64_t now = Clock::Get()->NowRealtimeSeconds();
  DIR* directory = ::opendir(dump_dir_.c_str());
  if (directory == nullptr) {
    VN_LOG(kLogError) << "Cannot check for minidumps: " << dump_dir_ << ": "
                      << ErrnoToString(errno);
    return;
  }
  CallOnDestruct close_directory([directory] { ::closedir(directory); });
  const int dir_fd = ::dirfd(directory);
  bool uploaded = false;
  bool failed = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    const std::string path = dump_dir_ + "/" + name;
    if (Extension(name) == ".dmp") {
      struct stat info;
      if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        VN_LOG(kLogInfo) << "Failed to scan minidump " << path << " because of "
                         << ErrnoToString(errno);
        continue;
      }
      // Links and other kinds of files are no dumps of ours.
      if (!S_ISREG(info.st_mode)) continue;
      const std::string date = FormatTimestampNanos(
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
          info.st_mtim.tv_nsec);
      const int64_t age = now - static_cast<int64_t>(info.st_mtim.tv_sec);
      if (age < kMinAgeSeconds || age > kMaxAgeSeconds) continue;
      if (first_scan_ && IsLogLevelEnabled(kLogInfo)) {
        VN_LOG(kLogInfo) << "Found minidump in " << Quoted(path)
                         << " from former crash at " << date;
      }
      if (upload_enabled_.load()) {
        const Outcome outcome = HandleDump(dir_fd, name, date);
        uploaded |= outcome == Outcome::kUploaded;
        failed |= outcome == Outcome::kFailed;
      }
    }
    if (Stopping()) {
      errno = 0;
      break;
    }
  }
  if (errno != 0) {
    VN_LOG(kLogError) << "Cannot check for minidumps: " << dump_dir_ << ": "
                      << ErrnoToString(errno);
    return;
  }
  first_scan_ = false;
  if (uploaded) {
    failed_checks_.store(0);
  } else if (failed) {
    failed_checks_.fetch_add(1);
  }
}

MinidumpUpload::Outcome MinidumpUpload::HandleDump(int dir_fd,
                                                   const std::string& name,
                                                   const std::string& date) {
  const std::string path = dump_dir_ + "/" + name;
  ScopedFd fd(::openat(dir_fd, name.c_str(),
                       O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    VN_LOG(kLogInfo) << "Could not open minidump " << path;
    return Outcome::kNotTried;
  }
  struct stat info;
  // The entry may have been replaced since it was examined.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return Outcome::kNotTried;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    VN_LOG(kLogInfo) << "Could not lock minidump " << path;
    return Outcome::kNotTried;
  }
  if (rename_failed_.count(path) != 0) return Outcome::kNotTried;
  if (!UploadMinidump(name, fd.get(), date)) return Outcome::kFailed;
  VN_LOG(kLogInfo) << "Uploaded minidump " << path << " to Varnelo.";
  const std::string new_name = name + ".processed";
  if (::renameat(dir_fd, name.c_str(), dir_fd, new_name.c_str()) != 0) {
    const int error = errno;
    rename_failed_.insert(path);
    VN_LOG(kLogError) << "Failed to rename minidump " << path << "to "
                      << dump_dir_ << "/" << new_name << ": "
                      << ErrnoToString(error)
                      << ". This will cause the file to be uploaded again if "
                      << "client is restarted";
  }
  return Outcome::kUploaded;
}

bool MinidumpUpload::UploadMinidump(const std::string& name, int fd,
                                    const std::string& date) {
  if (!conditions_.settings) return false;
  const MinidumpUploadSettings& settings = *conditions_.settings;
  const std::optional<std::string> contents = ReadWhole(fd, kMaxDumpBytes);
  if (!contents) {
    VN_LOG(kLogInfo) << "Could not read minidump " << dump_dir_ << "/" << name
                     << " for its upload, or it is larger than "
                     << kMaxDumpBytes << " bytes";
    return false;
  }
  const std::string request_time =
      FormatCompactUtcTimestamp(Clock::Get()->NowRealtimeNanos());
  const std::string date_stamp = request_time.substr(0, 8);
  const std::string credential = settings.access_key_id + "/" + date_stamp +
                                 "/" + settings.region + "/s3/aws4_request";
  const std::string policy =
      PolicyDocument(settings.bucket, credential, request_time);
  const std::string policy_base64 =
      Base64Encode(policy.data(), static_cast<int32_t>(policy.size()));
  const std::string signature = ComputeAws4Signature(
      settings.secret_access_key, date_stamp, settings.region, policy_base64);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    VN_LOG(kLogInfo) << "Minidump upload to Varnelo failed on transfer";
    return false;
  }
  std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(easy.get()));
  AddTextPart(form.get(), "key", name);
  AddTextPart(form.get(), "acl", "bucket-owner-full-control");
  AddTextPart(form.get(), "Content-Type", "application/octet-stream");
  AddTextPart(form.get(), "X-Amz-server-side-encryption", "AES256");
  AddTextPart(form.get(), "X-Amz-Credential", credential);
  AddTextPart(form.get(), "X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  AddTextPart(form.get(), "X-Amz-Date", request_time);
  AddTextPart(form.get(), "Policy", policy_base64);
  AddTextPart(form.get(), "X-Amz-Signature", signature);
  AddTextPart(form.get(), "X-Amz-meta-version", GetFullVersionString());
  AddTextPart(form.get(), "X-Amz-meta-date", date);
  AddTextPart(form.get(), "X-Amz-meta-os", GetSystemDescription());
  curl_mimepart* file = curl_mime_addpart(form.get());
  curl_mime_name(file, "file");
  curl_mime_data(file, contents->data(), contents->size());
  curl_mime_filename(file, name.c_str());
  curl_mime_type(file, "application/octet-stream");

  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(handle, CURLOPT_HEADER, 0L);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, settings.endpoint.c_str());
  // Only the configured HTTPS endpoint: no other scheme, no redirect.
  if (curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK) {
    VN_LOG(kLogInfo) << "Minidump upload to Varnelo failed on transfer";
    return false;
  }
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(conditions_.stall_seconds));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(conditions_.stall_seconds));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &DiscardBody);
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    VN_LOG(kLogInfo) << "Minidump upload to Varnelo failed on transfer";
    return false;
  }
  int running = 1;
  int empty_waits = 0;
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      VN_LOG(kLogInfo) << "Minidump upload to Varnelo failed on transfer";
      break;
    }
    int ready = 0;
    if (curl_multi_wait(multi.get(), nullptr, 0, 100, &ready) != CURLM_OK) {
      VN_LOG(kLogInfo) << "Minidump upload to Varnelo failed on transfer";
      break;
    }
    if (Stopping()) {
      VN_LOG(kLogInfo)
          << "Interrupting Minidump upload through client shutdown.";
      break;
    }
    if (ready == 0) {
      if (++empty_waits > 1) SleepForMilliseconds(100);
    } else {
      empty_waits = 0;
    }
  }

  bool success = false;
  int left = 0;
  const CURLMsg* message = curl_multi_info_read(multi.get(), &left);
  if (message != nullptr && message->msg == CURLMSG_DONE) {
    if (message->data.result == CURLE_OK) {
      success = true;
    } else {
      minidump_upload_metrics::upload_failed.Increment();
      VN_LOG(kLogWarning) << "Minidump upload to Varnelo failed: "
                          << curl_easy_strerror(message->data.result);
    }
  } else {
    VN_LOG(kLogInfo) << "Minidump upload to Varnelo was interrupted.";
  }
  curl_multi_remove_handle(multi.get(), handle);
  long http_code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &http_code);
  if (http_code != 204 && http_code != 0) {
    VN_LOG(kLogWarning) << "Minidump upload to Varnelo failed with HTTP code "
                        << http_code;
    success = false;
  }
  return success;
}

}  // namespace varnelo
