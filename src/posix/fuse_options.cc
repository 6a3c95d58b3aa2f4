// Copyright the libvarnelo authors.

#include "posix/fuse_options.h"

#include <sstream>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "base/version.h"
#include "options/option_error.h"

namespace po = boost::program_options;

namespace varnelo {
namespace {

const unsigned kLineLength = po::options_description::m_default_line_length;

constexpr char kUsageHeader[] =
    "mount.varnelo: Mounts a Varnelo volume.\n\nUsage: \n\tmount.varnelo "
    "[options] [[<dir-host>[:port]/]<volume-name> [<mount point>]]\n\n  "
    "Example: mount.varnelo localhost/myVolume ~/mnt\n";
constexpr char kAclParagraph[] =
    "ACL and extended attributes Support:\n  -o nouser_xattr   Enable user "
    "defined extended attributes.";

po::typed_value<bool>* Switch(bool* member) {
  return po::value<bool>(member)->zero_tokens();
}

// The option parser quotes the whole token of an unknown option, which may
// carry a secret ("--key-pasphrase=..."): only its name is shown.
std::string UnknownOptionMessage(const po::unknown_option& error) {
  std::string token = error.get_option_name();
  token = token.substr(0, token.find('='));
  return "unrecognised option '" + token + "'";
}

}  // namespace

FuseOptions::FuseOptions() : FuseOptions(IsOfficialRelease()) {}

FuseOptions::FuseOptions(bool official_release)
    : Options(official_release),
      options_group_("Options", kLineLength, kLineLength / 2),
      advanced_group_("Advanced Fuse Options", kLineLength, kLineLength / 2),
      usage_text_(kUsageHeader) {
  options_group_.add_options()("foreground,f", Switch(&foreground),
                               "Do not fork into background.")(
      "options,o", po::value<std::vector<std::string>>(&options),
      "Passes '-o <option>' to Fuse.")(
      "no-default-permissions", Switch(&no_default_permissions),
      "Do not pass -o default_permissions to Fuse. (default_permissions is "
      "set by default).")("auto-invalidate-data", Switch(&auto_invalidate_data),
                          "Configure fuse to rely less on cached metadata.")(
      "private", Switch(&private_),
      "Don't allow other users to access the mount point (i.e. don't set -o "
      "allow_other)")(
      "no-fsname-prefix", Switch(&no_fsname_prefix),
      "Do not prefix the filesystem name with 'varnelo@'. Required for oVirt "
      "compatibility. Will be default in future releases.")(
      "disable-xattrs", Switch(&disable_xattrs),
      "Completely disable extended attributes for maximum IOPS performance.")(
      "verbose,v", Switch(&verbose),
      "Verbose logging. This is the same as '--log-level INFO'.")(
      ",s", Switch(&sloppy_),
      "Sloppy mount options. For mount compatibility. Unknown options are "
      "passed to Fuse.")(
      "no-mtab,n", Switch(&no_mtab),
      "Do not change mtab. For mount compatibility. Currently ignored.")(
      "fake,F", Switch(&fake),
      "Do everything but do not execute the mount itself.");
  options_group_.add(
      po::options_description(kAclParagraph, kLineLength, kLineLength / 2));
  advanced_group_.add_options()(
      "highlevel", Switch(&highlevel),
      "Use FUSE's highlevel API (worse concurrency).");
}

FuseOptions::~FuseOptions() = default;

std::string FuseOptions::GetUsage() {
  std::ostringstream usage;
  usage << usage_text_ << "\n" << options_group_;
  return usage.str() + Options::GetUsage();
}

std::vector<std::string> FuseOptions::ParseArguments(int argc,
                                                     const char* const* argv) {
  ParseMountArguments(Options::ParseArguments(argc, argv));
  ApplyStoredFuseOptions();
  return {};
}

std::vector<std::string> FuseOptions::ParseArgumentList(
    const std::vector<std::string>& arguments) {
  ParseMountArguments(Options::ParseArgumentList(arguments));
  ApplyStoredFuseOptions();
  return {};
}

void FuseOptions::ParseMountArguments(const std::vector<std::string>& tokens) {
  po::options_description mount_options("Mount options", kLineLength,
                                        kLineLength / 2);
  mount_options.add_options()(
      "volume_url", po::value<std::string>(&volume_url_), "volume to mount")(
      "mount_point", po::value<std::string>(&mount_point_),
      "where to mount the volume");
  po::options_description all;
  all.add(mount_options).add(options_group_).add(advanced_group_);
  po::positional_options_description positional;
  positional.add("volume_url", 1).add("mount_point", 1);
  try {
    po::store(po::command_line_parser(tokens)
                  .options(all)
                  .positional(positional)
                  .style(options_internal::CommandLineStyle())
                  .run(),
              mount_values_);
    po::notify(mount_values_);
  } catch (const po::unknown_option& e) {
    throw InvalidCommandLineParametersException(UnknownOptionMessage(e));
  } catch (std::exception& e) {
    throw InvalidCommandLineParametersException(OptionErrorMessage(e));
  }
}

void FuseOptions::ApplyStoredFuseOptions() {
  std::vector<std::string> parts;
  for (const std::string& value : options) {
    for (std::string& part : SplitString(value, ",", /*skip_empty=*/true)) {
      parts.push_back(std::move(part));
    }
  }
  options = ApplyFuseOptionValues(parts);
}

std::vector<std::string> FuseOptions::ApplyFuseOptionValues(
    const std::vector<std::string>& parts) {
  std::vector<std::string> tokens;
  tokens.reserve(parts.size());
  for (const std::string& part : parts) tokens.push_back("--" + part);
  // The base operation itself: base options may be given as "-o name=value".
  const std::vector<std::string> rest = Options::ParseArgumentList(tokens);

  po::options_description mount_switches;
  mount_switches.add(options_group_).add(advanced_group_);
  std::vector<std::string> unknown;
  try {
    po::parsed_options parsed = po::command_line_parser(rest)
                                    .options(mount_switches)
                                    .style(options_internal::CommandLineStyle())
                                    .allow_unregistered()
                                    .run();
    po::store(parsed, mount_values_);
    po::notify(mount_values_);
    unknown = po::collect_unrecognized(parsed.options, po::include_positional);
  } catch (std::exception& e) {
    throw InvalidCommandLineParametersException(OptionErrorMessage(e));
  }
  // Applying the mount store wrote the positional volume URL back as given;
  // a tenant root must stay rewritten.
  RewriteTenantRootUrl();
  std::vector<std::string> for_fuse;
  for (const std::string& token : unknown) {
    for_fuse.push_back(token.size() >= 2 ? token.substr(2) : std::string());
  }
  return for_fuse;
}

void FuseOptions::Validate() {
  if (help || no_arguments_ || version) return;
  Options::Validate();
  if (mount_point_.empty()) {
    throw InvalidCommandLineParametersException("missing mount point.");
  }
  std::vector<std::string> kept;
  for (const std::string& entry : options) {
    if (entry == "nouser_xattr") {
      user_xattr_ = false;
    } else if (entry == "user_xattr" || entry == "_netdev" || entry == "user" ||
               entry == "users") {
      // Meant for mount(8), not for FUSE.
    } else if (entry == "intr") {
      throw InvalidCommandLineParametersException(
          "The option -o intr will be ignored as command line parameter and "
          "not passed through to Fuse. Use --interrupt-signal instead.");
    } else if (entry.starts_with("intr_signal=")) {
      throw InvalidCommandLineParametersException(
          "The option -o intr_signal will be ignored as command line parameter "
          "and not passed through to Fuse. Use --interrupt-signal instead.");
    } else {
      kept.push_back(entry);
    }
  }
  options = std::move(kept);
  if (no_default_permissions) {
    VN_LOG(kLogWarning)
        << "The kernel metadata cache has been disabled (mount option "
           "default_permissions not set). This has a performance impact and "
           "is only necessary if explicitly advised for specific use cases.";
    default_permissions_ = false;
  }
}

std::vector<std::string> FuseOptions::GetFuseArguments() const {
  if (cache_mappings) {
    VN_LOG(kLogInfo) << "Caching mappings from uid/gid to user/group name and "
                        "group membership temporarily.";
  }
  std::vector<std::string> arguments = {"-onoatime"};
  if (highlevel) arguments.push_back("-oattr_timeout=0");
  arguments.push_back(
      "-ofsname=" + std::string(no_fsname_prefix ? "" : "varnelo@") +
      ReplaceAll(volume_url_, ",", "|"));
  arguments.push_back("-osubtype=varnelo");
  return arguments;
}

}  // namespace varnelo
