// Copyright the libvarnelo authors.

#include "options/options.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "base/system_info.h"
#include "base/version.h"
#include "metrics/scalar_metrics.h"
#include "options/config_file.h"
#include "options/option_error.h"
#include "options/pbrpc_url.h"
#include "threads/rpc_retry_mode.h"

namespace po = boost::program_options;

namespace varnelo {
namespace {

FeatureFlag& NegotiateEncryption() {
  static NoDestructor<FeatureFlag> flag("negotiate_encryption", true);
  return *flag;
}
// Made while the library loads, so that --features knows the flag before
// any option is parsed.
[[maybe_unused]] const bool kFlagRegisteredAtLoad =
    (NegotiateEncryption(), true);

StringSetMetric* FeaturesMetric() {
  static NoDestructor<StringSetMetric> metric(
      "/client/features", "List of features that are enabled in this client.");
  return metric.get();
}

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;
constexpr int64_t kSmallMachineMemory = 640 * kMiB;
// A configuration file is a few lines of options and certificates; a
// larger one is refused before it is read into memory.
constexpr std::streamoff kMaxConfigFileBytes = 16 * kMiB;

const unsigned kLineLength = po::options_description::m_default_line_length;

po::options_description MakeGroup(const std::string& caption) {
  return po::options_description(caption, kLineLength, kLineLength / 2);
}

// A switch: present means true; absent stores nothing, so the member keeps
// its value.
po::typed_value<bool>* Switch(bool* member) {
  return po::value<bool>(member)->zero_tokens();
}

po::typed_value<std::string>* Text(std::string* member) {
  return po::value<std::string>(member)->default_value(*member);
}

po::typed_value<std::string>* SecretText(std::string* member) {
  return po::value<std::string>(member)->default_value(
      *member, member->empty() ? "" : options_internal::kRedacted);
}

po::typed_value<int32_t>* Int(int32_t* member) {
  return po::value<int32_t>(member)->default_value(*member);
}

std::string JoinFeatureNames() {
  std::string joined;
  for (const std::string& name : FeatureFlag::GetFeatureNames()) {
    if (!joined.empty()) joined += ",";
    joined += name;
  }
  return joined;
}

std::string ConfigFileError(const std::string& path, const std::string& error) {
  return "Failed to parse config file: " + path + " Error: " + error;
}

// Reads the whole file, bounded; nothing when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  // Read in chunks rather than by the size the file claims: a pipe or a
  // device tells none, a directory a bogus one.
  std::string text;
  char chunk[4096];
  while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(file.gcount()));
    if (static_cast<std::streamoff>(text.size()) > kMaxConfigFileBytes) {
      throw std::runtime_error("Configuration file '" + path +
                               "' is larger than " +
                               std::to_string(kMaxConfigFileBytes) + " bytes.");
    }
  }
  if (file.bad()) return std::nullopt;
  return text;
}

// Reads one line from the terminal with echo off. Nothing when standard
// input is no terminal: an application that cannot answer is never asked.
std::optional<std::string> ReadLineFromTerminal(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  std::cout << prompt << std::endl;
  struct termios saved;
  const bool have_termios = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_termios) {
    struct termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  std::string line;
  std::getline(std::cin, line);
  if (have_termios) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cout << std::endl;
  }
  return line;
}

bool IsSet(const std::string& value) { return !value.empty(); }

}  // namespace

namespace options_internal {

int CommandLineStyle() {
  return po::command_line_style::default_style &
         ~po::command_line_style::allow_guessing;
}

int64_t ParseSize(const std::string& text) {
  const double number = std::stod(text);
  std::string upper = text;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int64_t factor = 1;
  if (upper.find('M') != std::string::npos) {
    factor = kMiB;
  } else if (upper.find('G') != std::string::npos) {
    factor = kGiB;
  }
  const double whole = std::trunc(number);
  // NaN and values beyond 64 bits have no byte count.
  if (!(std::fabs(whole) * static_cast<double>(factor) < 9.2e18)) {
    throw std::out_of_range("Size out of range: " + text);
  }
  return static_cast<int64_t>(whole) * factor;
}

}  // namespace options_internal

Options::Options() : Options(IsOfficialRelease()) {}

