// Copyright the libvarnelo authors.
//
// Files at external locations, read against a real HTTP server (lighttpd
// on loopback, with a generated configuration) and against a peer of the
// test's own that misbehaves on purpose: answers longer than asked for,
// short bodies, missing or unreadable lengths, redirects, stalls, ranges
// ignored. The pauses between attempts run on the fake clock, pushed on by
// a thread of the test, so that no test sleeps whole seconds.

#include "file/cloud_file.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "cache/common/read_result.h"
#include "cache/credentials_holder.h"
#include "file/cloud_file_metrics.h"
#include "file/file_io.h"
#include "file/http_servers_for_testing.h"
#include "net/buffer_pool.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace cloud_file_test {
namespace {

using testing_http::LighttpdServer;
using testing_http::ScriptedHttpServer;
using testing_http::XmlErrorDocument;

constexpr char kFileId[] = "volume-uuid:42";
constexpr char kBucket[] = "https://bucket.example";

// Bytes that differ from offset to offset, so that a misplaced piece shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Moves the fake clock on by a second every few milliseconds, so that the
// pauses between attempts pass at once; `on_tick` runs before each step.
class ClockPusher {
 public:
  explicit ClockPusher(std::function<void()> on_tick = {})
      : on_tick_(std::move(on_tick)), thread_([this] { Run(); }) {}
  ~ClockPusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    int64_t now_ms = 0;
    while (!stop_) {
      if (on_tick_) on_tick_();
      now_ms += 1000;
      FakeClock::SetNowMillis(now_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::function<void()> on_tick_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a read ended with.
struct Outcome {
  int32_t count = -1;
  // 0 for success; the errno of a PosixErrorException; -1 for another
  // VarneloException.
  int error = 0;
  std::string message;
};

class CloudFileTest : public testing::Test {
 protected:
  void SetUp() override { FakeClock::Install(); }
  void TearDown() override {
    file_.reset();
    FakeClock::Shutdown();
  }

  // A file whose reads go to `url`; every test has its own location id,
  // so that the counters it reads are its own.
  CloudFile* MakeFile(const std::string& url, CloudFileOptions options = {}) {
    location_id_ =
        std::string("location-") +
        testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : location_id_) {
      if (c == '/' || c == ',') c = '-';
    }
    file_ = std::make_unique<CloudFile>(kFileId, location_id_, kBucket,
                                        &credentials_, options);
    file_->SetExternalLocationDetails(url, 0);
    return file_.get();
  }

  Outcome Read(int64_t begin, int64_t size, std::string* data = nullptr) {
    std::string buffer(static_cast<size_t>(size), '\x55');
    ReadResultCollector collector(size, buffer.data());
    Outcome outcome;
    try {
      outcome.count = file_->Read(collector.root_view(), Range(begin, size),
                                  ReadOptions(), {});
    } catch (const PosixErrorException& e) {
      outcome.error = e.posix_errno();
      outcome.message = e.what();
    } catch (const VarneloException& e) {
      outcome.error = -1;
      outcome.message = e.what();
    }
    if (data != nullptr) *data = buffer;
    return outcome;
  }

  std::string Location() const {
    return "external-location-id=" + location_id_;
  }
  int64_t StatusCount(int status) const {
    return GetCloudFileMetrics().http_status_code.Get(
        "code=" + std::to_string(status) + "," + Location());
  }

  ScopedGlobalBufferPool pool_;
  CredentialsHolder credentials_{[](const pbrpc::FileAccessCapability&) {}};
  std::string location_id_;
  std::unique_ptr<CloudFile> file_;
};

// --- Against lighttpd ---

class CloudFileLighttpdTest : public CloudFileTest {
 protected:
  static constexpr size_t kObjectSize = 20000;

  static void SetUpTestSuite() {
    if (!LighttpdServer::Installed()) return;
    server_ = new LighttpdServer();
    if (!server_->started()) return;
    server_->AddFile("/object", Pattern(kObjectSize));
    server_->AddFile("/denied/object", Pattern(kObjectSize));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!LighttpdServer::Installed()) {
      GTEST_SKIP() << "lighttpd is not installed ("
                   << testing_http::kLighttpdBinary
                   << "): scripts/install-deps.sh installs it";
    }
    ASSERT_TRUE(server_ != nullptr && server_->started())
        << "lighttpd did not start";
    CloudFileTest::SetUp();
  }

  static LighttpdServer* server_;
};
LighttpdServer* CloudFileLighttpdTest::server_ = nullptr;

TEST_F(CloudFileLighttpdTest, RangesComeBackAtTheirPlaceAndTheEndIsZeroFilled) {
  const std::string object = Pattern(kObjectSize);
  struct Case {
    int64_t begin;
    int64_t size;
    int32_t count;
  };
  const Case cases[] = {
      {0, 4096, 4096},
      {8192, 4096, 4096},
      {0, kObjectSize, kObjectSize},
      {kObjectSize - 1000, 4096, 1000},  // past the end: the rest is zeros
      {kObjectSize - 1, 1, 1},
  };
  MakeFile(server_->Url("/object?X-Signature=abc"));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "Range{" << c.begin << "," << c.size << "}");
    std::string data;
    const Outcome outcome = Read(c.begin, c.size, &data);
    ASSERT_EQ(outcome.error, 0) << outcome.message;
    EXPECT_EQ(outcome.count, c.count);
    EXPECT_EQ(data.substr(0, c.count), object.substr(c.begin, c.count));
    EXPECT_EQ(data.substr(c.count), std::string(c.size - c.count, '\0'));
  }
  EXPECT_EQ(StatusCount(206), 5);
  EXPECT_EQ(GetCloudFileMetrics().read_operations.Get(std::string("url=") +
                                                      kBucket) >= 5,
            true);
}

