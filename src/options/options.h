// Copyright the libvarnelo authors.
//
// The client's option table. It declares every option the client
// understands (on Boost.Program_options), keeps each option's value in a
// public member named after it, and carries what later steps derive from
// them: the registry addresses, the effective volume name and mount point,
// and the path inside the volume.
//
//   FuseOptions options;                       // the derived mount table
//   options.Parse(arguments, /*read_default_config_file=*/true);
//   auto ssl = options.CreateSSLOptions();
//   RPCOptions rpc = options.CreateRPCOptions();
//
// Sources and precedence: the argument list given to Parse, then the words
// of VARNELO_CLIENT_OPTIONS, then the file named by `cfg`, then the default
// configuration file. A value a source gives explicitly is final; a later
// source cannot change it. Defaults are provisional.
//
// Secrets: the passphrase and key options are never shown. Their defaults
// are shown redacted in the usage text, configuration-file errors that
// would quote them are redacted, and the passphrase prompt does not echo.
//
// Thread-safety: construction, parsing and validation run on the thread
// that starts the library, before any other thread sees the table;
// afterwards the table is only read, from any thread, without locks. The
// RPC settings refer to `net_backend`, so the table outlives them.

#ifndef VARNELO_OPTIONS_OPTIONS_H_
#define VARNELO_OPTIONS_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "net/ssl_options.h"
#include "rpc/common/rpc_options.h"

namespace varnelo {

inline constexpr char kDefaultConfigFile[] = "/etc/varnelo/client.cfg";
inline constexpr char kClientOptionsEnvironmentVariable[] =
    "VARNELO_CLIENT_OPTIONS";
// The smallest object cache the client accepts: 128 MiB.
inline constexpr int64_t kMinimumObjectCacheSizeBytes = 134217728;

class Options {
 public:
  // Answers a passphrase prompt: the prompt text in, the line typed out
  // (nothing at the end of input).
  using PassphraseReader =
      std::function<std::optional<std::string>(const std::string& prompt)>;

  Options();
  // `official_release` decides where the two crash-report switches are
  // listed and the default of allow-minidump-upload.
  explicit Options(bool official_release);
  virtual ~Options();

  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // The visible groups rendered as usage text.
  virtual std::string GetUsage();
  // Whether directory listings ask for the entries' ACLs; no option sets it.
  virtual bool ReaddirIncludesAcls() { return false; }
  // Parse one source and return its unrecognised tokens, each as given.
  // ParseArguments skips argv[0] and sets no_arguments_ when argc is 1.
  // Throws InvalidCommandLineParametersException.
  virtual std::vector<std::string> ParseArguments(int argc,
                                                  const char* const* argv);
  virtual std::vector<std::string> ParseArgumentList(
      const std::vector<std::string>& arguments);
  // Throws InvalidCommandLineParametersException.
  virtual void Validate();

  // Adds every option to its group and composes the descriptions, once.
  void BuildOptionTable();
  // The groups of the complete description in parse order, "Internal
  // Options" last; builds the table if needed.
  std::vector<const boost::program_options::options_description*>
  OptionGroups();

  // The library's road: the list, VARNELO_CLIENT_OPTIONS, then FinishParse.
  void Parse(const std::vector<std::string>& arguments,
             bool read_default_config_file);
  // A process's own arguments: as Parse, then the passphrases are scrubbed
  // from argv.
  void ParseCommandLine(int argc, char** argv, bool read_default_config_file);
  // As ParseCommandLine without the environment variable; returns the
  // unrecognised tokens of the arguments.
  std::vector<std::string> ParseCommandLineKeepUnrecognized(
      int argc, char** argv, bool read_default_config_file);
  void AddEnvironmentOptions();
  // Configuration files, addresses, passphrase prompts, the crash-report
  // switch, feature flags and validation.
  void FinishParse(bool read_default_config_file);
  // Reads one configuration file; an optional file that cannot be opened
  // is skipped silently.
  void ReadConfigFile(const std::string& path, bool required);
  // Overwrites every argument after the first that contains the passphrase
  // in use with zero bytes, so that it leaves the process list.
  void ScrubPassphrasesFromArguments(int argc, char** argv) const;

  // Registry addresses, volume name, mount point and path prefix from
  // `registry`, `volume_name`, `mount_point` and the volume URL.
  void ParseUrls();
  // Splits a volume URL into addresses, volume and path.
  static void ParseVolumeUrl(const std::string& volume_url,
                             const std::string& default_scheme,
                             uint16_t default_port, struct PbrpcUrl* url);
  // A volume URL beginning with "//" names the multi-tenant root.
  void RewriteTenantRootUrl();

