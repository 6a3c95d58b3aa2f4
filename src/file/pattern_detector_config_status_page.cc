// Copyright the libvarnelo authors.

#include "file/pattern_detector_config_status_page.h"

#include <nlohmann/json.hpp>

#include "base/no_destructor.h"
#include "file/pattern_detector_ng_config.h"

namespace varnelo {

namespace {

constexpr int kJsonIndent = 2;

}  // namespace

PatternDetectorConfigStatusPage* PatternDetectorConfigStatusPage::Get() {
  static NoDestructor<PatternDetectorConfigStatusPage> page;
  return page.get();
}

PatternDetectorConfigStatusPage::PatternDetectorConfigStatusPage()
    : StatusServerPage("/pattern_detector_config", "Pattern Detector Config") {}

PageFormat PatternDetectorConfigStatusPage::GetFormat(const std::string&) {
  return kJson;
}

std::string PatternDetectorConfigStatusPage::GenerateJson(const std::string&) {
  return PatternDetectorConfigToJson(GetPatternDetectorConfig())
      .dump(kJsonIndent);
}

bool PatternDetectorConfigStatusPage::IsHidden() { return true; }

}  // namespace varnelo
