// Copyright the libvarnelo authors.

#include "base/string_utils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "base/log.h"

namespace varnelo {

namespace {

constexpr std::string_view kTrimmed = " \t\n";

// Works with both the GNU and the XSI form of strerror_r.
[[maybe_unused]] const char* ErrorText(const char* result, const char*) {
  return result;
}
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

char ToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The multiplier of a size unit, or 0 when the unit is unknown.
int64_t UnitMultiplier(std::string_view unit) {
  std::string upper;
  for (char c : unit) upper += ToUpper(c);
  if (upper.empty() || upper == "B") return 1;
  if (upper.size() > 3) return 0;
  if (upper.size() == 2 && upper[1] != 'B') return 0;
  if (upper.size() == 3 && upper.substr(1) != "IB") return 0;
  switch (upper[0]) {
    case 'K':
      return int64_t{1} << 10;
    case 'M':
      return int64_t{1} << 20;
    case 'G':
      return int64_t{1} << 30;
    case 'T':
      return int64_t{1} << 40;
    default:
      return 0;
  }
}

std::string FormatScaled(double value, int decimals, const char* unit) {
  std::ostringstream os;
  os << std::fixed << std::setprecision(std::max(decimals, 0)) << value << " "
     << unit;
  return os.str();
}

struct ByteUnit {
  int shift;
  const char* name;
};
constexpr ByteUnit kByteUnits[] = {{60, "EiB"}, {50, "PiB"}, {40, "TiB"},
                                   {30, "GiB"}, {20, "MiB"}, {10, "KiB"}};

// Counts below 1024 and negative ones stay in bytes.
std::string PrintByteSizeUpTo(uint64_t count, bool negative, int decimals,
                              int max_shift) {
  if (!negative) {
    for (const ByteUnit& unit : kByteUnits) {
      if (unit.shift > max_shift) continue;
      const uint64_t size = uint64_t{1} << unit.shift;
      if (count >= size) {
        return FormatScaled(
            static_cast<double>(count) / static_cast<double>(size), decimals,
            unit.name);
      }
    }
  }
  const double value =
      negative ? -static_cast<double>(count) : static_cast<double>(count);
  return FormatScaled(value, decimals, "bytes");
}

// The magnitude of a signed count, INT64_MIN included.
uint64_t Magnitude(int64_t count) {
  return count < 0 ? uint64_t{0} - static_cast<uint64_t>(count)
                   : static_cast<uint64_t>(count);
}

}  // namespace

std::string Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(kTrimmed);
  if (begin == std::string_view::npos) return std::string();
  const size_t end = text.find_last_not_of(kTrimmed);
  return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string> SplitString(std::string_view text,
                                     std::string_view separator,
                                     bool skip_empty) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  for (size_t p = text.find(separator, start); p != std::string_view::npos;
       p = text.find(separator, start)) {
    if (p == start && skip_empty) {
      ++start;
      continue;
    }
    pieces.emplace_back(text.substr(start, p - start));
    start = p + 1;
  }
  if (!(skip_empty && start >= text.size())) {
    pieces.emplace_back(text.substr(std::min(start, text.size())));
  }
  return pieces;
}

std::string ReplaceAll(std::string text, std::string_view from,
                       std::string_view to) {
  if (from.empty()) return text;
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::pair<std::string, std::string> ParseKeyValue(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == 0) {
    throw std::invalid_argument("No key found in: " + std::string(line));
  }
  if (equals == std::string_view::npos) {
    return {Trim(line), std::string()};
  }
  return {Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
}

std::string ToHexString(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) hex += ' ';
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0xF];
  }
  return hex;
}

std::string ToHexString(std::string_view bytes) {
  return ToHexString(reinterpret_cast<const uint8_t*>(bytes.data()),
                     bytes.size());
}

std::string ErrnoToString(int error_number) {
  char buffer[100];
  buffer[0] = '\0';
  const char* text =
      ErrorText(strerror_r(error_number, buffer, sizeof(buffer)), buffer);
  return std::to_string(error_number) + ": " + text;
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string HtmlCell(std::string_view html) {
  std::string cell = "<td>";
  cell.append(html);
  cell += "</td>";
  return cell;
}

std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string EscapeForMessage(std::string_view text, size_t max_bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const bool cut = text.size() > max_bytes;
  if (cut) text = text.substr(0, max_bytes);
  std::string escaped;
  escaped.reserve(text.size() + 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      escaped += "\\\\";
    } else if (byte < 0x20 || byte > 0x7e) {
      escaped += "\\x";
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0xf];
    } else {
      escaped += c;
    }
  }
  if (cut) escaped += "...";
  return escaped;
}

int64_t ParseSizeWithUnit(std::string_view text) {
  const std::string copy(text);
  const int saved_errno = errno;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  const int conversion_errno = errno;
  errno = saved_errno;
  if (end == copy.c_str()) throw std::invalid_argument("stod");
  if (conversion_errno == ERANGE) throw std::out_of_range("stod");
  if (std::isnan(value)) {
    throw std::invalid_argument("Invalid size \"" + copy + "\": not a number");
  }

  size_t rest = static_cast<size_t>(end - copy.c_str());
  while (rest < copy.size() && IsBlank(copy[rest])) ++rest;
  size_t unit_end = rest;
  while (unit_end < copy.size() && !IsBlank(copy[unit_end])) ++unit_end;
  size_t tail = unit_end;
  while (tail < copy.size() && IsBlank(copy[tail])) ++tail;
  const std::string_view unit =
      std::string_view(copy).substr(rest, unit_end - rest);
  const int64_t multiplier = UnitMultiplier(unit);
  if (multiplier == 0 || tail != copy.size()) {
    throw std::invalid_argument(
        "Invalid size \"" + copy +
        "\": expected a number optionally followed by B, K, M, G or T");
  }

  const long double scaled =
      static_cast<long double>(value) * static_cast<long double>(multiplier);
  // 2^63 is exact in long double; anything at or beyond it does not fit.
  constexpr long double kLimit = 9223372036854775808.0L;
  if (!(scaled < kLimit && scaled >= -kLimit)) {
    throw std::out_of_range("Size \"" + copy + "\" is out of range");
  }
  return static_cast<int64_t>(scaled);
}

int32_t GetMedian(const std::vector<int32_t>& vec) {
  VN_CHECK(std::is_sorted(vec.begin(), vec.end())) << "";
  if (vec.empty()) return 0;
  const size_t middle = vec.size() / 2;
  if (vec.size() % 2 == 1) return vec[middle];
  const int64_t a = vec[middle - 1];
  const int64_t b = vec[middle];
  return static_cast<int32_t>((a + b + 1) / 2);
}

std::string PrintByteSize(int64_t count, int decimals) {
  return PrintByteSizeUpTo(Magnitude(count), count < 0, decimals, 60);
}

std::string PrintByteSize(uint64_t count, int decimals) {
  return PrintByteSizeUpTo(count, false, decimals, 60);
}

std::string PrintByteSize(int32_t count, int decimals) {
  return PrintByteSizeUpTo(Magnitude(count), count < 0, decimals, 30);
}

}  // namespace varnelo
