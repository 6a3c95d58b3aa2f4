// Copyright the libvarnelo authors.

#include "base/md5.h"

#include "base/log.h"

namespace varnelo {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  VN_CHECK(ctx_ != nullptr) << "out of memory";
  const int result = EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
  VN_CHECK(result == 1) << result;
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::update(const void* data, uint32_t len) {
  const int result = EVP_DigestUpdate(ctx_, data, len);
  VN_CHECK(result == 1) << result;
}

void Md5::digest(unsigned char* out) {
  unsigned int written = 0;
  const int result = EVP_DigestFinal_ex(ctx_, out, &written);
  VN_CHECK(result == 1) << result;
}

void ComputeMd5(const void* data, uint32_t len, unsigned char* out) {
  EVP_Digest(data, len, out, nullptr, EVP_md5(), nullptr);
}

}  // namespace varnelo
