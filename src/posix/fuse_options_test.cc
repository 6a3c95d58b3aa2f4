// Copyright the libvarnelo authors.

#include "posix/fuse_options.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/feature_flag_restorer_for_testing.h"
#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Options that imply features (a tenant root URL) switch them for the
// whole process: each parse leaves the flags as it found them, so that the
// adapters' tests of this binary see the defaults.
class TestFuseOptions : public FuseOptions {
 public:
  TestFuseOptions() : FuseOptions(false) {
    set_default_config_file("/nonexistent/varnelo/client.cfg");
  }

 private:
  test_support::FeatureFlagRestorer restorer_;
};

std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidCommandLineParametersException& e) {
    return e.what();
  }
  return "no exception";
}

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const char* value) {
    ::setenv(kClientOptionsEnvironmentVariable, value, 1);
  }
  ~ScopedEnvironment() { ::unsetenv(kClientOptionsEnvironmentVariable); }
};

std::string WriteTempFile(const std::string& content) {
  char pattern[] = "/tmp/fuse_options_test.XXXXXX";
  const int fd = ::mkstemp(pattern);
  ::close(fd);
  std::ofstream(pattern, std::ios::binary) << content;
  return pattern;
}

TEST(FuseOptionsTest, PositionalArguments) {
  TestFuseOptions options;
  EXPECT_THAT(options.ParseArgumentList({"regA/volA", "/mnt/x"}), IsEmpty());
  EXPECT_EQ(options.volume_url_, "regA/volA");
  EXPECT_EQ(options.mount_point_, "/mnt/x");

  TestFuseOptions third;
  EXPECT_THAT(MessageOf([&] {
                third.ParseArgumentList({"a/v", "/m", "extra"});
              }),
              HasSubstr("too many positional options"));
}

TEST(FuseOptionsTest, UnknownOptionStopsStartUpWherever) {
  const std::string cfg = WriteTempFile("registry = r\nfrobnicate = yes\n");
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    const char* environment;
    std::string error;
  };
  const Case cases[] = {
      {"argument",
       {"--frobnicate", "rg/v", "/m"},
       nullptr,
       "unrecognised option '--frobnicate'"},
      {"environment",
       {"rg/v", "/m"},
       "--no-timesync --frobnicate",
       "unrecognised option '--frobnicate'"},
      {"config file",
       {"--cfg=" + cfg, "rg/v", "/m"},
       nullptr,
       "Failed to parse config file: " + cfg +
           " Error: unrecognised option '--frobnicate'"},
      // The value of a mistyped secret option is not shown.
      {"secret",
       {"--key-pasphrase=s3cret", "rg/v", "/m"},
       nullptr,
       "unrecognised option '--key-pasphrase'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnvironment> environment;
    if (c.environment != nullptr) environment.emplace(c.environment);
    TestFuseOptions options;
    EXPECT_EQ(MessageOf([&] { options.Parse(c.arguments, false); }), c.error);
  }
  std::filesystem::remove(cfg);
}

TEST(FuseOptionsTest, ConfigurationLinesNoTableKnows) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"  # not a comment\n", "unrecognised option '--# not a comment'"},
      {"</ca>\n", "unrecognised option '--</ca>'"},
      {std::string("\x01\xff\x00=\x80\n", 6),
       "unrecognised option '--\x01\xff"},
  };
  for (const Case& c : cases) {
    const std::string path = WriteTempFile(c.content);
    TestFuseOptions options;
    const std::string message =
        MessageOf([&] { options.ReadConfigFile(path, true); });
    EXPECT_THAT(message, StartsWith("Failed to parse config file: " + path +
                                    " Error: "));
    EXPECT_THAT(message, HasSubstr(c.error));
    std::filesystem::remove(path);
  }
}

TEST(FuseOptionsTest, DashOValues) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> fuse;
  };
  const Case cases[] = {
      {{"-o", "foreground,allow_other"}, {"allow_other"}},
      {{"-o", "registry=regA"}, {}},
      {{"-o", "a,,b"}, {"a", "b"}},
      {{"-o", "ro", "-o", "max_read=4096"}, {"ro", "max_read=4096"}},
      {{"-oro,highlevel"}, {"ro"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    TestFuseOptions options;
    options.ParseArgumentList(c.arguments);
    EXPECT_EQ(options.options, c.fuse);
  }
  TestFuseOptions options;
  options.ParseArgumentList(
      {"-o", "foreground,registry=regA,highlevel,allow_other"});
  EXPECT_TRUE(options.foreground);
  EXPECT_TRUE(options.highlevel);
  EXPECT_EQ(options.registry, "regA");
  // A later source neither changes nor duplicates the list.
  options.ParseArgumentList({"-o", "other"});
  EXPECT_THAT(options.options, ElementsAre("allow_other"));
}

// A placeholder of the parser's messages in a value given with -o: the
// mount command line ends with the message, which shows the value as
// given. A parse that never returns ends the binary after 10 s.
TEST(FuseOptionsTest, DashOValueHoldingAPlaceholderEndsInItsMessage) {
  auto message = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = message->get_future();
  std::thread([message] {
    TestFuseOptions options;
    message->set_value(MessageOf([&] {
      options.ParseArgumentList(
          {"-o", "readdir-chunk-size=%value%", "a/v", "/m"});
    }));
  }).detach();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the mount options parser did not return\n");
    std::_Exit(1);
  }
  EXPECT_EQ(
      done.get(),
      "the argument ('%value%') for option '--readdir-chunk-size' is invalid");
}

