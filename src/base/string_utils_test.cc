// Copyright the libvarnelo authors.

#include "base/string_utils.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TrimTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},   {"   ", ""},     {"\r", "\r"},       {"\t a b \n", "a b"},
      {"x", "x"}, {" \r\n", "\r"}, {"\va\v", "\va\v"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.out, Trim(c.in)) << '"' << c.in << '"';
}

TEST(SplitStringTest, Cases) {
  struct Case {
    std::string text, sep;
    bool skip_empty;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", ",", false, {}},
      {"", ",", true, {}},
      {"a,,b", ",", false, {"a", "", "b"}},
      {"a,,b", ",", true, {"a", "b"}},
      {"a,", ",", false, {"a", ""}},
      {"a,", ",", true, {"a"}},
      {",a", ",", true, {"a"}},
      {",a", ",", false, {"", "a"}},
      {"a  b", "  ", true, {"a", " b"}},
      {"abc", ",", true, {"abc"}},
      {",,,", ",", true, {}},
      {"a:b:c", ":", true, {"a", "b", "c"}},
      {"abc", "", true, {"abc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pieces, SplitString(c.text, c.sep, c.skip_empty))
        << '"' << c.text << "\" at \"" << c.sep << "\" skip=" << c.skip_empty;
  }
  EXPECT_THAT(SplitString("a,,b", ","), ElementsAre("a", "b"));
}

TEST(ReplaceAllTest, Cases) {
  EXPECT_EQ("b-b-b", ReplaceAll("a-a-a", "a", "b"));
  // The replacement contains the search text and is not searched again.
  EXPECT_EQ("aa aa", ReplaceAll("a a", "a", "aa"));
  EXPECT_EQ("xyz", ReplaceAll("xyz", "", "q"));
  EXPECT_EQ("", ReplaceAll("", "a", "b"));
  EXPECT_EQ("c", ReplaceAll("abab", "abab", "c"));
}

TEST(ParseKeyValueTest, Cases) {
  EXPECT_EQ(std::make_pair(std::string("a"), std::string("b=c")),
            ParseKeyValue(" a = b=c "));
  EXPECT_EQ(std::make_pair(std::string("key"), std::string()),
            ParseKeyValue("  key \t"));
  EXPECT_EQ(std::make_pair(std::string(), std::string("x")),
            ParseKeyValue(" =x"));
  try {
    ParseKeyValue("=value");
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("No key found in: =value", e.what());
  }
}

TEST(ToHexStringTest, Cases) {
  EXPECT_EQ("00 ab", ToHexString(std::string("\x00\xAB", 2)));
  EXPECT_EQ("", ToHexString(std::string()));
  const uint8_t bytes[] = {0xff};
  EXPECT_EQ("ff", ToHexString(bytes, 1));
}

TEST(ErrnoToStringTest, KnownError) {
  EXPECT_EQ("2: No such file or directory", ErrnoToString(ENOENT));
  EXPECT_EQ(0u, ErrnoToString(99999).find("99999: "));
}

TEST(HtmlEscapeTest, EscapesEveryMarkupCharacter) {
  EXPECT_EQ(
      "&lt;script&gt;alert(&quot;x&quot; &amp; &#39;y&#39;)&lt;/script&gt;",
      HtmlEscape("<script>alert(\"x\" & 'y')</script>"));
  EXPECT_EQ("plain text", HtmlEscape("plain text"));
  EXPECT_EQ("&amp;amp;", HtmlEscape("&amp;"));
}

TEST(EscapeForMessageTest, ControlBytesCannotForgeALine) {
  struct Case {
    std::string text;
    size_t max_bytes;
    std::string escaped;
  } cases[] = {
      {"plain = text/ok", 80, "plain = text/ok"},
      {"a\nFAKE LOG LINE", 80, "a\\x0aFAKE LOG LINE"},
      {std::string("nul\0cr\r", 7), 80, "nul\\x00cr\\x0d"},
      {"\x1b[31mred", 80, "\\x1b[31mred"},
      {"back\\slash", 80, "back\\\\slash"},
      {"\xc3\xa9\x7f", 80, "\\xc3\\xa9\\x7f"},
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.escaped, EscapeForMessage(c.text, c.max_bytes)) << c.escaped;
  }
  EXPECT_EQ(std::string(80, 'x') + "...",
            EscapeForMessage(std::string(1 << 20, 'x')));
}

TEST(ParseSizeWithUnitTest, AcceptedTexts) {
  struct Case {
    std::string text;
    int64_t bytes;
  } cases[] = {
      {"100", 100},
      {"  100", 100},
      {"100 ", 100},
      {"512m", 536870912},
      {"512M", 536870912},
      {"2 gb", 2147483648},
      {"2GiB", 2147483648},
      {"1K", 1024},
      {"4kb", 4096},
      {"1T", int64_t{1} << 40},
      {"10b", 10},
      {"1.5G", 1610612736},
      {"0.5M", 524288},
      {"1.9", 1},
      {"-5", -5},
      {"1e3", 1000},
      {"8388607T", int64_t{8388607} << 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.bytes, ParseSizeWithUnit(c.text)) << '"' << c.text << '"';
  }
}

TEST(ParseSizeWithUnitTest, RejectedTexts) {
  const char* invalid[] = {"",    "abc", "G",   "12X",     "12 MBx", "1G5M",
                           "1 2", "nan", "1MM", "5 bytes", "1.5.G"};
  for (const char* text : invalid) {
    EXPECT_THROW(ParseSizeWithUnit(text), std::invalid_argument)
        << '"' << text << '"';
  }
  const char* out_of_range[] = {"1e400", "inf", "8388608T",
                                "9223372036854775808", "-1e30"};
  for (const char* text : out_of_range) {
    EXPECT_THROW(ParseSizeWithUnit(text), std::out_of_range)
        << '"' << text << '"';
  }
  try {
    ParseSizeWithUnit("x");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("stod", e.what());
  }
  try {
    ParseSizeWithUnit("12Q");
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("\"12Q\""));
  }
}

