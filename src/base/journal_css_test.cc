// Copyright the libvarnelo authors.

#include "base/journal_css.h"

#include <string>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

TEST(JournalCssTest, OneLineWithEveryRule) {
  const std::string css = JournalCss();
  EXPECT_EQ(0u, css.find("div.logmessage {  margin: 0;  white-space:nowrap;}"
                         "div.journalctl pre {"));
  EXPECT_EQ(std::string::npos, css.find('\n'));
  EXPECT_NE(std::string::npos,
            css.find("@keyframes blinker {  50% {    opacity: 0.5;  }}"));
  EXPECT_NE(std::string::npos,
            css.find("div.logmessage div.metadata:hover .fullmessage {  "
                     "visibility: visible;}"));
  // Braces balance.
  int depth = 0;
  for (char c : css) {
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(0, depth);
}

}  // namespace
}  // namespace varnelo
