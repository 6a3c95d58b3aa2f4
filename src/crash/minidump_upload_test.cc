// Copyright the libvarnelo authors.
//
// The upload against a real HTTPS peer: testdata/upload_server.py, which
// makes its certificate at start, checks the form, the policy and its
// signature with its own implementation (Python's hmac and hashlib) and
// answers as the test scripts it.

#include "crash/minidump_upload.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "base/log_capture_for_testing.h"
#include "base/scoped_fd.h"
#include "crash/test_files_for_testing.h"
#include "time/clock.h"
#include "time/fake_clock.h"

extern char** environ;

namespace varnelo {
namespace {

using test_support::LoggedBy;
using test_support::TempTree;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kAccessKeyId[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kUploadSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kBucket[] = "crash-dumps";
// Fake "now" for the scans: 2023-11-14T22:13:20Z.
constexpr int64_t kNowSeconds = 1700000000;
constexpr auto kPatience = std::chrono::seconds(60);

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         digest);
  std::string hex;
  for (unsigned char c : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The HTTPS peer, started with a script of answers and stopped with the
// object.
class UploadServer {
 public:
  explicit UploadServer(const std::string& answers) {
    const std::string script = std::string(VARNELO_SOURCE_DIR) +
                               "/src/crash/testdata/upload_server.py";
    port_file_ = work_.root() + "/port";
    log_ = work_.root() + "/requests.jsonl";
    std::vector<std::string> args = {
        "python3",     script,        "--workdir",       work_.root(),
        "--port-file", port_file_,    "--log",           log_,
        "--secret",    kUploadSecret, "--access-key-id", kAccessKeyId,
        "--bucket",    kBucket,       "--region",        "eu-central-1",
        "--answers",   answers};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(),
                       environ) != 0) {
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream port(port_file_);
      if (port >> port_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~UploadServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return port_ > 0; }

  MinidumpUploadSettings Settings() const {
    MinidumpUploadSettings settings;
    settings.endpoint = "https://127.0.0.1:" + std::to_string(port_) + "/";
    settings.bucket = kBucket;
    settings.access_key_id = kAccessKeyId;
    settings.secret_access_key = kUploadSecret;
    settings.ca_file = work_.root() + "/cert.pem";
    return settings;
  }

  // Every request the peer has seen so far.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> requests;
    std::ifstream log(log_);
    std::string line;
    while (std::getline(log, line))
      requests.push_back(nlohmann::json::parse(line));
    return requests;
  }

  // Waits until the peer has seen `count` requests.
  bool WaitForRequests(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Requests().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  TempTree work_;
  std::string port_file_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class MinidumpUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowMillis(kNowSeconds * 1000);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // A dump `age_seconds` old (by its modification time) in the dump
  // directory; returns its contents.
  std::string AddDump(const std::string& name, int64_t age_seconds) {
    const std::string contents =
        "MDMP" + name + std::string(3000, static_cast<char>(name[0]));
    dumps_.Write("/" + name, contents);
    SetAge(dumps_.root() + "/" + name, age_seconds);
    return contents;
  }
  static void SetAge(const std::string& path, int64_t age_seconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = kNowSeconds - age_seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(0,
              ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
  }

  MinidumpUpload::Conditions Possible(const UploadServer& server) const {
    MinidumpUpload::Conditions conditions;
    conditions.official_release = true;
    conditions.settings = server.Settings();
    conditions.stall_seconds = 20;
    return conditions;
  }

  std::string Dump(const std::string& name) const {
    return dumps_.root() + "/" + name;
  }

  TempTree dumps_;
};

TEST_F(MinidumpUploadTest, UploadsEligibleDumpsOnceSignedAndRenamesThem) {
  UploadServer server("204");
  ASSERT_TRUE(server.ready());
  std::map<std::string, std::string> uploaded = {
      {"a.dmp", AddDump("a.dmp", 600)},
      {"youngest.dmp", AddDump("youngest.dmp", MinidumpUpload::kMinAgeSeconds)},
      {"oldest.dmp", AddDump("oldest.dmp", MinidumpUpload::kMaxAgeSeconds)},
  };
  // Not dumps, or not of an age to upload.
  AddDump("young.dmp", MinidumpUpload::kMinAgeSeconds - 1);
  AddDump("old.dmp", MinidumpUpload::kMaxAgeSeconds + 1);
  AddDump("future.dmp", -60);
  AddDump("x.DMP", 600);
  AddDump("x.dmp.tmp", 600);
  AddDump(".dmp", 600);
  AddDump("done.dmp.processed", 600);
  // A link to a file elsewhere is neither followed nor uploaded.
  TempTree elsewhere;
  elsewhere.Write("/secret", "not a dump");
  SetAge(elsewhere.root() + "/secret", 600);
  ASSERT_EQ(0, ::symlink((elsewhere.root() + "/secret").c_str(),
                         Dump("link.dmp").c_str()));
  SetAge(Dump("link.dmp"), 600);
  ASSERT_EQ(0, ::mkfifo(Dump("pipe.dmp").c_str(), 0600));
  SetAge(Dump("pipe.dmp"), 600);

  MinidumpUpload upload(dumps_.root(), true, Possible(server));
  ASSERT_TRUE(upload.active());
  const std::string log = LoggedBy([&] { upload.CheckForMinidumps(); });

  // young, old, future and the three uploaded: six regular dumps, and one
  // processed before.
  EXPECT_EQ(6, minidump_upload_metrics::detected.Get());
  EXPECT_EQ(7, minidump_upload_metrics::detected_total.Get());

  const auto requests = server.Requests();
  ASSERT_EQ(uploaded.size(), requests.size()) << log;
  for (const nlohmann::json& request : requests) {
    SCOPED_TRACE(request.dump());
    EXPECT_THAT(request["problems"], IsEmpty());
    EXPECT_TRUE(request["signature_ok"].get<bool>());
    EXPECT_EQ("/", request["path"]);
    const std::string key = request["key"];
    ASSERT_EQ(1u, uploaded.count(key));
    EXPECT_EQ(Sha256Hex(uploaded[key]), request["file_sha256"]);
    EXPECT_THAT(request["meta_os"].get<std::string>(), HasSubstr("Linux"));
    EXPECT_THAT(log,
                HasSubstr("Uploaded minidump " + Dump(key) + " to Varnelo."));
    EXPECT_THAT(log, HasSubstr("Found minidump in \"" + Dump(key) +
                               "\" from former crash at "));
    EXPECT_FALSE(Exists(Dump(key)));
    EXPECT_TRUE(Exists(Dump(key + ".processed")));
  }
  for (const char* kept : {"young.dmp", "old.dmp", "future.dmp", "x.DMP",
                           "x.dmp.tmp", ".dmp", "pipe.dmp"}) {
    EXPECT_TRUE(Exists(Dump(kept))) << kept;
  }
  struct stat info;
  ASSERT_EQ(0, ::lstat(Dump("link.dmp").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(MinidumpUpload::kCheckPeriodMs, upload.NextCheckDelayMs());

  // The next check counts the renamed dumps only in the total, uploads
  // nothing and logs no findings.
  const std::string second = LoggedBy([&] { upload.CheckForMinidumps(); });
  EXPECT_EQ(3, minidump_upload_metrics::detected.Get());
  EXPECT_EQ(7, minidump_upload_metrics::detected_total.Get());
  EXPECT_EQ(uploaded.size(), server.Requests().size());
  EXPECT_THAT(second, Not(HasSubstr("Found minidump")));
}

TEST_F(MinidumpUploadTest, SwitchedOffCountsAndReportsButUploadsNothing) {
  UploadServer server("204");
  ASSERT_TRUE(server.ready());
  AddDump("a.dmp", 600);
  MinidumpUpload upload(dumps_.root(), false, Possible(server));
  std::string log = LoggedBy([&] { upload.CheckForMinidumps(); });
  EXPECT_THAT(log, HasSubstr("Found minidump in \"" + Dump("a.dmp") + "\""));
  EXPECT_EQ(1, minidump_upload_metrics::detected.Get());
  log = LoggedBy([&] { upload.CheckForMinidumps(); });
  EXPECT_THAT(log, IsEmpty());
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(Exists(Dump("a.dmp")));

  upload.SetUploadEnabled(true);
  upload.CheckForMinidumps();
  EXPECT_EQ(1u, server.Requests().size());
  EXPECT_TRUE(Exists(Dump("a.dmp.processed")));
}

TEST_F(MinidumpUploadTest, NothingIsUploadedWhereUploadIsNotPossible) {
  UploadServer server("204");
  ASSERT_TRUE(server.ready());
  AddDump("a.dmp", 600);
  struct Case {
    const char* name;
    bool official;
    bool disabled_by_environment;
    bool configured;
    const char* log;
  };
  const Case cases[] = {
      {"development build", false, false, true,
       "Minidump upload disabled because this is not an official release: "},
      {"environment", true, true, true,
       "Uploading minidumps to Varnelo disabled by environment variable "
       "VARNELO_DISABLE_MINIDUMP_UPLOAD"},
      // The registry's switch cannot make up for a missing endpoint.
      {"no settings", true, false, false,
       "Minidump upload disabled because no upload endpoint is configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MinidumpUpload::Conditions conditions = Possible(server);
    conditions.official_release = c.official;
    conditions.disabled_by_environment = c.disabled_by_environment;
    if (!c.configured) conditions.settings.reset();
    std::unique_ptr<MinidumpUpload> upload;
    const std::string log = LoggedBy([&] {
      upload =
          std::make_unique<MinidumpUpload>(dumps_.root(), false, conditions);
    });
    EXPECT_THAT(log, HasSubstr(c.log));
    EXPECT_FALSE(upload->active());
    upload->SetUploadEnabled(true);
    upload->RunCheck();  // as a stray timer firing would
    upload.reset();
    if (!c.configured) {
      // Even a check run by hand has no endpoint to send to.
      MinidumpUpload unconfigured(dumps_.root(), true, conditions);
      unconfigured.CheckForMinidumps();
    }
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(Exists(Dump("a.dmp")));
}

TEST_F(MinidumpUploadTest, EmptyDirectoryOptionMeansTheHomeDirectory) {
  UploadServer server("204");
  ASSERT_TRUE(server.ready());
  const char* home = std::getenv("HOME");
  const std::string saved = home != nullptr ? home : "";
  ::setenv("HOME", "/home/someone", 1);
  {
    MinidumpUpload upload("", false, Possible(server));
    EXPECT_EQ("/home/someone/.varnelo/minidumps", upload.dump_dir());
  }
  if (home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(MinidumpUploadTest,
       FailedUploadsStayAndTheChecksBackOffUntilOneSucceeds) {
  // 500 and 200 are failures (only 204 is success); then the upload works.
  UploadServer server("500,200,204");
  ASSERT_TRUE(server.ready());
  AddDump("a.dmp", 600);
  MinidumpUpload upload(dumps_.root(), true, Possible(server));
  const int64_t curl_failures = minidump_upload_metrics::upload_failed.Get();

  std::string log = LoggedBy([&] { upload.CheckForMinidumps(); });
  EXPECT_THAT(
      log, HasSubstr("Minidump upload to Varnelo failed with HTTP code 500"));
  EXPECT_TRUE(Exists(Dump("a.dmp")));
  EXPECT_EQ(2 * MinidumpUpload::kCheckPeriodMs, upload.NextCheckDelayMs());

  log = LoggedBy([&] { upload.CheckForMinidumps(); });
  EXPECT_THAT(
      log, HasSubstr("Minidump upload to Varnelo failed with HTTP code 200"));
  EXPECT_TRUE(Exists(Dump("a.dmp")));
  EXPECT_EQ(4 * MinidumpUpload::kCheckPeriodMs, upload.NextCheckDelayMs());
  // HTTP answers are not transfer failures.
  EXPECT_EQ(curl_failures, minidump_upload_metrics::upload_failed.Get());

  upload.CheckForMinidumps();
  EXPECT_TRUE(Exists(Dump("a.dmp.processed")));
  EXPECT_EQ(MinidumpUpload::kCheckPeriodMs, upload.NextCheckDelayMs());
  const auto requests = server.Requests();
  ASSERT_EQ(3u, requests.size());
  for (const auto& request : requests)
    EXPECT_THAT(request["problems"], IsEmpty());
}

TEST_F(MinidumpUploadTest, BackOffIsBounded) {
  UploadServer server("503");
  ASSERT_TRUE(server.ready());
  AddDump("a.dmp", 600);
  MinidumpUpload upload(dumps_.root(), true, Possible(server));
  for (int i = 0; i < 6; ++i) upload.CheckForMinidumps();
  EXPECT_EQ(MinidumpUpload::kMaxCheckPeriodMs, upload.NextCheckDelayMs());
  EXPECT_LT(MinidumpUpload::kMaxCheckPeriodMs,
            24 * 3600 * 1000);  // a timer's limit
}

TEST_F(MinidumpUploadTest, TransferFailuresAreCountedAndTheDumpStays) {
  UploadServer server("close");
  ASSERT_TRUE(server.ready());
  AddDump("a.dmp", 600);
  struct Case {
    const char* name;
    std::function<void(MinidumpUploadSettings*)> change;
  };
  const Case cases[] = {
      {"peer closes without an answer", [](MinidumpUploadSettings*) {}},
      // The peer's certificate is not one the client trusts.
      {"untrusted peer", [](MinidumpUploadSettings* s) { s->ca_file.clear(); }},
      {"plain HTTP",
       [](MinidumpUploadSettings* s) { s->endpoint.replace(0, 5, "http"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MinidumpUpload::Conditions conditions = Possible(server);
    c.change(&*conditions.settings);
    MinidumpUpload upload(dumps_.root(), true, conditions);
    const int64_t failures = minidump_upload_metrics::upload_failed.Get();
    const std::string log = LoggedBy([&] { upload.CheckForMinidumps(); });
    EXPECT_THAT(log, HasSubstr("Minidump upload to Varnelo failed: "));
    EXPECT_EQ(failures + 1, minidump_upload_metrics::upload_failed.Get());
    EXPECT_TRUE(Exists(Dump("a.dmp")));
    EXPECT_EQ(2 * MinidumpUpload::kCheckPeriodMs, upload.NextCheckDelayMs());
  }
  // Only the first case reached the peer's form handling.
  EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(MinidumpUploadTest, PeerThatStopsAnsweringIsGivenUp) {
  UploadServer server("stall");
  ASSERT_TRUE(server.ready());
  AddDump("a.dmp", 600);
  MinidumpUpload::Conditions conditions = Possible(server);
  conditions.stall_seconds = 2;
  MinidumpUpload upload(dumps_.root(), true, conditions);
  const int64_t failures = minidump_upload_metrics::upload_failed.Get();
  const auto started = std::chrono::steady_clock::now();
  const std::string log = LoggedBy([&] { upload.CheckForMinidumps(); });
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(30));
  EXPECT_THAT(log, HasSubstr("Minidump upload to Varnelo failed: "));
  EXPECT_EQ(failures + 1, minidump_upload_metrics::upload_failed.Get());
  EXPECT_TRUE(Exists(Dump("a.dmp")));
}

TEST_F(MinidumpUploadTest, LockedOversizedAndUnrenamableDumps) {
  UploadServer server("204");
  ASSERT_TRUE(server.ready());
  AddDump("locked.dmp", 600);
  AddDump("huge.dmp", 600);
  ASSERT_EQ(0, ::truncate(Dump("huge.dmp").c_str(),
                          MinidumpUpload::kMaxDumpBytes + 1));
  SetAge(Dump("huge.dmp"), 600);
  AddDump("stuck.dmp", 600);
  // A directory in the way of the rename.
  dumps_.Write("/stuck.dmp.processed/occupied", "");
  SetAge(Dump("stuck.dmp"), 600);

  ScopedFd holder(::open(Dump("locked.dmp").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(0, ::flock(holder.get(), LOCK_EX));  // another process's upload

  MinidumpUpload upload(dumps_.root(), true, Possible(server));
  std::string log = LoggedBy([&] { upload.CheckForMinidumps(); });
  EXPECT_THAT(log, HasSubstr("Could not lock minidump " + Dump("locked.dmp")));
  EXPECT_THAT(log, HasSubstr("Could not read minidump " + Dump("huge.dmp")));
  EXPECT_THAT(log, HasSubstr("Failed to rename minidump " + Dump("stuck.dmp") +
                             "to " + Dump("stuck.dmp.processed") + ": "));
  auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("stuck.dmp", requests[0]["key"]);

  // The dump whose rename failed is not uploaded again by this process;
  // the lock's release lets the other one go.
  ::flock(holder.get(), LOCK_UN);
  upload.CheckForMinidumps();
  requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("locked.dmp", requests[1]["key"]);
  EXPECT_TRUE(Exists(Dump("stuck.dmp")));
  EXPECT_TRUE(Exists(Dump("huge.dmp")));
}

TEST_F(MinidumpUploadTest, MissingDirectoryEndsTheCheckAndKeepsTheGauges) {
  MinidumpUpload::Conditions conditions;
  conditions.official_release = true;
  conditions.settings = MinidumpUploadSettings();
  MinidumpUpload upload(dumps_.root() + "/missing", true, conditions);
  minidump_upload_metrics::detected.Set(42);
  minidump_upload_metrics::detected_total.Set(43);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(
        LoggedBy([&] { upload.CheckForMinidumps(); }),
        HasSubstr("Cannot check for minidumps: " + dumps_.root() + "/missing"));
  }
  EXPECT_EQ(42, minidump_upload_metrics::detected.Get());
  EXPECT_EQ(43, minidump_upload_metrics::detected_total.Get());
}

TEST_F(MinidumpUploadTest, TimerRunsTheFirstCheckAfterFiveMinutesOnThePool) {
  UploadServer server("204");
  ASSERT_TRUE(server.ready());
  AddDump("a.dmp", 600);
  MinidumpUpload upload(dumps_.root(), true, Possible(server));
  FakeClock::SetNowMillis(kNowSeconds * 1000 +
                          MinidumpUpload::kFirstCheckDelayMs - 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(server.Requests().empty());
  FakeClock::SetNowMillis(kNowSeconds * 1000 +
                          MinidumpUpload::kFirstCheckDelayMs);
  ASSERT_TRUE(server.WaitForRequests(1));
  // The dump is renamed after the answer; the destructor waits for the check.
}

TEST_F(MinidumpUploadTest, ShutdownInterruptsAStalledTransfer) {
  UploadServer server("stall");
  ASSERT_TRUE(server.ready());
  AddDump("a.dmp", 600);
  auto upload =
      std::make_unique<MinidumpUpload>(dumps_.root(), true, Possible(server));
  std::string log = LoggedBy([&] {
    upload->RunCheck();  // the check runs on the pool "default"
    ASSERT_TRUE(server.WaitForRequests(1));
    const auto started = std::chrono::steady_clock::now();
    upload.reset();
    // One wait and one sleep of 100 ms each, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(5));
  });
  EXPECT_THAT(
      log, HasSubstr("Interrupting Minidump upload through client shutdown."));
  EXPECT_THAT(log, HasSubstr("Minidump upload to Varnelo was interrupted."));
  EXPECT_TRUE(Exists(Dump("a.dmp")));
}

}  // namespace
}  // namespace varnelo
