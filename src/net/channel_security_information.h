// Copyright the libvarnelo authors.
//
// How one channel is secured: plain TCP, TLS that only authenticated the
// peers, or TLS that negotiated whether to encrypt; with the cipher and the
// peer's certificate of a TLS channel.
//
// Thread-safety: plain values.

#ifndef VARNELO_NET_CHANNEL_SECURITY_INFORMATION_H_
#define VARNELO_NET_CHANNEL_SECURITY_INFORMATION_H_

#include <ostream>
#include <string>

namespace varnelo {

struct TransportSecurity {
  // DescribeCipher of the TLS connection.
  std::string cipher;
  // DescribePeerCertificate of the TLS connection.
  std::string peer_cert;
};

struct ChannelSecurityInformation {
  enum Mode : char {
    UNKNOWN = '?',
    // TLS authenticated the peers; the data travels unencrypted.
    AUTHENTICATE = 'A',
    // TLS negotiated per connection whether the data is encrypted.
    NEGOTIATE = 'N',
    // Plain TCP.
    PLAINTEXT = 'P',
  };

  Mode mode = UNKNOWN;
  TransportSecurity transport_security;
  bool data_encryption = false;
};

// "Unknown", "Authenticate", "Negotiate" or "Plaintext"; nothing for other
// values.
std::ostream& operator<<(std::ostream& os,
                         ChannelSecurityInformation::Mode mode);
// "TransportSecurity{cipher=..., peer_cert=\"...}"; "TransportSecurity{}"
// when both are empty.
std::ostream& operator<<(std::ostream& os, const TransportSecurity& security);
// "ChannelSecurityInformation{mode=Plaintext, transport_security=
// TransportSecurity{}, data_encryption=0}".
std::ostream& operator<<(std::ostream& os,
                         const ChannelSecurityInformation& information);

}  // namespace varnelo

#endif  // VARNELO_NET_CHANNEL_SECURITY_INFORMATION_H_
