// Copyright the libvarnelo authors.
//
// Text and number helpers used by every layer: cutting and comparing text,
// key/value lines, byte sizes with units, hex and errno texts, and the
// escaping of outside text for HTML pages. Durations, latencies and
// timestamps are in base/time_format.h, UUID texts in base/uuid.h.
//
// Thread-safety: every function may be called from any thread; none keeps
// state between calls.

#ifndef VARNELO_BASE_STRING_UTILS_H_
#define VARNELO_BASE_STRING_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnelo {

// A copy of `text` without leading and trailing blanks, tabs and newlines.
// Carriage returns and other white space are kept.
std::string Trim(std::string_view text);

// The pieces of `text` between occurrences of `separator`. With
// `skip_empty`, empty pieces are dropped. The search resumes one character
// after the start of a match, so with a multi-character separator its rest
// begins the next piece ("a  b" split at "  " gives "a" and " b"); callers
// with such separators trim the pieces. An empty text gives no pieces; an
// empty separator gives the whole text as one piece.
std::vector<std::string> SplitString(std::string_view text,
                                     std::string_view separator,
                                     bool skip_empty = true);

// `text` with every occurrence of `from` replaced by `to`, left to right;
// a replacement is never searched again. An empty `from` changes nothing.
std::string ReplaceAll(std::string text, std::string_view from,
                       std::string_view to);

// Cuts `line` at its first "=" into the trimmed key and the trimmed value
// (further "=" stay in the value). A line without "=" is all key. Throws
// std::invalid_argument("No key found in: " + line) when the line begins
// with "=".
std::pair<std::string, std::string> ParseKeyValue(std::string_view line);

// Every byte as two lower-case hex digits, bytes separated by one blank.
std::string ToHexString(std::string_view bytes);
std::string ToHexString(const uint8_t* data, size_t size);

// "2: No such file or directory".
std::string ErrnoToString(int error_number);

// Escapes & < > " and ' so that any outside text can stand in HTML element
// content and in quoted attribute values.
std::string HtmlEscape(std::string_view text);
// `text` in double quotes, with a backslash before each " and \ in it:
// "a\"b" for a"b.
std::string Quoted(std::string_view text);
// A table cell around `html`, which must be escaped already.
std::string HtmlCell(std::string_view html);

// Outside text made fit for an error message or a log line: a backslash
// is doubled and every byte outside printable ASCII becomes \xNN (two
// lower-case hex digits), so a peer can forge neither a line nor a terminal
// sequence; past `max_bytes` bytes of `text` the rest becomes "...".
std::string EscapeForMessage(std::string_view text, size_t max_bytes = 80);

// Parses a byte count with an optional binary unit: a number in the C
// library's floating-point syntax, optional blanks, then nothing or one of
// B, K, KB, KiB, M, MB, MiB, G, GB, GiB, T, TB, TiB (any case), then
// optional blanks. Examples: "100" -> 100, "512m" -> 536870912,
// "2 gb" -> 2147483648, "1.5G" -> 1610612736. The value is scaled first
// and then truncated toward zero.
// Throws std::invalid_argument ("stod" when there is no leading number,
// otherwise a message naming the text) and std::out_of_range ("stod" when
// the number itself is out of range, otherwise a message naming the text).
// The caller's errno is left unchanged.
int64_t ParseSizeWithUnit(std::string_view text);

// The median of a list sorted in non-decreasing order; of an even count the
// rounded-up mean of the two middle values. An unsorted list is a
// programming error that ends the process; an empty list gives 0.
int32_t GetMedian(const std::vector<int32_t>& vec);

// "1.00 KiB": `count` divided by the largest binary unit it reaches, in
// fixed notation with `decimals` decimals (0 when negative), a blank
// and the unit ("bytes" below 1024, negative counts included). The 64-bit
// forms go up to EiB (the unsigned one to 16 EiB), the 32-bit form up to
// GiB. Other integer types take the 64-bit form of their signedness.
std::string PrintByteSize(int64_t count, int decimals);
std::string PrintByteSize(uint64_t count, int decimals);
std::string PrintByteSize(int32_t count, int decimals);
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, int64_t> &&
         !std::is_same_v<T, uint64_t> && !std::is_same_v<T, int32_t> &&
         !std::is_same_v<T, bool>) std::string
    PrintByteSize(T count, int decimals) {
  if constexpr (std::is_signed_v<T>) {
    return PrintByteSize(static_cast<int64_t>(count), decimals);
  } else {
    return PrintByteSize(static_cast<uint64_t>(count), decimals);
  }
}

}  // namespace varnelo

#endif  // VARNELO_BASE_STRING_UTILS_H_
