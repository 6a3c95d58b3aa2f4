// Copyright the libvarnelo authors.
//
// The hidden page "/nfs": the ends of the NFS gateway's configuration and
// log files at their default paths.
//
// Thread-safety: no state; each request reads the files afresh.

#ifndef VARNELO_UTIL_STATUS_NFS_STATUS_PAGE_H_
#define VARNELO_UTIL_STATUS_NFS_STATUS_PAGE_H_

#include <cstdint>
#include <string>

#include "base/status_server_page.h"

namespace varnelo {

class NfsStatusPage : public StatusServerPage {
 public:
  static constexpr char kConfigPath[] = "/etc/varnelo/nfs.cfg";
  static constexpr char kLogPath[] = "/var/log/varnelo/nfs.log";
  static constexpr int64_t kTailBytes = 51200;

  NfsStatusPage();

  std::string GenerateStatusPage(const std::string& sub_path) override;
  bool IsHidden() override;

  // A header line naming the file and its size, an empty line, then the
  // last max_bytes bytes of the file line by line, each followed by a
  // newline. Never reads more than max_bytes, even from a growing file.
  // The text is raw file content: escape it before it goes into HTML.
  static std::string ReadFileTail(const std::string& path, int64_t max_bytes);
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_STATUS_NFS_STATUS_PAGE_H_
