// Copyright the libvarnelo authors.
//
// The block cipher of file encryption. Data blocks are encrypted one by one
// with the block number as tweak, so equal plaintext at different block
// numbers encrypts differently, and the ciphertext is as long as the
// plaintext.
//
// Thread-safety: implementations allow concurrent Encrypt and Decrypt calls
// on one object.

#ifndef VARNELO_BASE_BLOCK_CRYPTO_H_
#define VARNELO_BASE_BLOCK_CRYPTO_H_

#include <cstdint>
#include <string>

namespace varnelo {

class BlockCrypto {
 public:
  virtual ~BlockCrypto() = default;

  // Writes exactly len bytes to out. out and in must not overlap; len must
  // be at least GetBlockSizeBytes().
  virtual void Encrypt(int32_t tweak, unsigned char* out,
                       const unsigned char* in, int64_t len) = 0;
  virtual void Decrypt(int32_t tweak, unsigned char* out,
                       const unsigned char* in, int64_t len) = 0;

  // The cipher's own block; data blocks must not be shorter.
  virtual int GetBlockSizeBytes() const = 0;
  virtual int GetKeyLengthBytes() const = 0;
  virtual std::string GetCipherName() const = 0;
};

}  // namespace varnelo

#endif  // VARNELO_BASE_BLOCK_CRYPTO_H_
