// Copyright the libvarnelo authors.

#include "util/logging/logging_tunables.h"

#include "base/global_constant.h"
#include "base/no_destructor.h"

namespace varnelo {
namespace {

const GlobalConstant<bool>& Rainbow() {
  static const NoDestructor<GlobalConstant<bool>> i_am_feeling_happy(
      "i_am_feeling_happy", false, "Happyness");
  return *i_am_feeling_happy;
}

const GlobalConstant<bool>& DedupDisabled() {
  static const NoDestructor<GlobalConstant<bool>> logging_disable_dedup(
      "logging_disable_dedup", false, "Disable deduplication logger");
  return *logging_disable_dedup;
}

// Listed with the other tunables; no sink consults it.
const GlobalConstant<int>& JournaldStackdumpLevel() {
  static const NoDestructor<GlobalConstant<int>> journald_stackdump_level(
      "journald-stackdump-level", 0,
      "Create a stackdump for each journald message with a priority lower "
      "than this");
  return *journald_stackdump_level;
}

// Made while the library loads, so that the registry service and the
// constants page know the tunables before the first line is logged.
[[maybe_unused]] const bool kTunablesRegisteredAtLoad =
    (Rainbow(), DedupDisabled(), JournaldStackdumpLevel(), true);

}  // namespace

bool LoggingRainbowColours() { return Rainbow().Get(); }
bool LoggingDeduplicationDisabled() { return DedupDisabled().Get(); }
void SetLoggingRainbowColours(bool on) {
  Rainbow();
  SetGlobalConstantFromString("i_am_feeling_happy", on ? "true" : "false");
}
void SetLoggingDeduplicationDisabled(bool disabled) {
  DedupDisabled();
  SetGlobalConstantFromString("logging_disable_dedup",
                              disabled ? "true" : "false");
}

}  // namespace varnelo