TEST_F(CloudFileLighttpdTest, MissingObjectFailsAtOnceWithEnoent) {
  MakeFile(server_->Url("/gone"));
  const Outcome outcome = Read(0, 4096);
  EXPECT_EQ(outcome.error, ENOENT);
  EXPECT_EQ(outcome.message,
            std::string("External object no longer exists on remote location "
                        "for the file ") +
                kFileId);
  EXPECT_EQ(StatusCount(404), 1);
}

TEST_F(CloudFileLighttpdTest, ForbiddenIsRetriedUntilTheUrlIsRenewed) {
  CloudFile* file = MakeFile(server_->Url("/denied/object"));
  const std::string good = server_->Url("/object");
  auto& forbidden = GetCloudFileMetrics().access_forbidden;
  const std::string location = Location();
  // The renewal arrives once two attempts were refused.
  ClockPusher pusher([&] {
    if (forbidden.Get(location) >= 2) file->SetExternalLocationDetails(good, 0);
  });
  std::string data;
  const Outcome outcome = Read(100, 50, &data);
  ASSERT_EQ(outcome.error, 0) << outcome.message;
  EXPECT_EQ(outcome.count, 50);
  EXPECT_EQ(data, Pattern(kObjectSize).substr(100, 50));
  EXPECT_GE(forbidden.Get(location), 2);
  EXPECT_EQ(StatusCount(403), forbidden.Get(location));
  EXPECT_EQ(StatusCount(206), 1);
}

TEST_F(CloudFileLighttpdTest, ForbiddenGivesUpAfterTheInteractiveAttempts) {
  MakeFile(server_->Url("/denied/object"));
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ClockPusher pusher;
  const Outcome outcome = Read(0, 10);
  EXPECT_EQ(outcome.error, EIO) << outcome.message;
  EXPECT_EQ(GetCloudFileMetrics().access_forbidden.Get(Location()),
            CloudFile::kInteractiveAttempts);
}

