// Copyright the libvarnelo authors.
//
// Maintenance of coded segments: the repair preparation, rebuild of objects
// and stripes, encryption conversion and the consistency check.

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

void CodedSegment::GetRebuildState(jni::EcRebuildState*) {
  NotBuiltYet("GetRebuildState");
}

void CodedSegment::RebuildObject(int64_t, const std::vector<int>&) {
  NotBuiltYet("RebuildObject");
}

void CodedSegment::RebuildStripes(const std::vector<int>&) {
  NotBuiltYet("RebuildStripes");
}

bool CodedSegment::ConvertEcEncryption() { NotBuiltYet("ConvertEcEncryption"); }

void CodedSegment::CheckConsistencyAndRepair(int64_t,
                                             const std::vector<int64_t>&) {
  NotBuiltYet("CheckConsistencyAndRepair");
}

EcLeaseReference CodedSegment::EnsureRepairable() {
  NotBuiltYet("EnsureRepairable");
}

EcLeaseReference CodedSegment::EnsureRepairableLocked() {
  NotBuiltYet("EnsureRepairable");
}

void CodedSegment::RebuildStripesUnmutexed(const std::vector<int>&, bool) {
  NotBuiltYet("RebuildStripes");
}

std::set<int> CodedSegment::PerformConsistencyCheck(
    int64_t, bool, const std::vector<int64_t>&) {
  NotBuiltYet("PerformConsistencyCheck");
}

std::set<int> CodedSegment::CheckConsistencyOfRows(const std::vector<int64_t>&,
                                                   bool) {
  NotBuiltYet("CheckConsistencyOfRows");
}

// Until the check exists a first access goes unchecked rather than failing.
void CodedSegment::MaybeDoConsistencyCheckOnFirstAccess() {}

}  // namespace varnelo