Options::Options(bool official_release)
    : cache_size(DefaultCacheSizeText(GetPhysicalMemory())),
      allow_minidump_upload(official_release),
      version_(GetFullVersionString()),
      official_release_(official_release),
      general_(MakeGroup("General options")),
      optimizations_(MakeGroup("Optimizations")),
      error_handling_(MakeGroup("Error Handling options")),
      ssl_(MakeGroup("SSL options")),
      url_cfg_(MakeGroup("URL options (cfg)")),
      ssl_cfg_(MakeGroup("SSL options (cfg)")),
      hidden_(MakeGroup("Hidden options")),
      passphrase_reader_(ReadLineFromTerminal) {}

Options::~Options() = default;

std::string Options::DefaultCacheSizeText(int64_t usable_memory) {
  const int64_t bytes = usable_memory < kSmallMachineMemory
                            ? kMinimumObjectCacheSizeBytes
                            : usable_memory / 5;
  return std::to_string(bytes / kMiB) + "M";
}

void Options::BuildOptionTable() {
  if (table_built_) return;
  general_.add_options()("log-level,d", Text(&log_level),
                         "ERROR|WARN|INFO|DEBUG")(
      "log-file-path,l", Text(&log_file_path), "Path to log file.")(
      "cfg,c", Text(&cfg), "Path to client configuration file.")(
      "help,h", Switch(&help), "Display this text.")(
      "version,V", Switch(&version), "Shows the version number.")(
      "hostname", po::value<std::string>(&hostname),
      "Set the local hostname used to register with registry.")(
      "limit-nofile",
      po::value<uint64_t>(&limit_nofile)->default_value(limit_nofile),
      "Modify number of open files limit to this value.")(
      "multi-tenant", Switch(&multi_tenant),
      "Start multi-volume client and show accessible tenants at top level "
      "directory.")("no-atime", Switch(&no_atime),
                    "Disable automatic atime update on open.");

  optimizations_.add_options()(
      "cache-size", Text(&cache_size),
      "Maximum size of IO cache. Multiplicative suffixes M and G are "
      "supported. Cache size must be at least 128M.")(
      "metadata-cache-size", po::value<int32_t>(&metadata_cache_size),
      "Number of entries which will be cached. (Set to 0 to disable the "
      "cache.).")(
      "metadata-cache-ttl-s", Int(&metadata_cache_ttl_s),
      "Time to live after which cached entries will expire. DEPRECATED: This "
      "option will be removed in a future release. Volume configuration "
      "settings for this option are preferred.")(
      "readdir-chunk-size", Int(&readdir_chunk_size),
      "Number of entries requested per readdir.")(
      "cache-mappings",
      po::value<bool>(&cache_mappings)->default_value(true, "1"),
      "Temporarily cache mappings of uid/gid to user/group name.")(
      "no-volume-list", Switch(&no_volume_list),
      "Disable volume list in multi volume root.")(
      "no-statuspage-server", Switch(&no_statuspage_server),
      "Disable status page HTTP server.")("no-metric-pushes",
                                          Switch(&no_metric_pushes),
                                          "Do not push metrics to registry.")(
      "no-timesync", Switch(&no_timesync), "Do not sync time with registry.")(
      "http-bind-address", po::value<std::string>(&http_bind_address),
      "Bind address for the HTTP server. IPv4 address in dotted decimal form "
      "or IPv6 address in hexadecimal notation.")(
      "http-port", po::value<int32_t>(&http_port), "Port for the HTTP server.");

  const char* kAllowHelp = "Automatically send crash reports to Varnelo.";
  const char* kDisallowHelp =
      "Disable automatically sending crash reports to Varnelo.";
  error_handling_.add_options()(
      "interactive,i", Switch(&interactive),
      "Interactive mode: pass errors to applications.")(
      "rpc-retry-mode", Text(&rpc_retry_mode),
      "forever|forever-unless-full|interactive|never")(
      "max-attempts", po::value<int32_t>(&max_attempts)->default_value(0),
      "Maximum number of attempts when re-trying a failing request (0 means "
      "infinite).")(
      "retry-delay", Int(&retry_delay),
      "Starting exponential backoff time to wait for a retry after a request "
      "failed.(in seconds).")(
      "connect-timeout", Int(&connect_timeout),
      "Timeout after which a connection setup attempt will be retried.(in "
      "seconds).")(
      "linger-timeout", Int(&linger_timeout),
      "Time after which idle connections will be closed (in seconds).")(
      "nofscheck", Switch(&nofscheck),
      "Don't check file size consistency in open (DANGEROUS)")(
      "minidump-path", po::value<std::string>(&minidump_path),
      "Path to write minidumps when client crashes.");
  if (official_release_) {
    error_handling_.add_options()("disallow-minidump-upload",
                                  Switch(&disallow_minidump_upload),
                                  kDisallowHelp);
  } else {
    error_handling_.add_options()("allow-minidump-upload",
                                  Switch(&allow_minidump_upload), kAllowHelp);
  }

  ssl_.add_options()("ca-file", Text(&ca_file),
                     "Path to CA certificate file in PEM format.")(
      "cert-file", Text(&cert_file),
      "Path to Client certificate file in PEM format.")(
      "key-file", Text(&key_file),
      "Path to Client private key file in PEM format.")(
      "key-passphrase", SecretText(&key_passphrase),
      "PEM private key passphrase  (If the argument is set to '-', the user "
      "will be prompted for the passphrase.)")(
      "pkcs12-file", Text(&pkcs12_file),
      "Path to bundled Client certificate file in PKCS#12 format.")(
      "pkcs12-passphrase", SecretText(&pkcs12_passphrase),
      "PKCS#12 passphrase (If the argument is set to '-', the user will be "
      "prompted for the passphrase.)");

  url_cfg_.add_options()("registry", Text(&registry),
                         "Comma separated list of DIR endpoints.")(
      "volume_name", Text(&volume_name), "Name of volume to be mounted.")(
      "mount_point", Text(&mount_point), "Path where to mount the volume.");

  ssl_cfg_.add_options()("ca", Text(&ca),
                         "CA certificate in PEM/OpenSSL format (e.g. ca.pem).")(
      "cert", Text(&cert),
      "Client certificate in PEM/OpenSSL format (e.g. client.pem).")(
      "key", SecretText(&key),
      "Client private key in PEM/OpenSSL format (e.g. client.key).")(
      "pkcs12", SecretText(&pkcs12),
      "Base64 encoded string of PKCS#12 client certificate.");

  hidden_.add_options()(
      "uuid,u", Text(&uuid),
      "The UUID to register with registry. You don't need this normally.")(
      "enable-access-contexts", Switch(&enable_access_contexts),
      "Enables ...mountpoint/<context>@<volume-uuid>/ access.Requires "
      "mount.varnelo to be started by root. (EXPERIMENTAL)")(
      "as-user", Text(&as_user), "Impersonate username:groupname")(
      "net-backend", Text(&net_backend),
      "Preferred network backend (asio, dummy).")(
      "prefer-ip-subnets", Text(&prefer_ip_subnets),
      "IPv4 and IPv6 subnets to define which networks are preferred. subnets "
      "are separated by ',', e.g. '192.168.0.0/24,10.10.0.0/16'. Subnets are "
      "checked from left to right.")(
      "features", Text(&features),
      ("Enable new features seperated by ':', or 'all'. To disable a feature "
       "use 'noFEATURE'. Currently available features: " +
       JoinFeatureNames())
          .c_str());
  if (official_release_) {
    hidden_.add_options()("allow-minidump-upload",
                          Switch(&allow_minidump_upload), kAllowHelp);
  } else {
    hidden_.add_options()("disallow-minidump-upload",
                          Switch(&disallow_minidump_upload), kDisallowHelp);
  }

  complete_.add(general_)
      .add(optimizations_)
      .add(error_handling_)
      .add(ssl_)
      .add(url_cfg_)
      .add(ssl_cfg_)
      .add(hidden_)
      .add(GetInternalOptionsDescription());
  visible_.add(general_).add(optimizations_).add(ssl_).add(error_handling_);
  table_built_ = true;
}

