// Copyright the libvarnelo authors.
//
// A fresh directory under $TMPDIR (or /tmp), removed with its contents
// when the object goes.
//
// Thread-safety: not shared.

#ifndef VARNELO_TESTING_CLUSTER_SCOPED_TEMP_DIR_H_
#define VARNELO_TESTING_CLUSTER_SCOPED_TEMP_DIR_H_

#include <string>

namespace varnelo::cluster {

class ScopedTempDir {
 public:
  // Throws std::system_error when no directory can be made.
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_SCOPED_TEMP_DIR_H_
