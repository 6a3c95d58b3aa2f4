// Copyright the libvarnelo authors.

#include "options/options.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options/cmdline.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/feature_flag_restorer_for_testing.h"
#include "base/log_capture_for_testing.h"
#include "base/system_info.h"
#include "options/pbrpc_url.h"

namespace varnelo {
namespace {

namespace po = boost::program_options;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exposes the composed description, and keeps the default configuration
// file and the terminal out of every test.
class TestOptions : public Options {
 public:
  explicit TestOptions(bool official_release = false)
      : Options(official_release) {
    set_default_config_file("/nonexistent/varnelo/client.cfg");
    set_passphrase_reader([this](const std::string& prompt) {
      prompts.push_back(prompt);
      return answer;
    });
  }
  const po::options_description& complete() {
    BuildOptionTable();
    return complete_;
  }
  std::vector<std::string> prompts;
  std::optional<std::string> answer = "typed";
};

// Sets or clears VARNELO_CLIENT_OPTIONS for one test.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const char* value) {
    if (value == nullptr) {
      ::unsetenv(kClientOptionsEnvironmentVariable);
    } else {
      ::setenv(kClientOptionsEnvironmentVariable, value, 1);
    }
  }
  ~ScopedEnvironment() { ::unsetenv(kClientOptionsEnvironmentVariable); }
};

// A directory of configuration files, removed at the end of the test.
class ConfigDir {
 public:
  ConfigDir() {
    char pattern[] = "/tmp/options_test.XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ConfigDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidCommandLineParametersException& e) {
    return e.what();
  } catch (const InvalidURLException& e) {
    return std::string("URL: ") + e.what();
  }
  return "no exception";
}

struct OptionRow {
  std::string group;
  std::string name;
  std::string kind;          // "arg" takes a value, "" is a switch
  std::string default_text;  // kNone: no default
  std::string help;
};

constexpr char kNone[] = "<none>";

std::string DefaultOf(const po::option_description& option) {
  boost::any value;
  if (!option.semantic()->apply_default(value)) return kNone;
  if (const auto* text = boost::any_cast<std::string>(&value)) return *text;
  if (const auto* number = boost::any_cast<int32_t>(&value))
    return std::to_string(*number);
  if (const auto* count = boost::any_cast<uint64_t>(&value))
    return std::to_string(*count);
  if (const auto* flag = boost::any_cast<bool>(&value))
    return *flag ? "1" : "0";
  return "<unknown type>";
}

// The option library prints a group's caption, then ":", on its first line.
std::string CaptionOf(const po::options_description& group) {
  std::ostringstream printed;
  printed << group;
  const std::string first_line =
      printed.str().substr(0, printed.str().find('\n'));
  return first_line.substr(0, first_line.rfind(':'));
}

