// Copyright the libvarnelo authors.
//
// The erasure code of coded segments: a systematic Reed-Solomon code over
// GF(2^8) whose generator is a Cauchy matrix, so that any k of the k + m
// blocks of a block row determine the other m.
//
//   ReedSolomonEncoder encoder(/*k=*/4, /*m=*/2, /*length=*/4096);
//   encoder.Encode(data, parity);                      // data[4], parity[2]
//   if (!encoder.Repair({1, 4}, data, parity)) ...     // rebuilds 1 and 4
//
// Blocks are numbered 0 .. k - 1 for the data blocks in stripe order and
// k .. k + m - 1 for the parity blocks. Every call takes the blocks as two
// arrays of pointers: k data-block pointers, then m parity-block pointers,
// each block `length` bytes. The encoder never copies block data.
//
// Thread-safety: Encode and Repair may run on one encoder from several
// threads at once, each on its own buffers. The code is immutable after
// construction; Repair keeps the decoding tables of the erasure patterns it
// met (a bounded set, under decodings_mutex_), since a lost stripe is
// usually repaired row after row and working out the tables again costs
// more than decoding a small row.

#ifndef VARNELO_EC_REED_SOLOMON_ENCODER_H_
#define VARNELO_EC_REED_SOLOMON_ENCODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class ReedSolomonEncoder {
 public:
  // The Cauchy construction needs k + m distinct field elements.
  static constexpr int kMaxBlocks = 256;

  // Builds the generator matrix and the expanded tables of its parity
  // rows. The geometry comes from a file's layout, so a bad one throws
  // VarneloException: k < 1, m < 0, k + m > kMaxBlocks or length < 0.
  ReedSolomonEncoder(int k, int m, int length);
  ~ReedSolomonEncoder();

  ReedSolomonEncoder(const ReedSolomonEncoder&) = delete;
  ReedSolomonEncoder& operator=(const ReedSolomonEncoder&) = delete;

  // Writes the m parity blocks of one block row from its k data blocks.
  void Encode(uint8_t* const* data, uint8_t* const* parity) const;

  // Rebuilds the blocks numbered in `erased_blocks` (ascending, distinct,
  // each below k + m) from the others; the erased blocks' buffers are
  // written, every other buffer is only read. An empty list writes
  // nothing. Returns false, writing nothing, when more than m blocks are
  // erased, and also (with an Error line) when the list is not ascending,
  // holds a number twice or out of range, or the decoding matrix is
  // singular: the list may stem from what services reported.
  [[nodiscard]] bool Repair(const std::vector<int>& erased_blocks,
                            uint8_t* const* data, uint8_t* const* parity) const;

  int k() const { return k_; }
  int m() const { return m_; }
  int length() const { return length_; }

  // Row `row` (0 .. k + m - 1) of the generator matrix, k bytes.
  const uint8_t* EncodingMatrixRow(int row) const {
    return encode_matrix_.get() + static_cast<size_t>(row) * k_;
  }

 private:
  // Beyond this many erasure patterns the kept tables start afresh: the
  // patterns stem from what services report.
  static constexpr size_t kMaxKeptDecodings = 64;

  // How one erasure pattern is decoded: the k surviving blocks it reads
  // (the first k not erased, ascending) and the expanded tables of the
  // rows that give the erased blocks from them.
  struct Decoding {
    std::vector<int> survivors;
    std::vector<uint8_t> tables;
  };

  // The decoding of `erased_blocks` (a valid list of 1 .. m blocks), made
  // and kept on first use; null when the decoding matrix is singular.
  std::shared_ptr<const Decoding> GetDecoding(
      const std::vector<int>& erased_blocks) const EXCLUDES(decodings_mutex_);
  std::shared_ptr<const Decoding> MakeDecoding(
      const std::vector<int>& erased_blocks) const;

  const int k_;
  const int m_;
  const int length_;
  // (k + m) x k, row-major: the identity, then the Cauchy rows.
  std::unique_ptr<uint8_t[]> encode_matrix_;
  // k x m x 32: the expanded multiplication tables of the parity rows.
  std::unique_ptr<uint8_t[]> encode_tables_;

  mutable Mutex decodings_mutex_;
  mutable std::map<std::vector<int>, std::shared_ptr<const Decoding>> decodings_
      GUARDED_BY(decodings_mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_EC_REED_SOLOMON_ENCODER_H_
