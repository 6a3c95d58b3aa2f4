// Copyright the libvarnelo authors.
//
// The page "/buffers" ("Buffer Pools"): the counters of the global buffer
// pool as one table, a row per size class and a row for unpooled buffers,
// so that operators see how many buffers of each size exist, how many are
// free and how often the pool had to create or drop buffers.
//
// Thread-safety: stateless; each render reads the pool's atomic counters.
// The page may only be rendered while a global pool is active.

#ifndef VARNELO_NET_BUFFER_POOL_STATUS_PAGE_H_
#define VARNELO_NET_BUFFER_POOL_STATUS_PAGE_H_

#include <string>
#include <vector>

#include "base/status_server_page.h"
#include "net/buffer_pool.h"

namespace varnelo {

class BufferPoolStatusPage : public StatusServerPage {
 public:
  // The process-wide page, made on first use and never destroyed, so a
  // status server may keep it registered until the process ends.
  static BufferPoolStatusPage* Get();

  BufferPoolStatusPage();
  ~BufferPoolStatusPage() override;

  std::string GenerateStatusPage(const std::string& sub_path) override;
};

// The page's table for the given rows.
std::string RenderBufferPoolTable(
    const std::vector<BufferPoolStatistics>& rows);

}  // namespace varnelo

#endif  // VARNELO_NET_BUFFER_POOL_STATUS_PAGE_H_
