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
#include <memory>
#include <string>
#include <string_view>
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
  // Instead of final_data when set: the reply's shared data (see
  // Reply::WithSharedData), which final_shared keeps alive.
  std::shared_ptr<const std::string> final_shared;
  std::string_view final_slice;

  // The final frame's data, wherever it lies.
  std::string_view FinalData() const {
    return final_shared != nullptr ? final_slice : std::string_view(final_data);
  }
};

// `reply` must not be Reply::None(). A success answer's head is written
// into `head_memory`'s room when it has enough (see
// EncodeSuccessFrameHead).
ResponseFrames EncodeResponse(uint32_t call_id, Reply&& reply,
                              const Faults& faults,
                              std::string head_memory = {});

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_RESPONSE_FRAMES_H_
