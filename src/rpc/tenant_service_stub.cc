// Copyright the libvarnelo authors.

#include "rpc/tenant_service_stub.h"

#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"

namespace varnelo::registry {

TenantService::TenantService(RpcChannel* channel) : channel_(channel) {}

TenantService::~TenantService() = default;

RpcChannel* TenantService::channel() { return channel_.get(); }

void TenantService::Send(const char* name, uint32_t proc_id,
                         RpcControl* control,
                         const google::protobuf::Message* request,
                         google::protobuf::Message* response) {
  control->SetResponseMessage(response);
  channel_->SendRequest(name, kInterfaceId, proc_id,
                        const_cast<google::protobuf::Message*>(request), {},
                        control, 0);
}

void TenantService::deleteTenant(RpcControl* control,
                                 const google::protobuf::Message* request,
                                 google::protobuf::Message* response) {
  Send("TenantService::deleteTenant", 2, control, request, response);
}

void TenantService::getTenants(RpcControl* control,
                               const google::protobuf::Message* request,
                               google::protobuf::Message* response) {
  Send("TenantService::getTenants", 3, control, request, response);
}

void TenantService::resolveTenantName(RpcControl* control,
                                      const google::protobuf::Message* request,
                                      google::protobuf::Message* response) {
  Send("TenantService::resolveTenantName", 4, control, request, response);
}

void TenantService::setTenant(RpcControl* control,
                              const google::protobuf::Message* request,
                              google::protobuf::Message* response) {
  Send("TenantService::setTenant", 5, control, request, response);
}

void TenantService::streamTenantEvents(RpcControl* control,
                                       const google::protobuf::Message* request,
                                       google::protobuf::Message* response) {
  Send("TenantService::streamTenantEvents", 6, control, request, response);
}

}  // namespace varnelo::registry
