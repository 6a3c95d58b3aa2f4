// Copyright the libvarnelo authors.

#include "api_exerciser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <varnelo/varnelo.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cluster_process.h"
#include "file_model.h"

namespace varnelo {

namespace {

constexpr size_t kMaxApiProblems = 5;
constexpr int kAioDepth = 8;
constexpr int kMaxAioBatch = 8;
// Transfers reach a little over two objects of the volumes (16 KiB).
constexpr int64_t kMaxTransfer = 36 << 10;

// A C call that failed, with the errno text.
class ApiCallFailed : public std::runtime_error {
 public:
  explicit ApiCallFailed(const std::string& call)
      : std::runtime_error(call + " failed: " + std::strerror(errno) +
                           " (errno " + std::to_string(errno) + ")") {}
};

// An open that the library refused with EIO since the metadata service
// knows a larger size than the data services kept: only a crash that took
// unsynced writes explains it.
class OpenRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A check of the run that failed; the run stops at it.
class ApiMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the process when the operation it was last told of runs for longer
// than the time-out: a hung call must fail the run, not wait forever.
class HangWatchdog {
 public:
  explicit HangWatchdog(int timeout_s) : timeout_(timeout_s) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~HangWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

  void Starting(int64_t op, std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    op_ = op;
    what_ = std::move(what);
    since_ = std::chrono::steady_clock::now();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::seconds(1));
      if (!stop_ && std::chrono::steady_clock::now() - since_ > timeout_) {
        std::fprintf(
            stderr,
            "api exerciser: operation %lld (%s) hangs for more than %lld s\n",
            static_cast<long long>(op_), what_.c_str(),
            static_cast<long long>(timeout_.count()));
        std::abort();
      }
    }
  }

  const std::chrono::seconds timeout_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;           // guarded by mu_
  int64_t op_ = -1;             // guarded by mu_
  std::string what_ = "start";  // guarded by mu_
  std::chrono::steady_clock::time_point since_ =
      std::chrono::steady_clock::now();  // mu_
  std::thread thread_;
};

// One file of the run: its current path, its model and its two open
// handles (both read-write; null while closed).
struct ExercisedFile {
  ExercisedFile(std::string p, int64_t capacity)
      : path(std::move(p)), model(capacity) {}
  std::string path;
  FileModel model;
  varnelo_fh* handles[2] = {nullptr, nullptr};
  // A restart or a dropped connection came after a write that no sync has
  // covered since: where that was a crash that lost the write, the next
  // fsync must fail with EIO (or find the data held again).
  bool sync_may_fail = false;
  // Written since the last fsync (also in an earlier open, and also where
  // a truncate took the written bytes since: the client still counts
  // those writes).
  bool wrote_since_sync = false;
};

// The state of one run: the files, the random source and the result.
class ApiRun {
 public:
  ApiRun(cluster::ClusterProcess* cluster, const ApiExerciserOptions& options)
      : cluster_(cluster),
        options_(options),
        random_(options.seed),
        watchdog_(options.hang_timeout_s) {}

  ApiExerciserResult Run();

 private:
  int64_t Uniform(int64_t low, int64_t high) {  // [low, high]
    return std::uniform_int_distribution<int64_t>(low, high)(random_);
  }
  void Trace(const std::string& text) {
    watchdog_.Starting(op_, text);
    if (options_.trace) {
      std::fprintf(stderr, "op %lld: %s\n", static_cast<long long>(op_),
                   text.c_str());
    }
  }
  void Problem(const std::string& text) {
    if (result_.problems.size() < kMaxApiProblems) {
      result_.problems.push_back("operation " + std::to_string(op_) + ": " +
                                 text);
    }
  }
  void Mismatch(const std::string& text) {
    ++result_.mismatches;
    throw ApiMismatch(text);
  }

