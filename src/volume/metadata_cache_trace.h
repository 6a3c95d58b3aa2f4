// Copyright the libvarnelo authors.
//
// Emitters of the "metadata_cache" trace events (metadata_cache_tp.h), for
// the change times of stat cache entries:
//
//   TraceUpdateCtime(stat_->file_id(), known_ctime_ms_);
//
// Each asks the event's state first and does nothing more while no tracing
// session enables the event, so a call site needs no test of its own.
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_VOLUME_METADATA_CACHE_TRACE_H_
#define VARNELO_VOLUME_METADATA_CACHE_TRACE_H_

#include <cstdint>

#include "volume/metadata_cache_tp.h"

namespace varnelo {

inline void TraceUpdateCtime(int64_t file_id, int64_t new_ctime_ms) {
  if (lttng_ust_tracepoint_enabled(metadata_cache, update_ctime)) {
    lttng_ust_do_tracepoint(metadata_cache, update_ctime, file_id,
                            new_ctime_ms);
  }
}

inline void TraceUpdateStatAndSetKnownCtime(int64_t file_id,
                                            int64_t new_known_ctime_ms) {
  if (lttng_ust_tracepoint_enabled(metadata_cache,
                                   update_stat_and_set_known_ctime)) {
    lttng_ust_do_tracepoint(metadata_cache, update_stat_and_set_known_ctime,
                            file_id, new_known_ctime_ms);
  }
}

inline void TraceUpdateStat(int64_t file_id, int64_t last_known_ctime_ms,
                            int64_t new_ctime_ms) {
  if (lttng_ust_tracepoint_enabled(metadata_cache, update_stat)) {
    lttng_ust_do_tracepoint(metadata_cache, update_stat, file_id,
                            last_known_ctime_ms, new_ctime_ms);
  }
}

inline void TraceCtimeChangedRemotely(int64_t file_id,
                                      int64_t last_known_ctime_ms,
                                      int64_t new_ctime_ms) {
  if (lttng_ust_tracepoint_enabled(metadata_cache, ctime_changed_remotely)) {
    lttng_ust_do_tracepoint(metadata_cache, ctime_changed_remotely, file_id,
                            last_known_ctime_ms, new_ctime_ms);
  }
}

}  // namespace varnelo

#endif  // VARNELO_VOLUME_METADATA_CACHE_TRACE_H_
