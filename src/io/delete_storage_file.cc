// Copyright the libvarnelo authors.

#include "io/delete_storage_file.h"

#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "cache/base_file.h"
#include "cache/common/cache_configuration.h"
#include "cache/credentials_holder.h"
#include "cache/osd_client_factory.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/delete_file_limiter.h"
#include "rpc/rpc_channel.h"

namespace varnelo {

void DeleteStorageFile(BaseFile* file, OsdClientFactory* osd_client_factory,
                       DeleteFileLimiter* limiter) {
  pbrpc::ReplicaSet replica_set;
  file->credentials_holder()->GetReplicaSet(file->segment_start_offset(),
                                            file->stripe_no(), &replica_set);
  for (int64_t device : replica_set.device_id()) {
    std::unique_ptr<osd::StorageService> stub(
        osd_client_factory->CreateClient());
    stub->channel()->SetTargets({"storage_device:" + std::to_string(device)});
    auto request = std::make_unique<osd::StorageServiceRequest>();
    pbrpc::RPCHeader_ErrorResponse error;
    // A target with a colon, so that the preparation passes; its number
    // is replaced by the device's below.
    file->PrepareRequest(request.get(), "set:in_next_line", &error);
    VN_THROW_UNLESS(!error.has_error_type(),
                    "Cannot delete " << file->storage_file_id() << ": "
                                     << error.error_message());
    request->set_device_id(device);
    limiter->Enqueue(std::move(stub), std::move(request),
                     file->config()->priority());
  }
}

}  // namespace varnelo
