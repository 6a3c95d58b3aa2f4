// Copyright the libvarnelo authors.
//
// Test-only: a temporary directory tree that is removed with its object.

#ifndef VARNELO_CRASH_TEST_FILES_FOR_TESTING_H_
#define VARNELO_CRASH_TEST_FILES_FOR_TESTING_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace varnelo::test_support {

class TempTree {
 public:
  TempTree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varnelo_crash_XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~TempTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }

  // Writes `content` to root + `path`, making the missing directories.
  void Write(const std::string& path, const std::string& content) const {
    const std::filesystem::path full = root_ + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  }
  void MakeDirectory(const std::string& path) const {
    std::filesystem::create_directories(root_ + path);
  }

 private:
  std::string root_;
};

}  // namespace varnelo::test_support

#endif  // VARNELO_CRASH_TEST_FILES_FOR_TESTING_H_