std::vector<const po::options_description*> Options::OptionGroups() {
  BuildOptionTable();
  return {&general_,        &optimizations_,
          &error_handling_, &ssl_,
          &url_cfg_,        &ssl_cfg_,
          &hidden_,         &GetInternalOptionsDescription()};
}

std::string Options::GetUsage() {
  BuildOptionTable();
  std::ostringstream usage;
  usage << visible_;
  return usage.str();
}

std::vector<std::string> Options::ParseTokens(
    const std::vector<std::string>& tokens) {
  BuildOptionTable();
  std::vector<std::string> unrecognized;
  try {
    po::parsed_options parsed = po::command_line_parser(tokens)
                                    .options(complete_)
                                    .style(options_internal::CommandLineStyle())
                                    .allow_unregistered()
                                    .run();
    po::store(parsed, parsed_values_);
    po::notify(parsed_values_);
    unrecognized =
        po::collect_unrecognized(parsed.options, po::include_positional);
  } catch (std::exception& e) {
    throw InvalidCommandLineParametersException(OptionErrorMessage(e));
  }
  RewriteTenantRootUrl();
  return unrecognized;
}

std::vector<std::string> Options::ParseArguments(int argc,
                                                 const char* const* argv) {
  if (argc == 1) no_arguments_ = true;
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) tokens.emplace_back(argv[i]);
  return ParseTokens(tokens);
}

