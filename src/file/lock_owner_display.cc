// Copyright the libvarnelo authors.

#include "file/lock_owner_display.h"

namespace varnelo {

std::string FormatLockOwnerForDisplay(const std::string& owner_id) {
  const size_t colon = owner_id.find(':');
  if (colon == std::string::npos) return owner_id;
  const std::string owner = owner_id.substr(colon + 1);
  std::string client = owner_id.substr(0, colon);
  std::string pid = "NA";
  const size_t slash = client.find('/');
  if (slash != std::string::npos) {
    pid = client.substr(slash + 1);
    client.resize(slash);
  }
  return "lock: {client: " + client + ", owner: " + owner + ", pid: " + pid +
         "}";
}

}  // namespace varnelo
