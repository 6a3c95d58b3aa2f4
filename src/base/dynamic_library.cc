// Copyright the libvarnelo authors.

#include "base/dynamic_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace varnelo {

DynamicLibrary::DynamicLibrary(const std::string& path)
    : handle_(::dlopen(path.c_str(), RTLD_LAZY)) {
  if (handle_ == nullptr) {
    throw std::runtime_error("Failed to load library " + path);
  }
}

DynamicLibrary::~DynamicLibrary() { ::dlclose(handle_); }

void* DynamicLibrary::GetSymbol(const std::string& name) const {
  ::dlerror();
  void* symbol = ::dlsym(handle_, name.c_str());
  if (symbol == nullptr) {
    const char* error = ::dlerror();
    throw std::runtime_error("Failed to resolve function " + name + ": " +
                             (error != nullptr ? error : "symbol is null"));
  }
  return symbol;
}

}  // namespace varnelo
