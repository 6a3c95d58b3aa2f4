// Copyright the libvarnelo authors.

#include "net/channel_security_information.h"

namespace varnelo {

std::ostream& operator<<(std::ostream& os,
                         ChannelSecurityInformation::Mode mode) {
  switch (mode) {
    case ChannelSecurityInformation::UNKNOWN:
      return os << "Unknown";
    case ChannelSecurityInformation::AUTHENTICATE:
      return os << "Authenticate";
    case ChannelSecurityInformation::NEGOTIATE:
      return os << "Negotiate";
    case ChannelSecurityInformation::PLAINTEXT:
      return os << "Plaintext";
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const TransportSecurity& security) {
  os << "TransportSecurity{";
  if (!security.cipher.empty() || !security.peer_cert.empty()) {
    os << "cipher=" << security.cipher << ", peer_cert=\""
       << security.peer_cert;
  }
  return os << "}";
}

std::ostream& operator<<(std::ostream& os,
                         const ChannelSecurityInformation& information) {
  return os << "ChannelSecurityInformation{mode=" << information.mode
            << ", transport_security=" << information.transport_security
            << ", data_encryption=" << (information.data_encryption ? 1 : 0)
            << "}";
}

}  // namespace varnelo
