// Copyright the libvarnelo authors.

#include "ec/reed_solomon_encoder.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/backtrace.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "net/memory_bandwidth_monitor.h"

namespace varnelo {

namespace {

// ISA-L takes non-const pointer arrays even for its inputs; it writes only
// through the output array.
unsigned char** Mutable(uint8_t* const* blocks) {
  return const_cast<unsigned char**>(blocks);
}

std::string JoinBlocks(const std::vector<int>& blocks) {
  std::string text;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(blocks[i]);
  }
  return text;
}

}  // namespace

ReedSolomonEncoder::ReedSolomonEncoder(int k, int m, int length)
    : k_(k), m_(m), length_(length) {
  VN_THROW_UNLESS(k >= 1 && m >= 0 && k <= kMaxBlocks - m && length >= 0,
                  "Reed-Solomon code " << k << "+" << m << " with blocks of "
                                       << length << " bytes is not supported");
  const int rows = k + m;
  encode_matrix_ = std::make_unique<uint8_t[]>(static_cast<size_t>(rows) * k);
  gf_gen_cauchy1_matrix(encode_matrix_.get(), rows, k);
  // make_unique<T[]>(0) is valid; tables are only touched when m > 0.
  encode_tables_ = std::make_unique<uint8_t[]>(static_cast<size_t>(k) * m * 32);
  if (m > 0) {
    ec_init_tables(k, m, encode_matrix_.get() + static_cast<size_t>(k) * k,
                   encode_tables_.get());
  }
}

ReedSolomonEncoder::~ReedSolomonEncoder() = default;

void ReedSolomonEncoder::Encode(uint8_t* const* data,
                                uint8_t* const* parity) const {
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::Get();
  monitor->AddWrittenBytes(static_cast<int64_t>(length_) * k_);
  monitor->AddReadBytes(static_cast<int64_t>(length_) * m_);
  if (m_ == 0 || length_ == 0) return;
  ec_encode_data(length_, k_, m_, encode_tables_.get(), Mutable(data),
                 Mutable(parity));
}

bool ReedSolomonEncoder::Repair(const std::vector<int>& erased_blocks,
                                uint8_t* const* data,
                                uint8_t* const* parity) const {
  const int total = k_ + m_;
  const int erasures = static_cast<int>(erased_blocks.size());
  for (int i = 0; i < erasures; ++i) {
    const int block = erased_blocks[i];
    if (block < 0 || block >= total ||
        (i > 0 && block <= erased_blocks[i - 1])) {
      VN_LOG(kLogError) << "Repair requires an ascending list of distinct "
                           "erased blocks below "
                        << total << ", got " << JoinBlocks(erased_blocks)
                        << ". " << DumpStackString();
      return false;
    }
  }
  if (erasures > m_) return false;
  if (erasures == 0 || length_ == 0) return true;

  // Survivors are the first k blocks that are not erased; both lists come
  // out in increasing block order, which the decoding rows below follow.
  std::vector<uint8_t*> survivors;
  std::vector<int> survivor_numbers;
  std::vector<uint8_t*> outputs;
  survivors.reserve(k_);
  survivor_numbers.reserve(k_);
  outputs.reserve(erasures);
  size_t next_erased = 0;
  for (int b = 0; b < total &&
                  (static_cast<int>(survivors.size()) < k_ ||
                   next_erased < erased_blocks.size());
       ++b) {
    uint8_t* block = b < k_ ? data[b] : parity[b - k_];
    if (next_erased < erased_blocks.size() && erased_blocks[next_erased] == b) {
      outputs.push_back(block);
      ++next_erased;
    } else if (static_cast<int>(survivors.size()) < k_) {
      survivors.push_back(block);
      survivor_numbers.push_back(b);
    }
  }
  VN_CHECK(static_cast<int>(survivors.size()) == k_ &&
           static_cast<int>(outputs.size()) == erasures)
      << "survivors " << survivors.size() << " outputs " << outputs.size();

  const size_t kk = static_cast<size_t>(k_) * k_;
  std::vector<uint8_t> b_matrix(kk);
  std::vector<uint8_t> d_matrix(kk);
  for (int r = 0; r < k_; ++r) {
    std::memcpy(&b_matrix[static_cast<size_t>(r) * k_],
                EncodingMatrixRow(survivor_numbers[r]), k_);
  }
  if (gf_invert_matrix(b_matrix.data(), d_matrix.data(), k_) != 0) {
    VN_LOG(kLogError) << "Repair of blocks " << JoinBlocks(erased_blocks)
                      << " of a " << k_ << "+" << m_
                      << " code found a singular decoding matrix";
    return false;
  }

  std::vector<uint8_t> c_matrix(static_cast<size_t>(erasures) * k_);
  for (int p = 0; p < erasures; ++p) {
    const int e = erased_blocks[p];
    uint8_t* row = &c_matrix[static_cast<size_t>(p) * k_];
    if (e < k_) {
      std::memcpy(row, &d_matrix[static_cast<size_t>(e) * k_], k_);
      continue;
    }
    const uint8_t* a_row = EncodingMatrixRow(e);
    for (int j = 0; j < k_; ++j) {
      uint8_t sum = 0;
      for (int i = 0; i < k_; ++i) {
        sum ^= gf_mul(d_matrix[static_cast<size_t>(i) * k_ + j], a_row[i]);
      }
      row[j] = sum;
    }
  }
  std::vector<uint8_t> tables(static_cast<size_t>(k_) * erasures * 32);
  ec_init_tables(k_, erasures, c_matrix.data(), tables.data());
  ec_encode_data(length_, k_, erasures, tables.data(), survivors.data(),
                 outputs.data());
  return true;
}

}  // namespace varnelo
