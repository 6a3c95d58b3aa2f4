// Copyright the libvarnelo authors.
//
// The process-wide pool "prefetch" on which the segments' prefetch tasks
// and the stripe caches' prefetch-queue handlers run, shared by all caches.
//
// Thread-safety: may be called from any thread.

#ifndef VARNELO_CACHE_COMMON_PREFETCH_THREAD_POOL_H_
#define VARNELO_CACHE_COMMON_PREFETCH_THREAD_POOL_H_

#include "tasks/thread_pool_executor.h"

namespace varnelo {

// Made on first use with "threads.prefetch" threads (at least one) and kept
// for the process's life.
ThreadPoolExecutor* GetPrefetchThreadPool();

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_PREFETCH_THREAD_POOL_H_