  void CheckCertificateOptions() const;
  void CheckTlsOptions() const;
  void PromptForPassphrases();
  // The TLS settings of the first certificate source that applies.
  std::shared_ptr<rpc::SSLOptions> CreateSSLOptions() const;
  // The values CreateSSLOptions hands to the TLS settings, in their
  // constructor's order.
  struct SslSources {
    bool enabled = false;
    std::string ca_file, cert_file, key_file, key_passphrase, pkcs12_file,
        pkcs12_passphrase, ca, cert, key, pkcs12;
    bool negotiate_mode = false;
  };
  SslSources SelectSslSources() const;
  RPCOptions CreateRPCOptions() const;
  void PrintStartupBanner() const;

  bool HasPemFromConfiguration() const;
  bool HasPemFromFiles() const;
  bool HasPkcs12FromConfiguration() const;
  bool HasPkcs12File() const;
  bool HasCaOnlyFromFile() const;
  bool HasCaOnlyFromConfiguration() const;
  bool HasAnyCertificate() const;

  // For tests: where the default configuration file is read from, and who
  // answers the passphrase prompts (by default the terminal, and only when
  // standard input is one).
  void set_default_config_file(const std::string& path) {
    default_config_file_ = path;
  }
  void set_passphrase_reader(PassphraseReader reader) {
    passphrase_reader_ = std::move(reader);
  }

  // The default of `cache-size` for a machine with `usable_memory` bytes:
  // 128M below 640 MiB, else a fifth of it in whole MiB, e.g. "1638M".
  static std::string DefaultCacheSizeText(int64_t usable_memory);

  // --- Derived settings ---------------------------------------------------
  std::string volume_url_;
  std::vector<std::string> registry_addresses_;  // "host:port"
  std::string volume_;
  std::string mount_point_;
  std::string canonical_mount_point_;
  std::string path_prefix_;

  // --- Options, named after them ------------------------------------------
  std::string registry;
  std::string volume_name;
  std::string mount_point;
  std::string log_level = "WARN";
  std::string log_file_path;
  std::string cfg;
  std::string uuid;
  bool help = false;
  bool no_arguments_ = false;
  bool version = false;
  std::string hostname;
  std::string prefer_ip_subnets;
  std::string cache_size;
  int32_t metadata_cache_size = -1;
  int32_t metadata_cache_ttl_s = 10;
  int32_t readdir_chunk_size = 1024;
  bool cache_mappings = true;
  bool no_volume_list = false;
  bool no_statuspage_server = false;
  bool no_metric_pushes = false;
  bool no_timesync = false;
  bool no_atime = false;
  std::string features;
  std::string http_bind_address;
  int32_t http_port = 0;
  int32_t max_attempts = 0;
  int32_t retry_delay = 10;
  int32_t connect_timeout = 2;
  int32_t request_timeout_s_ = 600;  // no option sets it
  int32_t linger_timeout = 1200;
  bool interactive = false;
  std::string rpc_retry_mode = "undefined";
  bool nofscheck = false;
  std::string minidump_path;
  bool allow_minidump_upload;
  bool disallow_minidump_upload = false;
  bool multi_tenant = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string key_passphrase;
  std::string pkcs12_file;
  std::string pkcs12_passphrase;
  std::string ca;
  std::string cert;
  std::string key;
  std::string pkcs12;
  bool enable_access_contexts = false;
  std::string as_user;
  std::string net_backend = "asio";
  uint64_t limit_nofile = 0;

  const std::string version_;

 protected:
  // The parse shared by ParseArguments and ParseArgumentList, without the
  // virtual dispatch.
  std::vector<std::string> ParseTokens(const std::vector<std::string>& tokens);
  // Reads a passphrase through passphrase_reader_.
  std::string ReadPassphrase(const std::string& prompt);

  const bool official_release_;
  boost::program_options::variables_map parsed_values_;
  boost::program_options::options_description complete_;
  boost::program_options::options_description visible_;

 private:
  bool table_built_ = false;
  boost::program_options::options_description general_;
  boost::program_options::options_description optimizations_;
  boost::program_options::options_description error_handling_;
  boost::program_options::options_description ssl_;
  boost::program_options::options_description url_cfg_;
  boost::program_options::options_description ssl_cfg_;
  boost::program_options::options_description hidden_;
  std::string default_config_file_ = kDefaultConfigFile;
  PassphraseReader passphrase_reader_;
};

namespace options_internal {
// The command-line style of every parse: long names in full (no guessing),
// "--name=value" or "--name value", short options adjacent, separate or
// grouped.
int CommandLineStyle();
// The mark shown in place of a secret.
inline constexpr char kRedacted[] = "<redacted>";
// A byte count from text: the leading number (leading blanks allowed), its
// integer part times 1048576 when the text holds "M" or "m" anywhere, else
// times 1073741824 when it holds "G" or "g", else as it is; 1.5G is
// 1073741824. Throws std::invalid_argument("stod") without a leading
// number and std::out_of_range for values beyond 64 bits.
int64_t ParseSize(const std::string& text);
}  // namespace options_internal

}  // namespace varnelo

#endif  // VARNELO_OPTIONS_OPTIONS_H_
