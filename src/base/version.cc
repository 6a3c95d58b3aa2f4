// Copyright the libvarnelo authors.

#include "base/version.h"

namespace varnelo {

namespace {

#ifndef VARNELO_BUILD_ID
// Builds outside the release pipeline carry no commit id.
#define VARNELO_BUILD_ID "00000000000"
#endif

#ifndef VARNELO_PACKAGE_OS_NAME
#define VARNELO_PACKAGE_OS_NAME "linux"
#endif

constexpr std::string_view kDevelopmentPrefix = "trunk version ";

}  // namespace

// Each text is created on first use and never destroyed, so log lines
// written while the process exits still have it.
const std::string& GetFullVersionString() {
  static const std::string* const text = new std::string(
      std::string(VARNELO_VERSION_STRING) + " (" + VARNELO_BUILD_ID + ")");
  return *text;
}

const std::string& GetShortVersionString() {
  static const std::string* const text =
      new std::string(VARNELO_SHORT_VERSION_STRING);
  return *text;
}

const std::string& GetPackageOsName() {
  static const std::string* const text =
      new std::string(VARNELO_PACKAGE_OS_NAME);
  return *text;
}

bool IsOfficialRelease() {
  return version_internal::IsOfficialReleaseVersion(GetFullVersionString());
}

namespace version_internal {

bool IsOfficialReleaseVersion(std::string_view full_version) {
  return full_version.compare(0, kDevelopmentPrefix.size(),
                              kDevelopmentPrefix) != 0;
}

}  // namespace version_internal

// Made during static initialisation, before any other thread can ask.
[[maybe_unused]] static const bool kVersionTextsMade =
    (GetFullVersionString(), GetShortVersionString(), GetPackageOsName(), true);

}  // namespace varnelo
