// Copyright the libvarnelo authors.

#include "net/format_byte_size.h"

#include "base/string_utils.h"

namespace varnelo {

std::string FormatByteSize(uint64_t bytes, int precision) {
  return PrintByteSize(bytes, precision);
}

}  // namespace varnelo
