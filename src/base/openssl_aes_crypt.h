// Copyright the libvarnelo authors.
//
// AES-128-XTS and AES-256-XTS over OpenSSL's EVP interface, the block
// cipher of encrypted files; plus the key sizes per encryption method,
// random nonces and keys.
//
// The key schedule is computed once per object: each call borrows a cipher
// context that already holds it and only sets the tweak, instead of
// building a context and expanding the key for every data block.
//
// Thread-safety: Encrypt and Decrypt may run concurrently on one object;
// each call borrows a context of its own from a lock-free pool.

#ifndef VARNELO_BASE_OPENSSL_AES_CRYPT_H_
#define VARNELO_BASE_OPENSSL_AES_CRYPT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/block_crypto.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "openssl/evp.h"

namespace varnelo {

class OpenSslAesCrypt : public BlockCrypto {
 public:
  // key holds both XTS keys: 32 bytes for AES_XTS_128, 64 for AES_XTS_256.
  // The key comes from a service or an option, so an unknown method, a key
  // of another length, a key whose two halves are equal (which XTS forbids)
  // and a key that OpenSSL refuses all throw VarneloException. The key is
  // not kept beyond the constructor other than in OpenSSL's key schedule.
  OpenSslAesCrypt(std::string_view key, pbrpc::FileEncryptionMethod method);
  ~OpenSslAesCrypt() override;

  OpenSslAesCrypt(const OpenSslAesCrypt&) = delete;
  OpenSslAesCrypt& operator=(const OpenSslAesCrypt&) = delete;

  // The tweak goes little-endian into the first four bytes of the XTS
  // tweak block, the other twelve bytes are zero. A length below 16 bytes
  // (XTS needs one whole AES block) throws VarneloException and writes
  // nothing; in == out is a programming error and ends the process; a
  // failure inside OpenSSL throws VarneloException with OpenSSL's error
  // text.
  void Encrypt(int32_t tweak, unsigned char* out, const unsigned char* in,
               int64_t len) override;
  void Decrypt(int32_t tweak, unsigned char* out, const unsigned char* in,
               int64_t len) override;

  int GetBlockSizeBytes() const override;
  int GetKeyLengthBytes() const override;
  std::string GetCipherName() const override;

 private:
  class ContextPool;

  void ProcessBlock(ContextPool* pool, int32_t tweak, unsigned char* out,
                    const unsigned char* in, int64_t in_len);

  const EVP_CIPHER* cipher_;
  std::unique_ptr<ContextPool> encrypt_contexts_;
  std::unique_ptr<ContextPool> decrypt_contexts_;
};

// AES_XTS_128 -> AES-128-XTS, AES_XTS_256 -> AES-256-XTS. Any other value
// is a programming error (parsed messages only carry known values) and
// ends the process.
const EVP_CIPHER* FileEncryptionMethodToOpenSslCipher(
    pbrpc::FileEncryptionMethod method);

// The XTS key size: 32 bytes for AES_XTS_128, 64 for AES_XTS_256; any other
// value ends the process.
int GetKeySizeBytes(pbrpc::FileEncryptionMethod method);

// Four random bytes from OpenSSL's generator.
uint32_t GenerateNonce();

// size_in_bytes random bytes from OpenSSL's generator.
std::string GenerateRandomKeyForTesting(size_t size_in_bytes);

// Makes the XTS ciphers and SHA-256 known to OpenSSL by name.
void RegisterCryptoAlgorithms();

}  // namespace varnelo

#endif  // VARNELO_BASE_OPENSSL_AES_CRYPT_H_
