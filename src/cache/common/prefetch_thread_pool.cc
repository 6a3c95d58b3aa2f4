// Copyright the libvarnelo authors.

#include "cache/common/prefetch_thread_pool.h"

#include <algorithm>

#include "cache/common/cache_tunables.h"

namespace varnelo {

ThreadPoolExecutor* GetPrefetchThreadPool() {
  // A pool without threads would hold every queued prefetch for ever.
  return GetStaticThreadPool("prefetch", std::max(1, threads_prefetch.Get()));
}

}  // namespace varnelo
