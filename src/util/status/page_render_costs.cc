// Copyright the libvarnelo authors.

#include "util/status/page_render_costs.h"

namespace varnelo {

std::string_view PageRenderCosts::PageOf(std::string_view path) {
  size_t slash = path.find('/', 1);
  return slash == std::string_view::npos ? path : path.substr(0, slash);
}

bool PageRenderCosts::IsSlow(std::string_view path) const {
  if (slow_pages_.load(std::memory_order_relaxed) == 0) return false;
  MutexLock lock(&mu_);
  return slow_.find(PageOf(path)) != slow_.end();
}

void PageRenderCosts::Record(std::string_view path,
                             std::chrono::nanoseconds took) {
  if (took < kSlowRender && slow_pages_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  std::string_view page = PageOf(path);
  MutexLock lock(&mu_);
  auto it = slow_.find(page);
  if (it == slow_.end()) {
    if (took >= kSlowRender && slow_.size() < kMaxPages) {
      slow_.emplace(std::string(page), took);
      slow_pages_.store(slow_.size(), std::memory_order_relaxed);
    }
    return;
  }
  // A quarter of each new render: a few quick renders outweigh one slow.
  it->second += (took - it->second) / 4;
  if (it->second < kSlowRender / 2) {
    slow_.erase(it);
    slow_pages_.store(slow_.size(), std::memory_order_relaxed);
  }
}

}  // namespace varnelo
