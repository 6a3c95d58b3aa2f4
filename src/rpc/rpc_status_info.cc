// Copyright the libvarnelo authors.

#include "rpc/rpc_status_info.h"

#include <utility>

#include "rpc/common/secret_replace_printer.h"

namespace varnelo {

RpcStatusInfo::RpcStatusInfo(const char* name,
                             std::shared_ptr<rpc::ClientRequestData> request)
    : name(name), request(std::move(request)) {
  attempts.reserve(2);
}

void RpcStatusInfo::FillRequest() {
  if (request == nullptr) return;
  if (request->request_message() != nullptr) {
    request_text = rpc::SecretReplacedDebugString(*request->request_message(),
                                                  /*single_line=*/false);
  }
  data_size = request->data_size();
}

bool RpcStatusInfo::InFlight() const {
  return !attempts.empty() && attempts.back().end_ns == 0;
}

bool RpcStatusInfo::HasRetriesOrError() const {
  return attempts.size() > 1 ||
         (!attempts.empty() && !attempts.back().error.empty());
}

}  // namespace varnelo