TEST(OptionsTableTest, EveryOptionWithGroupDefaultAndHelp) {
  TestOptions options(/*official_release=*/false);
  const std::string cache = Options::DefaultCacheSizeText(GetPhysicalMemory());
  std::string feature_names;
  for (const std::string& name : FeatureFlag::GetFeatureNames()) {
    feature_names += (feature_names.empty() ? "" : ",") + name;
  }
  const std::vector<OptionRow> expected = {
      {"General options", "log-level", "arg", "WARN", "ERROR|WARN|INFO|DEBUG"},
      {"General options", "log-file-path", "arg", "", "Path to log file."},
      {"General options", "cfg", "arg", "",
       "Path to client configuration file."},
      {"General options", "help", "", kNone, "Display this text."},
      {"General options", "version", "", kNone, "Shows the version number."},
      {"General options", "hostname", "arg", kNone,
       "Set the local hostname used to register with registry."},
      {"General options", "limit-nofile", "arg", "0",
       "Modify number of open files limit to this value."},
      {"General options", "multi-tenant", "", kNone,
       "Start multi-volume client and show accessible tenants at top level "
       "directory."},
      {"General options", "no-atime", "", kNone,
       "Disable automatic atime update on open."},
      {"Optimizations", "cache-size", "arg", cache,
       "Maximum size of IO cache. Multiplicative suffixes M and G are "
       "supported. Cache size must be at least 128M."},
      {"Optimizations", "metadata-cache-size", "arg", kNone,
       "Number of entries which will be cached. (Set to 0 to disable the "
       "cache.)."},
      {"Optimizations", "metadata-cache-ttl-s", "arg", "10",
       "Time to live after which cached entries will expire. DEPRECATED: This "
       "option will be removed in a future release. Volume configuration "
       "settings for this option are preferred."},
      {"Optimizations", "readdir-chunk-size", "arg", "1024",
       "Number of entries requested per readdir."},
      {"Optimizations", "cache-mappings", "arg", "1",
       "Temporarily cache mappings of uid/gid to user/group name."},
      {"Optimizations", "no-volume-list", "", kNone,
       "Disable volume list in multi volume root."},
      {"Optimizations", "no-statuspage-server", "", kNone,
       "Disable status page HTTP server."},
      {"Optimizations", "no-metric-pushes", "", kNone,
       "Do not push metrics to registry."},
      {"Optimizations", "no-timesync", "", kNone,
       "Do not sync time with registry."},
      {"Optimizations", "http-bind-address", "arg", kNone,
       "Bind address for the HTTP server. IPv4 address in dotted decimal form "
       "or IPv6 address in hexadecimal notation."},
      {"Optimizations", "http-port", "arg", kNone, "Port for the HTTP server."},
      {"Error Handling options", "interactive", "", kNone,
       "Interactive mode: pass errors to applications."},
      {"Error Handling options", "rpc-retry-mode", "arg", "undefined",
       "forever|forever-unless-full|interactive|never"},
      {"Error Handling options", "max-attempts", "arg", "0",
       "Maximum number of attempts when re-trying a failing request (0 means "
       "infinite)."},
      {"Error Handling options", "retry-delay", "arg", "10",
       "Starting exponential backoff time to wait for a retry after a request "
       "failed.(in seconds)."},
      {"Error Handling options", "connect-timeout", "arg", "2",
       "Timeout after which a connection setup attempt will be retried.(in "
       "seconds)."},
      {"Error Handling options", "linger-timeout", "arg", "1200",
       "Time after which idle connections will be closed (in seconds)."},
      {"Error Handling options", "nofscheck", "", kNone,
       "Don't check file size consistency in open (DANGEROUS)"},
      {"Error Handling options", "minidump-path", "arg", kNone,
       "Path to write minidumps when client crashes."},
      {"Error Handling options", "allow-minidump-upload", "", kNone,
       "Automatically send crash reports to Varnelo."},
      {"SSL options", "ca-file", "arg", "",
       "Path to CA certificate file in PEM format."},
      {"SSL options", "cert-file", "arg", "",
       "Path to Client certificate file in PEM format."},
      {"SSL options", "key-file", "arg", "",
       "Path to Client private key file in PEM format."},
      {"SSL options", "key-passphrase", "arg", "",
       "PEM private key passphrase  (If the argument is set to '-', the user "
       "will be prompted for the passphrase.)"},
      {"SSL options", "pkcs12-file", "arg", "",
       "Path to bundled Client certificate file in PKCS#12 format."},
      {"SSL options", "pkcs12-passphrase", "arg", "",
       "PKCS#12 passphrase (If the argument is set to '-', the user will be "
       "prompted for the passphrase.)"},
      {"URL options (cfg)", "registry", "arg", "",
       "Comma separated list of DIR endpoints."},
      {"URL options (cfg)", "volume_name", "arg", "",
       "Name of volume to be mounted."},
      {"URL options (cfg)", "mount_point", "arg", "",
       "Path where to mount the volume."},
      {"SSL options (cfg)", "ca", "arg", "",
       "CA certificate in PEM/OpenSSL format (e.g. ca.pem)."},
      {"SSL options (cfg)", "cert", "arg", "",
       "Client certificate in PEM/OpenSSL format (e.g. client.pem)."},
      {"SSL options (cfg)", "key", "arg", "",
       "Client private key in PEM/OpenSSL format (e.g. client.key)."},
      {"SSL options (cfg)", "pkcs12", "arg", "",
       "Base64 encoded string of PKCS#12 client certificate."},
      {"Hidden options", "uuid", "arg", "",
       "The UUID to register with registry. You don't need this normally."},
      {"Hidden options", "enable-access-contexts", "", kNone,
       "Enables ...mountpoint/<context>@<volume-uuid>/ access.Requires "
       "mount.varnelo to be started by root. (EXPERIMENTAL)"},
      {"Hidden options", "as-user", "arg", "",
       "Impersonate username:groupname"},
      {"Hidden options", "net-backend", "arg", "asio",
       "Preferred network backend (asio, dummy)."},
      {"Hidden options", "prefer-ip-subnets", "arg", "",
       "IPv4 and IPv6 subnets to define which networks are preferred. subnets "
       "are separated by ',', e.g. '192.168.0.0/24,10.10.0.0/16'. Subnets are "
       "checked from left to right."},
      {"Hidden options", "features", "arg", "",
       "Enable new features seperated by ':', or 'all'. To disable a feature "
       "use 'noFEATURE'. Currently available features: " +
           feature_names},
      {"Hidden options", "disallow-minidump-upload", "", kNone,
       "Disable automatically sending crash reports to Varnelo."},
  };

  std::vector<OptionRow> actual;
  std::vector<std::string> captions;
  for (const po::options_description* group : options.OptionGroups()) {
    captions.push_back(CaptionOf(*group));
    if (captions.back() == "Internal Options") continue;
    for (const auto& option : group->options()) {
      actual.push_back({captions.back(), option->long_name(),
                        option->format_parameter().substr(0, 3),
                        DefaultOf(*option), option->description()});
    }
  }
  EXPECT_THAT(captions, ElementsAre("General options", "Optimizations",
                                    "Error Handling options", "SSL options",
                                    "URL options (cfg)", "SSL options (cfg)",
                                    "Hidden options", "Internal Options"));
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(actual[i].group, expected[i].group);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].kind, expected[i].kind);
    EXPECT_EQ(actual[i].default_text, expected[i].default_text);
    EXPECT_EQ(actual[i].help, expected[i].help);
  }

  // The one-letter names.
  const std::pair<const char*, const char*> short_names[] = {
      {"log-level", "-d"}, {"log-file-path", "-l"}, {"cfg", "-c"},
      {"help", "-h"},      {"version", "-V"},       {"interactive", "-i"},
      {"uuid", "-u"}};
  for (const auto& [name, short_name] : short_names) {
    EXPECT_EQ(options.complete()
                  .find(name, false)
                  .canonical_display_name(
                      po::command_line_style::allow_dash_for_short),
              short_name);
  }
}

TEST(OptionsTableTest, UntouchedTableHasTheDefaults) {
  TestOptions options;
  options.ParseArgumentList({});
  EXPECT_EQ(options.log_level, "WARN");
  EXPECT_EQ(options.rpc_retry_mode, "undefined");
  EXPECT_EQ(options.net_backend, "asio");
  EXPECT_EQ(options.linger_timeout, 1200);
  EXPECT_EQ(options.connect_timeout, 2);
  EXPECT_EQ(options.retry_delay, 10);
  EXPECT_EQ(options.max_attempts, 0);
  EXPECT_EQ(options.metadata_cache_size, -1);
  EXPECT_EQ(options.metadata_cache_ttl_s, 10);
  EXPECT_EQ(options.readdir_chunk_size, 1024);
  EXPECT_EQ(options.request_timeout_s_, 600);
  EXPECT_EQ(options.http_port, 0);
  EXPECT_EQ(options.limit_nofile, 0u);
  EXPECT_TRUE(options.cache_mappings);
  EXPECT_FALSE(options.help);
  EXPECT_FALSE(options.multi_tenant);
  EXPECT_FALSE(options.allow_minidump_upload);
  EXPECT_TRUE(TestOptions(/*official_release=*/true).allow_minidump_upload);
  EXPECT_FALSE(options.ReaddirIncludesAcls());
}

