// Copyright the libvarnelo authors.

#include "util/logging_tunables.h"

#include <atomic>

namespace varnelo {
namespace {
constinit std::atomic<bool> rainbow{false};
constinit std::atomic<bool> dedup_disabled{false};
}  // namespace

bool LoggingRainbowColours() { return rainbow.load(); }
bool LoggingDeduplicationDisabled() { return dedup_disabled.load(); }
void SetLoggingRainbowColours(bool on) { rainbow.store(on); }
void SetLoggingDeduplicationDisabled(bool disabled) {
  dedup_disabled.store(disabled);
}

}  // namespace varnelo
