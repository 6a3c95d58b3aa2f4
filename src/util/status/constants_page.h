// Copyright the libvarnelo authors.
//
// The hidden page "/constants": every named tunable with its default and
// current value, the changed ones in bold. Read-only.
//
// Thread-safety: reads each tunable once per row through its own
// synchronisation; no state of its own.

#ifndef VARNELO_UTIL_STATUS_CONSTANTS_PAGE_H_
#define VARNELO_UTIL_STATUS_CONSTANTS_PAGE_H_

#include <string>

#include "base/status_server_page.h"

namespace varnelo {

class GlobalConstantStatusPage : public StatusServerPage {
 public:
  GlobalConstantStatusPage();

  std::string GenerateStatusPage(const std::string& sub_path) override;
  bool IsHidden() override;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_STATUS_CONSTANTS_PAGE_H_
