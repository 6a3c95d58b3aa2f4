// Copyright the libvarnelo authors.
//
// Which build this is. The texts are fixed when the library is built and
// never change:
//   full version   "3.0.0 (0123456789a)": release version and build id
//                  (development builds: "trunk version ..."),
//   short version  "3.0.0", the release version alone, which ends the
//                  prefix of every log line,
//   package OS     the system the package was built for.
//
// The build passes VARNELO_VERSION_STRING and VARNELO_SHORT_VERSION_STRING,
// and may pass VARNELO_BUILD_ID (eleven lower-case hex digits) and
// VARNELO_PACKAGE_OS_NAME.
//
// Thread-safety: the texts are made on first use, never destroyed and only
// read afterwards; every function may be called from any thread.

#ifndef VARNELO_BASE_VERSION_H_
#define VARNELO_BASE_VERSION_H_

#include <string>
#include <string_view>

namespace varnelo {

const std::string& GetFullVersionString();
const std::string& GetShortVersionString();
const std::string& GetPackageOsName();

// False for a development build, whose full version begins with
// "trunk version ".
bool IsOfficialRelease();

namespace version_internal {
// The test of IsOfficialRelease applied to any full version text.
bool IsOfficialReleaseVersion(std::string_view full_version);
}  // namespace version_internal

}  // namespace varnelo

#endif  // VARNELO_BASE_VERSION_H_
