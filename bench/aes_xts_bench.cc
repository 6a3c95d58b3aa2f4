// Copyright the libvarnelo authors.
//
// AES-XTS per 4 KiB data block: the library's cached key schedule against a
// cipher context made and keyed for every block.

#include <string>

#include "base/openssl_aes_crypt.h"
#include "benchmark/benchmark.h"
#include "openssl/evp.h"

namespace varnelo {
namespace {

constexpr int kBlockBytes = 4096;

pbrpc::FileEncryptionMethod MethodOf(const benchmark::State& state) {
  return state.range(0) == 128 ? pbrpc::AES_XTS_128 : pbrpc::AES_XTS_256;
}

void BM_CachedKeySchedule(benchmark::State& state) {
  const pbrpc::FileEncryptionMethod method = MethodOf(state);
  OpenSslAesCrypt crypt(GenerateRandomKeyForTesting(GetKeySizeBytes(method)),
                        method);
  const std::string in = GenerateRandomKeyForTesting(kBlockBytes);
  std::string out(kBlockBytes, '\0');
  int32_t tweak = 0;
  for (auto _ : state) {
    crypt.Encrypt(tweak++, reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(in.data()),
                  kBlockBytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlockBytes);
}

// A fresh context per block: allocation, cipher lookup and key expansion
// on every call.
void BM_FreshContextPerBlock(benchmark::State& state) {
  const pbrpc::FileEncryptionMethod method = MethodOf(state);
  const EVP_CIPHER* cipher = FileEncryptionMethodToOpenSslCipher(method);
  const std::string key = GenerateRandomKeyForTesting(GetKeySizeBytes(method));
  const std::string in = GenerateRandomKeyForTesting(kBlockBytes);
  std::string out(kBlockBytes, '\0');
  int32_t tweak = 0;
  for (auto _ : state) {
    unsigned char iv[16] = {};
    const auto bits = static_cast<uint32_t>(tweak++);
    for (int i = 0; i < 4; ++i)
      iv[i] = static_cast<unsigned char>(bits >> (8 * i));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_reset(ctx);
    EVP_EncryptInit_ex(ctx, cipher, nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()), iv);
    int len1 = 0, len2 = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len1,
                      reinterpret_cast<const unsigned char*>(in.data()),
                      kBlockBytes);
    EVP_EncryptFinal_ex(
        ctx, reinterpret_cast<unsigned char*>(out.data()) + len1, &len2);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlockBytes);
}

BENCHMARK(BM_CachedKeySchedule)->Arg(128)->Arg(256);
BENCHMARK(BM_FreshContextPerBlock)->Arg(128)->Arg(256);
BENCHMARK(BM_CachedKeySchedule)->Arg(256)->Threads(4);

}  // namespace
}  // namespace varnelo

BENCHMARK_MAIN();