  std::string Describe(const ExercisedFile& file) const { return file.path; }
  // A data pattern that tells writes apart.
  std::string Pattern(int64_t length) {
    std::string data(static_cast<size_t>(length), '\0');
    const char base = static_cast<char>(Uniform(1, 255));
    const int64_t step = Uniform(1, 250) | 1;
    for (int64_t i = 0; i < length; ++i)
      data[i] = static_cast<char>(base + i * step);
    return data;
  }
  // A range that starts inside the model's capacity and ends there too.
  std::pair<int64_t, int64_t> PickRange(int64_t max_length) {
    const int64_t begin = Uniform(0, options_.max_file_size - 1);
    const int64_t length =
        std::min(options_.max_file_size - begin, Uniform(1, max_length));
    return {begin, length};
  }

  void Start();
  void Finish();
  void Open(ExercisedFile* file, bool create, bool truncate);
  void Close(ExercisedFile* file);
  void CheckBytes(const ExercisedFile& file, int64_t begin, int64_t length,
                  int64_t count, const char* data, const std::string& what);
  void CheckRead(ExercisedFile* file, int handle, int64_t begin, int64_t length,
                 const std::string& what);
  void CheckSize(const ExercisedFile& file, const std::string& what);

  void DoWrite(ExercisedFile* file);
  void DoRead(ExercisedFile* file);
  void DoAioBatch(ExercisedFile* file);
  void DoAioFsync(ExercisedFile* file);
  void DoTruncate(ExercisedFile* file, bool by_path);
  void DoFallocate(ExercisedFile* file);
  void DoFsync(ExercisedFile* file);
  void DoFlush(ExercisedFile* file);
  void DoReopen(ExercisedFile* file);
  void DoRename(ExercisedFile* file);
  void DoRecreate(ExercisedFile* file);
  void Replace(ExercisedFile* file);
  void Create(ExercisedFile* file);
  void DoOperation();
  void DoFaults();
  void Synced(ExercisedFile* file, bool ok);
  // Collects the events of `count` submitted requests.
  std::vector<varnelo_io_event> Collect(int count);

  cluster::ClusterProcess* const cluster_;
  const ApiExerciserOptions options_;
  std::mt19937_64 random_;
  HangWatchdog watchdog_;
  ApiExerciserResult result_;
  int64_t op_ = 0;
  std::string directory_;
  int64_t names_ = 0;
  std::vector<std::unique_ptr<ExercisedFile>> files_;
  std::set<int64_t> metadata_restart_at_;
  int aio_ = -1;
  bool adapter_ = false;
};

void ApiRun::Start() {
  const std::string registry =
      "127.0.0.1:" + std::to_string(cluster_->tcp_port());
  // A retry starts at once: every restart and dropped connection would
  // otherwise wait out the default back-off.
  std::vector<std::string> flags = {"--no-statuspage-server",
                                    "--no-metric-pushes", "--retry-delay=0"};
  flags.insert(flags.end(), options_.adapter_flags.begin(),
               options_.adapter_flags.end());
  std::vector<char*> argv;
  for (std::string& flag : flags) argv.push_back(flag.data());
  if (varnelo_create_adapter_with_options(
          registry.c_str(), static_cast<int>(argv.size()), argv.data()) != 0) {
    throw ApiCallFailed("varnelo_create_adapter_with_options");
  }
  adapter_ = true;
  directory_ = std::string("/") + options_.layout->volume + "/run-" +
               std::to_string(options_.seed);
  if (varnelo_mkdir(directory_.c_str(), 0755) != 0)
    throw ApiCallFailed("varnelo_mkdir");
  aio_ = varnelo_aio_setup(kAioDepth);
  if (aio_ < 0) throw ApiCallFailed("varnelo_aio_setup");
  for (int i = 0; i < options_.files; ++i) {
    files_.push_back(std::make_unique<ExercisedFile>(
        directory_ + "/f" + std::to_string(names_++), options_.max_file_size));
    Open(files_.back().get(), /*create=*/true, /*truncate=*/false);
  }
  for (int i = 0; i < options_.metadata_restarts; ++i) {
    metadata_restart_at_.insert(
        Uniform(0, std::max<int64_t>(options_.operations - 1, 0)));
  }
}

