// Copyright the libvarnelo authors.

#include "file/file_io.h"

#include <cerrno>

#include "base/exceptions.h"

namespace varnelo {

void ThrowNotAvailableForFileStub() {
  throw PosixErrorException(ENXIO, "Operation is not available for file stub");
}

void ThrowNotImplemented() {
  throw PosixErrorException(EIO, "Operation is not implemented");
}

}  // namespace varnelo
