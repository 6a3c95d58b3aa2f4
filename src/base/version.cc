// Copyright the libvarnelo authors.

#include "base/version.h"

#include "base/no_destructor.h"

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
  static const NoDestructor<std::string> text(
      std::string(VARNELO_VERSION_STRING) + " (" + VARNELO_BUILD_ID + ")");
  return *text;
}

const std::string& GetShortVersionString() {
  static const NoDestructor<std::string> text(VARNELO_SHORT_VERSION_STRING);
  return *text;
}

const std::string& GetPackageOsName() {
  static const NoDestructor<std::string> text(VARNELO_PACKAGE_OS_NAME);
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

// Made while the library loads rather than on first use: the logging
// chain ends every line with the version, and a line written from a signal
// handler or a dying thread must not be the first to build the text.
[[maybe_unused]] static const bool kVersionTextsMade =
    (GetFullVersionString(), GetShortVersionString(), GetPackageOsName(), true);

}  // namespace varnelo