TEST(ParseSizeWithUnitTest, KeepsCallersErrno) {
  errno = EBADF;
  ParseSizeWithUnit("12");
  EXPECT_EQ(EBADF, errno);
  EXPECT_THROW(ParseSizeWithUnit("1e400"), std::out_of_range);
  EXPECT_EQ(EBADF, errno);
}

TEST(GetMedianTest, Cases) {
  EXPECT_EQ(2, GetMedian({1, 2}));
  EXPECT_EQ(2, GetMedian({1, 2, 3}));
  EXPECT_EQ(-2, GetMedian({-3, -2}));
  EXPECT_EQ(7, GetMedian({7}));
  EXPECT_EQ(INT32_MAX, GetMedian({INT32_MAX, INT32_MAX}));
  EXPECT_EQ(0, GetMedian({}));
}

TEST(GetMedianDeathTest, UnsortedListEndsProcess) {
  EXPECT_DEATH(GetMedian({3, 1}),
               "Assertion has failed std::is_sorted\\(vec.begin\\(\\), "
               "vec.end\\(\\)\\)");
}

TEST(PrintByteSizeTest, Cases) {
  struct Case {
    int64_t count;
    int decimals;
    std::string text;
  } cases[] = {
      {1023, 2, "1023.00 bytes"},
      {1024, 2, "1.00 KiB"},
      {83886080, 0, "80 MiB"},
      {-5, 2, "-5.00 bytes"},
      {0, 1, "0.0 bytes"},
      {int64_t{3} << 30, 1, "3.0 GiB"},
      {int64_t{1} << 40, 0, "1 TiB"},
      {int64_t{5} << 50, 0, "5 PiB"},
      {int64_t{2} << 60, 0, "2 EiB"},
      {1536, 1, "1.5 KiB"},
      // Rounds within the unit reached rather than moving to the next.
      {1048575, 2, "1024.00 KiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, PrintByteSize(c.count, c.decimals)) << c.count;
  }
  EXPECT_EQ("2.00 GiB", PrintByteSize(int32_t{INT32_MAX}, 2));
  EXPECT_EQ("1.00 KiB", PrintByteSize(int32_t{1024}, 2));
  EXPECT_EQ("-2147483648.00 bytes", PrintByteSize(int32_t{INT32_MIN}, 2));
  // Other integer types take the 64-bit form.
  EXPECT_EQ("4.0 KiB", PrintByteSize(size_t{4096}, 1));
  EXPECT_EQ("-4096 bytes", PrintByteSize(short{-4096}, 0));
  EXPECT_EQ("4.0 GiB", PrintByteSize(uint32_t{UINT32_MAX}, 1));
}

// The ends of the 64-bit ranges: counts past INT64_MAX are sizes, not
// negative counts.
TEST(PrintByteSizeTest, SixtyFourBitBoundaries) {
  struct Case {
    int64_t count;
    const char* text;
  };
  const Case signed_cases[] = {
      {INT64_MAX, "8.00 EiB"},
      {INT64_MIN, "-9223372036854775808.00 bytes"},
      {(int64_t{1} << 60) - 1, "1024.00 PiB"},
      {int64_t{1} << 60, "1.00 EiB"},
      {-1024, "-1024.00 bytes"},
  };
  for (const Case& c : signed_cases) {
    EXPECT_EQ(c.text, PrintByteSize(c.count, 2)) << c.count;
  }
  struct UnsignedCase {
    uint64_t count;
    const char* text;
  };
  const UnsignedCase unsigned_cases[] = {
      {0, "0.00 bytes"},
      {1023, "1023.00 bytes"},
      {uint64_t{1} << 63, "8.00 EiB"},
      {UINT64_MAX, "16.00 EiB"},
      {uint64_t{15} << 60, "15.00 EiB"},
  };
  for (const UnsignedCase& c : unsigned_cases) {
    EXPECT_EQ(c.text, PrintByteSize(c.count, 2)) << c.count;
    EXPECT_EQ(c.text,
              PrintByteSize(static_cast<unsigned long long>(c.count), 2))
        << c.count;
  }
  EXPECT_EQ("1 KiB", PrintByteSize(uint64_t{1024}, -3));
}

}  // namespace
}  // namespace varnelo
