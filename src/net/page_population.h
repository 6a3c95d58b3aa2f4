// Copyright the libvarnelo authors.
//
// PopulatePagesForWrite: makes the pages under a range of anonymous memory
// present and writable in one system call, before the range is written
// in full. Fresh heap memory otherwise costs one page fault per page as it
// is first written; in a socket receive each of them interrupts the
// kernel's copy with the socket locked. The kernel does the same work per
// page (allocate, zero, map), but without the exception around each. For
// a plain copy in user space that exception is cheap, and populating
// first gains nothing measurable.
//
//   BufferView data = pool->AllocateView(length);
//   PopulatePagesForWrite(data.memory(), data.size());
//   recv(fd, data.memory(), length, ...);
//
// The pages under the range's first and last bytes are populated whole;
// bytes of those pages outside the range are neither read nor changed.
// The contents of the range are left as they are. Whether the kernel can
// populate (5.14 and later) is asked once; without it every call is
// skipped and the pages fault in as before.
//
// Thread-safety: may be called from any thread on memory the caller owns.

#ifndef VARNELO_NET_PAGE_POPULATION_H_
#define VARNELO_NET_PAGE_POPULATION_H_

#include <cstdint>

namespace varnelo {

// Ranges below this are left to fault in: the call costs about what the
// faults of a few pages do.
constexpr int64_t kMinPopulateBytes = 64 * 1024;

// Populates the pages under [memory, memory + size) when size is at least
// kMinPopulateBytes; true when the kernel did (or the range was small).
bool PopulatePagesForWrite(char* memory, int64_t size);

}  // namespace varnelo

#endif  // VARNELO_NET_PAGE_POPULATION_H_
