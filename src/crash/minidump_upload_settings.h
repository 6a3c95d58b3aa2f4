// Copyright the libvarnelo authors.
//
// Where crash dumps are uploaded to: the object store's HTTPS endpoint, the
// bucket, the region and the key pair that signs the upload policy. None of
// it is built in: without settings, dumps are never uploaded. The settings
// come from a file named by the tunable "minidump_upload_settings_file"
// (settable as an option like every tunable), one "name = value" a line:
//
//   # lines starting with "#" and blank lines are ignored
//   endpoint = https://dumps.example.net/bucket-root
//   bucket = crash-dumps
//   region = eu-central-1              (optional; this is the default)
//   access_key_id = AKIA0123456789ABCDEF
//   secret_access_key = <40 characters of the Base64 alphabet>
//   ca_file = /etc/ssl/private-ca.pem  (optional; trusted for the endpoint)
//
// The file holds a secret: it must be a regular file (not a symbolic link)
// owned by the process's effective user and neither readable nor writable
// by anyone else. Error texts name the line and setting, never a value.
//
// Thread-safety: a settings value is immutable once read.

#ifndef VARNELO_CRASH_MINIDUMP_UPLOAD_SETTINGS_H_
#define VARNELO_CRASH_MINIDUMP_UPLOAD_SETTINGS_H_

#include <string>

#include "base/expected.h"
#include "base/global_constant.h"

namespace varnelo {

extern GlobalConstant<std::string> kMinidumpUploadSettingsFile;

struct MinidumpUploadSettings {
  MinidumpUploadSettings() = default;
  MinidumpUploadSettings(const MinidumpUploadSettings&) = default;
  MinidumpUploadSettings& operator=(const MinidumpUploadSettings&) = default;
  // Overwrites the secret before its memory is freed.
  ~MinidumpUploadSettings();

  std::string endpoint;  // "https://..."; the POST goes to this URL
  std::string bucket;
  std::string region = "eu-central-1";
  std::string access_key_id;
  std::string secret_access_key;  // never logged or shown
  std::string ca_file;            // empty: the system's trusted authorities
};

// The settings of `text` (the file's content), checked: an HTTPS endpoint,
// a bucket, an access key id of 20 upper-case letters and digits and a
// secret of 40 Base64 characters.
Expected<MinidumpUploadSettings> ParseMinidumpUploadSettings(
    const std::string& text);

// Reads and parses the file at `path`, refusing one that others could read
// or replace.
Expected<MinidumpUploadSettings> ReadMinidumpUploadSettingsFile(
    const std::string& path);

}  // namespace varnelo

#endif  // VARNELO_CRASH_MINIDUMP_UPLOAD_SETTINGS_H_
