// Copyright the libvarnelo authors.
//
// The words of the cluster's control commands and command lines: numbers,
// switches and "key=value" settings such as the fault settings of the
// data and metadata services ("rate=3 errno=5,delay_ms=20").

#ifndef VARNELO_TESTING_CLUSTER_CONTROL_WORDS_H_
#define VARNELO_TESTING_CLUSTER_CONTROL_WORDS_H_

#include <charconv>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnelo::cluster {

// The whole of `text` as a number of type T; false for an empty text,
// trailing characters or a value out of range.
template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "0" or "1".
inline bool ParseBool(std::string_view text, bool* value) {
  int number = 0;
  if (!ParseNumber(text, &number) || (number != 0 && number != 1)) {
    return false;
  }
  *value = number == 1;
  return true;
}

// Hands each "key=value" word of `words` (separated by blanks or commas)
// to `setting`. False, with "bad <kind> setting <word>" in `error`, for the
// first word without "=" or that `setting` refuses.
inline bool ParseSettings(
    std::string_view words,
    const std::function<bool(std::string_view key, std::string_view value)>&
        setting,
    std::string_view kind, std::string* error) {
  size_t pos = 0;
  while (pos < words.size()) {
    const size_t end = words.find_first_of(" ,", pos);
    const std::string_view word =
        words.substr(pos, end == std::string_view::npos ? std::string_view::npos
                                                        : end - pos);
    pos = end == std::string_view::npos ? words.size() : end + 1;
    if (word.empty()) {
      continue;
    }
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos ||
        !setting(word.substr(0, eq), word.substr(eq + 1))) {
      *error = "bad " + std::string(kind) + " setting " + std::string(word);
      return false;
    }
  }
  return true;
}

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_CONTROL_WORDS_H_
