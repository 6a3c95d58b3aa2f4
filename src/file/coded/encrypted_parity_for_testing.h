// Copyright the libvarnelo authors.
//
// The parity check of an encrypted coded file, for tests against the test
// cluster's data service: an encrypted stripe stores cipher text, and where
// it stores nothing the writers encode the encryption of a zero block
// instead of zero bytes, so a parity block must be the code of exactly
// what the data stripes store at its stripe offset.
//
// Thread-safety: a function of the test's thread.

#ifndef VARNELO_FILE_CODED_ENCRYPTED_PARITY_FOR_TESTING_H_
#define VARNELO_FILE_CODED_ENCRYPTED_PARITY_FOR_TESTING_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/block_crypto.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "file/coded/cauchy_parity_for_testing.h"
#include "io/segment_fixture_for_testing.h"

namespace varnelo::testing_coded {

// Every parity block that the first parity stripe's length covers is the
// code of the k data stripes' stored cipher text at its stripe offset, a
// data block that holds nothing (beyond the stripe's end, or a hole: the
// store answers zeros) counting as the zero block encrypted under its
// number in the stripe file. A block row that holds nothing anywhere may
// have no parity stored either.
inline void ExpectEncryptedParityMatches(
    testing_segments::SegmentCluster* cluster, int k, int m,
    int32_t block_size) {
  const std::unique_ptr<BlockCrypto> crypto =
      testing_storage::TestCryptoSource()(0);
  const std::string hole(block_size, '\0');
  const int64_t parity_size = cluster->StoredStripeSize(k);
  for (int64_t at = 0; at < parity_size; at += block_size) {
    std::vector<std::string> data;
    bool all_holes = true;
    for (int s = 0; s < k; ++s) {
      std::string stored = cluster->Stored(s, at, block_size);
      if (stored == hole) {
        crypto->Encrypt(static_cast<int32_t>(at / block_size),
                        reinterpret_cast<unsigned char*>(stored.data()),
                        reinterpret_cast<const unsigned char*>(hole.data()),
                        block_size);
      } else {
        all_holes = false;
      }
      data.push_back(std::move(stored));
    }
    for (int p = 0; p < m; ++p) {
      const std::string parity = cluster->Stored(k + p, at, block_size);
      if (all_holes && parity == hole) continue;
      EXPECT_TRUE(CauchyParity(p, data) == parity)
          << "parity " << p << " at stripe offset " << at
          << " is not the code of "
          << "what the data stripes store";
    }
  }
}

}  // namespace varnelo::testing_coded

#endif  // VARNELO_FILE_CODED_ENCRYPTED_PARITY_FOR_TESTING_H_
