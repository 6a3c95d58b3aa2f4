// Copyright the libvarnelo authors.
//
// The demo program: shows what the library does so far. It prints the
// version texts and checks the checksums and the block cipher against
// published known answers, so a broken build or a miscompiled accelerated
// routine shows at once.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "base/crc32c.h"
#include "base/exceptions.h"
#include "base/md5.h"
#include "base/openssl_aes_crypt.h"
#include "base/version.h"
#include "util/logging/logging.h"

namespace {

int failures = 0;

void Report(const char* what, bool ok) {
  std::printf("  %-46s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) ++failures;
}

std::string HexToBytes(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

void CheckChecksums() {
  static const char kCheck[] = "123456789";
  Report("CRC-32C(\"123456789\") = 0xE3069283 (RFC 3720)",
         varnelo::Crc32c(kCheck, 9) == 0xE3069283u);
  Report("CRC-32(\"123456789\") = 0xCBF43926 (IEEE 802.3)",
         varnelo::Crc32(kCheck, 9) == 0xCBF43926u);
  std::printf("  CRC-32C routine: %s\n",
              varnelo::GetCrc32cImplementation() == &varnelo::Crc32cAccelerated
                  ? "SSE4.2 + PCLMULQDQ"
                  : "ISA-L crc32_iscsi");

  unsigned char digest[varnelo::kMd5DigestBytes];
  varnelo::ComputeMd5("abc", 3, digest);
  Report("MD5(\"abc\") (RFC 1321)",
         std::string(reinterpret_cast<char*>(digest), sizeof(digest)) ==
             HexToBytes("900150983cd24fb0d6963f7d28e17f72"));
}

void CheckCipher() {
  // IEEE 1619-2007 XTS-AES-128 vector 4: data unit 0, 512 bytes 00..ff twice.
  const std::string key = HexToBytes(
      "27182818284590452353602874713526"
      "31415926535897932384626433832795");
  std::vector<unsigned char> plain(512), cipher(512), back(512);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i);
  varnelo::OpenSslAesCrypt crypt(key, varnelo::pbrpc::AES_XTS_128);
  crypt.Encrypt(0, cipher.data(), plain.data(), static_cast<int64_t>(plain.size()));
  const std::string expected_head =
      HexToBytes("27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c");
  Report("AES-128-XTS vector 4 (IEEE 1619-2007)",
         std::memcmp(cipher.data(), expected_head.data(), expected_head.size()) == 0);
  crypt.Decrypt(0, back.data(), cipher.data(), static_cast<int64_t>(cipher.size()));
  Report("AES-128-XTS decrypts what it encrypted", back == plain);

  bool refused = false;
  try {
    varnelo::OpenSslAesCrypt weak(std::string(32, 'k'), varnelo::pbrpc::AES_XTS_128);
  } catch (const varnelo::VarneloException&) {
    refused = true;
  }
  Report("AES-XTS key with equal halves is refused", refused);
}

}  // namespace

int main() {
  // Log lines (the refused key below logs one) appear where they happen.
  varnelo::Logging::Get()->InitializeToStdout(varnelo::kLogWarning);
  std::printf("libvarnelo %s (short %s, built for %s)\n",
              varnelo::GetFullVersionString().c_str(),
              varnelo::GetShortVersionString().c_str(),
              varnelo::GetPackageOsName().c_str());
  std::printf("Self-check:\n");
  CheckChecksums();
  CheckCipher();
  std::printf("%s\n", failures == 0 ? "All checks passed." : "Some checks FAILED.");
  return failures == 0 ? 0 : 1;
}