TEST_F(CloudFileLighttpdTest, TheQueryStringOfTheUrlIsNeverLogged) {
  MakeFile(server_->Url("/denied/object?X-Signature=TopSecretToken"));
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  std::string lines;
  {
    test_support::ScopedLogCollector collector;
    ClockPusher pusher;
    EXPECT_EQ(Read(0, 10).error, EIO);
    file_->SetExternalLocationDetails(
        "http://127.0.0.1:1/object?X-Signature=TopSecretToken", 0);
    EXPECT_EQ(Read(0, 10).error, EIO);
    lines = collector.Take();
  }
  EXPECT_NE(lines.find("curl error"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("TopSecretToken"), std::string::npos) << lines;
}

// --- Against a peer of the test's own ---

class CloudFileHostilePeerTest : public CloudFileTest {};

TEST_F(CloudFileHostilePeerTest, AnswersAreCheckedBeforeTheyCount) {
  const std::string object = Pattern(300);
  struct Case {
    const char* name;
    int64_t begin;
    int64_t size;
    ScriptedHttpServer::Answer answer;
    int error;        // as in Outcome
    int32_t count;    // on success
    size_t requests;  // requests the peer saw
  };
  using S = ScriptedHttpServer;
  const int attempts = CloudFile::kInteractiveAttempts;
  const std::string error_document =
      XmlErrorDocument("InternalError", "Try again");
  const Case cases[] = {
      {"exact range",
       100,
       100,
       {S::Response(206, object.substr(100, 100))},
       0,
       100,
       1},
      {"length in capitals",
       100,
       100,
       {"HTTP/1.1 206 Partial\r\nCONTENT-LENGTH: 100\r\nConnection: "
        "close\r\n\r\n" +
        object.substr(100, 100)},
       0,
       100,
       1},
      {"whole object at offset 0",
       0,
       4096,
       {S::Response(200, object)},
       0,
       300,
       1},
      {"more than asked for", 100, 100, {S::Response(206, object)}, EIO, 0, 1},
      {"range ignored",
       100,
       100,
       {S::Response(200, object.substr(0, 100))},
       EIO,
       0,
       1},
      {"body shorter than announced",
       0,
       100,
       {"HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nConnection: "
        "close\r\n\r\n" +
        object.substr(0, 40)},
       EIO,
       0,
       static_cast<size_t>(attempts)},
      {"no length",
       0,
       100,
       {"HTTP/1.1 206 Partial\r\nConnection: close\r\n\r\n" +
        object.substr(0, 100)},
       -1,
       0,
       1},
      {"redirect not followed",
       0,
       100,
       {S::Response(302, "", "Location: http://127.0.0.1:1/elsewhere\r\n")},
       EIO,
       0,
       static_cast<size_t>(attempts)},
      {"error document longer than the range",
       0,
       10,
       {S::Response(500, error_document)},
       EIO,
       0,
       static_cast<size_t>(attempts)},
  };
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ClockPusher pusher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer peer([&](const std::string&) { return c.answer; });
    MakeFile(peer.Url("/object"));
    std::string data;
    const Outcome outcome = Read(c.begin, c.size, &data);
    EXPECT_EQ(outcome.error, c.error) << outcome.message;
    if (c.error == 0) {
      EXPECT_EQ(outcome.count, c.count);
      const int64_t got = std::min<int64_t>(c.count, object.size() - c.begin);
      EXPECT_EQ(data.substr(0, got), object.substr(c.begin, got));
      EXPECT_EQ(data.substr(c.count), std::string(c.size - c.count, '\0'));
    }
    EXPECT_EQ(peer.request_count(), c.requests);
  }
}

TEST_F(CloudFileHostilePeerTest, TheRangeHeaderNamesFirstAndLastByte) {
  ScriptedHttpServer peer([](const std::string&) {
    return ScriptedHttpServer::Answer{
        ScriptedHttpServer::Response(206, Pattern(4096))};
  });
  MakeFile(peer.Url("/object"));
  EXPECT_EQ(Read(8192, 4096).count, 4096);
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_NE(peer.requests()[0].find("\r\nRange: bytes=8192-12287\r\n"),
            std::string::npos)
      << peer.requests()[0];
}

TEST_F(CloudFileHostilePeerTest, ALargeBodyInManyPiecesLandsInOrder) {
  const std::string object = Pattern(1 << 20);
  ScriptedHttpServer peer([&](const std::string&) {
    return ScriptedHttpServer::Answer{
        ScriptedHttpServer::Response(206, object)};
  });
  MakeFile(peer.Url("/object"));
  std::string data;
  const Outcome outcome = Read(0, object.size(), &data);
  ASSERT_EQ(outcome.error, 0) << outcome.message;
  EXPECT_EQ(outcome.count, static_cast<int32_t>(object.size()));
  EXPECT_TRUE(data == object);
}

