// Copyright the libvarnelo authors.
//
// The status page "/pattern_detector_config" ("Pattern Detector Config"):
// the configuration of the stream-based pattern detector in use, as JSON in
// the format of its configuration file (without "stream_config"), indented
// by 2. The page is left out of the landing page's menu.
//
//   status_server->Register(PatternDetectorConfigStatusPage::Get());
//
// Thread-safety: the page shows a configuration that is only read after it
// was built; it may be rendered on any thread.

#ifndef VARNELO_FILE_PATTERN_DETECTOR_CONFIG_STATUS_PAGE_H_
#define VARNELO_FILE_PATTERN_DETECTOR_CONFIG_STATUS_PAGE_H_

#include <string>

#include "base/status_server_page.h"

namespace varnelo {

class PatternDetectorConfigStatusPage : public StatusServerPage {
 public:
  // The process-wide page, made on first use, never destroyed.
  static PatternDetectorConfigStatusPage* Get();

  PatternDetectorConfigStatusPage();

  PageFormat GetFormat(const std::string& sub_path) override;
  std::string GenerateJson(const std::string& sub_path) override;
  bool IsHidden() override;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_PATTERN_DETECTOR_CONFIG_STATUS_PAGE_H_
