// Copyright the libvarnelo authors.

#include "cache/osd_client_factory.h"

#include <memory>

#include "base/log.h"
#include "data/STORAGESERVICE.stub.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"

namespace varnelo {

OsdClientFactory::OsdClientFactory(RpcChannelFactory* rpc_channel_factory)
    : rpc_channel_factory_(rpc_channel_factory) {}

osd::StorageService* OsdClientFactory::CreateClient() {
  VN_CHECK(rpc_channel_factory_ != nullptr);
  std::unique_ptr<RpcChannel> channel = rpc_channel_factory_->CreateChannel({});
  return new osd::StorageService(channel.release());
}

}  // namespace varnelo
