// Copyright the libvarnelo authors.
//
// Which status pages take long to render, learnt from their renders.
//
// The HTTP server renders a page on its event loop when the page is quick
// (handing it to another thread would cost more than the page) and beside
// the loop when it is slow, so that it holds up only its own client. A
// page is the first segment of the request path ("/log" for "/log/json"),
// so that sub-paths share their page's verdict. A page nobody has seen
// render slowly counts as quick. One render of kSlowRender or more marks
// its page slow; the page's cost then follows its renders (a moving
// average) and it counts as quick again once that falls below half of
// kSlowRender, so that one render stalled by a busy machine does not move
// a quick page for long.
//
// Only slow pages are remembered, at most kMaxPages of them: what a client
// asks for cannot grow the table, since a path that names no page answers
// at once.
//
// Thread-safety: every method may be called from any thread; the event
// loops of the HTTP server share one table, so that a page found slow on
// one loop is handed off on all of them. While no page is slow, which is
// the usual case, neither call takes the lock.

#ifndef VARNELO_UTIL_STATUS_PAGE_RENDER_COSTS_H_
#define VARNELO_UTIL_STATUS_PAGE_RENDER_COSTS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class PageRenderCosts {
 public:
  static constexpr std::chrono::microseconds kSlowRender{1000};
  static constexpr size_t kMaxPages = 256;

  // True when the page of `path` is to be rendered beside the event loop.
  bool IsSlow(std::string_view path) const EXCLUDES(mu_);
  // Notes how long one render of `path` took.
  void Record(std::string_view path, std::chrono::nanoseconds took)
      EXCLUDES(mu_);

  // "/log" for "/log/json" and for "/log"; "/" for "/".
  static std::string_view PageOf(std::string_view path);

 private:
  mutable Mutex mu_;
  // Slow pages and the moving average of their renders.
  std::map<std::string, std::chrono::nanoseconds, std::less<>> slow_
      GUARDED_BY(mu_);
  // slow_.size(), read without the lock: a stale value only delays by a
  // render or two when a page moves.
  std::atomic<size_t> slow_pages_{0};
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_STATUS_PAGE_RENDER_COSTS_H_
