// Copyright the libvarnelo authors.
//
// The tracepoint provider "metadata_cache": how a stat cache entry learns
// and compares the change time of its file, which decides whether cached
// attributes are served or asked for again. The library holds the
// tracepoints (metadata_cache_trace.cc) and loads the tracepoint library
// at run time when it is present; the probes are the separate library
// libvarnelo_metadata_cache_tp.so that a tracing session preloads.
// Without it, or without a session that enables the events, a tracepoint
// costs one load of its state.
//
// file_id is the cached stat's file id; change times are milliseconds.
//
// This header follows the tracepoint library's protocol: it is read more
// than once, so it has no ordinary include guard.

#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER metadata_cache

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "volume/metadata_cache_tp.h"

#if !defined(VARNELO_VOLUME_METADATA_CACHE_TP_H_) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define VARNELO_VOLUME_METADATA_CACHE_TP_H_

#include <stdint.h>

#include <lttng/tracepoint.h>

// A change of this client's own set the known change time.
LTTNG_UST_TRACEPOINT_EVENT(
    metadata_cache, update_ctime,
    LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, new_ctime),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                            lttng_ust_field_integer(int64_t, new_ctime,
                                                    new_ctime)))

// A stat from the metadata service set the known change time.
LTTNG_UST_TRACEPOINT_EVENT(
    metadata_cache, update_stat_and_set_known_ctime,
    LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, new_known_ctime),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                            lttng_ust_field_integer(int64_t, new_known_ctime,
                                                    new_known_ctime)))

// A stat from the metadata service kept the known change time.
LTTNG_UST_TRACEPOINT_EVENT(
    metadata_cache, update_stat,
    LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, last_known_ctime, int64_t,
                      new_ctime),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(int64_t, file_id, file_id)
            lttng_ust_field_integer(int64_t, last_known_ctime, last_known_ctime)
                lttng_ust_field_integer(int64_t, new_ctime, new_ctime)))

// The cached change time is newer than the known one: another client
// changed the file.
LTTNG_UST_TRACEPOINT_EVENT(
    metadata_cache, ctime_changed_remotely,
    LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, last_known_ctime, int64_t,
                      new_ctime),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(int64_t, file_id, file_id)
            lttng_ust_field_integer(int64_t, last_known_ctime, last_known_ctime)
                lttng_ust_field_integer(int64_t, new_ctime, new_ctime)))

#endif  // VARNELO_VOLUME_METADATA_CACHE_TP_H_

#include <lttng/tracepoint-event.h>