void ApiRun::Open(ExercisedFile* file, bool create, bool truncate) {
  const int flags = O_RDWR | (create ? O_CREAT : 0) | (truncate ? O_TRUNC : 0);
  for (int h = 0; h < 2; ++h) {
    file->handles[h] =
        varnelo_open(file->path.c_str(), h == 0 ? flags : O_RDWR, 0644);
    if (file->handles[h] != nullptr) continue;
    if (h == 0 && errno == EIO && !create && options_.lose_unsynced &&
        file->model.min_size() < file->model.size()) {
      throw OpenRefused(file->path);
    }
    throw ApiCallFailed("varnelo_open " + file->path);
  }
  if (truncate) file->model.Truncate(0);
}

void ApiRun::Close(ExercisedFile* file) {
  for (varnelo_fh*& handle : file->handles) {
    if (handle == nullptr) continue;
    if (varnelo_close(handle) != 0)
      throw ApiCallFailed("varnelo_close " + file->path);
    handle = nullptr;
  }
}

void ApiRun::CheckBytes(const ExercisedFile& file, int64_t begin,
                        int64_t length, int64_t count, const char* data,
                        const std::string& what) {
  const std::string wrong = file.model.ExplainRead(begin, length, count, data);
  if (!wrong.empty()) Mismatch(what + " of " + Describe(file) + ": " + wrong);
}

void ApiRun::CheckRead(ExercisedFile* file, int handle, int64_t begin,
                       int64_t length, const std::string& what) {
  std::string out(static_cast<size_t>(length), '\x77');
  const ssize_t count = varnelo_read(file->handles[handle], out.data(), begin,
                                     static_cast<size_t>(length));
  if (count < 0) throw ApiCallFailed("varnelo_read " + file->path);
  CheckBytes(*file, begin, length, count, out.data(),
             what + " (handle " + std::to_string(handle) + ")");
}

void ApiRun::CheckSize(const ExercisedFile& file, const std::string& what) {
  struct stat st;
  const bool by_path = Uniform(0, 1) == 0;
  if (by_path ? varnelo_getattr(file.path.c_str(), &st) != 0
              : varnelo_fstat(file.handles[Uniform(0, 1)], &st) != 0) {
    throw ApiCallFailed(by_path ? "varnelo_getattr " + file.path
                                : "varnelo_fstat " + file.path);
  }
  if (st.st_size < file.model.min_size() || st.st_size > file.model.size()) {
    Mismatch(what + ": " + (by_path ? "varnelo_getattr" : "varnelo_fstat") +
             " of " + file.path + " gives the size " +
             std::to_string(st.st_size) + ", the model says " +
             std::to_string(file.model.min_size()) + " to " +
             std::to_string(file.model.size()));
  }
}

void ApiRun::DoWrite(ExercisedFile* file) {
  ++result_.writes;
  const auto [begin, length] = PickRange(kMaxTransfer);
  const std::string data = Pattern(length);
  const bool sync = Uniform(0, 9) == 0;
  const int handle = static_cast<int>(Uniform(0, 1));
  Trace("write " + std::to_string(length) + " at " + std::to_string(begin) +
        " of " + file->path + (sync ? " sync" : "") + " (handle " +
        std::to_string(handle) + ")");
  const ssize_t written =
      varnelo_write(file->handles[handle], data.data(), begin,
                    static_cast<size_t>(length), sync);
  if (written < 0) throw ApiCallFailed("varnelo_write " + file->path);
  if (written != length) {
    Mismatch("a write of " + std::to_string(length) + " bytes reported " +
             std::to_string(written));
  }
  file->model.Write(begin, data, sync);
  file->wrote_since_sync = true;
}

