// Copyright the libvarnelo authors.

#include "volume/registry_overrides.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/global_constant.h"
#include "base/log.h"

namespace varnelo {
namespace {

// Parts of a name that mark a tunable of security or integrity.
constexpr std::array<std::string_view, 8> kLocalOnlyNameParts = {
    "tls", "ssl",      "cipher",      "encrypt",
    "crc", "checksum", "certificate", "passphrase"};
// Endings that mark a tunable naming a file or directory.
constexpr std::array<std::string_view, 6> kLocalOnlyNameEndings = {
    "_file", "-file", "_dir", "-dir", "_path", "-path"};

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return text;
}

GlobalConstantInterface* FindTunable(const std::string& name) {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->name() == name) return constant;
  }
  return nullptr;
}

}  // namespace

bool IsLocalOnlyTunable(const std::string& name) {
  const std::string lower = LowerCase(name);
  for (std::string_view part : kLocalOnlyNameParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  for (std::string_view ending : kLocalOnlyNameEndings) {
    if (lower.size() >= ending.size() &&
        lower.compare(lower.size() - ending.size(), ending.size(), ending) ==
            0) {
      return true;
    }
  }
  return false;
}

OverrideOutcome ApplyRegistryOverride(const std::string& name,
                                      const std::string& value) {
  GlobalConstantInterface* tunable = FindTunable(name);
  if (tunable == nullptr) {
    if (name.find("featureManager") == std::string::npos) {
      VN_LOG(kLogInfo) << "Could not override constant " << name;
    }
    return OverrideOutcome::kNotApplied;
  }
  if (IsLocalOnlyTunable(name)) {
    VN_LOG(kLogWarning) << "Refused the registry's override of " << name
                        << ": it is settable by the local options only";
    return OverrideOutcome::kRefused;
  }
  const std::string old_value = tunable->ValueToString();
  if (!tunable->SetFromString(value)) {
    if (name.find("featureManager") == std::string::npos) {
      VN_LOG(kLogInfo) << "Could not override constant " << name;
    }
    return OverrideOutcome::kNotApplied;
  }
  const std::string new_value = tunable->ValueToString();
  if (new_value == old_value) return OverrideOutcome::kUnchanged;
  VN_LOG(kLogInfo) << "The registry overrides " << name << ": " << old_value
                   << " -> " << new_value;
  return OverrideOutcome::kApplied;
}

}  // namespace varnelo
