// Copyright the libvarnelo authors.

#include "posix/adapter_helper.h"

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "posix/fuse_options.h"

namespace varnelo {

std::string NormalizePath(const std::string& path) {
  std::vector<std::string> kept;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(begin, end - begin);
    begin = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (kept.empty())
        throw PosixErrorException(EINVAL, "Invalid path " + path);
      kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  std::string result;
  for (const std::string& component : kept) result += "/" + component;
  return result.empty() ? "/" : result;
}

std::string GetFullPath(const std::string& prefix, const std::string& path) {
  const std::string base = NormalizePath(prefix);
  const std::string below = NormalizePath(path);
  if (base == "/") return below;
  return below == "/" ? base : base + below;
}

ParentAndName SplitParentAndName(const std::string& normalized_path) {
  const size_t slash = normalized_path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= normalized_path.size()) {
    throw PosixErrorException(EINVAL,
                              "No entry name in path " + normalized_path);
  }
  ParentAndName result;
  result.name = normalized_path.substr(slash + 1);
  result.parent = slash == 0 ? "/" : normalized_path.substr(0, slash);
  if (result.name == "." || result.name == "..") {
    throw PosixErrorException(EINVAL,
                              "Invalid entry name in path " + normalized_path);
  }
  return result;
}

int CanonicalizeMountPoint(std::string* mount_point) {
  std::unique_ptr<char, void (*)(void*)> resolved(
      ::realpath(mount_point->c_str(), nullptr), &std::free);
  if (resolved == nullptr) {
    const int error = errno;
    VN_LOG(kLogError) << "Cannot use mount point: " << ErrnoToString(error);
    return error;
  }
  *mount_point = resolved.get();
  return 0;
}

bool CheckFuseConfUserAllowOther(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) {
    const int error = errno;
    VN_LOG(kLogWarning)
        << "Could not check " << path << ": " << ErrnoToString(error)
        << ". The mount point may be inaccessible for other users";
    return false;
  }
  bool allowed = false;
  std::string line;
  while (std::getline(file, line)) {
    const size_t option = line.find("user_allow_other");
    if (option != std::string::npos && option < line.find('#')) allowed = true;
  }
  if (!allowed) {
    VN_LOG(kLogWarning)
        << path << " does not contain option user_allow_other. Other users "
        << "won't be able to access the mount point.";
  }
  return allowed;
}

std::string GetShortUsage(FuseOptions* options) {
  return options->GetUsage() +
         "\nFor complete list of options, please specify -h or --help.\n";
}

void PrintFlock(std::ostream& out, const struct flock& lock) {
  out << "struct flock{"
      << "l_type=" << lock.l_type << ", "
      << "l_whence=" << lock.l_whence << ", "
      << "l_start=" << lock.l_start << ", "
      << "l_len=" << lock.l_len << ", "
      << "l_pid=" << lock.l_pid << "}";
}

}  // namespace varnelo