void ApiRun::DoRead(ExercisedFile* file) {
  ++result_.reads;
  const auto [begin, length] = PickRange(kMaxTransfer);
  const int handle = static_cast<int>(Uniform(0, 1));
  Trace("read " + std::to_string(length) + " at " + std::to_string(begin) +
        " of " + file->path + " (handle " + std::to_string(handle) + ")");
  CheckRead(file, handle, begin, length, "a read");
}

std::vector<varnelo_io_event> ApiRun::Collect(int count) {
  std::vector<varnelo_io_event> events;
  while (static_cast<int>(events.size()) < count) {
    varnelo_io_event got[kMaxAioBatch];
    const int left = count - static_cast<int>(events.size());
    const int n = varnelo_aio_getevents(aio_, left, left, got, nullptr);
    if (n < 0) throw ApiCallFailed("varnelo_aio_getevents");
    events.insert(events.end(), got, got + n);
  }
  return events;
}

// Reads or writes of disjoint ranges of one file, in flight together.
void ApiRun::DoAioBatch(ExercisedFile* file) {
  const bool writes = Uniform(0, 1) == 0;
  const int wanted = static_cast<int>(Uniform(1, kMaxAioBatch));
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int i = 0; i < wanted; ++i) {
    const auto range = PickRange(kMaxTransfer / 2);
    const bool overlaps =
        std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
          return range.first < r.first + r.second &&
                 r.first < range.first + range.second;
        });
    if (!overlaps) ranges.push_back(range);
  }
  // The requests hold pointers into the buffers until their events come:
  // the buffers never move (short strings keep their bytes inside the
  // string object, which a growing vector would move).
  std::vector<std::string> buffers;
  buffers.reserve(ranges.size());
  std::vector<varnelo_iocb> iocbs(ranges.size());
  std::string text =
      std::string("aio ") + (writes ? "writes" : "reads") + " of " + file->path;
  for (size_t i = 0; i < ranges.size(); ++i) {
    buffers.push_back(
        writes ? Pattern(ranges[i].second)
               : std::string(static_cast<size_t>(ranges[i].second), '\x77'));
    varnelo_iocb& iocb = iocbs[i];
    iocb.op = writes ? VARNELO_AIO_WRITE : VARNELO_AIO_READ;
    iocb.fh = file->handles[Uniform(0, 1)];
    iocb.buf = buffers.back().data();
    iocb.offset = ranges[i].first;
    iocb.size = static_cast<uint64_t>(ranges[i].second);
    iocb.mode = 0;
    text.append(" ").append(std::to_string(ranges[i].second));
    text.append("@").append(std::to_string(ranges[i].first));
  }
  Trace(text);
  result_.aio_requests += static_cast<int64_t>(iocbs.size());
  (writes ? result_.writes : result_.reads) +=
      static_cast<int64_t>(iocbs.size());
  int submitted = 0;
  for (varnelo_iocb& iocb : iocbs) {
    if (varnelo_aio_submit(aio_, &iocb) != 0) {
      // What was queued must still be collected before the run ends.
      const int saved = errno;
      Collect(submitted);
      errno = saved;
      throw ApiCallFailed("varnelo_aio_submit");
    }
    ++submitted;
  }
  for (const varnelo_io_event& event : Collect(submitted)) {
    const size_t i = static_cast<size_t>(event.iocb - iocbs.data());
    if (i >= iocbs.size())
      throw ApiMismatch("an event names a request never submitted");
    if (event.error != 0) {
      errno = event.error;
      throw ApiCallFailed(std::string("an aio ") + (writes ? "write" : "read") +
                          " of " + std::to_string(ranges[i].second) + " at " +
                          std::to_string(ranges[i].first));
    }
    if (writes) {
      if (event.result != ranges[i].second) {
        Mismatch("an aio write of " + std::to_string(ranges[i].second) +
                 " bytes reported " + std::to_string(event.result));
      }
      file->model.Write(ranges[i].first, buffers[i], false);
      file->wrote_since_sync = true;
    } else {
      // Reads alone in the batch: the model stands still meanwhile.
      CheckBytes(*file, ranges[i].first, ranges[i].second, event.result,
                 buffers[i].data(), "an aio read");
    }
  }
}

