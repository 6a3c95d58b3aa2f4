/* Copyright the libvarnelo authors.
 *
 * The probes of the "pattern_detector" tracepoints, built as the library
 * libvarnelo_pattern_detector_tp.so. A tracing session preloads it into
 * the application:
 *
 *   LD_PRELOAD=libvarnelo_pattern_detector_tp.so application ...
 *
 * It is linked against the tracing library; libvarnelo is not. */

#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "file/pattern_detector_tp.h"
