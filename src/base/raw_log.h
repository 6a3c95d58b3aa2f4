// Copyright the libvarnelo authors.
//
// The writer of last resort: straight to standard error with write(2), no
// allocation, no lock. It is what the lowest layers use when the logging
// chain is not there (not linked, not yet set up) or is itself the thing
// that failed, such as a mutex of the logger.
//
// Thread-safety: any thread; async-signal-safe.

#ifndef VARNELO_BASE_RAW_LOG_H_
#define VARNELO_BASE_RAW_LOG_H_

#include <cstddef>

namespace varnelo {

// Writes all of `size` bytes, retrying on EINTR; gives up silently when
// standard error is gone.
void RawLogWrite(const char* data, size_t size);

// Writes the NUL-terminated parts one after the other.
void RawLogWriteParts(const char* const* parts, size_t count);

}  // namespace varnelo

#endif  // VARNELO_BASE_RAW_LOG_H_
