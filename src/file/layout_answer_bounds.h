// Copyright the libvarnelo authors.
//
// The bounds of the file layout that an answer of the metadata service
// carries (an open answer, a segment answer, each layout of a renewal
// answer), checked on the answer's bytes before it is parsed: at most
// kMaxSegmentsPerLayout segments, at most kMaxStripesPerSegment stripes in
// each and kMaxStripesPerLayout in all. A layout beyond them could never
// be used, and parsing it first would cost memory in proportion to what
// the service chose to send.
//
//   RpcControl control;
//   BoundOpenAnswerLayout(&control);
//   service->createOrOpen(&control, &request, &response);
//   control.Wait();  // throws INVALID_ARGUMENTS for a larger layout
//
// Thread-safety: plain functions.

#ifndef VARNELO_FILE_LAYOUT_ANSWER_BOUNDS_H_
#define VARNELO_FILE_LAYOUT_ANSWER_BOUNDS_H_

#include <cstdint>

#include "rpc/rpc_control.h"

namespace varnelo {

// For a pbrpc::openResponse.
void BoundOpenAnswerLayout(RpcControl* control);
// For a pbrpc::GetOrCreateSegmentResponse.
void BoundSegmentAnswerLayout(RpcControl* control);
// For a pbrpc::RenewMultipleCredentialsResponse to a request of
// `capabilities` capabilities: no more entries than that, each layout
// within the bounds above.
void BoundRenewalAnswerLayouts(RpcControl* control, int64_t capabilities);

}  // namespace varnelo

#endif  // VARNELO_FILE_LAYOUT_ANSWER_BOUNDS_H_
