// Copyright the libvarnelo authors.
//
// OsdClientFactory: makes the data-service stubs of a volume's files, each
// over a new channel of the volume's channel factory with an empty target
// list (the storage file sets the targets from its replica set).
//
// Thread-safety: CreateClient may run on any thread (the channel factory's
// CreateChannel may).

#ifndef VARNELO_CACHE_OSD_CLIENT_FACTORY_H_
#define VARNELO_CACHE_OSD_CLIENT_FACTORY_H_

namespace osd {
class StorageService;
}  // namespace osd

namespace varnelo {

class RpcChannelFactory;

class OsdClientFactory {
 public:
  // `rpc_channel_factory` is not owned and outlives the factory.
  explicit OsdClientFactory(RpcChannelFactory* rpc_channel_factory);
  virtual ~OsdClientFactory() = default;

  OsdClientFactory(const OsdClientFactory&) = delete;
  OsdClientFactory& operator=(const OsdClientFactory&) = delete;

  // A new stub (owned by the caller) that owns its new channel.
  virtual osd::StorageService* CreateClient();

 private:
  RpcChannelFactory* const rpc_channel_factory_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_OSD_CLIENT_FACTORY_H_
