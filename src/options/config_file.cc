// Copyright the libvarnelo authors.

#include "options/config_file.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/string_utils.h"
#include "options/options.h"

namespace varnelo {
namespace {

constexpr std::array<std::string_view, 4> kSecretOptions = {
    "key", "key-passphrase", "pkcs12", "pkcs12-passphrase"};

// The tag patterns "^<([^/ <][^ <]*)>(.*)$" and "^</([^ <]+)>(.*)$",
// matched by hand: the name runs over the bytes that are neither " " nor
// "<" and, being greedy, ends at the last ">" of that run. Returns the name
// and puts the text after its ">" in `rest`.
std::optional<std::string> MatchTag(const std::string& line, size_t name_begin,
                                    std::string* rest) {
  const size_t run_end =
      std::min(line.find_first_of(" <", name_begin), line.size());
  if (run_end <= name_begin) return std::nullopt;
  const size_t close = line.rfind('>', run_end - 1);
  if (close == std::string::npos || close <= name_begin) return std::nullopt;
  *rest = line.substr(close + 1);
  return line.substr(name_begin, close - name_begin);
}

std::optional<std::string> MatchOpeningTag(const std::string& line,
                                           std::string* rest) {
  if (line.size() < 2 || line[0] != '<' || line[1] == '/') return std::nullopt;
  return MatchTag(line, 1, rest);
}

std::optional<std::string> MatchClosingTag(const std::string& line,
                                           std::string* rest) {
  if (line.size() < 2 || line[0] != '<' || line[1] != '/') return std::nullopt;
  return MatchTag(line, 2, rest);
}

std::string Shown(const std::string& tag, const std::string& text) {
  return IsSecretOption(tag) ? options_internal::kRedacted : text;
}

void CheckNothingAfterTag(const std::string& tag, const std::string& rest) {
  if (!rest.empty()) {
    throw std::runtime_error("No text after tag '" + tag +
                             "' allowed: " + Shown(tag, rest));
  }
}

}  // namespace

bool IsSecretOption(const std::string& name) {
  for (std::string_view secret : kSecretOptions) {
    if (name == secret) return true;
  }
  return false;
}

std::vector<std::string> ConfigFileToArguments(const std::string& text) {
  std::vector<std::string> arguments;
  std::optional<std::string> block;  // the open block's name
  std::string block_argument;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;

    if (!line.empty() && line[0] == '=') {
      throw std::invalid_argument("No key found in: " +
                                  (block ? Shown(*block, line) : line));
    }
    auto [key, value] = ParseKeyValue(line);
    const std::string trimmed = Trim(line);
    std::string rest;
    if (!block) {
      if (!line.empty() && line[0] == '#') continue;
      if (std::optional<std::string> tag = MatchOpeningTag(trimmed, &rest)) {
        CheckNothingAfterTag(*tag, rest);
        block = *tag;
        block_argument = "--" + *tag + "=";
        continue;
      }
      if (key.empty()) continue;
      arguments.push_back(value.empty() ? "--" + key
                                        : "--" + key + "=" + value);
      continue;
    }
    if (std::optional<std::string> tag = MatchClosingTag(trimmed, &rest)) {
      CheckNothingAfterTag(*tag, rest);
      if (!block_argument.starts_with("--" + *tag + "=")) {
        throw std::runtime_error("Closing tag '" + *tag +
                                 "' does not match opening tag: " + *block);
      }
      arguments.push_back(std::move(block_argument));
      block_argument.clear();
      block.reset();
      continue;
    }
    block_argument += line;
  }
  if (block) {
    throw std::runtime_error("No closing tag found in config file for: " +
                             *block);
  }
  return arguments;
}

}  // namespace varnelo