TEST(OptionsTableTest, CacheSizeDefaultFollowsUsableMemory) {
  const int64_t kMiB = 1048576;
  EXPECT_EQ(Options::DefaultCacheSizeText(639 * kMiB), "128M");
  EXPECT_EQ(Options::DefaultCacheSizeText(640 * kMiB), "128M");
  EXPECT_EQ(Options::DefaultCacheSizeText(641 * kMiB), "128M");
  EXPECT_EQ(Options::DefaultCacheSizeText(8192 * kMiB), "1638M");
  EXPECT_EQ(Options::DefaultCacheSizeText(0), "128M");
}

TEST(OptionsTableTest, BuildingTwiceAddsNothing) {
  TestOptions options;
  const size_t count = options.complete().options().size();
  options.BuildOptionTable();
  EXPECT_EQ(options.complete().options().size(), count);
  EXPECT_NO_THROW(options.ParseArgumentList({"--retry-delay=3"}));
}

TEST(OptionsTableTest, UsageListsOnlyTheVisibleGroups) {
  TestOptions development(/*official_release=*/false);
  const std::string usage = development.GetUsage();
  const size_t general = usage.find("General options");
  const size_t optimizations = usage.find("Optimizations");
  const size_t ssl = usage.find("SSL options");
  const size_t errors = usage.find("Error Handling options");
  ASSERT_NE(general, std::string::npos);
  EXPECT_LT(general, optimizations);
  EXPECT_LT(optimizations, ssl);
  EXPECT_LT(ssl, errors);
  for (const char* hidden :
       {"--registry", "--ca ", "--uuid", "--features", "Internal Options",
        "--disallow-minidump-upload"}) {
    EXPECT_THAT(usage, Not(HasSubstr(hidden))) << hidden;
  }
  EXPECT_THAT(usage, HasSubstr("--allow-minidump-upload"));

  TestOptions official(/*official_release=*/true);
  EXPECT_THAT(official.GetUsage(), HasSubstr("--disallow-minidump-upload"));
  EXPECT_THAT(official.GetUsage(), Not(HasSubstr("--allow-minidump-upload")));
  official.ParseArgumentList({"--allow-minidump-upload"});
  EXPECT_TRUE(official.allow_minidump_upload);
}

TEST(OptionsParseTest, FullCommandLine) {
  TestOptions options;
  const char* argv[] = {"mount.varnelo",
                        "-d",
                        "INFO",
                        "--cache-size=2G",
                        "--retry-delay",
                        "3",
                        "-i",
                        "--no-timesync",
                        "--registry=pbrpcs://reg1,reg2:7000",
                        "--volume_name",
                        "vol",
                        "--mount_point=/mnt/x",
                        "--ca-file=/etc/ca.pem",
                        "--cache-mappings=false",
                        "--features=negotiate_encryption",
                        "-u",
                        "client-1",
                        "--limit-nofile=65536",
                        "--http-port=8080",
                        "--prefer-ip-subnets=10.0.0.0/8,,192.168.0.0/16",
                        "--rpc-retry-mode=never",
                        "--max-attempts=5",
                        "somewhere/vol",
                        "-x"};
  const std::vector<std::string> unrecognized =
      options.ParseArguments(std::size(argv), argv);
  EXPECT_THAT(unrecognized, ElementsAre("somewhere/vol", "-x"));
  EXPECT_FALSE(options.no_arguments_);
  EXPECT_EQ(options.log_level, "INFO");
  EXPECT_EQ(options.cache_size, "2G");
  EXPECT_EQ(options.retry_delay, 3);
  EXPECT_TRUE(options.interactive);
  EXPECT_TRUE(options.no_timesync);
  EXPECT_FALSE(options.no_metric_pushes);
  EXPECT_FALSE(options.cache_mappings);
  EXPECT_EQ(options.uuid, "client-1");
  EXPECT_EQ(options.limit_nofile, 65536u);
  EXPECT_EQ(options.http_port, 8080);

  options.FinishParse(false);
  EXPECT_THAT(options.registry_addresses_,
              ElementsAre("reg1:7861", "reg2:7000"));
  EXPECT_EQ(options.volume_, "vol");
  EXPECT_EQ(options.mount_point_, "/mnt/x");
  EXPECT_EQ(options.canonical_mount_point_, "/mnt/x");
  EXPECT_EQ(options.volume_url_, "pbrpcs://reg1,reg2:7000");

  const RPCOptions rpc = options.CreateRPCOptions();
  EXPECT_EQ(rpc.retry_mode, 4);
  EXPECT_EQ(rpc.max_attempts, 5);
  EXPECT_EQ(rpc.retry_delay_s, 3);
  EXPECT_EQ(rpc.request_timeout_s, 600);
  EXPECT_FALSE(rpc.reserved_flag);
  EXPECT_FALSE(rpc.ssl_enabled);
  EXPECT_EQ(rpc.net_backend, &options.net_backend);
  EXPECT_THAT(rpc.preferred_subnets,
              ElementsAre("10.0.0.0/8", "192.168.0.0/16"));

  const auto ssl = options.CreateSSLOptions();
  EXPECT_TRUE(ssl->enabled());
  EXPECT_TRUE(ssl->negotiate_mode());
  EXPECT_EQ(options.SelectSslSources().ca_file, "/etc/ca.pem");
}

