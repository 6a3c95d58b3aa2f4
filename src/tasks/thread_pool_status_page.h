// Copyright the libvarnelo authors.
//
// The page "/threadpools" ("Thread pools"): one table row per live thread
// pool with its name, thread count, running and queued tasks, in the order
// the pools were made. "/threadpools/json" gives the same rows as
//
//   {"thread_pools": [{"name": "default", "threads": 24,
//                      "running_tasks": 1, "queued_tasks": 0}, ...]}
//
// Thread-safety: stateless; each render reads every pool's counters under
// that pool's lock, so a row is consistent but the rows are not one
// instant.

#ifndef VARNELO_TASKS_THREAD_POOL_STATUS_PAGE_H_
#define VARNELO_TASKS_THREAD_POOL_STATUS_PAGE_H_

#include <string>

#include "base/status_server_page.h"

namespace varnelo {

class ThreadPoolStatusPage : public StatusServerPage {
 public:
  // The process-wide page; never destroyed, so a status server may keep it
  // registered until the process ends.
  static ThreadPoolStatusPage* Get();

  ThreadPoolStatusPage();

  PageFormat GetFormat(const std::string& sub_path) override;
  std::string GenerateStatusPage(const std::string& sub_path) override;
  std::string GenerateJson(const std::string& sub_path) override;
};

}  // namespace varnelo

#endif  // VARNELO_TASKS_THREAD_POOL_STATUS_PAGE_H_