void ApiRun::DoAioFsync(ExercisedFile* file) {
  ++result_.syncs;
  ++result_.aio_requests;
  varnelo_iocb iocb{};
  iocb.op = VARNELO_AIO_FSYNC;
  iocb.fh = file->handles[Uniform(0, 1)];
  Trace("aio fsync of " + file->path);
  if (varnelo_aio_submit(aio_, &iocb) != 0)
    throw ApiCallFailed("varnelo_aio_submit");
  const varnelo_io_event event = Collect(1).front();
  if (event.iocb != &iocb)
    throw ApiMismatch("the fsync's event names another request");
  if (event.error != 0 && event.error != EIO) {
    errno = event.error;
    throw ApiCallFailed("an aio fsync of " + file->path);
  }
  Synced(file, event.error == 0);
}

// A sync's answer: EIO says that the client cannot vouch for writes a
// service may have lost, which only a crash after an unsynced write
// explains.
void ApiRun::Synced(ExercisedFile* file, bool ok) {
  const bool may_fail = file->sync_may_fail;
  file->sync_may_fail = false;
  file->wrote_since_sync = false;
  if (ok) {
    file->model.Sync();
    return;
  }
  ++result_.failed_syncs;
  // Restarts and drops that lose nothing leave the run that took the
  // writes serving: a sync must vouch for them. Only a crash that lost
  // them may fail it.
  if (!may_fail || !options_.lose_unsynced) {
    errno = EIO;
    throw ApiCallFailed(
        "an fsync of " + file->path +
        (may_fail
             ? " although no fault lost a write"
             : " although no restart or drop came after an unsynced write"));
  }
  if (options_.lose_unsynced) {
    file->model.SyncFailed();
  } else {
    file->model.Sync();
  }
}

void ApiRun::DoTruncate(ExercisedFile* file, bool by_path) {
  ++result_.truncates;
  const int64_t size = Uniform(0, options_.max_file_size);
  Trace(std::string(by_path ? "truncate " : "ftruncate ") + file->path +
        " to " + std::to_string(size));
  if (by_path ? varnelo_truncate(file->path.c_str(), size) != 0
              : varnelo_ftruncate(file->handles[Uniform(0, 1)], size) != 0) {
    throw ApiCallFailed(
        std::string(by_path ? "varnelo_truncate " : "varnelo_ftruncate ") +
        file->path);
  }
  file->model.Truncate(size);
  CheckSize(*file, "after the truncate");
}

void ApiRun::DoFallocate(ExercisedFile* file) {
  ++result_.fallocates;
  const bool punch = Uniform(0, 1) == 0 && file->model.size() > 0;
  varnelo_fh* handle = file->handles[Uniform(0, 1)];
  if (punch) {
    // Inside the file: the hole keeps its size.
    const int64_t begin = Uniform(0, file->model.size() - 1);
    const int64_t length =
        Uniform(1, std::min(file->model.size() - begin, kMaxTransfer));
    Trace("punch " + std::to_string(length) + " at " + std::to_string(begin) +
          " of " + file->path);
    if (varnelo_fallocate(handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          begin, length) != 0) {
      throw ApiCallFailed("varnelo_fallocate (punch) " + file->path);
    }
    file->model.Write(begin, std::string(static_cast<size_t>(length), '\0'),
                      false);
    file->wrote_since_sync = true;
  } else {
    const auto [begin, length] = PickRange(kMaxTransfer);
    Trace("allocate " + std::to_string(length) + " at " +
          std::to_string(begin) + " of " + file->path);
    if (varnelo_fallocate(handle, 0, begin, length) != 0) {
      throw ApiCallFailed("varnelo_fallocate " + file->path);
    }
    // The file then reaches the end of the range, with zeros past its old
    // end (written as one byte at the new end).
    if (begin + length > file->model.size()) {
      file->model.Write(begin + length - 1, std::string(1, '\0'), false);
      file->wrote_since_sync = true;
    }
  }
  CheckSize(*file, "after the fallocate");
}

