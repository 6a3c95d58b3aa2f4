// Copyright the libvarnelo authors.
//
// The queue of faults a test has asked a service for: the first fault that
// matches a call is taken, after its `skip` matching calls have passed, and
// leaves the queue once its `count` is used up (a negative count: never).

#ifndef VARNELO_TESTING_CLUSTER_FAULT_LIST_H_
#define VARNELO_TESTING_CLUSTER_FAULT_LIST_H_

#include <optional>
#include <vector>

namespace varnelo::cluster {

// `Fault` has int64 members `skip` and `count`; `matches(fault)` says
// whether it applies to the call. The caller holds the lock of `faults`.
template <typename Fault, typename Matches>
std::optional<Fault> TakeMatchingFault(std::vector<Fault>& faults,
                                       Matches matches) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!matches(*it)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    Fault fault = *it;
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_FAULT_LIST_H_
