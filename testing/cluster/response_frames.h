// Copyright the libvarnelo authors.
//
// Turns a handler's reply into the frames the peer writes, with the
// response-level misbehaviours (foreign call id, damaged checksums)
// already applied.
//
// Thread-safety: pure function.

#ifndef VARNELO_TESTING_CLUSTER_RESPONSE_FRAMES_H_
#define VARNELO_TESTING_CLUSTER_RESPONSE_FRAMES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "call.h"
#include "faults.h"

namespace varnelo::cluster {

struct ResponseFrames {
  std::vector<std::string> interim;
  // The final frame is its head followed by the reply's data, which is
  // taken over rather than copied.
  std::string final_head;
  std::string final_data;
};

// `reply` must not be Reply::None().
ResponseFrames EncodeResponse(uint32_t call_id, Reply reply,
                              const Faults& faults);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_RESPONSE_FRAMES_H_