TEST(OptionsParseTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // a part of the message, empty on success
  };
  const Case cases[] = {
      {{"--log-level", "DEBUG"}, ""},
      {{"-dDEBUG"}, ""},
      {{"-ih"}, ""},  // grouped switches
      {{"--retry-delay=1", "--retry-delay=2"},
       "cannot be specified more than once"},
      {{"--help=1"}, "does not take any arguments"},
      {{"--retry-delay"},
       "the required argument for option '--retry-delay' is missing"},
      {{"--retry-delay=soon"}, "is invalid"},
      {{"--cache-mappings=maybe"}, "is invalid"},
  };
  for (const Case& c : cases) {
    TestOptions options;
    SCOPED_TRACE(c.arguments[0]);
    const std::string message =
        MessageOf([&] { options.ParseArgumentList(c.arguments); });
    if (c.error.empty()) {
      EXPECT_EQ(message, "no exception");
    } else {
      EXPECT_THAT(message, HasSubstr(c.error));
    }
  }
  // Long names are never guessed from a prefix.
  TestOptions options;
  EXPECT_THAT(options.ParseArgumentList({"--retry=3", "--log=INFO"}),
              ElementsAre("--retry=3", "--log=INFO"));
  EXPECT_EQ(options.retry_delay, 10);
}

