// Copyright the libvarnelo authors.

#include "libvarnelo/library_context.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace library_context_test {
namespace {

using ::testing::HasSubstr;

class LibraryContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/library_context_test.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string directory_;
};

TEST_F(LibraryContextTest, PrefixIsStrippedOnlyWhereAComponentEnds) {
  const std::string prefix = directory_ + "/mnt";
  std::filesystem::create_directory(prefix);
  LibraryContext context;
  context.SetPathPrefixToStrip(prefix.c_str());
  ASSERT_EQ(prefix, context.prefix_to_strip());
  struct Case {
    std::string path;
    const char* want;  // null: refused
  } cases[] = {
      {prefix, "/"},
      {prefix + "/a", "/a"},
      {prefix + "/a/../b", "/a/../b"},
      {prefix + "y", nullptr},
      {prefix + "y/a", nullptr},
      {"/elsewhere/a", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* effective = context.TryGetEffectivePath(c.path.c_str());
    if (c.want == nullptr) {
      EXPECT_EQ(nullptr, effective);
    } else {
      ASSERT_NE(nullptr, effective);
      EXPECT_STREQ(c.want, effective);
    }
  }
  EXPECT_EQ(nullptr, context.TryGetEffectivePath(nullptr));
}

TEST_F(LibraryContextTest, PrefixIsCanonicalised) {
  std::filesystem::create_directory(directory_ + "/real");
  std::filesystem::create_directory_symlink(directory_ + "/real",
                                            directory_ + "/link");
  LibraryContext context;
  const std::string given = directory_ + "/link/./";
  const std::string lines = test_support::LoggedBy(
      [&] { context.SetPathPrefixToStrip(given.c_str()); });
  EXPECT_EQ(std::filesystem::canonical(directory_ + "/real").string(),
            context.prefix_to_strip());
  EXPECT_THAT(lines, HasSubstr("Prefix " + context.prefix_to_strip() +
                               "will be stripped from paths"));
}

TEST_F(LibraryContextTest, InvalidPrefixesAreIgnoredWithAWarning) {
  const std::string missing = directory_ + "/no\"such";
  struct Case {
    std::string prefix;
    std::string want_line;
  } cases[] = {
      {"/", "Ignoring invalid path prefix to strip /"},
      {"", "Ignoring invalid path prefix to strip "},
      {"relative/dir", "Ignoring invalid path prefix to strip relative/dir"},
      {missing, "Prefix path \"" + directory_ +
                    "/no\\\"such\"cannot be canonicalized: No such file or "
                    "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    LibraryContext context;
    const std::string lines = test_support::LoggedBy(
        [&] { context.SetPathPrefixToStrip(c.prefix.c_str()); });
    EXPECT_EQ("", context.prefix_to_strip());
    EXPECT_THAT(lines, HasSubstr(c.want_line));
    EXPECT_STREQ("/any", context.TryGetEffectivePath("/any"));
  }
}

TEST_F(LibraryContextTest, EarlierProcessNamesOutliveARename) {
  LibraryContext context;
  EXPECT_EQ(nullptr, context.GetProcessName());
  context.SetProcessName("first");
  const char* first = context.GetProcessName();
  context.SetProcessName("second");
  // An operation context of a running request may still point at it.
  EXPECT_STREQ("first", first);
  EXPECT_STREQ("second", context.GetProcessName());
  context.SetProcessName(nullptr);
  EXPECT_STREQ("second", context.GetProcessName());
  // The name in force names the client made by the start, and a rename
  // reaches the running client's options.
  ASSERT_EQ(0, context.Initialize("localhost:1", 0, nullptr));
  EXPECT_EQ("second", context.options()->canonical_mount_point_);
  context.SetProcessName("third");
  EXPECT_EQ("third", context.options()->canonical_mount_point_);
}

TEST_F(LibraryContextTest, AioIdsCountUpAndUnknownIdsAreRefused) {
  LibraryContext context;
  EXPECT_EQ(-EINVAL, context.SetupAioContext(0));
  EXPECT_EQ(-EINVAL, context.SetupAioContext(-1));
  EXPECT_EQ(0, context.SetupAioContext(1));
  EXPECT_EQ(1, context.SetupAioContext(3));
  EXPECT_NE(nullptr, context.FindAioContext(1));
  EXPECT_EQ(nullptr, context.FindAioContext(2));
  EXPECT_EQ(0, context.DestroyAioContext(0));
  EXPECT_EQ(-EINVAL, context.DestroyAioContext(0));
  // Ids are not reused.
  EXPECT_EQ(2, context.SetupAioContext(1));
  // The rest go with the context.
}

// A bad option fails with EINVAL and says why on standard error, the one
// place a user sees before the log sinks are set up; a secret typed into a
// misspelt option stays out of the message.
TEST_F(LibraryContextTest, BadOptionsAreEinvalWithTheReasonOnStandardError) {
  struct Case {
    std::string option;
    std::string reason;
    std::string hidden;  // must not be shown; empty: nothing to hide
  } cases[] = {
      {"--volume=v", "unrecognised option '--volume'", ""},
      {"--key-pasphrase=hunter2", "unrecognised option '--key-pasphrase'",
       "hunter2"},
      {"--features=nosuchfeature", "Unknown feature nosuchfeature", ""},
      {"--connect-timeout=soon", "connect-timeout", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.option);
    LibraryContext context;
    char* argv[] = {c.option.data()};
    ::testing::internal::CaptureStderr();
    const int result = context.Initialize("localhost:1", 1, argv);
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(-EINVAL, result);
    EXPECT_FALSE(context.is_initialized());
    EXPECT_THAT(shown, HasSubstr("libvarnelo: bad option: "));
    EXPECT_THAT(shown, HasSubstr(c.reason));
    if (!c.hidden.empty()) {
      EXPECT_THAT(shown, ::testing::Not(HasSubstr(c.hidden)));
    }
  }
}

TEST_F(LibraryContextTest, InitializeTwiceIsRefusedAndBadOptionsAreEinval) {
  LibraryContext context;
  char bad[] = "--no-such-option-anywhere";
  char* argv[] = {bad};
  EXPECT_EQ(-EINVAL, context.Initialize(nullptr, 1, argv));
  EXPECT_FALSE(context.is_initialized());
  // The process name was settled before the parse failed.
  ASSERT_NE(nullptr, context.GetProcessName());
  EXPECT_STRNE("", context.GetProcessName());
  // A failed parse is no initialisation: the next one runs.
  EXPECT_EQ(0, context.Initialize("localhost:1", 0, nullptr));
  EXPECT_TRUE(context.is_initialized());
  EXPECT_NE(nullptr, context.GetAdapter());
  EXPECT_EQ(nullptr, context.GetRunningAdapter());
  int again = 0;
  const std::string lines = test_support::LoggedBy(
      [&] { again = context.Initialize("localhost:1", 0, nullptr); });
  EXPECT_EQ(-EISCONN, again);
  EXPECT_EQ("", lines);
}

// A loopback port that nothing listens on.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A registry that cannot be reached is named, with the reason, from the
// first failed attempt on; "max-attempts" bounds the start, which then
// fails with EAGAIN instead of waiting for ever.
TEST_F(LibraryContextTest,
       UnreachableRegistryIsNamedAndMaxAttemptsBoundsTheStart) {
  const int port = ClosedPort();
  ASSERT_GT(port, 0);
  const std::string registry = "127.0.0.1:" + std::to_string(port);
  LibraryContext context;
  char bound[] = "--max-attempts=2";
  char* argv[] = {bound};
  ASSERT_EQ(0, context.Initialize(registry.c_str(), 1, argv));
  int started = 0;
  const std::string lines =
      test_support::LoggedBy([&] { started = context.Start(); });
  EXPECT_EQ(-EAGAIN, started);
  // The line of the first failed attempt (call ids depend on what the
  // process sent before, so the line is found by its text).
  const size_t from = lines.find("received error from ");
  ASSERT_NE(from, std::string::npos) << lines;
  const size_t line_start = lines.rfind('\n', from) + 1;
  const std::string first_failure =
      lines.substr(line_start, lines.find('\n', from) - line_start);
  EXPECT_THAT(first_failure, HasSubstr("@" + registry));
  EXPECT_THAT(first_failure, HasSubstr("Connection refused"));
  EXPECT_THAT(lines, HasSubstr("Giving up after 2 attempts"));
  // Nothing of the failed start is left: the next start parses its own
  // options and runs.
  EXPECT_FALSE(context.is_initialized());
  EXPECT_EQ(nullptr, context.GetAdapter());
  char other_bound[] = "--max-attempts=1";
  char* other_argv[] = {other_bound};
  ASSERT_EQ(0, context.Initialize(registry.c_str(), 1, other_argv));
  EXPECT_EQ(1, context.options()->max_attempts);
  EXPECT_EQ(-EAGAIN, context.Start());
}

}  // namespace
}  // namespace library_context_test
}  // namespace varnelo
