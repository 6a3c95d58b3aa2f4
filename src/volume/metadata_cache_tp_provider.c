/* Copyright the libvarnelo authors.
 *
 * The probes of the "metadata_cache" tracepoints, built as the library
 * libvarnelo_metadata_cache_tp.so. A tracing session preloads it into the
 * application:
 *
 *   LD_PRELOAD=libvarnelo_metadata_cache_tp.so application ...
 *
 * It is linked against the tracing library; libvarnelo is not. */

#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "volume/metadata_cache_tp.h"
