// Copyright the libvarnelo authors.
//
// Lists of numbers in messages and logs: stripes, devices, block rows.

#ifndef VARNELO_BASE_JOIN_NUMBERS_H_
#define VARNELO_BASE_JOIN_NUMBERS_H_

#include <string>
#include <string_view>

namespace varnelo {

// The numbers of `values` in their order, each after the first preceded by
// `separator`: "0,2,5"; empty for none.
template <typename Container>
std::string JoinNumbers(const Container& values,
                        std::string_view separator = ",") {
  std::string text;
  bool first = true;
  for (const auto value : values) {
    if (!first) text += separator;
    first = false;
    text += std::to_string(value);
  }
  return text;
}

}  // namespace varnelo

#endif  // VARNELO_BASE_JOIN_NUMBERS_H_
