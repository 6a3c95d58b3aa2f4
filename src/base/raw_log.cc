// Copyright the libvarnelo authors.

#include "base/raw_log.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace varnelo {

void RawLogWrite(const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void RawLogWriteParts(const char* const* parts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (parts[i] != nullptr) RawLogWrite(parts[i], strlen(parts[i]));
  }
}

}  // namespace varnelo
