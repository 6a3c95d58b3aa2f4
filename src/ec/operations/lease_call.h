// Copyright the libvarnelo authors.

#ifndef VARNELO_EC_OPERATIONS_LEASE_CALL_H_
#define VARNELO_EC_OPERATIONS_LEASE_CALL_H_

#include "data/STORAGESERVICE.pb.h"
#include "rpc/rpc_control.h"

namespace varnelo {

// One lease request of the holder (acquisition, renewal or release) with
// what it answers into; freed by its completion.
struct LeaseCall {
  RpcControl control;
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
};

}  // namespace varnelo

#endif  // VARNELO_EC_OPERATIONS_LEASE_CALL_H_
