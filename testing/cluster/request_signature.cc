// Copyright the libvarnelo authors.

#include "request_signature.h"

#include <openssl/crypto.h>

#include "siphash.h"

namespace varnelo::cluster {

const char* SignatureCheckName(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kUnsigned:
      return "unsigned";
    case SignatureCheck::kValid:
      return "valid";
    case SignatureCheck::kInvalid:
      return "invalid";
    case SignatureCheck::kUnknownKey:
      return "unknown key";
  }
  return "unknown";
}

std::string SignedBytes(const pbrpc::RPCHeader& header) {
  pbrpc::RPCHeader unsigned_header = header;
  unsigned_header.clear_request_header_signature();
  unsigned_header.clear_crc_iscsi();
  return unsigned_header.SerializeAsString();
}

SignatureCheck CheckSignature(
    const pbrpc::RPCHeader& header,
    const std::function<std::optional<std::string>(const std::string&)>&
        secret_of) {
  if (!header.has_request_header_signature()) {
    return SignatureCheck::kUnsigned;
  }
  const pbrpc::MessageSignature& signature = header.request_header_signature();
  const auto& credentials = header.request_header().delegation_credentials();
  if (signature.signature_type() != pbrpc::MessageSignature::SIPHASH_16 ||
      signature.signature().size() != 8 || !credentials.has_access_key_id()) {
    return SignatureCheck::kInvalid;
  }
  const std::optional<std::string> secret =
      secret_of(credentials.access_key_id());
  if (!secret) {
    return SignatureCheck::kUnknownKey;
  }
  const std::string expected = SipHash24Tag(*secret, SignedBytes(header));
  if (expected.size() != 8 ||
      CRYPTO_memcmp(expected.data(), signature.signature().data(), 8) != 0) {
    return SignatureCheck::kInvalid;
  }
  return SignatureCheck::kValid;
}

}  // namespace varnelo::cluster
