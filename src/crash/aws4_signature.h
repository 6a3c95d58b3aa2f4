// Copyright the libvarnelo authors.
//
// Signature Version 4 of the object store's request signing, as used for
// browser-style POST uploads: the signing key is derived from the secret
// access key by a chain of HMAC-SHA256 over the date stamp, the region, the
// service and "aws4_request"; the signature is the HMAC-SHA256 of the
// string to sign (for a POST upload, the Base64 policy) under that key, in
// lower-case hexadecimal.
//
// Thread-safety: pure functions.

#ifndef VARNELO_CRASH_AWS4_SIGNATURE_H_
#define VARNELO_CRASH_AWS4_SIGNATURE_H_

#include <string>
#include <string_view>

namespace varnelo {

// The 32 raw bytes of the signing key.
std::string DeriveAws4SigningKey(std::string_view secret_access_key,
                                 std::string_view date_stamp,
                                 std::string_view region,
                                 std::string_view service);

// 64 lower-case hex digits: the signature of `string_to_sign` for
// `service`.
std::string ComputeAws4SignatureForService(std::string_view secret_access_key,
                                           std::string_view date_stamp,
                                           std::string_view region,
                                           std::string_view service,
                                           std::string_view string_to_sign);

// The signature for the object store's service "s3".
std::string ComputeAws4Signature(std::string_view secret_access_key,
                                 std::string_view date_stamp,
                                 std::string_view region,
                                 std::string_view string_to_sign);

}  // namespace varnelo

#endif  // VARNELO_CRASH_AWS4_SIGNATURE_H_
