// Copyright the libvarnelo authors.
//
// Truncation of coded segments: the stripes' truncates, the parity rewrite
// of the row that holds the new end, and the restore truncate.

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

void CodedSegment::TruncateOnStorage(int64_t, int64_t) {
  NotBuiltYet("TruncateOnStorage");
}

void CodedSegment::TruncateStripesForRestore(int64_t, int64_t, int64_t,
                                             const StripeSizes&) {
  NotBuiltYet("TruncateStripesForRestore");
}

void CodedSegment::RewriteParitiesForTruncate(int64_t, int64_t, bool, int64_t,
                                              int64_t,
                                              const std::vector<int64_t>&,
                                              std::vector<EcIOResponse>*) {
  NotBuiltYet("RewriteParitiesForTruncate");
}

void CodedSegment::RewriteParitiesForBlockLevelTruncate(
    int, int64_t, int64_t, int64_t, bool, int64_t,
    std::vector<EcIOResponse>*) {
  NotBuiltYet("RewriteParitiesForBlockLevelTruncate");
}

void CodedSegment::RewriteParitiesForObjectLevelTruncate(int64_t, int64_t, int,
                                                         int64_t, int64_t,
                                                         int64_t) {
  NotBuiltYet("RewriteParitiesForObjectLevelTruncate");
}

void CodedSegment::PrepareEncryptedTruncate(int64_t) {
  NotBuiltYet("PrepareEncryptedTruncate");
}

}  // namespace varnelo
