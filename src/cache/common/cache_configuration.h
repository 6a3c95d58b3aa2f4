// Copyright the libvarnelo authors.
//
// CacheConfiguration: the cache settings of one open file, shared by the
// object caches of all its stripes; HealthStatus: the health names of the
// cache and of erasure-coded segments.
//
// The configuration is built at open from the file's I/O policy, the
// application's direct-I/O request, the size at open and whether the file
// is to be encrypted; the file's on-disk format is added when it is known.
// It answers the questions the cache asks on every operation: verify CRCs
// after reads, compute them before writes, cache at all, go direct, write
// synchronously, keep padding-block bookkeeping, cache by blocks or whole
// objects, allow quorum reads.
//
// An on-disk format from the metadata service that this client cannot
// serve (an unknown persistent format, or an encrypted file in a format
// without stored block lengths) is refused with VarneloException.
//
// Thread-safety: the switches that the file code turns while the file is
// open are atomics, read without locks; the caching mode is one atomic
// word; the on-disk format must be set before the caches use the
// configuration (the file does so before it hands the configuration out);
// everything else is fixed at construction.

#ifndef VARNELO_CACHE_COMMON_CACHE_CONFIGURATION_H_
#define VARNELO_CACHE_COMMON_CACHE_CONFIGURATION_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/access_pattern.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace varnelo {

// Best first; a status text built from several parts reports the worst.
enum class HealthStatus : int32_t {
  kOk = 0,
  kDegraded = 1,
  kUnavailable = 2,
  kError = 3,
};

// "OK", "DEGRADED", "UNAVAILABLE", "ERROR"; any other value fails an
// internal check.
std::string HealthStatusToString(HealthStatus status);
// The status of exactly one of the four names; any other text (also the
// names in lower case) fails the internal check "No such status".
HealthStatus HealthStatusFromString(const std::string& text);

// The base file mode of a format: 1 for V1, 2 for V2 (unencrypted only),
// 3 for V3 when encrypted, 4 for V3 when not. Throws VarneloException for
// an unknown persistent format and for an encrypted V1 or V2 file.
int32_t GetBaseFileMode(const pbrpc::OnDiskFormat& format, bool encrypted);

class CacheConfiguration {
 public:
  CacheConfiguration(const pbrpc::IoPolicy& io_policy, bool direct_requested,
                     int64_t file_size_at_open, bool encryption_requested);
  virtual ~CacheConfiguration();

  CacheConfiguration(const CacheConfiguration&) = delete;
  CacheConfiguration& operator=(const CacheConfiguration&) = delete;

  // The on-disk format's CRC method (an OnDiskFormat::CrcMethod value); 0
  // until the format is set.
  virtual int32_t crc_method() const;
  // The request priority of the file's data-service calls: the policy's
  // io_priority_override when set, else -1 / 0 / 1 for LOW / NORMAL or
  // unset / HIGH.
  virtual int32_t priority() const;

  // Takes the format's CRC method and base file mode (see GetBaseFileMode;
  // on a refused format nothing changes).
  void SetOnDiskFormat(const pbrpc::OnDiskFormat& format);
  int32_t base_file_mode() const { return base_file_mode_.load(); }

  // --- Questions --------------------------------------------------------

  // Base file mode 3.
  bool is_file_encrypted() const { return base_file_mode() == 3; }
  // Base file mode 3 or 4: the data services store each block's length.
  bool persistent_block_length() const {
    return base_file_mode() == 3 || base_file_mode() == 4;
  }
  bool is_padding_block_bookkeeping_enabled() const {
    return padding_block_bookkeeping_.load() || is_file_encrypted();
  }
  // The tunable "enable-experimental-pagecache-injection".
  bool is_pagecache_injection_enabled() const;
  // The tunable "send-direct-flag".
  bool send_direct_flag() const;
  // The tunable "verify-crc-after-read", the policy's client verification
  // and a CRC method other than NO_CRC.
  bool verify_crc_after_read() const;
  // The policy's client computation and a CRC method other than NO_CRC.
  bool compute_crc_before_write() const;
  // Whether the cache may be used: never when caching is not allowed or
  // the policy forces direct I/O; always when the policy forbids direct
  // I/O; else unless direct I/O was requested.
  bool caching_enabled() const;
  // The direct-I/O decision for `requested` after the policy's direct_io
  // (ENABLE_ALWAYS: true, DISABLE_ALWAYS: false, else `requested`).
  bool EffectiveDirectIo(bool requested) const;
  // The same for the request made at open.
  bool is_direct_mode() const { return EffectiveDirectIo(direct_requested_); }
  // Force sync, else the policy's sync_writes (ENABLE_ALWAYS: true,
  // DISABLE_ALWAYS: false), else `requested`.
  bool EffectiveSyncWrites(bool requested) const;
  // The direct request at open, when invalidation on direct sync is on.
  bool invalidate_cache_on_direct_sync() const {
    return cache_invalidation_on_sync_ && direct_requested_;
  }
  // Whether to cache an object block by block: always under the tunable
  // "force-block-level-caching"; else the decided mode when one was
  // decided; else when either flag is set; else, with prefetching on in
  // the policy, for random access, and with it off, for any access but
  // sequential.
  bool UseBlockLevelCaching(AccessPattern pattern, bool flag_a,
                            bool flag_b) const;

  // --- Switches turned while the file is open ---------------------------

  // Set and clear return the previous value.
  bool SetForceSync() { return force_sync_.exchange(true); }
  bool ClearForceSync() { return force_sync_.exchange(false); }
  bool force_sync() const { return force_sync_.load(); }

