// Copyright the libvarnelo authors.
//
// registry::TenantService: the client stub of the registry's tenant service
// (interface 80001). The library holds no schema of this service, so the
// stub is written out and its methods take whatever messages the caller
// brings: a request the service understands and a response message into
// which the answer is parsed. Otherwise it behaves as the generated stubs:
// each method records the response message in the control and hands the
// request to the channel, returning at once.
//
// Thread-safety: no state of its own; methods may be called from any
// thread at once, each call with its own control and messages.

#ifndef VARNELO_RPC_TENANT_SERVICE_STUB_H_
#define VARNELO_RPC_TENANT_SERVICE_STUB_H_

#include <cstdint>
#include <memory>

#include <google/protobuf/message.h>

namespace varnelo {
class RpcChannel;
class RpcControl;
}  // namespace varnelo

namespace varnelo::registry {

class TenantService {
 public:
  static constexpr uint32_t kInterfaceId = 80001;

  // Takes ownership of the channel.
  explicit TenantService(RpcChannel* channel);
  virtual ~TenantService();
  TenantService(const TenantService&) = delete;
  TenantService& operator=(const TenantService&) = delete;

  // Stays owned by the stub.
  virtual RpcChannel* channel();

  // proc_id 2
  virtual void deleteTenant(RpcControl* control,
                            const google::protobuf::Message* request,
                            google::protobuf::Message* response);
  // proc_id 3
  virtual void getTenants(RpcControl* control,
                          const google::protobuf::Message* request,
                          google::protobuf::Message* response);
  // proc_id 4
  virtual void resolveTenantName(RpcControl* control,
                                 const google::protobuf::Message* request,
                                 google::protobuf::Message* response);
  // proc_id 5
  virtual void setTenant(RpcControl* control,
                         const google::protobuf::Message* request,
                         google::protobuf::Message* response);
  // proc_id 6
  virtual void streamTenantEvents(RpcControl* control,
                                  const google::protobuf::Message* request,
                                  google::protobuf::Message* response);

 private:
  void Send(const char* name, uint32_t proc_id, RpcControl* control,
            const google::protobuf::Message* request,
            google::protobuf::Message* response);

  const std::unique_ptr<RpcChannel> channel_;
};

}  // namespace varnelo::registry

#endif  // VARNELO_RPC_TENANT_SERVICE_STUB_H_
