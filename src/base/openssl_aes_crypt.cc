// Copyright the libvarnelo authors.

#include "base/openssl_aes_crypt.h"

#include <array>
#include <atomic>
#include <climits>

#include "base/exceptions.h"
#include "openssl/aes.h"
#include "openssl/crypto.h"
#include "openssl/err.h"
#include "openssl/rand.h"
#include "base/log.h"

namespace varnelo {
namespace {

constexpr int kTweakBytes = 16;

std::string MethodName(pbrpc::FileEncryptionMethod method) {
  const std::string& name = pbrpc::FileEncryptionMethod_Name(method);
  return name.empty() ? std::to_string(static_cast<int>(method)) : name;
}

// Drains OpenSSL's error queue of this thread and returns its last line.
std::string TakeOpenSslErrorText() {
  std::string last;
  ERR_print_errors_cb(
      [](const char* text, size_t len, void* context) -> int {
        auto* line = static_cast<std::string*>(context);
        line->assign(text, len);
        while (!line->empty() && line->back() == '\n') line->pop_back();
        return 1;
      },
      &last);
  return last;
}

void EnsureOpenSslInitialized() {
  // Error strings make the texts of OpenSSL failures readable.
  static const bool initialized =
      OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  (void)initialized;
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

}  // namespace

// Cipher contexts of one direction that hold the key schedule. A call takes
// an idle one (or copies the prototype when none is idle) and gives it back
// afterwards; at most kIdleSlots are kept idle.
class OpenSslAesCrypt::ContextPool {
 public:
  ContextPool(const EVP_CIPHER* cipher, std::string_view key, bool encrypt)
      : prototype_(EVP_CIPHER_CTX_new()) {
    VN_THROW_UNLESS(prototype_ != nullptr,
                    "Cannot create cipher context: " << TakeOpenSslErrorText());
    const int rc =
        EVP_CipherInit_ex(prototype_.get(), cipher, nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()),
                          nullptr, encrypt ? 1 : 0);
    VN_THROW_UNLESS(rc == 1, "OpenSSL refused the "
                                 << EVP_CIPHER_get0_name(cipher)
                                 << " key: " << TakeOpenSslErrorText());
  }

  ~ContextPool() {
    for (auto& slot : idle_) {
      EVP_CIPHER_CTX_free(slot.exchange(nullptr));
    }
  }

  CipherContextPtr Acquire() {
    for (auto& slot : idle_) {
      if (slot.load(std::memory_order_relaxed) != nullptr) {
        EVP_CIPHER_CTX* ctx = slot.exchange(nullptr, std::memory_order_acquire);
        if (ctx != nullptr) return CipherContextPtr(ctx);
      }
    }
    CipherContextPtr ctx(EVP_CIPHER_CTX_new());
    VN_THROW_UNLESS(ctx != nullptr,
                    "Cannot create cipher context: " << TakeOpenSslErrorText());
    // Copying only reads the prototype, so calls may copy it concurrently.
    VN_THROW_UNLESS(EVP_CIPHER_CTX_copy(ctx.get(), prototype_.get()) == 1,
                    "Cannot copy cipher context: " << TakeOpenSslErrorText());
    return ctx;
  }

  void Release(CipherContextPtr ctx) {
    for (auto& slot : idle_) {
      EVP_CIPHER_CTX* expected = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(expected, ctx.get(),
                                       std::memory_order_release)) {
        ctx.release();
        return;
      }
    }
    // All slots taken: ctx is freed here.
  }

 private:
  static constexpr int kIdleSlots = 16;

  CipherContextPtr prototype_;
  std::array<std::atomic<EVP_CIPHER_CTX*>, kIdleSlots> idle_{};
};

const EVP_CIPHER* FileEncryptionMethodToOpenSslCipher(
    pbrpc::FileEncryptionMethod method) {
  switch (method) {
    case pbrpc::AES_XTS_128:
      return EVP_aes_128_xts();
    case pbrpc::AES_XTS_256:
      return EVP_aes_256_xts();
  }
  VN_CHECK(false) << "Unsupported file encryption method: "
                  << MethodName(method);
  return nullptr;
}

int GetKeySizeBytes(pbrpc::FileEncryptionMethod method) {
  switch (method) {
    case pbrpc::AES_XTS_128:
      return 32;
    case pbrpc::AES_XTS_256:
      return 64;
  }
  VN_CHECK(false) << "Unsupported encryption_method: " << MethodName(method);
  return 0;
}

