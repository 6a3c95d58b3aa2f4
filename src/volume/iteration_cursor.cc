// Copyright the libvarnelo authors.

#include "volume/iteration_cursor.h"

#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"

namespace varnelo {

int64_t IterationCursor::directory_id() const {
  VN_CHECK(!empty()) << "no directory in an empty iteration cursor";
  return directory_id_;
}

std::string ToNetworkIterationCursor(const IterationCursor& cursor) {
  if (cursor.empty()) return std::string();
  std::string network(IterationCursor::kFileIdSize, '\0');
  uint64_t id = static_cast<uint64_t>(cursor.directory_id());
  for (size_t i = 0; i < IterationCursor::kFileIdSize; ++i) {
    network[IterationCursor::kFileIdSize - 1 - i] =
        static_cast<char>(id >> (8 * i));
  }
  network += cursor.cursor();
  return network;
}

IterationCursor FromNetworkIterationCursor(const std::string& network_cursor) {
  if (network_cursor.empty()) return IterationCursor();
  VN_THROW_UNLESS(network_cursor.length() > IterationCursor::kFileIdSize,
                  "Iteration cursor of " << network_cursor.length()
                                         << " bytes holds no cursor after the "
                                            "directory id: "
                                         << EscapeForMessage(network_cursor));
  uint64_t id = 0;
  for (size_t i = 0; i < IterationCursor::kFileIdSize; ++i) {
    id = (id << 8) | static_cast<uint8_t>(network_cursor[i]);
  }
  return IterationCursor(static_cast<int64_t>(id),
                         network_cursor.substr(IterationCursor::kFileIdSize));
}

}  // namespace varnelo