std::vector<std::string> Options::ParseArgumentList(
    const std::vector<std::string>& arguments) {
  return ParseTokens(arguments);
}

void Options::Parse(const std::vector<std::string>& arguments,
                    bool read_default_config_file) {
  ParseArgumentList(arguments);
  AddEnvironmentOptions();
  FinishParse(read_default_config_file);
}

void Options::ParseCommandLine(int argc, char** argv,
                               bool read_default_config_file) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  ParseArgumentList(arguments);
  AddEnvironmentOptions();
  FinishParse(read_default_config_file);
  ScrubPassphrasesFromArguments(argc, argv);
}

std::vector<std::string> Options::ParseCommandLineKeepUnrecognized(
    int argc, char** argv, bool read_default_config_file) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  std::vector<std::string> unrecognized = ParseArgumentList(arguments);
  FinishParse(read_default_config_file);
  ScrubPassphrasesFromArguments(argc, argv);
  return unrecognized;
}

void Options::AddEnvironmentOptions() {
  const char* value = std::getenv(kClientOptionsEnvironmentVariable);
  if (value == nullptr) return;
  ParseArgumentList(SplitString(value, " ", /*skip_empty=*/true));
}

void Options::FinishParse(bool read_default_config_file) {
  if (!cfg.empty()) ReadConfigFile(cfg, /*required=*/true);
  if (read_default_config_file) {
    ReadConfigFile(default_config_file_, /*required=*/false);
  }
  ParseUrls();
  PromptForPassphrases();
  if (disallow_minidump_upload) allow_minidump_upload = false;

  if (features == "all") {
    FeatureFlag::EnableAll();
  } else {
    for (const std::string& name :
         SplitString(features, ":", /*skip_empty=*/false)) {
      if (!FeatureFlag::ApplyByName(name)) {
        throw InvalidCommandLineParametersException("Unknown feature " + name);
      }
    }
  }
  for (const std::string& name : FeatureFlag::GetEnabledFeatures()) {
    FeaturesMetric()->Insert(name);
  }
  Validate();
}

void Options::ReadConfigFile(const std::string& path, bool required) {
  BuildOptionTable();
  std::vector<std::string> arguments;
  try {
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text) {
      if (!required) return;
      throw std::runtime_error("Configuration file '" + path +
                               "' is not readable.");
    }
    VN_LOG(kLogInfo) << "Reading configuration file: " << path;
    arguments = ConfigFileToArguments(*text);
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(
        ConfigFileError(path, e.what()));
  }
  try {
    ParseArgumentList(arguments);
  } catch (const InvalidCommandLineParametersException& e) {
    throw InvalidCommandLineParametersException(
        ConfigFileError(path, e.what()));
  } catch (const InvalidURLException& e) {
    throw InvalidCommandLineParametersException(
        ConfigFileError(path, e.what()));
  }
}

