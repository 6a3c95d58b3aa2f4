// Copyright the libvarnelo authors.
//
// The root status page: the menu of the registered pages beside a table of
// the client's identity and state, and at "/json" the list of page paths.
//
// Thread-safety: rendering copies the metric texts out of a registry
// snapshot while it holds a MetricRegistry::ReadScope (so no metric is
// destroyed under it; the rendering thread must not destroy one meanwhile)
// and reads the status server through its own lock; the page holds no
// mutable state.

#ifndef VARNELO_UTIL_STATUS_HTTP_LANDING_PAGE_H_
#define VARNELO_UTIL_STATUS_HTTP_LANDING_PAGE_H_

#include <map>
#include <string>

#include "util/status/status_server.h"
#include "base/status_server_page.h"

namespace varnelo {

class Metric;

class HttpLandingPage : public StatusServerPage {
 public:
  // status_server is not owned and must outlive the page.
  HttpLandingPage(StatusServer* status_server, const std::string& uri,
                  const std::string& client_uuid, bool show_hidden);

  PageFormat GetFormat(const std::string& sub_path) override;
  std::string GenerateStatusPage(const std::string& sub_path) override;
  std::string GenerateJson(const std::string& sub_path) override;
  bool IsHidden() override;

 private:
  StatusServer* const status_server_;
  const std::string client_uuid_;
  const bool show_hidden_;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_STATUS_HTTP_LANDING_PAGE_H_