  // Cleared by a failed background write-back: no further one starts until
  // a write completes or one in flight succeeds.
  bool last_async_writeback_succeeded() const {
    return last_async_writeback_succeeded_.load();
  }
  bool set_last_async_writeback_succeeded(bool value) {
    return last_async_writeback_succeeded_.exchange(value);
  }

  bool caching_allowed() const { return caching_allowed_.load(); }
  bool set_caching_allowed(bool value) {
    return caching_allowed_.exchange(value);
  }

  // A first I/O shorter than this many bytes asks for block-level caching.
  int32_t block_caching_threshold() const {
    return block_caching_threshold_.load();
  }
  int32_t set_block_caching_threshold(int32_t bytes) {
    return block_caching_threshold_.exchange(bytes);
  }

  // The encryption tweak counts blocks within the object only.
  bool tweak_within_object() const { return tweak_within_object_.load(); }
  bool set_tweak_within_object(bool value) {
    return tweak_within_object_.exchange(value);
  }

  // Remember unaligned writes so that they can be replayed after another
  // client appended concurrently.
  bool handle_concurrent_appends() const {
    return handle_concurrent_appends_.load();
  }
  bool set_handle_concurrent_appends(bool value) {
    return handle_concurrent_appends_.exchange(value);
  }

  bool set_padding_block_bookkeeping(bool value) {
    return padding_block_bookkeeping_.exchange(value);
  }

  // The largest file read with quorum reads.
  int32_t quorum_read_size_limit() const {
    return quorum_read_size_limit_.load();
  }
  int32_t set_quorum_read_size_limit(int32_t bytes) {
    return quorum_read_size_limit_.exchange(bytes);
  }

  bool quorum_read_allowed() const { return quorum_read_allowed_.load(); }
  // Clears the switch; returns its previous value.
  bool ClearQuorumReadAllowed() { return quorum_read_allowed_.exchange(false); }

  // Decides the caching mode: block level clears whole objects and vice
  // versa.
  void DecideCachingMode(bool block_level);
  bool block_level_caching_decided() const;
  bool full_object_caching_decided() const;

  // --- Fixed at open ----------------------------------------------------

  bool enable_direct_writebacks() const { return enable_direct_writebacks_; }
  bool notify_dataservice_on_close() const {
    return notify_dataservice_on_close_;
  }
  bool cache_invalidation_on_sync() const {
    return cache_invalidation_on_sync_;
  }
  bool opened_for_direct_io() const { return direct_requested_; }
  const pbrpc::IoPolicy& io_policy() const { return io_policy_; }
  int64_t file_size_at_open() const { return file_size_at_open_; }
  bool encryption_requested() const { return encryption_requested_; }

 private:
  enum CachingMode : uint8_t {
    kUndecided = 0,
    kBlockLevel = 1,
    kFullObject = 2
  };

  std::atomic<bool> force_sync_{false};
  std::atomic<bool> last_async_writeback_succeeded_{true};
  std::atomic<bool> caching_allowed_{true};
  std::atomic<int32_t> block_caching_threshold_{0};
  std::atomic<bool> tweak_within_object_{false};
  std::atomic<bool> handle_concurrent_appends_;
  std::atomic<bool> padding_block_bookkeeping_{true};
  std::atomic<int32_t> quorum_read_size_limit_;
  std::atomic<int32_t> crc_method_{0};
  const bool enable_direct_writebacks_;
  const bool notify_dataservice_on_close_;
  const bool cache_invalidation_on_sync_ = true;
  const bool direct_requested_;
  const pbrpc::IoPolicy io_policy_;
  const int64_t file_size_at_open_;
  const int32_t priority_;
  std::atomic<int32_t> base_file_mode_{0};
  const bool encryption_requested_;
  std::atomic<uint8_t> caching_mode_{kUndecided};
  std::atomic<bool> quorum_read_allowed_;
};

// The direct-write decision of a stripe's cache for one write: never for
// an erasure-coded stripe; unless the data services do unaligned writes
// themselves (a format without stored block lengths and the tunable
// "enable-unaligned-direct-io"), only a block-aligned write while
// `cache_flag` is clear. Then, without `flag_c`: for random access or with
// `flag_d`; with `flag_c`: for a block-aligned write with `flag_d` at a
// block-aligned `offset`.
bool UseDirectWrite(const CacheConfiguration& config, bool is_ec_file,
                    bool cache_flag, int32_t block_size, AccessPattern pattern,
                    bool block_aligned, bool flag_c, bool flag_d,
                    int64_t offset);

// Whether a stripe's size may be learned by a quorum read: its channel has
// exactly three replicas and the file allows quorum reads.
bool QuorumReadPossible(int32_t replica_count,
                        const CacheConfiguration& config);

// The limit of dirty objects of one stripe cache, raised while write-backs
// keep pace: within a window of "cache-max-writeback-delay-ms" events only
// count; an event after the window (and after at least three events)
// raises the limit by 2 below 5, else by half (rounded up), never above
// "cache-max-dirty-objects", unless a raise is to be skipped, and starts a
// new window.
//
// Thread-safety: none; the owning cache guards it with its mutex.
class DirtyObjectLimit {
 public:
  DirtyObjectLimit(int64_t initial_limit, int64_t now_ns);

  void Update(int64_t now_ns);
  // The next raise is skipped (once).
  void SkipNextRaise() { skip_next_raise_ = true; }
  int64_t limit() const { return limit_; }

 private:
  int64_t limit_;
  int64_t window_start_ns_;
  int64_t events_ = 0;
  bool skip_next_raise_ = false;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_CACHE_CONFIGURATION_H_