TEST_F(CloudFileHostilePeerTest, AZeroByteReadSendsNothing) {
  ScriptedHttpServer peer([](const std::string&) {
    return ScriptedHttpServer::Answer{ScriptedHttpServer::Response(206, "")};
  });
  MakeFile(peer.Url("/object"));
  int reported = -1;
  char byte = 0;
  ReadResultCollector collector(0, &byte);
  EXPECT_EQ(file_->Read(collector.root_view(), Range(4096, 0), ReadOptions(),
                        [&](int count) { reported = count; }),
            0);
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(CloudFileHostilePeerTest, AStalledAnswerTimesOutAndIsRetried) {
  ScriptedHttpServer peer([](const std::string&) {
    return ScriptedHttpServer::Answer{
        "HTTP/1.1 206 Partial\r\nContent-Length: 100\r\n\r\n0123456789", true};
  });
  CloudFileOptions options;
  options.transfer_timeout_ms = 300;
  options.max_attempts = 2;
  MakeFile(peer.Url("/object"), options);
  ClockPusher pusher;
  const Outcome outcome = Read(0, 100);
  EXPECT_EQ(outcome.error, EIO) << outcome.message;
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(GetCloudFileMetrics().curl_error_codes.Get(
                "code=" + std::to_string(CURLE_OPERATION_TIMEDOUT) + "," +
                Location()),
            2);
}

TEST_F(CloudFileHostilePeerTest, ARefusedConnectionCountsAndIsRetried) {
  const int port = testing_http::PickFreePort();
  MakeFile("http://127.0.0.1:" + std::to_string(port) + "/object");
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ClockPusher pusher;
  EXPECT_EQ(Read(0, 100).error, EIO);
  const auto& metrics = GetCloudFileMetrics();
  EXPECT_EQ(metrics.connect_errors.Get(Location()),
            CloudFile::kInteractiveAttempts);
  EXPECT_EQ(metrics.curl_error_codes.Get("code=7," + Location()),
            CloudFile::kInteractiveAttempts);
}

TEST_F(CloudFileHostilePeerTest, AnInterruptedPauseEndsTheRead) {
  ScriptedHttpServer peer([](const std::string&) {
    return ScriptedHttpServer::Answer{ScriptedHttpServer::Response(500, "")};
  });
  MakeFile(peer.Url("/object"));
  OperationContext context;
  ScopedOperationContext scope(&context);
  // Interrupted once the first attempt has failed, within its pause.
  ClockPusher pusher([&] {
    if (peer.request_count() >= 1) context.SetInterrupted(true);
  });
  const Outcome outcome = Read(0, 100);
  EXPECT_EQ(outcome.error, EINTR) << outcome.message;
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(CloudFileHostilePeerTest, OnlyHttpUrlsAreFetched) {
  ScriptedHttpServer peer([](const std::string&) {
    return ScriptedHttpServer::Answer{ScriptedHttpServer::Response(206, "x")};
  });
  const std::string port = std::to_string(peer.port());
  for (const std::string& url :
       {"ftp://127.0.0.1:" + port + "/object",
        std::string("file:///etc/passwd"),
        "gopher://127.0.0.1:" + port + "/object",
        "127.0.0.1:" + port + "/object", std::string("")}) {
    SCOPED_TRACE(url);
    MakeFile(url);
    const Outcome outcome = Read(0, 1);
    EXPECT_EQ(outcome.error, EIO) << outcome.message;
    EXPECT_EQ(outcome.message.find("passwd"), std::string::npos);
  }
  EXPECT_EQ(peer.request_count(), 0u);
}

// --- The FileIO of a stub ---

pbrpc::openResponse StubOpenResponse(const std::string& url) {
  pbrpc::openResponse response;
  auto* capability =
      response.mutable_file_storage_descriptor()->mutable_access_capability();
  capability->set_global_file_id(kFileId);
  capability->set_access_mode(pbrpc::FileAccessCapability::READ_ONLY);
  capability->set_global_expiration_timestamp_ms(INT64_MAX);
  response.mutable_stat()->mutable_posix_attrs()->set_size(20000);
  auto* location = response.mutable_external_location();
  location->set_object_url(url);
  location->set_location_type(pbrpc::openResponse::ExternalLocation::S3);
  location->set_location_id("location-of-the-stub");
  location->set_bucket_url(kBucket);
  return response;
}

TEST_F(CloudFileTest, AStubOpensAndReadsButRefusesEveryOtherOperation) {
  const std::string url = "https://bucket.example/object?signature=1";
  const pbrpc::openResponse response = StubOpenResponse(url);
  FileIOContext context;
  context.credentials_holder = &credentials_;
  std::unique_ptr<FileIO> file = CreateCloudFile(context, response);
  file->Open(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, response, false, nullptr, false,
             {});
  EXPECT_EQ(file->GetGlobalFileId(), kFileId);
  EXPECT_EQ(file->GetExternalUrl(), url);
  EXPECT_EQ(file->GetFileSizeRecord().logical_size_in_bytes(), 20000);
  EXPECT_TRUE(file->IsExternalFile());
  EXPECT_FALSE(file->IsErasureCoded());
  EXPECT_TRUE(file->WasFileSizeRepaired());
  EXPECT_EQ(file->GetLockingOsdClient(), nullptr);
  file->SetExternalLocationDetails("https://bucket.example/renewed", 5);
  EXPECT_EQ(file->GetExternalUrl(), "https://bucket.example/renewed");

  char byte = 0;
  std::string value;
  int64_t version = 0;
  uint8_t bitmap = 0;
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"Write", [&] { file->Write(&byte, Range(0, 1), WriteOptions(), {}); }},
      {"Merge", [&] { file->Merge(Range(0, 4096), 1); }},
      {"Truncate", [&] { file->Truncate(int64_t{0}, false); }},
      {"Truncate at storage", [&] { file->Truncate(int64_t{0}, int64_t{1}); }},
      {"Sync", [&] { file->Sync(false); }},
      {"Flush", [&] { file->Flush(false); }},
      {"DeleteFileData", [&] { file->DeleteFileData(); }},
      {"Reconfigure", [&] { file->Reconfigure(response); }},
      {"MaybeReconfigure",
       [&] { file->MaybeReconfigure(pbrpc::FileLayout()); }},
      {"CatchUpIfNeeded", [&] { file->CatchUpIfNeeded(); }},
      {"CatchUp", [&] { file->CatchUp(0, {}); }},
      {"RebuildObject", [&] { file->RebuildObject(0, 0, {}); }},
      {"RebuildStripes", [&] { file->RebuildStripes(0, {}); }},
      {"ConvertEcEncryption", [&] { file->ConvertEcEncryption(0); }},
      {"CheckConsistencyAndRepair",
       [&] { file->CheckConsistencyAndRepair(0); }},
      {"UpdateEcState", [&] { file->UpdateEcState(); }},
      {"OnLockAcquired", [&] { file->OnLockAcquired(); }},
      {"SetModificationTime", [&] { file->SetModificationTime(1); }},
      {"GetClientXattr",
       [&] { file->GetClientXattr("varnelo.ec_state", &value); }},
      {"GetChangedObjects",
       [&] { file->GetChangedObjects(&version, &version, 1, &bitmap, 1); }},
      {"GetObjectSize", [&] { file->GetObjectSize(); }},
      {"GetObjectCount", [&] { file->GetObjectCount(); }},
      {"ClearCacheConfigurationFlag",
       [&] { file->ClearCacheConfigurationFlag(); }},
      {"ValidateFileSize", [&] { file->ValidateFileSize(); }},
      {"HandleLostLock", [&] { file->HandleLostLock(); }},
      {"ReadDirtyAndDiscard",
       [&] { file->ReadDirtyAndDiscard(Range(0, 1), nullptr, nullptr); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "not refused";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), ENXIO);
      EXPECT_STREQ(e.what(), "Operation is not available for file stub");
    }
  }
  // These have nothing to do.
  file->UpdateFileSizeFromStorage();
  file->ScheduleReconfigure(pbrpc::FileLayout());
  file->OnHandleClosed(7);
  file->Shutdown();
}

