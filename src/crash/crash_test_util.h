// Copyright the libvarnelo authors.
//
// Helpers of the crash handler's tests: scratch directories and the
// independent reader of dump files (testdata/read_minidump.py).

#ifndef VARNELO_CRASH_CRASH_TEST_UTIL_H_
#define VARNELO_CRASH_CRASH_TEST_UTIL_H_

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"

namespace varnelo {

// A new empty directory of this process below the system's temporary one.
inline std::string MakeTestDirectory(const std::string& prefix) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/" +
                        prefix + ".XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  return made == nullptr ? std::string() : std::string(made);
}

// The files in `directory` whose names end in `suffix`, sorted.
inline std::vector<std::string> ListFiles(const std::string& directory,
                                          const std::string& suffix) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      files.push_back(name);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What the reader makes of the file; on rejection an empty object and the
// reader's reason in *error.
inline nlohmann::json ReadMinidump(const std::string& path,
                                   std::string* error) {
  const ExecResult result = ExecAndGetOutput(
      {"python3",
       std::string(VARNELO_SOURCE_DIR) + "/src/crash/testdata/read_minidump.py",
       path},
      60);
  if (result.code != 0) {
    *error = "reader failed (" + std::to_string(result.code) +
             "): " + result.error_output;
    return nlohmann::json::object();
  }
  error->clear();
  return nlohmann::json::parse(result.output);
}

// What the reader makes of each file, in one run of it: the dump, or
// {"malformed": reason} for a file it rejects.
inline std::vector<nlohmann::json> ReadMinidumps(
    const std::vector<std::string>& paths) {
  std::vector<std::string> command = {
      "python3",
      std::string(VARNELO_SOURCE_DIR) + "/src/crash/testdata/read_minidump.py"};
  command.insert(command.end(), paths.begin(), paths.end());
  const ExecResult result = ExecAndGetOutput(command, 60);
  std::vector<nlohmann::json> dumps;
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    dumps.push_back(
        nlohmann::json::parse(result.output.substr(start, end - start)));
    start = end + 1;
  }
  return dumps;
}

}  // namespace varnelo

#endif  // VARNELO_CRASH_CRASH_TEST_UTIL_H_
