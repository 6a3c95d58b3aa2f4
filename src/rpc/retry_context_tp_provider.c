/* Copyright the libvarnelo authors.
 *
 * The probes of the "retry_context" tracepoints, built as the library
 * libvarnelo_retry_context_tp.so. A tracing session preloads it into the
 * application:
 *
 *   LD_PRELOAD=libvarnelo_retry_context_tp.so application ...
 *
 * It is linked against the tracing library; libvarnelo is not. */

#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "rpc/retry_context_tp.h"
