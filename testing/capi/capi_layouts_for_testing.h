// Copyright the libvarnelo authors.
//
// What the C interface tests share that run one case per volume layout of
// a test cluster: the layouts, a data pattern and a compare of bytes that
// says where they first differ.

#ifndef VARNELO_TESTING_CAPI_CAPI_LAYOUTS_FOR_TESTING_H_
#define VARNELO_TESTING_CAPI_CAPI_LAYOUTS_FOR_TESTING_H_

#include <cstddef>
#include <ostream>
#include <string>

#include <varnelo/varnelo.h>

#include "gtest/gtest.h"

namespace capi_testing {

// Bytes of `size` that are never zero, different for each seed.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + seed * 17 + i / 4096) | 1);
  }
  return bytes;
}

// Equal bytes, or where they first differ.
inline ::testing::AssertionResult Same(const std::string& got,
                                       const std::string& want) {
  if (got == want) {
    return ::testing::AssertionSuccess();
  }
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    ++at;
  }
  return ::testing::AssertionFailure()
         << got.size() << " bytes where " << want.size()
         << " were expected, the first difference at offset " << at;
}

struct Layout {
  const char* volume;
  const char* flag;
};

inline void PrintTo(const Layout& layout, std::ostream* out) {
  *out << layout.volume;
}

// Each on the data services it names; replicas share one store.
inline const Layout kLayouts[] = {
    {"replicated", "--volume=replicated:replicated=1,object=65536@1"},
    {"striped", "--volume=striped:striped=3,object=65536@1,2,3"},
    {"coded", "--volume=coded:rs=2+1,object=65536@1,2,3"},
    {"encrypted", "--volume=encrypted:replicated=1,object=65536,encrypted=1@1"},
};

// "/VOLUME/name" of the layout's volume. Appended piece by piece: g++ 12
// takes "/" + std::string(...) for an overlapping copy (-Wrestrict).
inline std::string OnVolume(const Layout& layout, const std::string& name) {
  std::string path = "/";
  path += layout.volume;
  path += '/';
  path += name;
  return path;
}

// An adapter without a status page or metric pushes, which tests of
// several adapters on one machine do not need.
inline int CreateAdapter(const std::string& registry) {
  char no_status_page[] = "--no-statuspage-server";
  char no_pushes[] = "--no-metric-pushes";
  char* options[] = {no_status_page, no_pushes};
  return varnelo_create_adapter_with_options(registry.c_str(), 2, options);
}

}  // namespace capi_testing

#endif  // VARNELO_TESTING_CAPI_CAPI_LAYOUTS_FOR_TESTING_H_
