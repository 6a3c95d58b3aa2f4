// Copyright the libvarnelo authors.

#include "util/oft/open_file_maps.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(DirectoryTextTest, ParentOrWholePathSkippingDotsAndEmpties) {
  struct Case {
    std::vector<std::string> path;
    bool complete;
    PathPart part;
    const char* text;
  } cases[] = {
      {{"a", "b", "file"}, true, PathPart::kParentDirectory, "/a/b/"},
      {{"a", "b", "file"}, true, PathPart::kWholePath, "/a/b/file/"},
      {{"b", "file"}, false, PathPart::kParentDirectory, ".../b/"},
      {{"", ".", "a", "..", "file"}, true, PathPart::kParentDirectory, "/a/"},
      {{}, true, PathPart::kParentDirectory, "/"},
      {{}, false, PathPart::kWholePath, ".../"},
      {{"file"}, true, PathPart::kParentDirectory, "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, DirectoryText(PathResolution{c.path, c.complete}, c.part))
        << c.text;
  }
}

TEST(OpenFileMapsTest, NamesComeFromTheResolverOnlyWhenThereIsOne) {
  OpenFileMaps maps(nullptr);
  EXPECT_EQ("", maps.ResolveFileName("vol:7"));
  EXPECT_EQ("", maps.ResolveDirectoryName("vol:7"));
  std::vector<std::string> asked;
  maps.SetPathResolver(
      [&asked](const std::string& volume, int64_t zero, int64_t file_id) {
        asked.push_back(volume + "/" + std::to_string(zero) + "/" +
                        std::to_string(file_id));
        return PathResolution{{"dir", "name"}, true};
      });
  EXPECT_EQ("name", maps.ResolveFileName("vol:7"));
  EXPECT_EQ("/dir/name/", maps.ResolveDirectoryName("vol:8"));
  // A key without ":" is volume and number at once.
  EXPECT_EQ("name", maps.ResolveFileName("12"));
  EXPECT_EQ((std::vector<std::string>{"vol/0/7", "vol/0/8", "12/0/12"}), asked);
}

}  // namespace
}  // namespace varnelo
