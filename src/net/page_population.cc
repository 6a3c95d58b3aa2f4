// Copyright the libvarnelo authors.

#include "net/page_population.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace varnelo {

namespace {

uintptr_t PageSize() {
  static const uintptr_t page_size =
      static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return page_size;
}

// Asked once of a page of our own: EINVAL stands for an unknown advice
// and for memory that cannot be populated alike, so the answer for the
// caller's memory does not tell the two apart.
bool KernelPopulates() {
  static const bool populates = [] {
    const size_t page = PageSize();
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    const bool done = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    munmap(probe, page);
    return done;
  }();
  return populates;
}

}  // namespace

bool PopulatePagesForWrite(char* memory, int64_t size) {
  if (memory == nullptr || size < kMinPopulateBytes) return true;
  if (!KernelPopulates()) return false;
  const uintptr_t page = PageSize();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(memory) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) +
                         static_cast<uintptr_t>(size) + page - 1) &
                        ~(page - 1);
  // A failure (memory that is not plain private memory, or no memory
  // left to populate with) leaves the pages to fault in one by one, as
  // they would without the call.
  return madvise(reinterpret_cast<void*>(begin), end - begin,
                 MADV_POPULATE_WRITE) == 0;
}

}  // namespace varnelo
