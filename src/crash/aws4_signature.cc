// Copyright the libvarnelo authors.

#include "crash/aws4_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/exceptions.h"

namespace varnelo {
namespace {

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const unsigned char* result =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           digest, &length);
  VN_THROW_UNLESS(result != nullptr, "HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

// Overwrites a key that must not outlive its use in freed memory.
void Wipe(std::string* key) { OPENSSL_cleanse(key->data(), key->size()); }

}  // namespace

std::string DeriveAws4SigningKey(std::string_view secret_access_key,
                                 std::string_view date_stamp,
                                 std::string_view region,
                                 std::string_view service) {
  std::string key = "AWS4";
  key.append(secret_access_key);
  std::string date_key = HmacSha256(key, date_stamp);
  Wipe(&key);
  std::string region_key = HmacSha256(date_key, region);
  Wipe(&date_key);
  std::string service_key = HmacSha256(region_key, service);
  Wipe(&region_key);
  std::string signing_key = HmacSha256(service_key, "aws4_request");
  Wipe(&service_key);
  return signing_key;
}

std::string ComputeAws4SignatureForService(std::string_view secret_access_key,
                                           std::string_view date_stamp,
                                           std::string_view region,
                                           std::string_view service,
                                           std::string_view string_to_sign) {
  std::string key =
      DeriveAws4SigningKey(secret_access_key, date_stamp, region, service);
  const std::string signature = LowerHex(HmacSha256(key, string_to_sign));
  Wipe(&key);
  return signature;
}

std::string ComputeAws4Signature(std::string_view secret_access_key,
                                 std::string_view date_stamp,
                                 std::string_view region,
                                 std::string_view string_to_sign) {
  return ComputeAws4SignatureForService(secret_access_key, date_stamp, region,
                                        "s3", string_to_sign);
}

}  // namespace varnelo
