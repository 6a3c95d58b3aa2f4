// Copyright the libvarnelo authors.
//
// The public header compiles as C++ too, with the same record layout and
// C linkage (a C++ application binds to the unmangled, versioned names).

#include <varnelo/varnelo.h>

#include <cerrno>
#include <cstddef>
#include <type_traits>

static_assert(sizeof(varnelo_iocb) == 48);
static_assert(offsetof(varnelo_iocb, mode) == 40);
static_assert(sizeof(varnelo_io_event) == 16);
static_assert(
    std::is_same_v<decltype(&varnelo_write),
                   ssize_t (*)(varnelo_fh*, const void*, off_t, size_t, bool)>);

int main() {
  // Called through the C names: before any adapter exists, a read of no
  // handle is EBADF.
  char byte;
  if (varnelo_read(nullptr, &byte, 0, 1) != -1 || errno != EBADF) return 1;
  return varnelo_destroy_adapter();
}
