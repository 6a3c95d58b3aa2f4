// Copyright the libvarnelo authors.
//
// The registry's overrides of named tunables, sent with the answer to a
// client's service set-up. Every override applied is logged with its old
// and new value. Tunables that guard security or integrity (TLS cipher
// lists, the negotiation of encryption, CRC checks after reads) and those
// that name files or directories (a peer must not point the client at a
// path of its choosing) are settable by the local options only: an
// override of them is refused and logged.
//
//   ApplyRegistryOverride("volume_list_ttl_s", "7");  // applied, logged
//   ApplyRegistryOverride("verify-crc-after-read", "0");  // refused
//
// Thread-safety: as the tunables (see base/global_constant.h).

#ifndef VARNELO_VOLUME_REGISTRY_OVERRIDES_H_
#define VARNELO_VOLUME_REGISTRY_OVERRIDES_H_

#include <string>

namespace varnelo {

enum class OverrideOutcome {
  kApplied,
  kUnchanged,   // the tunable already had the value
  kRefused,     // settable locally only
  kNotApplied,  // no such tunable, or a value it does not take
};

// Whether the tunable of that name may be set only by the local options.
bool IsLocalOnlyTunable(const std::string& name);

OverrideOutcome ApplyRegistryOverride(const std::string& name,
                                      const std::string& value);

}  // namespace varnelo

#endif  // VARNELO_VOLUME_REGISTRY_OVERRIDES_H_