TEST_F(CloudFileTest, AnIncompleteResponseBuildsNoStub) {
  using Breaker = std::function<void(pbrpc::openResponse*)>;
  const std::vector<std::pair<const char*, Breaker>> cases = {
      {"no object url",
       [](pbrpc::openResponse* r) {
         r->mutable_external_location()->clear_object_url();
       }},
      {"no location type",
       [](pbrpc::openResponse* r) {
         r->mutable_external_location()->clear_location_type();
       }},
      {"no location id",
       [](pbrpc::openResponse* r) {
         r->mutable_external_location()->clear_location_id();
       }},
      {"no storage descriptor",
       [](pbrpc::openResponse* r) { r->clear_file_storage_descriptor(); }},
      {"no capability",
       [](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->clear_access_capability();
       }},
      {"no external location",
       [](pbrpc::openResponse* r) { r->clear_external_location(); }},
  };
  FileIOContext context;
  context.credentials_holder = &credentials_;
  for (const auto& [name, breaker] : cases) {
    SCOPED_TRACE(name);
    pbrpc::openResponse response = StubOpenResponse("https://bucket.example/o");
    breaker(&response);
    EXPECT_THROW(CreateCloudFile(context, response), VarneloException);
  }
}

// --- Error documents ---

TEST(ParseErrorDocumentTest, ReadsCodeAndMessageOrThrows) {
  const ExternalErrorDocument document = ParseErrorDocument(
      XmlErrorDocument("AccessDenied", "Request has expired"));
  EXPECT_EQ(document.code, "AccessDenied");
  EXPECT_EQ(document.message, "Request has expired");
  for (const std::string body :
       {"Forbidden", "<Error><Code>NoSuchKey</Code></Error>",
        "<Error><Code>A</Code><Message>unclosed", ""}) {
    SCOPED_TRACE(body);
    EXPECT_ANY_THROW(ParseErrorDocument(body));
  }
}

}  // namespace
}  // namespace cloud_file_test
}  // namespace varnelo
