// Copyright the libvarnelo authors.

#include "net/format_byte_size.h"

#include <iomanip>
#include <iterator>
#include <sstream>

namespace varnelo {

namespace {

struct ByteUnit {
  int shift;
  const char* name;
};

constexpr ByteUnit kUnits[] = {{60, " EiB"}, {50, " PiB"}, {40, " TiB"},
                               {30, " GiB"}, {20, " MiB"}, {10, " KiB"},
                               {0, " bytes"}};

}  // namespace

std::string FormatByteSize(uint64_t bytes, int precision) {
  const ByteUnit* unit = &kUnits[std::size(kUnits) - 1];
  for (const ByteUnit& candidate : kUnits) {
    if (bytes >= (uint64_t{1} << candidate.shift)) {
      unit = &candidate;
      break;
    }
  }
  std::ostringstream text;
  text << std::fixed << std::setprecision(precision)
       << static_cast<double>(bytes) /
              static_cast<double>(uint64_t{1} << unit->shift)
       << unit->name;
  return text.str();
}

}  // namespace varnelo
