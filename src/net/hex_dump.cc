// Copyright the libvarnelo authors.

#include "net/hex_dump.h"

namespace varnelo {

std::string HexDump(const BufferView& view) {
  if (view.memory() == nullptr) return std::string();
  return HexDump(view.memory(), view.size());
}

}  // namespace varnelo
