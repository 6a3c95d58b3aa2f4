// Copyright the libvarnelo authors.
//
// The erasure-coding state of a coded segment: retrieval from the stripes,
// restore and catch-up of stripes that lag behind, the state text and the
// health report.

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

void CodedSegment::UpdateEcState() {
  MutexLock lock(&mutex_);
  UpdateEcStateUnmutexed();
}

void CodedSegment::UpdateEcStateUnmutexed() { NotBuiltYet("UpdateEcState"); }

void CodedSegment::RefreshEcState(const std::vector<int>&) {
  NotBuiltYet("RefreshEcState");
}

void CodedSegment::RetrieveEcStateFromStorage(int, StripeState*,
                                              std::function<void()>) {
  NotBuiltYet("RetrieveEcStateFromStorage");
}

void CodedSegment::FinishRetrieveEcStateFromStorage(
    RpcControl*, osd::StorageServiceRequest*, osd::StorageServiceResponse*,
    int, StripeState*, const std::function<void()>&) {
  NotBuiltYet("FinishRetrieveEcStateFromStorage");
}

void CodedSegment::RetrieveFileSizeAndEcStateOfStripe(
    int, std::optional<pbrpc::OSDWriteResponse>*, StripeState*, int*) {
  NotBuiltYet("RetrieveFileSizeAndEcStateOfStripe");
}

void CodedSegment::RetrieveFileSizeAndEcStateFromStorage(StripeSizes*,
                                                         std::vector<int>*) {
  NotBuiltYet("RetrieveFileSizeAndEcStateFromStorage");
}

void CodedSegment::RestoreUnmutexed(const StripeSizes&) {
  NotBuiltYet("Restore");
}

void CodedSegment::CatchUpUnmutexed(const std::vector<int>&, bool) {
  NotBuiltYet("CatchUp");
}

void CodedSegment::CatchUp(const std::vector<int>&) { NotBuiltYet("CatchUp"); }

std::string CodedSegment::GetEcStateString() {
  return ec_state_holder_.ShortDebugStringLocked();
}

nlohmann::json CodedSegment::GetRedundancyStatus() {
  NotBuiltYet("GetRedundancyStatus");
}

nlohmann::json CodedSegment::GetHealthReport() {
  NotBuiltYet("GetHealthReport");
}

}  // namespace varnelo
