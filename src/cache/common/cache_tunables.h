// Copyright the libvarnelo authors.
//
// The named tunables of the object cache and its storage I/O, and the
// feature flag of piggy-backed truncates on encrypted writes. All exist
// from the library's load on; read each at its point of use (Get()), since
// the options and the registry's overrides may change them after load.
//
// Thread-safety: values are relaxed atomics; read from any thread.

#ifndef VARNELO_CACHE_COMMON_CACHE_TUNABLES_H_
#define VARNELO_CACHE_COMMON_CACHE_TUNABLES_H_

#include "base/feature_flag.h"
#include "base/global_constant.h"

namespace varnelo {

// "disable-quorum-read": never read the file size with a quorum read.
extern GlobalConstant<bool> disable_quorum_read;
// "send-direct-flag": set `direct` on data-service writes.
extern GlobalConstant<bool> send_direct_flag;
// "enable-experimental-pagecache-injection".
extern GlobalConstant<bool> enable_experimental_pagecache_injection;
// "force-block-level-caching".
extern GlobalConstant<bool> force_block_level_caching;
// "quorum-read-file-size-limit": the most bytes a quorum read asks for.
extern GlobalConstant<int> quorum_read_file_size_limit;
// "verify-crc-after-read": check every read block against its CRC.
extern GlobalConstant<bool> verify_crc_after_read;
// "threads.pagecache": size of the pool "pagecache".
extern GlobalConstant<int> threads_pagecache;
// "force-block-caching-up-to-bytes": a first I/O shorter than this caches
// block by block.
extern GlobalConstant<int> force_block_caching_up_to_bytes;
// "cache-cleanup-interval-s".
extern GlobalConstant<long> cache_cleanup_interval_s;
// "evict-prefetched-data-timeout-s".
extern GlobalConstant<long> evict_prefetched_data_timeout_s;
// "cache-cleanup-dirty-data-timeout-s".
extern GlobalConstant<int> cache_cleanup_dirty_data_timeout_s;
// "cache-cleanup-bypass-switcher-timeout-s".
extern GlobalConstant<int> cache_cleanup_bypass_switcher_timeout_s;
// "cache-max-writeback-delay-ms".
extern GlobalConstant<long> cache_max_writeback_delay_ms;
// "cache-max-dirty-objects".
extern GlobalConstant<long> cache_max_dirty_objects;
// "cache-max-unsynced-copy-bytes": per stripe, the bytes of writes since
// the last sync that the stripe keeps a copy of, to send them again when a
// restart of the data service lost them; past it, such a loss fails the
// sync.
extern GlobalConstant<long> cache_max_unsynced_copy_bytes;
// "pagecache-injection-threshold-bytes".
extern GlobalConstant<int> pagecache_injection_threshold_bytes;
// "enable-unaligned-direct-io": unaligned writes go to the data service as
// they are, which does the read-modify-write itself.
extern GlobalConstant<bool> enable_unaligned_direct_io;
// "threads.prefetch": size of the pool "prefetch".
extern GlobalConstant<int> threads_prefetch;

// "encryption_piggyback_truncate_on_write", on by default.
extern FeatureFlag encryption_piggyback_truncate_on_write;

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_CACHE_TUNABLES_H_
