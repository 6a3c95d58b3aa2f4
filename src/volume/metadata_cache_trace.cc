// Copyright the libvarnelo authors.
//
// The one definition of the "metadata_cache" tracepoints. Dynamic linkage:
// the library refers to no probe, so it links and loads without the
// tracing libraries; when the tracepoint library is installed it is
// opened at load time, and a preloaded probe library then connects to
// these tracepoints.

#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "volume/metadata_cache_trace.h"