void ApiRun::DoFsync(ExercisedFile* file) {
  ++result_.syncs;
  Trace("fsync " + file->path);
  const int answer = varnelo_fsync(file->handles[Uniform(0, 1)]);
  if (answer != 0 && errno != EIO)
    throw ApiCallFailed("varnelo_fsync " + file->path);
  Synced(file, answer == 0);
}

void ApiRun::DoFlush(ExercisedFile* file) {
  Trace("flush " + file->path);
  if (varnelo_flush(file->handles[Uniform(0, 1)]) != 0) {
    throw ApiCallFailed("varnelo_flush " + file->path);
  }
}

void ApiRun::DoReopen(ExercisedFile* file) {
  ++result_.reopens;
  const bool truncate = Uniform(0, 4) == 0;
  Trace("close and reopen " + file->path + (truncate ? " with O_TRUNC" : ""));
  Close(file);
  file->model.Reopen();
  try {
    Open(file, /*create=*/false, truncate);
  } catch (const OpenRefused&) {
    ++result_.refused_opens;
    Replace(file);
    return;
  }
  struct stat st;
  if (varnelo_fstat(file->handles[0], &st) != 0)
    throw ApiCallFailed("varnelo_fstat");
  if (!file->model.AdoptSize(st.st_size)) {
    Mismatch("after the reopen " + file->path + " has the size " +
             std::to_string(st.st_size) + ", the model says " +
             std::to_string(file->model.min_size()) + " to " +
             std::to_string(file->model.size()));
  }
}

void ApiRun::DoRename(ExercisedFile* file) {
  ++result_.renames;
  const std::string to = directory_ + "/f" + std::to_string(names_++);
  Trace("rename " + file->path + " to " + to);
  if (varnelo_rename(file->path.c_str(), to.c_str()) != 0) {
    throw ApiCallFailed("varnelo_rename " + file->path);
  }
  struct stat st;
  if (varnelo_getattr(file->path.c_str(), &st) == 0 || errno != ENOENT) {
    Mismatch("the old name " + file->path + " stays after the rename");
  }
  file->path = to;
  CheckSize(*file, "after the rename");
}

// Unlinks the file, closed or still open (its handles then still read
// it), and creates a new one under a new name.
void ApiRun::DoRecreate(ExercisedFile* file) {
  ++result_.recreates;
  const bool while_open = Uniform(0, 1) == 0;
  Trace("unlink " + file->path + (while_open ? " while open" : "") +
        " and recreate");
  if (!while_open) Close(file);
  if (varnelo_unlink(file->path.c_str()) != 0)
    throw ApiCallFailed("varnelo_unlink " + file->path);
  struct stat st;
  if (varnelo_getattr(file->path.c_str(), &st) == 0 || errno != ENOENT) {
    Mismatch(file->path + " stays after the unlink");
  }
  if (while_open) {
    const auto [begin, length] = PickRange(kMaxTransfer);
    CheckRead(file, static_cast<int>(Uniform(0, 1)), begin, length,
              "a read after the unlink");
    Close(file);
  }
  Create(file);
}

// Unlinks a file the library refuses to open and creates a new one in its
// place, as an application would.
void ApiRun::Replace(ExercisedFile* file) {
  Trace("unlink " + file->path + ", which no longer opens, and recreate");
  if (varnelo_unlink(file->path.c_str()) != 0)
    throw ApiCallFailed("varnelo_unlink " + file->path);
  Create(file);
}

