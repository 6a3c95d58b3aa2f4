// Copyright the libvarnelo authors.
//
// MD5 over OpenSSL, incremental and one-shot. Not for security: the
// access-key repository derives fixed-size keys with it.
//
// Thread-safety: an Md5 object belongs to one thread at a time;
// ComputeMd5 may be called from any thread.

#ifndef VARNELO_BASE_MD5_H_
#define VARNELO_BASE_MD5_H_

#include <cstdint>

#include "openssl/evp.h"

namespace varnelo {

constexpr int kMd5DigestBytes = 16;

class Md5 {
 public:
  Md5();
  ~Md5();

  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Adds len bytes to the digest.
  void update(const void* data, uint32_t len);
  // Writes the 16-byte digest of everything added to out. The object takes
  // no further input afterwards.
  void digest(unsigned char* out);

 private:
  EVP_MD_CTX* ctx_;
};

// The MD5 of len bytes, written as 16 bytes to out.
void ComputeMd5(const void* data, uint32_t len, unsigned char* out);

}  // namespace varnelo

#endif  // VARNELO_BASE_MD5_H_
