// Copyright the libvarnelo authors.
//
// The mount options: the client's option table (options/options.h) plus the
// mount's own switches, the "-o" values meant for the kernel's FUSE layer,
// two positional arguments (volume URL and mount point), a usage text and
// extra checks. The library context parses its arguments, the environment
// and the configuration files through this table, so an option that neither
// table knows stops start-up:
//
//   FuseOptions options;
//   options.Parse(arguments, true);   // InvalidCommandLineParametersException
//
// The library never mounts: GetFuseArguments serves the mount client only,
// while the extended-attribute and permission flags are read by the
// adapters.
//
// Thread-safety: as the base table: filled on the start-up thread, then
// only read.

#ifndef VARNELO_POSIX_FUSE_OPTIONS_H_
#define VARNELO_POSIX_FUSE_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "options/options.h"

namespace varnelo {

class FuseOptions : public Options {
 public:
  FuseOptions();
  explicit FuseOptions(bool official_release);
  ~FuseOptions() override;

  // The usage header, the "Options" group with the extended-attribute
  // paragraph, then the base usage text.
  std::string GetUsage() override;
  bool ReaddirIncludesAcls() override { return readdir_includes_acls_; }
  // Both always return an empty list: a token that neither table knows
  // fails with InvalidCommandLineParametersException.
  std::vector<std::string> ParseArguments(int argc,
                                          const char* const* argv) override;
  std::vector<std::string> ParseArgumentList(
      const std::vector<std::string>& arguments) override;
  void Validate() override;

  // The arguments handed to FUSE by the mount client.
  std::vector<std::string> GetFuseArguments() const;

  bool user_xattr_ = true;
  bool no_default_permissions = false;
  bool default_permissions_ = true;
  bool foreground = false;
  bool private_ = false;
  bool no_fsname_prefix = false;
  // The "-o" values; after parsing only those left for FUSE.
  std::vector<std::string> options;
  bool highlevel = false;
  bool sloppy_ = false;
  bool no_mtab = false;
  bool fake = false;
  bool verbose = false;
  // Set by no option: -1 sends the caller's own umask.
  int32_t fixed_umask_ = -1;
  bool readdir_includes_acls_ = false;
  bool auto_invalidate_data = false;
  bool disable_xattrs = false;

 private:
  // Parses the tokens the base table left with the mount's options and
  // positional arguments; unknown options are errors.
  void ParseMountArguments(const std::vector<std::string>& tokens);
  // Recomputes `options` from the stored "-o" values.
  void ApplyStoredFuseOptions();
  // Gives each "-o" part to the base table and the mount switches; returns
  // the parts that neither takes, for FUSE.
  std::vector<std::string> ApplyFuseOptionValues(
      const std::vector<std::string>& parts);

  boost::program_options::variables_map mount_values_;
  boost::program_options::options_description options_group_;
  boost::program_options::options_description advanced_group_;
  const std::string usage_text_;
};

}  // namespace varnelo

#endif  // VARNELO_POSIX_FUSE_OPTIONS_H_