// A new file under a new name in place of `file`, made by one of the
// create calls.
void ApiRun::Create(ExercisedFile* file) {
  auto fresh = std::make_unique<ExercisedFile>(
      directory_ + "/f" + std::to_string(names_++), options_.max_file_size);
  switch (Uniform(0, 2)) {
    case 0: {
      varnelo_fh* created = varnelo_create(fresh->path.c_str(), 0644);
      if (created == nullptr)
        throw ApiCallFailed("varnelo_create " + fresh->path);
      if (varnelo_close(created) != 0)
        throw ApiCallFailed("varnelo_close " + fresh->path);
      Open(fresh.get(), /*create=*/false, /*truncate=*/false);
      break;
    }
    case 1: {
      varnelo_fh* created = varnelo_create_with_filesize_estimate(
          fresh->path.c_str(), 0644,
          static_cast<size_t>(options_.max_file_size));
      if (created == nullptr)
        throw ApiCallFailed("varnelo_create_with_filesize_estimate");
      if (varnelo_close(created) != 0)
        throw ApiCallFailed("varnelo_close " + fresh->path);
      Open(fresh.get(), /*create=*/false, /*truncate=*/false);
      break;
    }
    default:
      Open(fresh.get(), /*create=*/true, /*truncate=*/false);
      break;
  }
  *file = std::move(*fresh);
  CheckSize(*file, "after the recreate");
}

void ApiRun::DoOperation() {
  ExercisedFile* file =
      files_[static_cast<size_t>(Uniform(0, options_.files - 1))].get();
  const int64_t kind = Uniform(0, 909);
  if (kind < 300) {
    DoWrite(file);
  } else if (kind < 550) {
    DoRead(file);
  } else if (kind < 630) {
    DoAioBatch(file);
  } else if (kind < 640) {
    DoAioFsync(file);
  } else if (kind < 670) {
    DoTruncate(file, /*by_path=*/false);
  } else if (kind < 690) {
    DoTruncate(file, /*by_path=*/true);
  } else if (kind < 715) {
    DoFallocate(file);
  } else if (kind < 765) {
    DoFsync(file);
  } else if (kind < 805) {
    Trace("size of " + file->path);
    CheckSize(*file, "a size check");
  } else if (kind < 825) {
    DoFlush(file);
  } else if (kind < 865) {
    DoReopen(file);
  } else if (kind < 890) {
    DoRename(file);
  } else {
    DoRecreate(file);
  }
}

void ApiRun::DoFaults() {
  bool connections_lost = false;
  if (options_.data_restart_every > 0 &&
      (op_ + 1) % options_.data_restart_every == 0) {
    ++result_.data_restarts;
    connections_lost = true;
    Trace(options_.lose_unsynced ? "data services crash"
                                 : "data services restart");
    if (options_.lose_unsynced) {
      cluster_->Control("data-crash");
      for (auto& file : files_) file->model.Crash();
    } else {
      // Nothing the services received is lost; every connection is.
      cluster_->Control("data-sync");
      cluster_->Control("reset");
    }
  }
  if (metadata_restart_at_.count(op_) > 0) {
    ++result_.metadata_restarts;
    connections_lost = true;
    Trace("metadata service restart");
    cluster_->Control("metadata-restart");
  }
  if (options_.drops_per_mille > 0 &&
      Uniform(0, 999) < options_.drops_per_mille) {
    ++result_.drops;
    connections_lost = true;
    Trace("connections dropped");
    cluster_->Control("reset");
  }
  if (!connections_lost) return;
  for (auto& file : files_)
    file->sync_may_fail = file->sync_may_fail || file->wrote_since_sync;
}

