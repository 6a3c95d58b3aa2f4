// Copyright the libvarnelo authors.

#include "file_capability.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace varnelo::cluster {
namespace {

void AppendNumber(int64_t value, std::string* out) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>(static_cast<uint64_t>(value) >> shift));
  }
}

// Length-prefixed fields in a fixed order: no two capabilities encode
// alike.
std::string SignedBytes(const pbrpc::FileAccessCapability& cap) {
  std::string bytes;
  AppendNumber(static_cast<int64_t>(cap.global_file_id().size()), &bytes);
  bytes += cap.global_file_id();
  AppendNumber(cap.global_expiration_timestamp_ms(), &bytes);
  AppendNumber(cap.access_mode(), &bytes);
  AppendNumber(cap.file_layout_version(), &bytes);
  AppendNumber(cap.file_deleted() ? 1 : 0, &bytes);
  AppendNumber(cap.allowed_device_id_size(), &bytes);
  for (const int64_t device : cap.allowed_device_id()) {
    AppendNumber(device, &bytes);
  }
  return bytes;
}

std::string Mac(std::string_view key, const pbrpc::FileAccessCapability& cap) {
  const std::string bytes = SignedBytes(cap);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac,
       &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

}  // namespace

void SignCapability(std::string_view key, pbrpc::FileAccessCapability* cap) {
  cap->set_signature(Mac(key, *cap));
}

bool SignatureHolds(std::string_view key,
                    const pbrpc::FileAccessCapability& cap) {
  const std::string expected = Mac(key, cap);
  return cap.signature().size() == expected.size() &&
         CRYPTO_memcmp(cap.signature().data(), expected.data(),
                       expected.size()) == 0;
}

std::string CapabilityRefusal(std::string_view key,
                              const pbrpc::FileAccessCapability& cap,
                              std::string_view storage_file_id, int64_t now_ms,
                              bool write) {
  if (!cap.has_signature()) {
    return "the request carries no capability";
  }
  if (!SignatureHolds(key, cap)) {
    return "the capability's signature does not hold";
  }
  if (cap.global_expiration_timestamp_ms() <= now_ms) {
    return "the capability has expired";
  }
  const size_t hash = storage_file_id.find('#');
  if (storage_file_id.substr(0, hash) != cap.global_file_id()) {
    return "the capability is for another file";
  }
  if (write && cap.access_mode() != pbrpc::FileAccessCapability::READ_WRITE &&
      cap.access_mode() != pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND) {
    return "the capability does not allow writing";
  }
  return "";
}

}  // namespace varnelo::cluster
