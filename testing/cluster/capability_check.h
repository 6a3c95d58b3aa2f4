// Copyright the libvarnelo authors.
//
// CapabilityCheck: how the test data service judges the file access
// capability of a request once a metadata service is part of the cluster:
// the signature must be the cluster key's (file_capability.h), the expiry
// must lie ahead in cluster-global time, the capability must name the
// storage file's file, allow the device when it lists devices, and allow
// writing for the methods that change data. A capability of a deleted
// file allows deleteFile only.
//
// Thread-safety: immutable after construction; Refusal may run on any
// thread.

#ifndef VARNELO_TESTING_CLUSTER_CAPABILITY_CHECK_H_
#define VARNELO_TESTING_CLUSTER_CAPABILITY_CHECK_H_

#include <cstdint>
#include <functional>
#include <string>

#include "data/STORAGESERVICE.pb.h"
#include "file_capability.h"

namespace varnelo::cluster {

class CapabilityCheck {
 public:
  // `global_time_ms` empty: the wall clock.
  CapabilityCheck(std::string key, std::function<int64_t()> global_time_ms);

  // Why the data service refuses the request (CAPABILITY_INVALID); empty
  // when the capability holds for it.
  std::string Refusal(uint32_t proc_id,
                      const osd::StorageServiceRequest& request) const;

 private:
  const CapabilityMac mac_;
  const std::function<int64_t()> global_time_ms_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_CAPABILITY_CHECK_H_