// MessageOf, but a parse that does not return within the limit fails the
// test at once; the parse runs on a thread of its own, which cannot be
// stopped, so the binary ends.
std::string MessageWithin(std::chrono::seconds limit,
                          std::function<std::string()> parse) {
  auto message = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = message->get_future();
  std::thread([message, parse = std::move(parse)] {
    message->set_value(parse());
  }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "the option parser did not return within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  return done.get();
}

// Boost's placeholders in a value, on the command line and in a file: the
// parse ends with a message that shows the value as it was given.
TEST(OptionsParseTest, PlaceholdersInAValueStandInTheMessageAsGiven) {
  ConfigDir dir;
  const std::string values[] = {
      "%value%",
      "%canonical_option%",
      "%prefix_option%",
      "%original_token%",
      "%option%",
      "%prefix%",
      "1%value%%value%2",
      "%%value%%",
      std::string("\x01%value%\x02", 9),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const std::string expected =
        "the argument ('" + value +
        "') for option '--readdir-chunk-size' is invalid";
    EXPECT_EQ(expected, MessageWithin(std::chrono::seconds(10), [value] {
                TestOptions options;
                return MessageOf([&] {
                  options.ParseArgumentList({"--readdir-chunk-size=" + value});
                });
              }));
    const std::string path =
        dir.Write("placeholder.cfg", "readdir-chunk-size = " + value + "\n");
    EXPECT_EQ("Failed to parse config file: " + path + " Error: " + expected,
              MessageWithin(std::chrono::seconds(10), [path] {
                TestOptions options;
                return MessageOf([&] { options.ReadConfigFile(path, true); });
              }));
  }
  // In a switch's token the placeholder is no value and stays out.
  EXPECT_THAT(MessageWithin(std::chrono::seconds(10),
                            [] {
                              TestOptions options;
                              return MessageOf([&] {
                                options.ParseArgumentList({"--help=%value%"});
                              });
                            }),
              HasSubstr("option '--help' does not take any arguments"));
}

TEST(OptionsParseTest, OnlyTheProgramNameSetsNoArguments) {
  TestOptions options;
  const char* argv[] = {"mount.varnelo"};
  EXPECT_TRUE(options.ParseArguments(1, argv).empty());
  EXPECT_TRUE(options.no_arguments_);
}

TEST(OptionsSourcesTest, FirstSourceWins) {
  ConfigDir dir;
  const std::string cfg = dir.Write("cfg",
                                    "log-level = DEBUG\nretry-delay=4\n"
                                    "connect-timeout=7\nlinger-timeout=8\n");
  const std::string default_file =
      dir.Write("default", "linger-timeout=9\nmax-attempts=3\nno-atime\n");
  ScopedEnvironment environment(
      "--connect-timeout=6  --no-timesync --max-attempts=2");
  TestOptions options;
  options.set_default_config_file(default_file);
  options.Parse(
      {"-d", "INFO", "--retry-delay=3", "--registry=r", "--cfg=" + cfg},
      /*read_default_config_file=*/true);
  EXPECT_EQ(options.log_level, "INFO");   // arguments over cfg
  EXPECT_EQ(options.retry_delay, 3);      // arguments over cfg, no error
  EXPECT_EQ(options.connect_timeout, 6);  // environment over cfg
  EXPECT_TRUE(options.no_timesync);       // environment, two blanks apart
  EXPECT_EQ(options.max_attempts, 2);     // environment over default file
  EXPECT_EQ(options.linger_timeout, 8);   // cfg over default file
  EXPECT_TRUE(options.no_atime);          // default file alone

  // Without the arguments, the file's value applies; without both, the default.
  TestOptions file_only;
  file_only.Parse({"--registry=r", "--cfg=" + cfg}, false);
  EXPECT_EQ(file_only.log_level, "DEBUG");
  TestOptions neither;
  neither.Parse({"--registry=r"}, false);
  EXPECT_EQ(neither.log_level, "WARN");
  EXPECT_FALSE(neither.no_atime);  // the default file was not asked for
}

TEST(OptionsSourcesTest, CfgFromTheEnvironmentIsReadButNotFromAFile) {
  ConfigDir dir;
  const std::string inner = dir.Write("inner", "retry-delay=5\n");
  const std::string outer =
      dir.Write("outer", "cfg=" + inner + "\nlinger-timeout=3\n");
  ScopedEnvironment environment(("--cfg=" + outer).c_str());
  TestOptions options;
  options.Parse({"--registry=r"}, false);
  EXPECT_EQ(options.cfg, outer);
  EXPECT_EQ(options.linger_timeout, 3);
  EXPECT_EQ(options.retry_delay, 10);

  TestOptions default_holds_cfg;
  default_holds_cfg.set_default_config_file(outer);
  ScopedEnvironment none(nullptr);
  default_holds_cfg.Parse({"--registry=r"}, true);
  EXPECT_EQ(default_holds_cfg.cfg, inner);  // stored, not read
  EXPECT_EQ(default_holds_cfg.retry_delay, 10);
}

TEST(OptionsSourcesTest, ConfigFileFailuresNameTheFile) {
  ConfigDir dir;
  struct Case {
    std::string content;
    std::string error;  // after "Error: "
  };
  const Case cases[] = {
      {"cache-size = 2G\n", ""},
      {"cache-size=\n",
       "the required argument for option '--cache-size' is missing"},
      {"=value\n", "No key found in: =value"},
      {"<ca>\n=AAA\n</ca>\n", "No key found in: =AAA"},
      {"<key>\n=AAA\n</key>\n", "No key found in: <redacted>"},
      {"<ca>\nA\n</cert>\n",
       "Closing tag 'cert' does not match opening tag: ca"},
      {"<ca> x\n</ca>\n", "No text after tag 'ca' allowed:  x"},
      {"<key>-----BEGIN KEY-----\n</key>\n",
       "No text after tag 'key' allowed: <redacted>"},
      {"<ca>\n-----BEGIN CERTIFICATE-----\nAAAA\n",
       "No closing tag found in config file for: ca"},
      {"retry-delay=1\nretry-delay=2\n", "cannot be specified more than once"},
      {"no-timesync=1\n", "does not take any arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = dir.Write("c.cfg", c.content);
    TestOptions options;
    const std::string message =
        MessageOf([&] { options.ReadConfigFile(path, true); });
    if (c.error.empty()) {
      EXPECT_EQ(message, "no exception");
      continue;
    }
    EXPECT_THAT(message, StartsWith("Failed to parse config file: " + path +
                                    " Error: "));
    EXPECT_THAT(message, HasSubstr(c.error));
  }
  TestOptions options;
  options.ReadConfigFile(dir.Write("ok.cfg", "cache-size = 2G\n"), true);
  EXPECT_EQ(options.cache_size, "2G");
}

TEST(OptionsSourcesTest, MissingFiles) {
  TestOptions options;
  EXPECT_EQ(
      MessageOf([&] { options.ReadConfigFile("/nonexistent/x.cfg", true); }),
      "Failed to parse config file: /nonexistent/x.cfg Error: Configuration "
      "file '/nonexistent/x.cfg' is not readable.");
  EXPECT_EQ(
      MessageOf([&] { options.ReadConfigFile("/nonexistent/x.cfg", false); }),
      "no exception");
  TestOptions with_cfg;
  EXPECT_THAT(
      MessageOf([&] {
        with_cfg.Parse({"--cfg=/nonexistent/y", "--registry=r"}, false);
      }),
      HasSubstr("Configuration file '/nonexistent/y' is not readable."));
  // A directory opens but cannot be read.
  TestOptions directory;
  EXPECT_THAT(MessageOf([&] { directory.ReadConfigFile("/tmp", true); }),
              HasSubstr("is not readable."));
}

TEST(OptionsSourcesTest, PemBlockBecomesOneArgument) {
  ConfigDir dir;
  const std::string path =
      dir.Write("pem.cfg",
                "<ca>\n-----BEGIN CERTIFICATE-----\nQUJD\n-----END "
                "CERTIFICATE-----\n</ca>\n"
                "<cert>\n-----BEGIN CERTIFICATE-----\nREVG\n-----END "
                "CERTIFICATE-----\n</cert>\n"
                "<key>\n-----BEGIN PRIVATE KEY-----\nR0hJ\n-----END PRIVATE "
                "KEY-----\n</key>\n"
                "registry = r\n");
  TestOptions options;
  options.Parse({"--cfg=" + path}, false);
  EXPECT_EQ(options.ca,
            "-----BEGIN CERTIFICATE-----QUJD-----END CERTIFICATE-----");
  const Options::SslSources ssl = options.SelectSslSources();
  EXPECT_EQ(ssl.key,
            "-----BEGIN PRIVATE KEY-----R0hJ-----END PRIVATE KEY-----");
  // The TLS settings put the line breaks back.
  EXPECT_EQ(rpc::NormalizePem(ssl.ca),
            "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----");
  EXPECT_TRUE(options.CreateSSLOptions()->enabled());
}

TEST(OptionsSourcesTest, HostileConfigurationFiles) {
  ConfigDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // a part of the message; empty: accepted
  };
  const Case cases[] = {
      {"huge line", "registry=" + std::string(4 << 20, 'r') + "\n", ""},
      {"huge block", "<ca>\n" + std::string(4 << 20, 'A') + "\n</ca>\n", ""},
      {"too large", std::string(17 << 20, '#'),
       "is larger than 16777216 bytes."},
      {"unterminated block", "<key>\n-----BEGIN PRIVATE KEY-----\nSECRETBODY\n",
       "No closing tag found in config file for: key"},
      {"binary", std::string("\x01\xff\x00\x7f=\x80\n", 7), ""},
      {"nul in value", std::string("registry=a\0b\n", 13), ""},
      {"no final newline", "retry-delay=3", ""},
      {"crlf", "retry-delay=3\r\n", "is invalid"},
      {"only newlines", std::string(100000, '\n'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("h.cfg", c.content);
    TestOptions options;
    const std::string message =
        MessageOf([&] { options.ReadConfigFile(path, true); });
    if (c.error.empty()) {
      EXPECT_EQ(message, "no exception");
    } else {
      EXPECT_THAT(message, HasSubstr(c.error));
      EXPECT_THAT(message, Not(HasSubstr("SECRETBODY")));
    }
  }
}

TEST(OptionsUrlTest, VolumeUrlCases) {
  struct Case {
    std::vector<std::string> arguments;
    std::string volume_url;  // as positional argument of a derived table
    std::vector<std::string> addresses;
    std::string volume;
    std::string path_prefix;
    bool multi_tenant = false;
  };
  const Case cases[] = {
      {{"--registry=regA,regB"}, "", {"regA:7861", "regB:7861"}, "", ""},
      {{}, "regA/vol/dir", {"regA:7861"}, "vol", "/dir"},
      {{"--registry=regB"}, "regA/vol/dir", {"regB:7861"}, "vol", "/dir"},
      {{"--registry=regB"}, "vol", {"regB:7861"}, "vol", ""},
      {{"--registry=regB"}, "/vol", {"regB:7861"}, "vol", ""},
      {{"--registry=regA"}, "//", {"regA:7861"}, "", "", true},
      {{}, "pbrpcs://regA:9", {"regA:9"}, "", ""},
      {{"--registry=r", "--multi-tenant"},
       "regA/v/d",
       {"r:7861"},
       "",
       "v/d",
       true},
      {{"--registry=r", "--volume_name=other"}, "", {"r:7861"}, "other", ""},
      {{"--registry=r", "--volume_name=other"},
       "xy/vol",
       {"r:7861"},
       "vol",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume_url);
    TestOptions options;
    options.ParseArgumentList(c.arguments);
    options.volume_url_ = c.volume_url;
    options.RewriteTenantRootUrl();
    options.ParseUrls();
    EXPECT_EQ(options.registry_addresses_, c.addresses);
    EXPECT_EQ(options.volume_, c.volume);
    EXPECT_EQ(options.path_prefix_, c.path_prefix);
    EXPECT_EQ(options.multi_tenant, c.multi_tenant);
  }
  TestOptions options;
  options.ParseArgumentList({"--registry=regA,regB"});
  options.ParseUrls();
  EXPECT_EQ(options.volume_url_, "regA,regB");

  TestOptions one_letter;
  one_letter.volume_url_ = "a/vol";
  EXPECT_EQ(MessageOf([&] { one_letter.ParseUrls(); }),
            "URL: URL must not start with '/': a/vol");
}

TEST(OptionsUrlTest, TenantRootBeforeTheRegistryIsKnown) {
  ConfigDir dir;
  const std::string cfg = dir.Write("cfg", "registry=regC\n");
  TestOptions options;
  options.volume_url_ = "//";
  options.ParseArgumentList({"--cfg=" + cfg});
  EXPECT_EQ(options.volume_url_, "/");
  EXPECT_TRUE(options.multi_tenant);
  options.FinishParse(false);
  EXPECT_THAT(options.registry_addresses_, ElementsAre("regC:7861"));
  EXPECT_EQ(options.volume_, "");
  EXPECT_EQ(options.path_prefix_, "");
}

TEST(OptionsValidateTest, Failures) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {{"--registry=r"}, ""},
      {{}, "No registry address found in any configuration"},
      {{"--registry=r", "--cache-size=128M"}, ""},
      {{"--registry=r", "--cache-size=134217728"}, ""},
      {{"--registry=r", "--cache-size=100M"},
       "Configured object cache size is too small. Configure at least "
       "134217728"},
      {{"--registry=r", "--cache-size=0.5G"},
       "Configured object cache size is too small. Configure at least "
       "134217728"},
      {{"--registry=r", "--cache-size=1000000000G"},
       "Configured object cache size is too large. Configure at most " +
           std::to_string(GetPhysicalMemory())},
      {{"--registry=r", "--cache-size=lots"},
       "Configured object cache size 'lots' is no size: stod"},
      {{"--registry=r", "--cache-size=1e300M"},
       "Configured object cache size '1e300M' is no size: Size out of range: "
       "1e300M"},
      {{"--registry=r", "--features=nosuchfeature"},
       "Unknown feature nosuchfeature"},
      {{"--registry=r", "--features=negotiate_encryption:"},
       "Unknown feature "},
      // A port alone names no registry.
      {{"--registry=:99"}, "No registry address found in any configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "" : c.arguments.back());
    TestOptions options;
    const std::string message =
        MessageOf([&] { options.Parse(c.arguments, false); });
    EXPECT_EQ(message, c.error.empty() ? "no exception" : c.error);
  }
}

TEST(OptionsValidateTest, CanonicalMountPoint) {
  ConfigDir dir;
  std::filesystem::create_directory(dir.path() + "/real");
  std::filesystem::create_directory_symlink(dir.path() + "/real",
                                            dir.path() + "/link");
  TestOptions options;
  options.Parse(
      {"--registry=r", "--mount_point=" + dir.path() + "/link/../link/."},
      false);
  EXPECT_EQ(options.canonical_mount_point_,
            std::filesystem::canonical(dir.path() + "/real").string());
  TestOptions missing;
  missing.Parse({"--registry=r", "--mount_point=/nonexistent/../x"}, false);
  EXPECT_EQ(missing.canonical_mount_point_, "/nonexistent/../x");
}

TEST(OptionsSizeTest, ParseSize) {
  using options_internal::ParseSize;
  EXPECT_EQ(ParseSize("128M"), 134217728);
  EXPECT_EQ(ParseSize("2G"), 2147483648);
  EXPECT_EQ(ParseSize("1.5G"), 1073741824);
  EXPECT_EQ(ParseSize("0.5G"), 0);
  EXPECT_EQ(ParseSize(" 7m"), 7340032);
  EXPECT_EQ(ParseSize("3GM"), 3145728);  // "M" anywhere wins
  EXPECT_EQ(ParseSize("100"), 100);
  EXPECT_THROW(ParseSize("M"), std::invalid_argument);
  EXPECT_THROW(ParseSize("1e30G"), std::out_of_range);
  EXPECT_THROW(ParseSize("nanG"), std::out_of_range);
}

using test_support::FeatureFlagRestorer;

TEST(OptionsTlsTest, CertificateChecks) {
  struct Case {
    std::vector<std::string> arguments;
    bool negotiate;
    std::string error;  // empty: valid
  };
  const std::string kFilesEither =
      "If you use certificate files, you have to specify either --ca-file, or "
      "all three options --ca-file, --cert-file and --key-file.";
  const std::string kFilesAll =
      "If you use certificate files, you have to specify all three options "
      "--ca-file, --cert-file and --key-file.";
  const std::string kConfigEither =
      "If you use certificates from configuration files, you have to specify "
      "either <ca>...</ca>, or all three options <ca>...</ca>, "
      "<cert>...</cert> "
      "and <key>...</key>.";
  const std::string kConfigAll =
      "If you use certificates from configuration files, you have to specify "
      "all three options <ca>...</ca>, <cert>...</cert> and <key>...</key>.";
  const std::string kMultiple =
      "You must not specify certificates through multiple ways. Certificates "
      "are found through: ";
  const Case cases[] = {
      {{"--ca-file=a"}, true, ""},
      {{"--ca-file=a"}, false, kFilesAll},
      {{"--ca-file=a", "--cert-file=b"}, true, kFilesEither},
      {{"--ca-file=a", "--cert-file=b"}, false, kFilesAll},
      {{"--cert-file=b", "--key-file=c"}, true, kFilesEither},
      {{"--ca-file=a", "--cert-file=b", "--key-file=c"}, false, ""},
      {{"--ca=a"}, true, ""},
      {{"--ca=a"}, false, kConfigAll},
      {{"--ca=a", "--key=c"}, true, kConfigEither},
      {{"--ca=a", "--cert=b", "--key=c"}, false, ""},
      {{"--ca-file=a", "--cert-file=b", "--key-file=c", "--pkcs12-file=p"},
       true,
       kMultiple + "PEM certificate from file, PKCS#12 certificate from file"},
      {{"--ca=a", "--ca-file=b"},
       true,
       kMultiple + "PEM CA certificate from file, PEM CA certificate from "
                   "configuration file"},
      {{"--pkcs12=x", "--pkcs12-file=p"},
       true,
       kMultiple + "PKCS#12 certificate from configuration file, PKCS#12 "
                   "certificate from file"},
      {{"--key-passphrase=a", "--pkcs12-passphrase=b"},
       true,
       "You can only use PEM files OR a PKCS#12 certificate. However, you "
       "specified the password option for both."},
  };
  FeatureFlagRestorer restorer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.negotiate ? " negotiate" : ""));
    FeatureFlag::ApplyByName(c.negotiate ? "negotiate_encryption"
                                         : "nonegotiate_encryption");
    TestOptions options;
    options.ParseArgumentList(c.arguments);
    const std::string message = MessageOf([&] { options.CheckTlsOptions(); });
    EXPECT_EQ(message, c.error.empty() ? "no exception" : c.error);
  }
}

