// Protobuf's own debug text prints secrets in clear, so the library must
// print messages only through the redacting printer. This test keeps it so.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo::rpc {
namespace {

namespace fs = std::filesystem;

bool IsIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// True when `code` names one of the runtime's plain renderings:
// DebugString, ShortDebugString or Utf8DebugString as a whole identifier.
// SecretReplacedDebugString does not count.
bool NamesPlainDebugText(const std::string& code) {
  static const std::string kName = "DebugString";
  for (size_t at = code.find(kName); at != std::string::npos;
       at = code.find(kName, at + 1)) {
    const size_t end = at + kName.size();
    if (end < code.size() && IsIdentifierChar(code[end])) continue;
    size_t begin = at;
    for (const std::string prefix : {"Short", "Utf8"}) {
      if (begin >= prefix.size() &&
          code.compare(begin - prefix.size(), prefix.size(), prefix) == 0) {
        begin -= prefix.size();
        break;
      }
    }
    if (begin == 0 || !IsIdentifierChar(code[begin - 1])) return true;
  }
  return false;
}

// Removes // and /* */ comments so that prose may name what code must not
// call. String literals are left alone: a call hidden in one is still
// suspicious.
std::string StripComments(const std::string& source) {
  std::string code;
  code.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    if (source.compare(i, 2, "//") == 0) {
      while (i < source.size() && source[i] != '\n') ++i;
      if (i < source.size()) code += '\n';
    } else if (source.compare(i, 2, "/*") == 0) {
      const size_t end = std::min(source.find("*/", i + 2), source.size());
      // Keep the line breaks so that reported line numbers stay right.
      code += ' ';
      code.append(std::count(source.begin() + i, source.begin() + end, '\n'),
                  '\n');
      i = end + 1;
    } else {
      code += source[i];
    }
  }
  return code;
}

bool IsLibrarySource(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string ext = path.extension().string();
  if (ext != ".h" && ext != ".cc" && ext != ".hpp" && ext != ".cpp") {
    return false;
  }
  auto ends_with = [&name](const std::string& suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) ==
               0;
  };
  // Tests and benchmarks may compare against the runtime's text; test
  // helpers under testing/ are not part of the library either.
  if (ends_with("_test.cc") || ends_with("_bench.cc")) return false;
  return path.string().find("/testing/") == std::string::npos;
}

TEST(NoPlainDebugText, FindsTheRuntimesRenderingsButNotTheRedactingOne) {
  EXPECT_TRUE(NamesPlainDebugText("log << msg.DebugString();"));
  EXPECT_TRUE(NamesPlainDebugText("p->ShortDebugString()"));
  EXPECT_TRUE(NamesPlainDebugText("m.Utf8DebugString()"));
  EXPECT_TRUE(NamesPlainDebugText("DebugString"));
  EXPECT_FALSE(NamesPlainDebugText("SecretReplacedDebugString(m, false)"));
  EXPECT_FALSE(NamesPlainDebugText("m.DebugStringish()"));
  EXPECT_FALSE(
      NamesPlainDebugText(StripComments("x(); // not DebugString()\n")));
  EXPECT_FALSE(NamesPlainDebugText(StripComments("x(); /* DebugString() */")));
}

TEST(NoPlainDebugText, LibrarySourcesNeverCallTheRuntimesDebugText) {
  const fs::path root = fs::path(VARNELO_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int scanned = 0;
  std::vector<std::string> offenders;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !IsLibrarySource(entry.path())) continue;
    std::ifstream in(entry.path());
    std::stringstream contents;
    contents << in.rdbuf();
    ++scanned;
    std::istringstream lines(StripComments(contents.str()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      if (NamesPlainDebugText(line)) {
        offenders.push_back(fs::relative(entry.path(), root).string() + ":" +
                            std::to_string(number) + ": " + line);
      }
    }
  }
  EXPECT_GT(scanned, 0);
  std::string report;
  for (const std::string& offender : offenders) report += offender + "\n";
  EXPECT_TRUE(offenders.empty())
      << "Print messages with rpc::ToTextRedacted or rpc::ToShortTextRedacted "
         "(rpc/common/secret_replace_printer.h) instead:\n"
      << report;
}

}  // namespace
}  // namespace varnelo::rpc
