// Copyright the libvarnelo authors.

#include "cache/common/cache_tunables.h"

namespace varnelo {

GlobalConstant<bool> disable_quorum_read("disable-quorum-read", false,
                                         "Disable quorum read");
GlobalConstant<bool> send_direct_flag("send-direct-flag", true,
                                      "Send direct flag with IO");
GlobalConstant<bool> enable_experimental_pagecache_injection(
    "enable-experimental-pagecache-injection", false,
    "Enable injecting data into the pagecache.");
GlobalConstant<bool> force_block_level_caching("force-block-level-caching",
                                               false,
                                               "Force block level caching.");
GlobalConstant<int> quorum_read_file_size_limit(
    "quorum-read-file-size-limit", 2097152,
    "Maximum file size to read data with quorum reads");
GlobalConstant<bool> verify_crc_after_read("verify-crc-after-read", true,
                                           "Verify CRC after read");
GlobalConstant<int> threads_pagecache(
    "threads.pagecache", 4,
    "Number of worker threads that synchronously push data into the "
    "pagecache.");
GlobalConstant<int> force_block_caching_up_to_bytes(
    "force-block-caching-up-to-bytes", 131072,
    "Do block level caching if first IO is smaller than this");
GlobalConstant<long> cache_cleanup_interval_s(
    "cache-cleanup-interval-s", 5, "Interval to cleanup object cache");
GlobalConstant<long> evict_prefetched_data_timeout_s(
    "evict-prefetched-data-timeout-s", 60, "Interval to cleanup object cache");
GlobalConstant<int> cache_cleanup_dirty_data_timeout_s(
    "cache-cleanup-dirty-data-timeout-s", 5,
    "Time after which dirty cached data is written back automatically");
GlobalConstant<int> cache_cleanup_bypass_switcher_timeout_s(
    "cache-cleanup-bypass-switcher-timeout-s", 5,
    "Time after witch unused bypass switchers are removed");
GlobalConstant<long> cache_max_writeback_delay_ms(
    "cache-max-writeback-delay-ms", 1000,
    "Maximum time that a writeback may be delayed after the last access of "
    "the object before creating backpressure and synchronously writing it "
    "back.");
GlobalConstant<long> cache_max_dirty_objects(
    "cache-max-dirty-objects", 600,
    "Maximum number of dirty objects that the cache can hold.");
GlobalConstant<long> cache_max_unsynced_copy_bytes(
    "cache-max-unsynced-copy-bytes", 32L << 20,
    "Bytes of unsynced writes per stripe kept to send again when a restart "
    "of the data service lost them.");
GlobalConstant<int> pagecache_injection_threshold_bytes(
    "pagecache-injection-threshold-bytes", 6553600,
    "Do not inject the fastread object if it is smaller than this.");
GlobalConstant<bool> enable_unaligned_direct_io(
    "enable-unaligned-direct-io", true,
    "Offloads read-modify-write cycles for unaligned write to data service");
GlobalConstant<int> threads_prefetch(
    "threads.prefetch", 192, "Number of threads for the prefetch executor");

FeatureFlag encryption_piggyback_truncate_on_write(
    "encryption_piggyback_truncate_on_write", true);

}  // namespace varnelo