OpenSslAesCrypt::OpenSslAesCrypt(std::string_view key,
                                 pbrpc::FileEncryptionMethod method) {
  EnsureOpenSslInitialized();
  VN_THROW_UNLESS(pbrpc::FileEncryptionMethod_IsValid(method),
                  "Unsupported file encryption method: " << MethodName(method));
  cipher_ = FileEncryptionMethodToOpenSslCipher(method);
  const size_t key_bytes =
      static_cast<size_t>(EVP_CIPHER_get_key_length(cipher_));
  VN_THROW_UNLESS(key.size() == key_bytes,
                  "The " << EVP_CIPHER_get0_name(cipher_) << " key has "
                         << key.size() << " bytes instead of " << key_bytes);
  // XTS uses two independent AES keys; equal halves void its security.
  const size_t half = key_bytes / 2;
  VN_THROW_UNLESS(CRYPTO_memcmp(key.data(), key.data() + half, half) != 0,
                  "The two halves of the " << EVP_CIPHER_get0_name(cipher_)
                                           << " key are equal");
  encrypt_contexts_ = std::make_unique<ContextPool>(cipher_, key, true);
  decrypt_contexts_ = std::make_unique<ContextPool>(cipher_, key, false);
}

OpenSslAesCrypt::~OpenSslAesCrypt() = default;

void OpenSslAesCrypt::Encrypt(int32_t tweak, unsigned char* out,
                              const unsigned char* in, int64_t len) {
  ProcessBlock(encrypt_contexts_.get(), tweak, out, in, len);
}

void OpenSslAesCrypt::Decrypt(int32_t tweak, unsigned char* out,
                              const unsigned char* in, int64_t len) {
  ProcessBlock(decrypt_contexts_.get(), tweak, out, in, len);
}

void OpenSslAesCrypt::ProcessBlock(ContextPool* pool, int32_t tweak,
                                   unsigned char* out, const unsigned char* in,
                                   int64_t in_len) {
  // The length of a data block follows from a file's layout, which a
  // service hands out, so a short one is an error and not our own fault.
  VN_THROW_UNLESS(in_len >= AES_BLOCK_SIZE,
                  "Input length ("
                      << in_len << ") must be larger than the aes block size ("
                      << AES_BLOCK_SIZE << ")");
  VN_CHECK(in != out) << "In and out must not point to overlapping memory";
  VN_THROW_UNLESS(in_len <= INT_MAX,
                  "Encryption block of " << in_len << " bytes is too large");

  unsigned char iv[kTweakBytes] = {};
  const auto tweak_bits = static_cast<uint32_t>(tweak);
  for (int i = 0; i < 4; ++i) {
    iv[i] = static_cast<unsigned char>(tweak_bits >> (8 * i));
  }

  CipherContextPtr ctx = pool->Acquire();
  // Keeps cipher and key (and so the key schedule); sets the tweak only.
  int rc = EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, -1);
  VN_THROW_UNLESS(rc == 1,
                  "Cannot set the XTS tweak: " << TakeOpenSslErrorText());
  int out_len1 = 0;
  rc =
      EVP_CipherUpdate(ctx.get(), out, &out_len1, in, static_cast<int>(in_len));
  VN_THROW_UNLESS(rc == 1, "AES-XTS failed on a block of "
                               << in_len
                               << " bytes: " << TakeOpenSslErrorText());
  int out_len2 = 0;
  EVP_CipherFinal_ex(ctx.get(), out + out_len1, &out_len2);
  VN_CHECK((out_len1 + out_len2) == in_len)
      << out_len1 << " + " << out_len2 << " != " << in_len;
  pool->Release(std::move(ctx));
}

int OpenSslAesCrypt::GetBlockSizeBytes() const { return AES_BLOCK_SIZE; }

int OpenSslAesCrypt::GetKeyLengthBytes() const {
  return EVP_CIPHER_get_key_length(cipher_);
}

std::string OpenSslAesCrypt::GetCipherName() const {
  return EVP_CIPHER_get0_name(cipher_);
}

uint32_t GenerateNonce() {
  uint32_t nonce = 0;
  const int rc =
      RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce));
  VN_CHECK(rc == 1) << rc;
  return nonce;
}

std::string GenerateRandomKeyForTesting(size_t size_in_bytes) {
  std::string result(size_in_bytes, '\0');
  if (size_in_bytes > 0) {
    VN_CHECK(RAND_bytes(reinterpret_cast<unsigned char*>(&result[0]),
                        static_cast<int>(size_in_bytes)) == 1);
  }
  return result;
}

void RegisterCryptoAlgorithms() {
  EVP_add_cipher(EVP_aes_128_xts());
  EVP_add_cipher(EVP_aes_256_xts());
  EVP_add_digest(EVP_sha256());
}

}  // namespace varnelo
