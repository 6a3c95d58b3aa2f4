// Copyright the libvarnelo authors.
//
// Stubs of the data service for tests that reach a storage file without
// the storage file's own layers: a standalone channel factory (direct
// targets only) and stubs over it, each sending to 127.0.0.1:<port> with
// every request naming the storage file the way a storage file fills its
// requests in (file id, on-disk format, device, capability).
//
//   StorageFileStubs channels;                      // one attempt a call
//   std::unique_ptr<osd::StorageService> stub =
//       channels.MakeStub(peer.tcp_port(), {.storage_file_id = "F#0,0"});
//
// A single attempt by default: a test that scripts the peer's answers sees
// each answer once, not a retry of it.
//
// Thread-safety: MakeStub may run on any thread; the stubs are used as the
// library's stubs allow. The stubs made must be gone before the object is.

#ifndef VARNELO_RPC_STORAGE_FILE_STUBS_FOR_TESTING_H_
#define VARNELO_RPC_STORAGE_FILE_STUBS_FOR_TESTING_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"

namespace varnelo::testing_rpc {

// What every request of a stub carries.
struct StorageFileFields {
  std::string storage_file_id;
  // Left out of the requests when unset.
  std::optional<pbrpc::OnDiskFormat> format = std::nullopt;
  std::optional<int64_t> device_id = std::nullopt;
  // The capability's file and signature; no capability when the file is
  // empty.
  std::string global_file_id = {};
  std::string signature = {};
};

inline RPCOptions SingleAttempt() {
  RPCOptions options;
  options.max_attempts = 1;
  options.request_timeout_s = 30;
  options.retry_delay_s = 1;
  return options;
}

class StorageFileStubs {
 public:
  explicit StorageFileStubs(const RPCOptions& options = SingleAttempt(),
                            const NetworkClientTimeouts& timeouts = {5, 60})
      : factory_(RpcChannelFactory::CreateStandalone(
            timeouts, options, std::make_shared<rpc::SSLOptions>())) {
    factory_->Start();
  }
  ~StorageFileStubs() { factory_->Stop(); }
  StorageFileStubs(const StorageFileStubs&) = delete;
  StorageFileStubs& operator=(const StorageFileStubs&) = delete;

  // With the factory's options, or with `options` of its own.
  std::unique_ptr<osd::StorageService> MakeStub(
      uint16_t port, StorageFileFields fields) const {
    return Wrap(factory_->CreateChannel(Targets(port)), std::move(fields));
  }
  std::unique_ptr<osd::StorageService> MakeStub(
      uint16_t port, StorageFileFields fields,
      const RPCOptions& options) const {
    return Wrap(factory_->CreateChannel(Targets(port), options),
                std::move(fields));
  }

  RpcChannelFactory* factory() const { return factory_.get(); }

 private:
  static std::vector<std::string> Targets(uint16_t port) {
    return {"direct:127.0.0.1:" + std::to_string(port)};
  }

  static std::unique_ptr<osd::StorageService> Wrap(
      std::unique_ptr<RpcChannel> channel, StorageFileFields fields) {
    channel->SetPrepareCallback(
        [fields = std::move(fields)](google::protobuf::Message* message,
                                     const std::string&,
                                     pbrpc::RPCHeader_ErrorResponse*) {
          auto* request = static_cast<osd::StorageServiceRequest*>(message);
          request->set_storage_file_id(fields.storage_file_id);
          if (fields.format.has_value())
            *request->mutable_on_disk_format() = *fields.format;
          if (fields.device_id.has_value())
            request->set_device_id(*fields.device_id);
          if (!fields.global_file_id.empty()) {
            pbrpc::FileAccessCapability* capability =
                request->mutable_access_capability();
            capability->set_global_file_id(fields.global_file_id);
            capability->set_signature(fields.signature);
          }
        });
    return std::make_unique<osd::StorageService>(channel.release());
  }

  std::unique_ptr<RpcChannelFactory> factory_;
};

}  // namespace varnelo::testing_rpc

#endif  // VARNELO_RPC_STORAGE_FILE_STUBS_FOR_TESTING_H_
