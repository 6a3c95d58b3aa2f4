// Copyright the libvarnelo authors.

#include "util/status/page_render_costs.h"

namespace varnelo {

std::string_view PageRenderCosts::PageOf(std::string_view path) {
  size_t slash = path.find('/', 1);
  return slash == std::string_view::npos ? path : path.substr(0, slash);
}

bool PageRenderCosts::IsSlow(std::string_view path) const {
  return !slow_.empty() && slow_.find(PageOf(path)) != slow_.end();
}

void PageRenderCosts::Record(std::string_view path,
                             std::chrono::nanoseconds took) {
  std::string_view page = PageOf(path);
  auto it = slow_.find(page);
  if (it == slow_.end()) {
    if (took >= kSlowRender && slow_.size() < kMaxPages) {
      slow_.emplace(std::string(page), took);
    }
    return;
  }
  // A quarter of each new render: a few quick renders outweigh one slow.
  it->second += (took - it->second) / 4;
  if (it->second < kSlowRender / 2) slow_.erase(it);
}

}  // namespace varnelo
