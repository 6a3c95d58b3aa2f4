// Copyright the libvarnelo authors.

#include "base/base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace varnelo {

namespace {

struct BioChainFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioChain = std::unique_ptr<BIO, BioChainFree>;

}  // namespace

std::string Base64Encode(const void* bytes, int32_t length) {
  if (length < 0) {
    throw std::invalid_argument("Base64Encode of a negative length");
  }
  // The encoder reports a write of nothing as a failure, but the encoding
  // of no bytes is simply empty.
  if (length == 0) return std::string();

  BioChain chain(BIO_new(BIO_f_base64()));
  if (!chain) throw std::runtime_error("BIO_new failed, out of memory?");
  BIO* sink = BIO_new(BIO_s_mem());
  if (sink == nullptr)
    throw std::runtime_error("BIO_new failed, out of memory?");
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(chain.get(), sink);  // the chain now owns the sink

  if (BIO_write(chain.get(), bytes, length) <= 0 ||
      BIO_flush(chain.get()) != 1) {
    throw std::runtime_error("BIO_write or flush failed, out of memory?");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(sink, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace varnelo
