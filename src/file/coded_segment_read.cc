// Copyright the libvarnelo authors.
//
// Coded reads: the read entry points, one read attempt over the data stripes
// with recovery of missing blocks, read preparation and the classification
// of a stripe's failed read.

#include <cerrno>

#include "base/exceptions.h"
#include "file/coded_segment.h"

namespace varnelo {

namespace {

[[noreturn]] void NotBuiltYet(const char* operation) {
  throw EcErrorException(EIO, EcErrorException::NO_EC_ERROR,
                         std::string(operation) +
                             " of coded segments is not built yet");
}

}  // namespace

int64_t CodedSegment::Read(int64_t, Range, ReadResultView*, bool, IoCallback,
                           AccessPattern, BlockMarkerView*) {
  NotBuiltYet("Read");
}

int64_t CodedSegment::ReadOnce(int64_t, Range, ReadResultView*, bool,
                               AccessPattern) {
  NotBuiltYet("ReadOnce");
}

int32_t CodedSegment::Prefetch(int64_t, IoCallback) { NotBuiltYet("Prefetch"); }

void CodedSegment::Prefetch(PrefetchOperation::Range range) {
  range.Fail("Prefetch of coded segments is not built yet");
}

bool CodedSegment::EnsureReadableUnmutexed(bool) {
  NotBuiltYet("EnsureReadable");
}

void CodedSegment::HandleStripeReadError(int, const ErrorResponseException&) {
  NotBuiltYet("HandleStripeReadError");
}

int64_t CodedSegment::ReadFromStripe(int64_t, int, Range, bool,
                                     ReadResultView*, AccessPattern, int64_t,
                                     int64_t, int64_t, int64_t, Range) {
  NotBuiltYet("ReadFromStripe");
}

}  // namespace varnelo
