// Copyright the libvarnelo authors.

#include "net/transport_interface.h"

namespace varnelo::rpc {

const char* TransportErrorName(TransportInterface::TransportError error) {
  switch (error) {
    case TransportInterface::SUCCESS:
      return "SUCCESS";
    case TransportInterface::ABORTED:
      return "ABORTED";
    case TransportInterface::FAILED:
      return "FAILED";
    case TransportInterface::CONNECT_TIMEOUT:
      return "CONNECT_TIMEOUT";
    case TransportInterface::TLS_FAILURE:
      return "TLS_FAILURE";
  }
  return "UNKNOWN";
}

}  // namespace varnelo::rpc
