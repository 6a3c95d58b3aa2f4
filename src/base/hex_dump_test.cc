// Copyright the libvarnelo authors.

#include "base/hex_dump.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

std::string Letters(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>('A' + i % 26);
  return text;
}

TEST(HexDumpTest, LinesOffsetsAndRepeats) {
  struct Case {
    const char* name;
    std::string data;
    std::string dump;
  };
  const std::string zeros16 =
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\t................";
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"one byte", "A", " 00000\t41\tA"},
      {"exactly one line has no final newline", Letters(16),
       " 00000\t41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F "
       "50\tABCDEFGHIJKLMNOP"},
      {"seventeen bytes", Letters(17),
       " 00000\t41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F "
       "50\tABCDEFGHIJKLMNOP\n"
       " 00016\t51\tQ"},
      {"eighteen letters", Letters(18),
       " 00000\t41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F "
       "50\tABCDEFGHIJKLMNOP\n"
       " 00016\t51 52\tQR"},
      {"unprintable bytes", std::string("\x00\x7f\xff\n", 4),
       " 00000\t00 7F FF 0A\t...."},
      {"repeat run reaching the end", std::string(48, '\0'),
       " 00000\t" + zeros16 + "\n*\n 00032\t"},
      {"repeat run then a short tail", std::string(40, '\0'),
       " 00000\t" + zeros16 + "\n*\n 00032\t00 00 00 00 00 00 00 00\t........"},
      {"repeat run then a differing line", std::string(48, '\0') + Letters(16),
       " 00000\t" + zeros16 +
           "\n*\n"
           " 00048\t41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F "
           "50\tABCDEFGHIJKLMNOP"},
      {"two separate runs show two stars",
       std::string(32, '\0') + Letters(16) + Letters(16) + std::string(1, 'z'),
       " 00000\t" + zeros16 +
           "\n*\n"
           " 00032\t41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F "
           "50\tABCDEFGHIJKLMNOP\n*\n"
           " 00064\t7A\tz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.dump,
              HexDump(c.data.data(), static_cast<int64_t>(c.data.size())))
        << c.name;
  }
}

TEST(HexDumpTest, LargeOffsetsKeepAllDigits) {
  std::string data;
  for (int i = 0; i < 100001; ++i) data += static_cast<char>(i * 7);
  const std::string dump =
      HexDump(data.data(), static_cast<int64_t>(data.size()));
  EXPECT_NE(std::string::npos, dump.find("\n 99984\t"));
  EXPECT_NE(std::string::npos, dump.find("\n 100000\t"));
  EXPECT_EQ('\t',
            dump[dump.size() - 2]);  // Last line holds one byte, no newline.
}

TEST(HexDumpTest, NegativeLengthIsEmpty) { EXPECT_EQ("", HexDump("abc", -1)); }

TEST(HexEncodeTest, LowerCaseWithoutSeparators) {
  EXPECT_EQ("0aff", HexEncode("\x0a\xff", 2));
  EXPECT_EQ("00017f80",
            HexEncode(std::string("\x00\x01\x7f\x80", 4).data(), 4));
  EXPECT_EQ("", HexEncode("abc", 0));
  EXPECT_EQ("", HexEncode("abc", -3));
}

}  // namespace
}  // namespace varnelo
