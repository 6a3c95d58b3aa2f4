// Copyright the libvarnelo authors.
//
// The page "/connections" ("Connections"): every endpoint of every endpoint
// monitor of the process with its verdict, the age of the service behind
// it, its requests in flight and, per connection, the kernel's TCP figures
// and how the connection is secured; "/connections/json" serves the same
// as JSON (one element per monitor). Monitors register themselves on
// construction and leave on destruction.
//
// Host, target, cipher and certificate texts come from outside and are
// HTML-escaped; no key or secret is ever shown.
//
// Thread-safety: mutex_ serialises renderings and the registration of
// monitors, so a monitor being destroyed waits for a rendering to end.
// Lock order: mutex_, then a stripe of a monitor's map, then an endpoint's
// mutex.

#ifndef VARNELO_NET_ENDPOINT_MONITOR_STATUS_PAGE_H_
#define VARNELO_NET_ENDPOINT_MONITOR_STATUS_PAGE_H_

#include <set>
#include <string>

#include "base/status_server_page.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

class EndpointMonitor;

class EndpointMonitorStatusPage : public StatusServerPage {
 public:
  // The process-wide page, made on first use and never destroyed.
  static EndpointMonitorStatusPage* Get();

  EndpointMonitorStatusPage();
  ~EndpointMonitorStatusPage() override;

  void RegisterMonitor(EndpointMonitor* monitor) EXCLUDES(mutex_);
  void UnregisterMonitor(EndpointMonitor* monitor) EXCLUDES(mutex_);

  std::string GetCss() override;
  // JSON for exactly "/json", the HTML page otherwise.
  PageFormat GetFormat(const std::string& sub_path) override;
  std::string GenerateStatusPage(const std::string& sub_path) override
      EXCLUDES(mutex_);
  std::string GenerateJson(const std::string& sub_path) override
      EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::set<EndpointMonitor*> monitors_ GUARDED_BY(mutex_);
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_ENDPOINT_MONITOR_STATUS_PAGE_H_