TEST(OptionsTlsTest, FeaturesSwitchNegotiationOff) {
  FeatureFlagRestorer restorer;
  TestOptions options;
  EXPECT_EQ(MessageOf([&] {
              options.Parse({"--registry=r", "--ca-file=a",
                             "--features=nonegotiate_encryption"},
                            false);
            }),
            "If you use certificate files, you have to specify all three "
            "options --ca-file, --cert-file and --key-file.");
  // "no" and a flag already off is accepted.
  TestOptions again;
  EXPECT_NO_THROW(again.Parse(
      {"--registry=r", "--features=nonegotiate_encryption"}, false));
}

TEST(OptionsTlsTest, CreateSSLOptionsTakesTheFirstSource) {
  FeatureFlagRestorer restorer;
  FeatureFlag::ApplyByName("negotiate_encryption");
  struct Case {
    std::vector<std::string> arguments;
    std::string ca_file, cert_file, key_file, key_passphrase, pkcs12_file,
        pkcs12_passphrase, ca, cert, key, pkcs12;
  };
  const Case cases[] = {
      {{"--pkcs12-file=p", "--pkcs12-passphrase=pp"},
       "",
       "",
       "",
       "",
       "p",
       "pp",
       "",
       "",
       "",
       ""},
      {{"--pkcs12=QUJD"}, "", "", "", "", "", "", "", "", "", "QUJD"},
      {{"--ca-file=a", "--cert-file=b", "--key-file=c", "--key-passphrase=k"},
       "a",
       "b",
       "c",
       "k",
       "",
       "",
       "",
       "",
       "",
       ""},
      {{"--ca=A", "--cert=B", "--key=C"},
       "",
       "",
       "",
       "",
       "",
       "",
       "A",
       "B",
       "C",
       ""},
      {{"--ca=A"}, "", "", "", "", "", "", "A", "", "", ""},
      {{"--ca-file=a"}, "a", "", "", "", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    TestOptions options;
    options.ParseArgumentList(c.arguments);
    const Options::SslSources ssl = options.SelectSslSources();
    EXPECT_TRUE(ssl.enabled);
    EXPECT_TRUE(ssl.negotiate_mode);
    EXPECT_EQ(ssl.ca_file, c.ca_file);
    EXPECT_EQ(ssl.cert_file, c.cert_file);
    EXPECT_EQ(ssl.key_file, c.key_file);
    EXPECT_EQ(ssl.key_passphrase, c.key_passphrase);
    EXPECT_EQ(ssl.pkcs12_file, c.pkcs12_file);
    EXPECT_EQ(ssl.pkcs12_passphrase, c.pkcs12_passphrase);
    EXPECT_EQ(ssl.ca, c.ca);
    EXPECT_EQ(ssl.cert, c.cert);
    EXPECT_EQ(ssl.key, c.key);
    EXPECT_EQ(ssl.pkcs12, c.pkcs12);
    EXPECT_TRUE(options.CreateSSLOptions()->enabled());
  }
  TestOptions none;
  none.ParseArgumentList({});
  const auto disabled = none.CreateSSLOptions();
  EXPECT_FALSE(disabled->enabled());
  EXPECT_FALSE(disabled->negotiate_mode());
  // A certificate without its key selects no source: TLS stays off.
  TestOptions incomplete;
  incomplete.ParseArgumentList({"--cert-file=b"});
  EXPECT_FALSE(incomplete.CreateSSLOptions()->enabled());
}

TEST(OptionsTlsTest, PassphrasePrompts) {
  TestOptions pem;
  pem.ParseArgumentList({"--key-file=k", "--key-passphrase=-"});
  pem.PromptForPassphrases();
  EXPECT_THAT(pem.prompts,
              ElementsAre("No PEM private key passphrase was given. "
                          "Please enter it now:"));
  EXPECT_EQ(pem.key_passphrase, "typed");

  TestOptions pkcs12;
  pkcs12.ParseArgumentList({"--pkcs12-file=p", "--pkcs12-passphrase=-"});
  pkcs12.PromptForPassphrases();
  EXPECT_THAT(pkcs12.prompts,
              ElementsAre("No PKCS#12 certificate passphrase was "
                          "given. Please enter it now:"));
  EXPECT_EQ(pkcs12.pkcs12_passphrase, "typed");

  TestOptions no_key_file;
  no_key_file.ParseArgumentList({"--key-passphrase=-"});
  no_key_file.PromptForPassphrases();
  EXPECT_TRUE(no_key_file.prompts.empty());
  EXPECT_EQ(no_key_file.key_passphrase, "-");

  // Nobody to ask: start-up stops instead of blocking or going on silently.
  TestOptions nobody;
  nobody.answer = std::nullopt;
  nobody.ParseArgumentList({"--key-file=k", "--key-passphrase=-"});
  EXPECT_EQ(MessageOf([&] { nobody.PromptForPassphrases(); }),
            "No PEM private key passphrase was given. It cannot be asked for: "
            "standard input is not a terminal.");
}

TEST(OptionsTlsTest, TerminalPromptNeedsATerminal) {
  // The default reader: with standard input a pipe, nobody is asked.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::write(fds[1], "secret\n", 7);
  Options options(false);
  options.ParseArgumentList({"--key-file=k", "--key-passphrase=-"});
  const std::string message =
      MessageOf([&] { options.PromptForPassphrases(); });
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_THAT(message, HasSubstr("standard input is not a terminal"));
}

TEST(OptionsTlsTest, ScrubsThePassphraseFromTheArguments) {
  char program[] = "mount.varnelo";
  char passphrase[] = "--pkcs12-passphrase=s3cret";
  char other[] = "--pkcs12-file=p";
  char registry[] = "--registry=r";
  char* argv[] = {program, passphrase, other, registry};
  ScopedEnvironment environment(nullptr);
  TestOptions options;
  options.ParseCommandLine(4, argv, false);
  EXPECT_EQ(options.pkcs12_passphrase, "s3cret");
  EXPECT_EQ(std::string(passphrase, sizeof(passphrase) - 1),
            std::string(sizeof(passphrase) - 1, '\0'));
  EXPECT_STREQ(other, "--pkcs12-file=p");
  EXPECT_STREQ(program, "mount.varnelo");
}

TEST(OptionsTlsTest, SecretsAreRedactedInTheUsage) {
  TestOptions options;
  options.key_passphrase = "hunter2";
  options.pkcs12_passphrase = "hunter3";
  options.key = "PRIVATEKEY";
  const std::string usage = options.GetUsage();
  EXPECT_THAT(usage, Not(HasSubstr("hunter2")));
  EXPECT_THAT(usage, HasSubstr("<redacted>"));
  const auto& complete = options.complete();
  EXPECT_EQ(complete.find("key", false).format_parameter(),
            "arg (=<redacted>)");
  EXPECT_EQ(complete.find("pkcs12-passphrase", false).format_parameter(),
            "arg (=<redacted>)");
}

TEST(OptionsRpcTest, RetryModeAndSubnets) {
  struct Case {
    std::string mode;
    int32_t expected;
  };
  for (const Case& c :
       {Case{"undefined", 0}, Case{"forever", 1},
        Case{"forever-unless-full", 2}, Case{"interactive", 3},
        Case{"never", 4}, Case{"maintenance", 6}, Case{"bogus", 0}}) {
    TestOptions options;
    options.ParseArgumentList({"--rpc-retry-mode=" + c.mode});
    EXPECT_EQ(options.CreateRPCOptions().retry_mode, c.expected) << c.mode;
  }
  TestOptions options;
  options.ParseArgumentList({"--prefer-ip-subnets=,10.0.0.0/8,,"});
  EXPECT_THAT(options.CreateRPCOptions().preferred_subnets,
              ElementsAre("10.0.0.0/8"));
}

TEST(OptionsBannerTest, StartupBanner) {
  TestOptions options;
  options.Parse({"--registry=regA,regB:2", "--volume_name=vol", "-u", "abc"},
                false);
  const std::string logged =
      test_support::LoggedBy([&] { options.PrintStartupBanner(); });
  EXPECT_THAT(logged, HasSubstr("mount.varnelo " + options.version_));
  EXPECT_THAT(logged, HasSubstr("Client UUID: abc"));
  EXPECT_THAT(logged, HasSubstr("Registry 1: regA:7861"));
  EXPECT_THAT(logged, HasSubstr("Registry 2: regB:2"));
  EXPECT_THAT(logged, HasSubstr("Volume: vol"));

  TestOptions single;
  single.Parse({"--registry=regA"}, false);
  const std::string one =
      test_support::LoggedBy([&] { single.PrintStartupBanner(); });
  EXPECT_THAT(one, HasSubstr("Registry: regA:7861"));
  EXPECT_THAT(one, Not(HasSubstr("Client UUID")));
  EXPECT_THAT(one, Not(HasSubstr("Volume:")));
}

TEST(OptionsMinidumpTest, DisallowWins) {
  TestOptions options(/*official_release=*/true);
  options.Parse(
      {"--registry=r", "--disallow-minidump-upload", "--allow-minidump-upload"},
      false);
  EXPECT_FALSE(options.allow_minidump_upload);
}

}  // namespace
}  // namespace varnelo
