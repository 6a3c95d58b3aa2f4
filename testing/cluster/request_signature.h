// Copyright the libvarnelo authors.
//
// The test peer's check of an access-key signature: the tag is SipHash-2-4,
// keyed with the access key's 16-byte secret, of the request's RPC header
// serialized without its signature and without its checksum field.
//
// Thread-safety: pure functions.

#ifndef VARNELO_TESTING_CLUSTER_REQUEST_SIGNATURE_H_
#define VARNELO_TESTING_CLUSTER_REQUEST_SIGNATURE_H_

#include <functional>
#include <optional>
#include <string>

#include "pbrpc/RPC.pb.h"

namespace varnelo::cluster {

enum class SignatureCheck { kUnsigned, kValid, kInvalid, kUnknownKey };
const char* SignatureCheckName(SignatureCheck check);

// The bytes the signature covers.
std::string SignedBytes(const pbrpc::RPCHeader& header);

// `secret_of` gives the secret of an access key id, or nothing for a key
// the peer does not know.
SignatureCheck CheckSignature(
    const pbrpc::RPCHeader& header,
    const std::function<std::optional<std::string>(const std::string&)>&
        secret_of);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_REQUEST_SIGNATURE_H_
