// Copyright the libvarnelo authors.

#include "crash/minidump_upload_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <sstream>

#include <openssl/crypto.h>

#include "base/scoped_fd.h"
#include "base/string_utils.h"

namespace varnelo {

GlobalConstant<std::string> kMinidumpUploadSettingsFile(
    "minidump_upload_settings_file", "",
    "File with the endpoint, bucket and key pair for uploading crash dumps; "
    "empty: crash dumps are not uploaded");

namespace {

// The file is a few lines; anything larger is not a settings file.
constexpr size_t kMaxSettingsFileBytes = 64 * 1024;

bool IsAccessKeyId(const std::string& text) {
  if (text.size() != 20) return false;
  for (unsigned char c : text) {
    if (!std::isupper(c) && !std::isdigit(c)) return false;
  }
  return true;
}

bool IsSecretAccessKey(const std::string& text) {
  if (text.size() != 40) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

MinidumpUploadSettings::~MinidumpUploadSettings() {
  OPENSSL_cleanse(secret_access_key.data(), secret_access_key.size());
}

Expected<MinidumpUploadSettings> ParseMinidumpUploadSettings(
    const std::string& text) {
  MinidumpUploadSettings settings;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const size_t equals = trimmed.find('=');
    if (equals == std::string::npos) {
      return Unexpected("line " + std::to_string(number) +
                        " is not \"name = value\"");
    }
    const std::string name = Trim(trimmed.substr(0, equals));
    std::string value = Trim(trimmed.substr(equals + 1));
    std::string* field = nullptr;
    if (name == "endpoint") field = &settings.endpoint;
    if (name == "bucket") field = &settings.bucket;
    if (name == "region") field = &settings.region;
    if (name == "access_key_id") field = &settings.access_key_id;
    if (name == "secret_access_key") field = &settings.secret_access_key;
    if (name == "ca_file") field = &settings.ca_file;
    if (field == nullptr) {
      return Unexpected("line " + std::to_string(number) +
                        ": unknown setting \"" + EscapeForMessage(name) + "\"");
    }
    if (HasControlCharacter(value)) {
      return Unexpected("line " + std::to_string(number) + ": " + name +
                        " holds a control character");
    }
    field->swap(value);
    OPENSSL_cleanse(value.data(), value.size());
  }
  OPENSSL_cleanse(line.data(), line.size());
  if (settings.endpoint.rfind("https://", 0) != 0 ||
      settings.endpoint.size() <= 8) {
    return Unexpected("endpoint must be an https:// URL");
  }
  if (settings.bucket.empty()) return Unexpected("bucket is missing");
  if (settings.region.empty()) return Unexpected("region is empty");
  if (!IsAccessKeyId(settings.access_key_id)) {
    return Unexpected("access_key_id must be 20 upper-case letters and digits");
  }
  if (!IsSecretAccessKey(settings.secret_access_key)) {
    return Unexpected(
        "secret_access_key must be 40 characters of letters, digits, + and /");
  }
  return settings;
}

Expected<MinidumpUploadSettings> ReadMinidumpUploadSettingsFile(
    const std::string& path) {
  ScopedFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return Unexpected("cannot open " + path + ": " + ErrnoToString(errno));
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    return Unexpected("cannot examine " + path + ": " + ErrnoToString(errno));
  }
  if (!S_ISREG(info.st_mode))
    return Unexpected(path + " is not a regular file");
  if (info.st_uid != ::geteuid()) {
    return Unexpected(path + " is not owned by the user of this process");
  }
  if ((info.st_mode & 077) != 0) {
    return Unexpected(
        path + " holds a secret but is open to other users (mode " +
        [&] {
          char mode[8];
          std::snprintf(mode, sizeof(mode), "%03o", info.st_mode & 0777);
          return std::string(mode);
        }() +
        "); allow only its owner");
  }
  if (static_cast<size_t>(info.st_size) > kMaxSettingsFileBytes) {
    return Unexpected(path + " is too large for a settings file");
  }
  std::string text(kMaxSettingsFileBytes + 1, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n =
        ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(text.data(), text.size());
      return Unexpected("cannot read " + path + ": " + ErrnoToString(errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > kMaxSettingsFileBytes) {
    OPENSSL_cleanse(text.data(), text.size());
    return Unexpected(path + " is too large for a settings file");
  }
  text.resize(filled);
  Expected<MinidumpUploadSettings> settings = ParseMinidumpUploadSettings(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!settings) return Unexpected(path + ": " + settings.error());
  return settings;
}

}  // namespace varnelo