void Options::ScrubPassphrasesFromArguments(int argc, char** argv) const {
  std::string secret;
  if (IsSet(pkcs12_passphrase) && pkcs12_passphrase != "-") {
    secret = pkcs12_passphrase;
  } else if (IsSet(key_passphrase) && key_passphrase != "-") {
    secret = key_passphrase;
  }
  if (secret.empty()) return;
  for (int i = 1; i < argc; ++i) {
    if (std::strstr(argv[i], secret.c_str()) != nullptr) {
      std::memset(argv[i], 0, std::strlen(argv[i]));
    }
  }
}

void Options::ParseVolumeUrl(const std::string& volume_url,
                             const std::string& default_scheme,
                             uint16_t default_port, PbrpcUrl* url) {
  std::string address_part;
  std::string volume_part;
  bool has_address_part = false;
  const size_t scheme_end = volume_url.rfind("://");
  if (scheme_end != std::string::npos) {
    const size_t slash = volume_url.find('/', scheme_end + 3);
    has_address_part = true;
    if (slash == std::string::npos) {
      address_part = volume_url;
    } else {
      address_part = volume_url.substr(0, slash);
      volume_part = volume_url.substr(slash + 1);
    }
  } else {
    const size_t slash = volume_url.find('/');
    if (slash == std::string::npos) {
      volume_part = volume_url;
    } else if (slash == 1) {
      throw InvalidURLException("URL must not start with '/': " + volume_url);
    } else {
      has_address_part = true;
      address_part = volume_url.substr(0, slash);
      volume_part = volume_url.substr(slash + 1);
    }
  }
  if (has_address_part) {
    ParseAddresses(url, address_part, default_scheme, default_port);
  }
  const size_t path_begin = volume_part.find('/');
  if (path_begin == std::string::npos) {
    url->volume = volume_part;
    url->path.clear();
  } else {
    url->volume = volume_part.substr(0, path_begin);
    url->path = volume_part.substr(path_begin);
  }
}

void Options::RewriteTenantRootUrl() {
  if (!volume_url_.starts_with("//")) return;
  multi_tenant = true;
  volume_url_ = registry + volume_url_.substr(1);
}

void Options::ParseUrls() {
  if (IsSet(registry)) {
    PbrpcUrl url;
    ParseAddresses(&url, registry, kRegistryDefaultScheme,
                   kRegistryDefaultPort);
    registry_addresses_ = GetAddresses(url);
  }
  if (mount_point_.empty() && IsSet(mount_point)) mount_point_ = mount_point;
  if (volume_.empty() && IsSet(volume_name)) volume_ = volume_name;
  if (!volume_url_.empty()) {
    PbrpcUrl url;
    ParseVolumeUrl(volume_url_, kRegistryDefaultScheme, kRegistryDefaultPort,
                   &url);
    if (multi_tenant) {
      volume_.clear();
      path_prefix_ = url.volume + url.path;
    } else {
      volume_ = url.volume;
      path_prefix_ = url.path;
    }
    if (volume_ != volume_url_ && registry_addresses_.empty()) {
      registry_addresses_ = GetAddresses(url);
    }
  } else {
    volume_url_ = registry;
  }
}

void Options::Validate() {
  if (multi_tenant) {
    FeatureFlag::ApplyByName("hierarchical_volumes");
    FeatureFlag::ApplyByName("tenant_hierarchy");
  }
  CheckTlsOptions();

  int64_t cache_bytes = 0;
  try {
    cache_bytes = options_internal::ParseSize(cache_size);
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(
        "Configured object cache size '" + cache_size +
        "' is no size: " + e.what());
  }
  if (cache_bytes < kMinimumObjectCacheSizeBytes) {
    VN_LOG(kLogError) << "Configured object cache size is lower than "
                      << kMinimumObjectCacheSizeBytes;
    throw InvalidCommandLineParametersException(
        "Configured object cache size is too small. Configure at least " +
        std::to_string(kMinimumObjectCacheSizeBytes));
  }
  const int64_t memory = GetPhysicalMemory();
  if (cache_bytes > memory) {
    VN_LOG(kLogError) << "Configured object cache size " << cache_size
                      << "is larger than total system memory " << memory;
    throw InvalidCommandLineParametersException(
        "Configured object cache size is too large. Configure at most " +
        std::to_string(memory));
  }

  if (registry_addresses_.empty()) {
    throw InvalidCommandLineParametersException(
        "No registry address found in any configuration");
  }

  try {
    std::error_code error;
    const std::filesystem::path canonical =
        std::filesystem::canonical(mount_point_, error);
    canonical_mount_point_ = error ? mount_point_ : canonical.string();
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(e.what());
  }
}

