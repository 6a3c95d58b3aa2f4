// Copyright the libvarnelo authors.
//
// The switches that shape the log sink chain: rainbow colours on a
// terminal ("i_am_feeling_happy") and leaving out the folding of repeated
// lines ("logging_disable_dedup"). Read when the chain is built.

#ifndef VARNELO_UTIL_LOGGING_LOGGING_TUNABLES_H_
#define VARNELO_UTIL_LOGGING_LOGGING_TUNABLES_H_

namespace varnelo {

bool LoggingRainbowColours();
bool LoggingDeduplicationDisabled();

// Takes effect for sinks built afterwards; meant for start-up and tests.
void SetLoggingRainbowColours(bool on);
void SetLoggingDeduplicationDisabled(bool disabled);

}  // namespace varnelo

#endif  // VARNELO_UTIL_LOGGING_LOGGING_TUNABLES_H_