TEST(FuseOptionsTest, MountSwitches) {
  TestFuseOptions options;
  options.ParseArgumentList({"-f", "-s", "-n", "-F", "-v", "--private",
                             "--no-fsname-prefix", "--auto-invalidate-data",
                             "--disable-xattrs", "--highlevel"});
  EXPECT_TRUE(options.foreground);
  EXPECT_TRUE(options.sloppy_);
  EXPECT_TRUE(options.no_mtab);
  EXPECT_TRUE(options.fake);
  EXPECT_TRUE(options.verbose);
  EXPECT_TRUE(options.private_);
  EXPECT_TRUE(options.no_fsname_prefix);
  EXPECT_TRUE(options.auto_invalidate_data);
  EXPECT_TRUE(options.disable_xattrs);
  EXPECT_TRUE(options.highlevel);
  EXPECT_EQ(options.fixed_umask_, -1);
  EXPECT_FALSE(options.ReaddirIncludesAcls());
}

TEST(FuseOptionsTest, Validation) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
    std::vector<std::string> fuse;
    bool user_xattr = true;
  };
  const Case cases[] = {
      {{"rg/v", "/m", "-o", "nouser_xattr"}, "", {}, false},
      {{"rg/v", "/m", "-o", "user_xattr,_netdev,users,user,rw"}, "", {"rw"}},
      {{"rg/v", "/m", "-o", "intr"},
       "The option -o intr will be ignored as command line parameter and not "
       "passed through to Fuse. Use --interrupt-signal instead.",
       {}},
      {{"rg/v", "/m", "-o", "intr_signal=10"},
       "The option -o intr_signal will be ignored as command line parameter "
       "and not passed through to Fuse. Use --interrupt-signal instead.",
       {}},
      {{"rg/v"}, "missing mount point.", {}},
      {{"--help"}, "", {}},
      {{"--version"}, "", {}},
      {{"rg/v", "--mount_point=/m"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    TestFuseOptions options;
    EXPECT_EQ(MessageOf([&] { options.Parse(c.arguments, false); }),
              c.error.empty() ? "no exception" : c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(options.options, c.fuse);
    EXPECT_EQ(options.user_xattr_, c.user_xattr);
  }
}

TEST(FuseOptionsTest, NoDefaultPermissionsWarnsAndClearsTheFlag) {
  TestFuseOptions options;
  const std::string logged = test_support::LoggedBy([&] {
    options.Parse({"rg/v", "/m", "--no-default-permissions"}, false);
  });
  EXPECT_THAT(logged, HasSubstr("The kernel metadata cache has been disabled"));
  EXPECT_FALSE(options.default_permissions_);
}

TEST(FuseOptionsTest, FuseArguments) {
  TestFuseOptions plain;
  plain.Parse({"regA,regB/volA", "/m"}, false);
  EXPECT_THAT(plain.GetFuseArguments(),
              ElementsAre("-onoatime", "-ofsname=varnelo@regA|regB/volA",
                          "-osubtype=varnelo"));
  TestFuseOptions tuned;
  tuned.Parse({"regA,regB/volA", "/m", "--highlevel", "--no-fsname-prefix"},
              false);
  EXPECT_THAT(tuned.GetFuseArguments(),
              ElementsAre("-onoatime", "-oattr_timeout=0",
                          "-ofsname=regA|regB/volA", "-osubtype=varnelo"));
}

TEST(FuseOptionsTest, Usage) {
  TestFuseOptions options;
  const std::string usage = options.GetUsage();
  EXPECT_THAT(usage,
              StartsWith("mount.varnelo: Mounts a Varnelo volume.\n\nUsage: "
                         "\n\tmount.varnelo [options] [[<dir-host>[:port]/]"
                         "<volume-name> [<mount point>]]\n\n  Example: "
                         "mount.varnelo localhost/myVolume ~/mnt\n"));
  EXPECT_THAT(usage, HasSubstr("--foreground"));
  EXPECT_THAT(
      usage,
      HasSubstr("-o nouser_xattr   Enable user defined extended attributes."));
  EXPECT_THAT(usage, HasSubstr("General options"));
  EXPECT_THAT(usage, Not(HasSubstr("highlevel")));
  EXPECT_THAT(usage, Not(HasSubstr("volume_url")));
}

TEST(FuseOptionsTest, LibraryStartUpRoad) {
  // The library passes the caller's arguments, then its registry and mount
  // point; a caller that passes the registry too gives it twice.
  TestFuseOptions options;
  options.Parse({"--retry-delay=3", "--registry=regA", "--mount_point=proc"},
                false);
  EXPECT_EQ(options.mount_point_, "proc");
  EXPECT_THAT(options.registry_addresses_, ElementsAre("regA:7861"));
  TestFuseOptions twice;
  EXPECT_THAT(MessageOf([&] {
                twice.Parse(
                    {"--registry=regB", "--registry=regA", "--mount_point=p"},
                    false);
              }),
              HasSubstr("cannot be specified more than once"));
}

TEST(FuseOptionsTest, TenantRootUrl) {
  // Multi-tenant options switch process-wide features on; TestFuseOptions
  // puts them back, so later tests of this binary see a client without.
  TestFuseOptions options;
  options.Parse({"--registry=regA", "//", "/m"}, false);
  EXPECT_TRUE(options.multi_tenant);
  EXPECT_EQ(options.volume_, "");
  EXPECT_EQ(options.path_prefix_, "");
  EXPECT_THAT(options.registry_addresses_, ElementsAre("regA:7861"));
}

}  // namespace
}  // namespace varnelo