bool Options::HasPemFromConfiguration() const {
  return IsSet(ca) && IsSet(cert) && IsSet(key);
}

bool Options::HasPemFromFiles() const {
  return IsSet(ca_file) && IsSet(cert_file) && IsSet(key_file);
}

bool Options::HasPkcs12FromConfiguration() const { return IsSet(pkcs12); }

bool Options::HasPkcs12File() const { return IsSet(pkcs12_file); }

bool Options::HasCaOnlyFromFile() const {
  return IsSet(ca_file) && !(IsSet(cert_file) && IsSet(key_file)) &&
         !HasPemFromConfiguration() && !HasPkcs12FromConfiguration() &&
         !HasPkcs12File();
}

bool Options::HasCaOnlyFromConfiguration() const {
  return IsSet(ca) && !(IsSet(cert) && IsSet(key)) && !HasPemFromFiles() &&
         !HasPkcs12FromConfiguration() && !HasPkcs12File();
}

bool Options::HasAnyCertificate() const {
  return HasPemFromConfiguration() || HasPemFromFiles() ||
         HasPkcs12FromConfiguration() || HasPkcs12File() ||
         HasCaOnlyFromFile() || HasCaOnlyFromConfiguration();
}

void Options::CheckCertificateOptions() const {
  const bool negotiate = NegotiateEncryption().IsEnabled();
  const bool any_file = IsSet(ca_file) || IsSet(cert_file) || IsSet(key_file);
  const bool any_configuration = IsSet(ca) || IsSet(cert) || IsSet(key);
  if (!any_file) {
    if (!any_configuration) return;
    const bool ca_alone = IsSet(ca) && !IsSet(cert) && !IsSet(key);
    if (negotiate && !ca_alone && !HasPemFromConfiguration()) {
      throw InvalidCommandLineParametersException(
          "If you use certificates from configuration files, you have to "
          "specify either <ca>...</ca>, or all three options <ca>...</ca>, "
          "<cert>...</cert> and <key>...</key>.");
    }
    if (!negotiate && !HasPemFromConfiguration()) {
      throw InvalidCommandLineParametersException(
          "If you use certificates from configuration files, you have to "
          "specify all three options <ca>...</ca>, <cert>...</cert> and "
          "<key>...</key>.");
    }
    return;
  }
  if (any_configuration) return;  // mixtures are the next check's
  const bool ca_alone = IsSet(ca_file) && !IsSet(cert_file) && !IsSet(key_file);
  if (negotiate && !ca_alone && !HasPemFromFiles()) {
    throw InvalidCommandLineParametersException(
        "If you use certificate files, you have to specify either --ca-file, "
        "or all three options --ca-file, --cert-file and --key-file.");
  }
  if (!negotiate && !HasPemFromFiles()) {
    throw InvalidCommandLineParametersException(
        "If you use certificate files, you have to specify all three options "
        "--ca-file, --cert-file and --key-file.");
  }
}

void Options::CheckTlsOptions() const {
  CheckCertificateOptions();
  std::vector<std::string> sources;
  if (HasPemFromConfiguration())
    sources.push_back("PEM certificate from configuration file");
  if (HasPemFromFiles()) sources.push_back("PEM certificate from file");
  if (HasPkcs12FromConfiguration()) {
    sources.push_back("PKCS#12 certificate from configuration file");
  }
  if (HasPkcs12File()) sources.push_back("PKCS#12 certificate from file");
  if (HasCaOnlyFromFile()) sources.push_back("PEM CA certificate from file");
  if (HasCaOnlyFromConfiguration()) {
    sources.push_back("PEM CA certificate from configuration file");
  }
  if (sources.size() > 1) {
    std::string joined;
    for (const std::string& source : sources) {
      if (!joined.empty()) joined += ", ";
      joined += source;
    }
    throw InvalidCommandLineParametersException(
        "You must not specify certificates through multiple ways. Certificates "
        "are found through: " +
        joined);
  }
  if (IsSet(key_passphrase) && IsSet(pkcs12_passphrase)) {
    throw InvalidCommandLineParametersException(
        "You can only use PEM files OR a PKCS#12 certificate. However, you "
        "specified the password option for both.");
  }
}

