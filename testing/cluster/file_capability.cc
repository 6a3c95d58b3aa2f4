// Copyright the libvarnelo authors.

#include "file_capability.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace varnelo::cluster {
namespace {

// Big-endian, in one append: every request's check encodes a capability.
void AppendNumber(int64_t value, std::string* out) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>(static_cast<uint64_t>(value) >> (56 - 8 * i));
  }
  out->append(bytes, sizeof(bytes));
}

// Length-prefixed fields in a fixed order: no two capabilities encode
// alike.
void AppendSignedBytes(const pbrpc::FileAccessCapability& cap,
                       std::string* bytes) {
  AppendNumber(static_cast<int64_t>(cap.global_file_id().size()), bytes);
  *bytes += cap.global_file_id();
  AppendNumber(cap.global_expiration_timestamp_ms(), bytes);
  AppendNumber(cap.access_mode(), bytes);
  AppendNumber(cap.file_layout_version(), bytes);
  AppendNumber(cap.file_deleted() ? 1 : 0, bytes);
  AppendNumber(cap.allowed_device_id_size(), bytes);
  for (const int64_t device : cap.allowed_device_id()) {
    AppendNumber(device, bytes);
  }
}

std::string SignedBytes(const pbrpc::FileAccessCapability& cap) {
  std::string bytes;
  AppendSignedBytes(cap, &bytes);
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

CapabilityMac::CapabilityMac(std::string_view key)
    : keyed_(nullptr), id_([] {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1);
      }()) {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) {
    throw std::runtime_error("no HMAC implementation");
  }
  keyed_ = EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(hmac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_end()};
  if (keyed_ == nullptr ||
      EVP_MAC_init(keyed_, reinterpret_cast<const unsigned char*>(key.data()),
                   key.size(), params) != 1) {
    EVP_MAC_CTX_free(keyed_);
    throw std::runtime_error("cannot key the capability MAC");
  }
}

CapabilityMac::~CapabilityMac() { EVP_MAC_CTX_free(keyed_); }

