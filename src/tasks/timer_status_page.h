// Copyright the libvarnelo authors.
//
// The page "/timers" ("Timers"): one table row per timer scheduled on the
// process-wide timer wheel with its name and the milliseconds until it is
// due, soonest first. A timer already due but not yet handed to its pool
// shows a negative time. "/timers/json" gives the same rows as
//
//   {"timers": [{"name": "PeriodicLogFlush", "due_in_ms": 9500}, ...]}
//
// When the process-wide timer executor is no timer wheel the page lists no
// timers.
//
// Thread-safety: stateless; each render copies the wheel's schedule under
// the wheel's lock.

#ifndef VARNELO_TASKS_TIMER_STATUS_PAGE_H_
#define VARNELO_TASKS_TIMER_STATUS_PAGE_H_

#include <string>

#include "base/status_server_page.h"

namespace varnelo {

class TimerStatusPage : public StatusServerPage {
 public:
  // The process-wide page; never destroyed, so a status server may keep it
  // registered until the process ends.
  static TimerStatusPage* Get();

  TimerStatusPage();

  PageFormat GetFormat(const std::string& sub_path) override;
  std::string GenerateStatusPage(const std::string& sub_path) override;
  std::string GenerateJson(const std::string& sub_path) override;
};

}  // namespace varnelo

#endif  // VARNELO_TASKS_TIMER_STATUS_PAGE_H_