std::string Options::ReadPassphrase(const std::string& prompt) {
  std::optional<std::string> line = passphrase_reader_(prompt);
  if (!line) {
    throw InvalidCommandLineParametersException(
        prompt.substr(0, prompt.find('.') + 1) +
        " It cannot be asked for: standard input is not a terminal.");
  }
  return *line;
}

void Options::PromptForPassphrases() {
  if (IsSet(key_file) && key_passphrase == "-") {
    key_passphrase = ReadPassphrase(
        "No PEM private key passphrase was given. Please enter it now:");
  }
  if (IsSet(pkcs12_file) && pkcs12_passphrase == "-") {
    pkcs12_passphrase = ReadPassphrase(
        "No PKCS#12 certificate passphrase was given. Please enter it now:");
  }
}

Options::SslSources Options::SelectSslSources() const {
  SslSources sources;
  if (!HasAnyCertificate()) return sources;
  sources.enabled = true;
  sources.negotiate_mode = NegotiateEncryption().IsEnabled();
  if (HasPkcs12File()) {
    sources.pkcs12_file = pkcs12_file;
    sources.pkcs12_passphrase = pkcs12_passphrase;
  } else if (HasPkcs12FromConfiguration()) {
    sources.pkcs12 = pkcs12;
  } else if (HasPemFromFiles()) {
    sources.ca_file = ca_file;
    sources.cert_file = cert_file;
    sources.key_file = key_file;
    sources.key_passphrase = key_passphrase;
  } else if (HasPemFromConfiguration()) {
    sources.ca = ca;
    sources.cert = cert;
    sources.key = key;
  } else if (HasCaOnlyFromConfiguration()) {
    sources.ca = ca;
  } else if (HasCaOnlyFromFile()) {
    sources.ca_file = ca_file;
  } else {
    throw InvalidCommandLineParametersException(
        "Unexpected combination of SSL options");
  }
  return sources;
}

std::shared_ptr<rpc::SSLOptions> Options::CreateSSLOptions() const {
  SslSources s = SelectSslSources();
  return std::make_shared<rpc::SSLOptions>(
      s.enabled, std::move(s.ca_file), std::move(s.cert_file),
      std::move(s.key_file), std::move(s.key_passphrase),
      std::move(s.pkcs12_file), std::move(s.pkcs12_passphrase), s.ca, s.cert,
      s.key, std::move(s.pkcs12), s.negotiate_mode);
}

RPCOptions Options::CreateRPCOptions() const {
  RPCOptions options;
  options.retry_mode = ParseRpcRetryMode(rpc_retry_mode);
  options.max_attempts = max_attempts;
  options.retry_delay_s = retry_delay;
  options.request_timeout_s = request_timeout_s_;
  options.reserved_flag = false;
  options.ssl_enabled = false;
  options.net_backend = &net_backend;
  options.preferred_subnets =
      SplitString(prefer_ip_subnets, ",", /*skip_empty=*/true);
  return options;
}

void Options::PrintStartupBanner() const {
  VN_LOG(kLogInfo) << "mount.varnelo " << version_;
  if (IsSet(uuid)) VN_LOG(kLogInfo) << "Client UUID: " << uuid;
  if (registry_addresses_.size() == 1) {
    VN_LOG(kLogInfo) << "Registry: " << registry_addresses_[0];
  } else {
    for (size_t i = 0; i < registry_addresses_.size(); ++i) {
      VN_LOG(kLogInfo) << "Registry " << i + 1 << ": "
                       << registry_addresses_[i];
    }
  }
  if (IsSet(volume_)) VN_LOG(kLogInfo) << "Volume: " << volume_;
}

}  // namespace varnelo