namespace {

// Whether the `n` bytes at `a` and `b` are the same, in a time that does
// not depend on where they differ; eight bytes a step, as a signature is
// checked with every request.
bool SameBytesInConstantTime(const char* a, const char* b, size_t n) {
  uint64_t differ = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    differ |= x ^ y;
  }
  for (; i < n; ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

// Signatures a thread remembers, by the bytes they sign: a client presents
// the same capability with every request until it renews it, so most
// requests find theirs here and hash nothing.
constexpr size_t kRememberedMacs = 64;

// The signed fields of the capability a thread signed or checked last,
// as values: the same capability presented again (most requests) is told
// by comparing them, without encoding and looking up its bytes.
struct LastSigned {
  bool set = false;
  std::string global_file_id;
  int64_t expiration_ms = 0;
  int64_t access_mode = 0;
  int64_t layout_version = 0;
  bool deleted = false;
  std::vector<int64_t> devices;
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t length = 0;

  // Whether `cap` signs the same bytes (AppendSignedBytes encodes these
  // values and nothing else).
  bool Same(const pbrpc::FileAccessCapability& cap) const {
    return set && cap.global_expiration_timestamp_ms() == expiration_ms &&
           cap.access_mode() == access_mode &&
           cap.file_layout_version() == layout_version &&
           cap.file_deleted() == deleted &&
           cap.global_file_id() == global_file_id &&
           std::equal(cap.allowed_device_id().begin(),
                      cap.allowed_device_id().end(), devices.begin(),
                      devices.end());
  }

  void Take(const pbrpc::FileAccessCapability& cap, const unsigned char* m,
            size_t n) {
    global_file_id = cap.global_file_id();
    expiration_ms = cap.global_expiration_timestamp_ms();
    access_mode = cap.access_mode();
    layout_version = cap.file_layout_version();
    deleted = cap.file_deleted();
    devices.assign(cap.allowed_device_id().begin(),
                   cap.allowed_device_id().end());
    std::memcpy(mac, m, n);
    length = n;
    set = true;
  }
};

// What a thread keeps of the last keyed state it hashed with.
struct ThreadMacs {
  struct Remembered {
    std::string bytes;  // empty: none
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t length = 0;
  };

  ~ThreadMacs() { EVP_MAC_CTX_free(ctx); }

  uint64_t id = 0;
  EVP_MAC_CTX* ctx = nullptr;
  std::string bytes;  // the bytes of the capability at hand
  std::array<Remembered, kRememberedMacs> remembered;
  LastSigned last;
};

ThreadMacs& MineFor(uint64_t id, const evp_mac_ctx_st* keyed) {
  thread_local ThreadMacs mine;
  if (mine.id != id) {
    EVP_MAC_CTX_free(mine.ctx);
    mine.ctx = EVP_MAC_CTX_dup(keyed);
    mine.id = mine.ctx == nullptr ? 0 : id;
    for (ThreadMacs::Remembered& entry : mine.remembered) {
      entry.bytes.clear();
    }
    mine.last.set = false;
    if (mine.id == 0) {
      throw std::runtime_error("cannot start the capability MAC");
    }
  }
  return mine;
}

}  // namespace

std::string_view CapabilityMac::MacOf(
    const pbrpc::FileAccessCapability& cap) const {
  ThreadMacs& mine = MineFor(id_, keyed_);
  if (mine.last.Same(cap)) {
    return {reinterpret_cast<const char*>(mine.last.mac), mine.last.length};
  }
  mine.bytes.clear();
  AppendSignedBytes(cap, &mine.bytes);
  ThreadMacs::Remembered& entry =
      mine.remembered[std::hash<std::string>()(mine.bytes) % kRememberedMacs];
  if (!entry.bytes.empty() && entry.bytes == mine.bytes) {
    mine.last.Take(cap, entry.mac, entry.length);
    return {reinterpret_cast<const char*>(entry.mac), entry.length};
  }
  entry.bytes.clear();
  if (EVP_MAC_init(mine.ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mine.ctx,
                     reinterpret_cast<const unsigned char*>(mine.bytes.data()),
                     mine.bytes.size()) != 1 ||
      EVP_MAC_final(mine.ctx, entry.mac, &entry.length, sizeof(entry.mac)) !=
          1) {
    // Keyed afresh at the next use.
    mine.id = 0;
    throw std::runtime_error("cannot take the capability MAC");
  }
  entry.bytes = mine.bytes;
  mine.last.Take(cap, entry.mac, entry.length);
  return {reinterpret_cast<const char*>(entry.mac), entry.length};
}

std::string CapabilityMac::Mac(const pbrpc::FileAccessCapability& cap) const {
  return std::string(MacOf(cap));
}

bool CapabilityMac::Holds(const pbrpc::FileAccessCapability& cap) const {
  const std::string_view expected = MacOf(cap);
  return cap.signature().size() == expected.size() &&
         SameBytesInConstantTime(cap.signature().data(), expected.data(),
                                 expected.size());
}

namespace {

// The checks after the signature's.
std::string RefusalOfSigned(const pbrpc::FileAccessCapability& cap,
                            std::string_view storage_file_id, int64_t now_ms,
                            bool write) {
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

}  // namespace

std::string CapabilityRefusal(const CapabilityMac& mac,
                              const pbrpc::FileAccessCapability& cap,
                              std::string_view storage_file_id, int64_t now_ms,
                              bool write) {
  if (!cap.has_signature()) {
    return "the request carries no capability";
  }
  if (!mac.Holds(cap)) {
    return "the capability's signature does not hold";
  }
  return RefusalOfSigned(cap, storage_file_id, now_ms, write);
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
  return RefusalOfSigned(cap, storage_file_id, now_ms, write);
}

}  // namespace varnelo::cluster
