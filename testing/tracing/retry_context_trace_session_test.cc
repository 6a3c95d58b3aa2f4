// Copyright the libvarnelo authors.
//
// A tracing session enables four of the five "retry_context" events; an
// application emits all five; the trace, read back by babeltrace2, holds
// exactly the enabled four with the values emitted and no secret. The same
// for seven of the eight "pattern_detector" events, emitted by a detector
// at work, and for the four "metadata_cache" events, emitted by a stat
// cache entry. Skipped where the tracing tools are not installed.
//
// The session daemon is the test's own: a per-user daemon whose sockets
// live in a fresh LTTNG_HOME. A daemon started by root would be the
// machine's global one, so as root the daemon, the commands and the
// application run as "nobody". That user may not reach the build (a clone
// in a private folder), so the application and its probe library run as
// copies in the session's home.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uid_t kNobody = 65534;
constexpr auto kCommandDeadline = std::chrono::seconds(60);

bool IsExecutable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

struct Result {
  int status = -1;  // exit code, -1 when killed or not run
  std::string output;
};

class TraceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/lttng", "/usr/bin/lttng-sessiond",
                             "/usr/bin/babeltrace2", "/usr/bin/setpriv"}) {
      if (!IsExecutable(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    char dir[] = "/tmp/varnelo_trace_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    home_ = dir;
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown(dir, kNobody, kNobody));
    }
    emitter_ = home_ + "/retry_context_trace_emitter";
    probe_library_ =
        home_ + "/" +
        std::filesystem::path(VARNELO_TRACE_PROBE_LIBRARY).filename().string();
    ASSERT_NO_FATAL_FAILURE(
        CopyForSessionUser(VARNELO_TRACE_EMITTER, emitter_));
    ASSERT_NO_FATAL_FAILURE(
        CopyForSessionUser(VARNELO_TRACE_PROBE_LIBRARY, probe_library_));
    pattern_emitter_ = home_ + "/pattern_detector_trace_emitter";
    pattern_probe_library_ =
        home_ + "/" +
        std::filesystem::path(VARNELO_PATTERN_TRACE_PROBE_LIBRARY)
            .filename()
            .string();
    ASSERT_NO_FATAL_FAILURE(
        CopyForSessionUser(VARNELO_PATTERN_TRACE_EMITTER, pattern_emitter_));
    ASSERT_NO_FATAL_FAILURE(CopyForSessionUser(
        VARNELO_PATTERN_TRACE_PROBE_LIBRARY, pattern_probe_library_));
    metadata_cache_emitter_ = home_ + "/metadata_cache_trace_emitter";
    metadata_cache_probe_library_ =
        home_ + "/" +
        std::filesystem::path(VARNELO_METADATA_CACHE_TRACE_PROBE_LIBRARY)
            .filename()
            .string();
    ASSERT_NO_FATAL_FAILURE(CopyForSessionUser(
        VARNELO_METADATA_CACHE_TRACE_EMITTER, metadata_cache_emitter_));
    ASSERT_NO_FATAL_FAILURE(
        CopyForSessionUser(VARNELO_METADATA_CACHE_TRACE_PROBE_LIBRARY,
                           metadata_cache_probe_library_));
    StartSessionDaemon();
  }

  // A copy of `from` that the session's user may read and run.
  static void CopyForSessionUser(const std::string& from,
                                 const std::string& to) {
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(from, to, error))
        << from << ": " << error.message();
    ASSERT_EQ(0, chmod(to.c_str(), 0755)) << to;
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown(to.c_str(), kNobody, kNobody)) << to;
    }
  }

  void TearDown() override {
    if (daemon_pid_ > 0) {
      kill(daemon_pid_, SIGTERM);
      int status;
      waitpid(daemon_pid_, &status, 0);
    }
    if (!home_.empty()) {
      Run({"/bin/rm", "-rf", home_}, /*as_self=*/true);
    }
  }

  // The command line of `argv` as the session's user, in its home.
  std::vector<std::string> AsSessionUser(const std::vector<std::string>& argv) {
    std::vector<std::string> full;
    if (geteuid() == 0) {
      full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
              "--clear-groups"};
    }
    full.insert(full.end(),
                {"/usr/bin/env", "HOME=" + home_, "LTTNG_HOME=" + home_});
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  // Forks and execs; stdout and stderr go to `output_fd` (or /dev/null).
  static pid_t Spawn(const std::vector<std::string>& argv, int output_fd) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = output_fd >= 0 ? output_fd : open("/dev/null", O_WRONLY);
      dup2(out, 1);
      dup2(out, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  }

  // Runs a command to its end (killed after the deadline).
  Result Run(const std::vector<std::string>& argv, bool as_self = false) {
    int pipe_fds[2];
    Result result;
    if (pipe(pipe_fds) != 0) return result;
    const pid_t pid = Spawn(as_self ? argv : AsSessionUser(argv), pipe_fds[1]);
    close(pipe_fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + kCommandDeadline;
    char buffer[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        break;
      }
      pollfd poll_fd{pipe_fds[0], POLLIN, 0};
      if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      result.output.append(buffer, n);
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
  }

  void StartSessionDaemon() {
    daemon_pid_ =
        Spawn(AsSessionUser({"/usr/bin/lttng-sessiond", "--no-kernel"}), -1);
    ASSERT_GT(daemon_pid_, 0);
    // Up when it answers a command; it may take a while on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + kCommandDeadline;
    while (Run({"/usr/bin/lttng", "--no-sessiond", "list"}).status != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the session daemon did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string home_;
  std::string emitter_;
  std::string probe_library_;
  std::string pattern_emitter_;
  std::string pattern_probe_library_;
  std::string metadata_cache_emitter_;
  std::string metadata_cache_probe_library_;
  pid_t daemon_pid_ = -1;
};

// The lines of `trace` that hold `event`.
std::vector<std::string> EventLines(const std::string& trace,
                                    const std::string& event) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < trace.size()) {
    size_t end = trace.find('\n', begin);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(begin, end - begin);
    if (line.find(event + ":") != std::string::npos) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

TEST_F(TraceSessionTest, RecordsExactlyTheEnabledEvents) {
  const std::string lttng = "/usr/bin/lttng";
  const std::string trace_dir = home_ + "/trace";
  Result r =
      Run({lttng, "--no-sessiond", "create", "calls", "--output=" + trace_dir});
  ASSERT_EQ(0, r.status) << r.output;
  r = Run({lttng, "--no-sessiond", "enable-event", "--userspace",
           "retry_context:send_rpc,retry_context:finish_rpc,"
           "retry_context:finish_error_rpc,retry_context:response_parsed"});
  ASSERT_EQ(0, r.status) << r.output;
  r = Run({lttng, "--no-sessiond", "start"});
  ASSERT_EQ(0, r.status) << r.output;

  const Result emitted = Run({emitter_, probe_library_});
  ASSERT_EQ(0, emitted.status) << emitted.output;

  r = Run({lttng, "--no-sessiond", "stop"});
  ASSERT_EQ(0, r.status) << r.output;
  r = Run({lttng, "--no-sessiond", "destroy", "calls"});
  ASSERT_EQ(0, r.status) << r.output;
  const Result trace = Run({"/usr/bin/babeltrace2", trace_dir});
  ASSERT_EQ(0, trace.status) << trace.output;

  const auto send = EventLines(trace.output, "retry_context:send_rpc");
  ASSERT_EQ(1u, send.size()) << trace.output;
  for (const char* field :
       {"initial_call_id = 7", "method_name = \"renewExternalUrls\"",
        "call_id = 8", "target = \"mrc-1@10.0.0.1:32636\"",
        "rpc_target: \\\"volume-7\\\"", "global_file_id: \\\"volume:42\\\"",
        "-----SECRET_REMOVED-----"}) {
    EXPECT_NE(std::string::npos, send[0].find(field))
        << field << " in " << send[0];
  }
  const auto error = EventLines(trace.output, "retry_context:finish_error_rpc");
  ASSERT_EQ(1u, error.size()) << trace.output;
  for (const char* field :
       {"error_type: IO_ERROR", "disk on fire", "start_time_ns = 1000",
        "end_time_ns = 2500", "duration_ns = 1500"}) {
    EXPECT_NE(std::string::npos, error[0].find(field))
        << field << " in " << error[0];
  }
  const auto finish = EventLines(trace.output, "retry_context:finish_rpc");
  ASSERT_EQ(1u, finish.size()) << trace.output;
  EXPECT_NE(std::string::npos,
            finish[0].find("end_time_ns = 4000, duration_ns = 3000"))
      << finish[0];
  const auto parsed = EventLines(trace.output, "retry_context:response_parsed");
  ASSERT_EQ(1u, parsed.size()) << trace.output;
  EXPECT_NE(std::string::npos, parsed[0].find("call_id = 9, is_interim = 1"))
      << parsed[0];
  // Not enabled, so not written, though emitted.
  EXPECT_TRUE(
      EventLines(trace.output, "retry_context:response_invalid").empty())
      << trace.output;
  EXPECT_EQ(std::string::npos, trace.output.find("not-for-traces"));
}

TEST_F(TraceSessionTest, RecordsTheEnabledPatternDetectorEvents) {
  const std::string lttng = "/usr/bin/lttng";
  const std::string trace_dir = home_ + "/trace";
  Result r = Run(
      {lttng, "--no-sessiond", "create", "patterns", "--output=" + trace_dir});
  ASSERT_EQ(0, r.status) << r.output;
  r = Run({lttng, "--no-sessiond", "enable-event", "--userspace",
           "pattern_detector:detected_pattern,pattern_detector:window_moved,"
           "pattern_detector:window_reset,pattern_detector:trigger_prefetch,"
           "pattern_detector:finished_prefetch,pattern_detector:window_access,"
           "pattern_detector:window_prefetch_horizon_changed"});
  ASSERT_EQ(0, r.status) << r.output;
  r = Run({lttng, "--no-sessiond", "start"});
  ASSERT_EQ(0, r.status) << r.output;

  const Result emitted = Run({pattern_emitter_, pattern_probe_library_});
  ASSERT_EQ(0, emitted.status) << emitted.output;

  r = Run({lttng, "--no-sessiond", "stop"});
  ASSERT_EQ(0, r.status) << r.output;
  r = Run({lttng, "--no-sessiond", "destroy", "patterns"});
  ASSERT_EQ(0, r.status) << r.output;
  const Result trace = Run({"/usr/bin/babeltrace2", trace_dir});
  ASSERT_EQ(0, trace.status) << trace.output;

  // Six reads of whole objects: Undecided twice, then Sequential.
  const auto detected =
      EventLines(trace.output, "pattern_detector:detected_pattern");
  ASSERT_EQ(6u, detected.size()) << trace.output;
  EXPECT_NE(std::string::npos,
            detected[0].find("pattern_detector_id = \"trace-file\", start = 0, "
                             "length = 4096, pattern = \"Undecided\""))
      << detected[0];
  EXPECT_NE(std::string::npos, detected[5].find("pattern = \"Sequential\""))
      << detected[5];
  const auto reset = EventLines(trace.output, "pattern_detector:window_reset");
  ASSERT_EQ(1u, reset.size()) << trace.output;
  EXPECT_NE(std::string::npos, reset[0].find("window_id = \"trace-file[0]\""));
  // Objects 3 to 7 proposed, each covering one object.
  const auto triggered =
      EventLines(trace.output, "pattern_detector:trigger_prefetch");
  ASSERT_EQ(5u, triggered.size()) << trace.output;
  EXPECT_NE(std::string::npos,
            triggered[0].find("object = 3, objects_triggered = 1"))
      << triggered[0];
  const auto moved = EventLines(trace.output, "pattern_detector:window_moved");
  ASSERT_EQ(3u, moved.size()) << trace.output;
  EXPECT_NE(std::string::npos, moved[0].find("start = 1, end = 5, delta = 1"))
      << moved[0];
  EXPECT_EQ(
      2u, EventLines(trace.output, "pattern_detector:finished_prefetch").size())
      << trace.output;
  EXPECT_EQ(1u,
            EventLines(trace.output, "pattern_detector:window_access").size())
      << trace.output;
  const auto changed = EventLines(
      trace.output, "pattern_detector:window_prefetch_horizon_changed");
  ASSERT_EQ(1u, changed.size()) << trace.output;
  EXPECT_NE(std::string::npos,
            changed[0].find("reason = \"A prefetched object was evicted\""))
      << changed[0];
  // Not enabled, so not written, though emitted.
  EXPECT_TRUE(EventLines(trace.output,
                         "pattern_detector:window_scheduled_metrics_reset")
                  .empty())
      << trace.output;
}

// A stat cache entry of file 42 driven through its change times (see the
// emitter): each event carries the file and the change times it decided
// on, in milliseconds, and a remote-change test that answers false leaves
// no event.
TEST_F(TraceSessionTest, RecordsTheMetadataCacheEvents) {
  const std::string lttng = "/usr/bin/lttng";
  const std::string trace_dir = home_ + "/trace";
  Result r = Run(
      {lttng, "--no-sessiond", "create", "ctimes", "--output=" + trace_dir});
  ASSERT_EQ(0, r.status) << r.output;
  r = Run({lttng, "--no-sessiond", "enable-event", "--userspace",
           "metadata_cache:update_ctime,metadata_cache:update_stat_and_set_"
           "known_ctime,"
           "metadata_cache:update_stat,metadata_cache:ctime_changed_remotely"});
  ASSERT_EQ(0, r.status) << r.output;
  r = Run({lttng, "--no-sessiond", "start"});
  ASSERT_EQ(0, r.status) << r.output;

  const Result emitted =
      Run({metadata_cache_emitter_, metadata_cache_probe_library_});
  ASSERT_EQ(0, emitted.status) << emitted.output;

  r = Run({lttng, "--no-sessiond", "stop"});
  ASSERT_EQ(0, r.status) << r.output;
  r = Run({lttng, "--no-sessiond", "destroy", "ctimes"});
  ASSERT_EQ(0, r.status) << r.output;
  const Result trace = Run({"/usr/bin/babeltrace2", trace_dir});
  ASSERT_EQ(0, trace.status) << trace.output;

  struct Expected {
    const char* event;
    std::vector<std::string> fields;  // one per event line, in order
  };
  const Expected expected[] = {
      {"metadata_cache:update_stat_and_set_known_ctime",
       {"file_id = 42, new_known_ctime = 1000000"}},
      {"metadata_cache:update_stat",
       {"file_id = 42, last_known_ctime = 1000000, new_ctime = 2000000",
        "file_id = 42, last_known_ctime = 4000000, new_ctime = 5000000"}},
      {"metadata_cache:update_ctime",
       {"file_id = 42, new_ctime = 3000000",
        "file_id = 42, new_ctime = 4000000"}},
      {"metadata_cache:ctime_changed_remotely",
       {"file_id = 42, last_known_ctime = 4000000, new_ctime = 5000000"}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.event);
    const auto lines = EventLines(trace.output, e.event);
    ASSERT_EQ(e.fields.size(), lines.size()) << trace.output;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(std::string::npos, lines[i].find(e.fields[i])) << lines[i];
    }
  }
}

}  // namespace
