// Copyright the libvarnelo authors.

#include "options/option_error.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <boost/program_options/errors.hpp>

namespace varnelo {
namespace {

namespace po = boost::program_options;

// Reaches the placeholders' values, which the parser's error keeps to
// itself. Never made: it only names the member.
class ErrorValues : public po::error_with_option_name {
 public:
  ErrorValues() = delete;

  static std::map<std::string, std::string>& Of(
      po::error_with_option_name* error) {
    return error->*(&ErrorValues::m_substitutions);
  }
};

// A byte that neither the values nor the template hold, control
// characters first; none when every byte is taken.
std::optional<char> UnusedByte(const std::map<std::string, std::string>& values,
                               const std::string& error_template) {
  std::array<bool, 256> used{};
  auto mark = [&used](const std::string& text) {
    for (char c : text) used[static_cast<unsigned char>(c)] = true;
  };
  for (const auto& [name, value] : values) mark(value);
  mark(error_template);
  used['%'] = true;
  used[0] = true;
  for (int byte = 1; byte < 256; ++byte) {
    if (!used[byte]) return static_cast<char>(byte);
  }
  return std::nullopt;
}

}  // namespace

std::string OptionErrorMessage(std::exception& error) {
  auto* with_values = dynamic_cast<po::error_with_option_name*>(&error);
  if (with_values == nullptr) return error.what();
  std::map<std::string, std::string>& values = ErrorValues::Of(with_values);
  const std::optional<char> stand_in =
      UnusedByte(values, with_values->m_error_template);
  // Values that use every byte: the template says what went wrong.
  if (!stand_in) return with_values->m_error_template;

  const std::map<std::string, std::string> given = values;
  for (auto& [name, value] : values) {
    std::replace(value.begin(), value.end(), '%', *stand_in);
  }
  std::string message = with_values->what();
  values = given;
  std::replace(message.begin(), message.end(), *stand_in, '%');
  return message;
}

}  // namespace varnelo