void ApiRun::Finish() {
  // Every file once more from the services, through new handles.
  for (auto& file : files_) {
    Close(file.get());
    file->model.Reopen();
  }
  if (options_.lose_unsynced && options_.data_restart_every > 0) {
    Trace("data services crash before the final reads");
    cluster_->Control("data-crash");
    for (auto& file : files_) file->model.Crash();
  }
  for (auto& file : files_) {
    Trace("final reads of " + file->path);
    try {
      Open(file.get(), /*create=*/false, /*truncate=*/false);
    } catch (const OpenRefused&) {
      ++result_.refused_opens;
      continue;
    }
    struct stat st;
    if (varnelo_getattr(file->path.c_str(), &st) != 0)
      throw ApiCallFailed("varnelo_getattr");
    if (!file->model.AdoptSize(st.st_size)) {
      Mismatch("at the end " + file->path + " has the size " +
               std::to_string(st.st_size) + ", the model says " +
               std::to_string(file->model.min_size()) + " to " +
               std::to_string(file->model.size()));
    }
    for (int64_t begin = 0; begin < file->model.size(); begin += kMaxTransfer) {
      CheckRead(file.get(), 0, begin,
                std::min(kMaxTransfer, file->model.size() - begin),
                "the final read");
    }
    Close(file.get());
  }
}

ApiExerciserResult ApiRun::Run() {
  try {
    Start();
    for (op_ = 0; op_ < options_.operations; ++op_) {
      ++result_.operations;
      DoOperation();
      DoFaults();
    }
    Finish();
  } catch (const ApiMismatch& e) {
    if (result_.mismatches == 0) ++result_.failures;
    Problem(e.what());
  } catch (const std::exception& e) {
    ++result_.failures;
    Problem(e.what());
  }
  // Whatever is still open goes with the adapter.
  watchdog_.Starting(op_, "destroying the adapter");
  if (aio_ >= 0 && varnelo_aio_destroy(aio_) != 0) {
    ++result_.failures;
    Problem(std::string("varnelo_aio_destroy failed: ") + std::strerror(errno));
  }
  if (adapter_) {
    const int destroyed = varnelo_destroy_adapter();
    if (destroyed != 0) {
      ++result_.failures;
      Problem(std::string("varnelo_destroy_adapter failed: ") +
              std::strerror(-destroyed));
    }
  }
  return result_;
}

}  // namespace

const ApiLayout* FindApiLayout(const std::string& name) {
  for (const ApiLayout& layout : kApiLayouts) {
    if (name == layout.name) return &layout;
  }
  return nullptr;
}

std::vector<std::string> ApiExerciser::ClusterFlags(
    const std::string& directory, const ApiLayout& layout) {
  std::vector<std::string> flags = {
      "--registry", "--metadata-service=" + directory + "/meta"};
  std::filesystem::create_directories(directory + "/meta");
  // Replicas share their store, as the data services keep replicas the
  // same; stripes each have a store of their own.
  const bool replicated =
      std::string_view(layout.cluster_layout).rfind("replicated=", 0) == 0;
  for (int device = 1; device <= 3; ++device) {
    const std::string store =
        directory + "/d" + std::to_string(replicated ? 1 : device);
    std::filesystem::create_directories(store);
    flags.push_back("--data-service=" + std::to_string(device) + ":" + store);
  }
  flags.push_back(std::string("--volume=") + layout.volume + ":" +
                  layout.cluster_layout);
  return flags;
}

ApiExerciser::ApiExerciser(cluster::ClusterProcess* cluster,
                           const ApiExerciserOptions& options)
    : cluster_(cluster), options_(options) {}

ApiExerciserResult ApiExerciser::Run() {
  return ApiRun(cluster_, options_).Run();
}

std::string ApiExerciser::ReproductionCommand(
    const ApiExerciserOptions& options) {
  std::string command =
      "varnelo_api_exerciser --layout=" + std::string(options.layout->name) +
      " --seed=" + std::to_string(options.seed) +
      " --operations=" + std::to_string(options.operations) +
      " --files=" + std::to_string(options.files) +
      " --data-restart-every=" + std::to_string(options.data_restart_every) +
      " --metadata-restarts=" + std::to_string(options.metadata_restarts) +
      " --drops-per-mille=" + std::to_string(options.drops_per_mille);
  if (options.lose_unsynced) command += " --lose-unsynced";
  return command;
}

}  // namespace varnelo
