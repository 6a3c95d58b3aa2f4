// Copyright the libvarnelo authors.

#include "libvarnelo/c_handles.h"

#include "base/no_destructor.h"

namespace varnelo {
namespace {

static_assert(sizeof(varnelo_fh*) == sizeof(uint64_t),
              "a handle carries a whole token");

// Tags of 0x80 and above: no token is a canonical user-space address.
constexpr uint8_t kFileTag = 0xf1;
constexpr uint8_t kDirectoryTag = 0xd1;

}  // namespace

OpenFileTable* OpenFiles() {
  // Kept past static destruction: a context left at exit closes its
  // handles then.
  static NoDestructor<OpenFileTable> table(kFileTag);
  return table.get();
}

OpenDirectoryTable* OpenDirectories() {
  static NoDestructor<OpenDirectoryTable> table(kDirectoryTag);
  return table.get();
}

}  // namespace varnelo
