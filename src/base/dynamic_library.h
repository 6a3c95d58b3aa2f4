// Copyright the libvarnelo authors.
//
// A shared library opened at run time, for optional dependencies such as
// the verbs library: a failure to load is an ordinary runtime error that
// the caller turns into "feature unavailable".
//
// Thread-safety: GetSymbol may be called from several threads at once;
// the loader's error text it reports is per thread.

#ifndef VARNELO_BASE_DYNAMIC_LIBRARY_H_
#define VARNELO_BASE_DYNAMIC_LIBRARY_H_

#include <string>

namespace varnelo {

class DynamicLibrary {
 public:
  // Opens `path` with lazy binding; throws std::runtime_error
  // "Failed to load library <path>" when it cannot be loaded.
  explicit DynamicLibrary(const std::string& path);
  // Closes the library; symbols obtained from it must no longer be used.
  ~DynamicLibrary();

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of `name`, to be cast to its function type; throws
  // std::runtime_error "Failed to resolve function <name>: <loader error>"
  // when the library does not define it.
  void* GetSymbol(const std::string& name) const;

 private:
  void* handle_;  // Owned, never null.
};

}  // namespace varnelo

#endif  // VARNELO_BASE_DYNAMIC_LIBRARY_H_
