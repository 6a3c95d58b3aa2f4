// Copyright the libvarnelo authors.
//
// The whole of `text` as a number of type T: the control words of the
// cluster's processes and the numbers of their command lines.

#ifndef VARNELO_TESTING_CLUSTER_PARSE_NUMBER_H_
#define VARNELO_TESTING_CLUSTER_PARSE_NUMBER_H_

#include <charconv>
#include <string_view>
#include <system_error>

namespace varnelo::cluster {

// False for an empty text, trailing characters or a value out of range.
template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() &&
         !text.empty();
}

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_PARSE_NUMBER_H_
