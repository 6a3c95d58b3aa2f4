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

  const std::shared_ptr<const Decoding> decoding = GetDecoding(erased_blocks);
  if (decoding == nullptr) {
    VN_LOG(kLogError) << "Repair of blocks " << JoinBlocks(erased_blocks)
                      << " of a " << k_ << "+" << m_
                      << " code found a singular decoding matrix";
    return false;
  }
  uint8_t* survivors[kMaxBlocks];
  uint8_t* outputs[kMaxBlocks];
  for (int i = 0; i < k_; ++i) {
    const int b = decoding->survivors[i];
    survivors[i] = b < k_ ? data[b] : parity[b - k_];
  }
  for (int p = 0; p < erasures; ++p) {
    const int b = erased_blocks[p];
    outputs[p] = b < k_ ? data[b] : parity[b - k_];
  }
  ec_encode_data(length_, k_, erasures,
                 const_cast<unsigned char*>(decoding->tables.data()), survivors,
                 outputs);
  return true;
}

std::shared_ptr<const ReedSolomonEncoder::Decoding>
ReedSolomonEncoder::GetDecoding(const std::vector<int>& erased_blocks) const {
  {
    MutexLock lock(&decodings_mutex_);
    auto it = decodings_.find(erased_blocks);
    if (it != decodings_.end()) return it->second;
  }
  // Made outside the lock; two threads that meet a new pattern at once
  // both make it and keep either.
  std::shared_ptr<const Decoding> decoding = MakeDecoding(erased_blocks);
  if (decoding == nullptr) return nullptr;
  MutexLock lock(&decodings_mutex_);
  if (decodings_.size() >= kMaxKeptDecodings) decodings_.clear();
  decodings_.emplace(erased_blocks, decoding);
  return decoding;
}

std::shared_ptr<const ReedSolomonEncoder::Decoding>
ReedSolomonEncoder::MakeDecoding(const std::vector<int>& erased_blocks) const {
  const int erasures = static_cast<int>(erased_blocks.size());
  auto decoding = std::make_shared<Decoding>();
  // Survivors are the first k blocks that are not erased, in increasing
  // block order, which the decoding rows below follow.
  decoding->survivors.reserve(k_);
  size_t next_erased = 0;
  for (int b = 0;
       b < k_ + m_ && static_cast<int>(decoding->survivors.size()) < k_; ++b) {
    if (next_erased < erased_blocks.size() && erased_blocks[next_erased] == b) {
      ++next_erased;
    } else {
      decoding->survivors.push_back(b);
    }
  }
  VN_CHECK(static_cast<int>(decoding->survivors.size()) == k_)
      << "survivors " << decoding->survivors.size();

  const size_t kk = static_cast<size_t>(k_) * k_;
  std::vector<uint8_t> b_matrix(kk);
  std::vector<uint8_t> d_matrix(kk);
  for (int r = 0; r < k_; ++r) {
    std::memcpy(&b_matrix[static_cast<size_t>(r) * k_],
                EncodingMatrixRow(decoding->survivors[r]), k_);
  }
  if (gf_invert_matrix(b_matrix.data(), d_matrix.data(), k_) != 0)
    return nullptr;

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
  decoding->tables.resize(static_cast<size_t>(k_) * erasures * 32);
  ec_init_tables(k_, erasures, c_matrix.data(), decoding->tables.data());
  return decoding;
}

}  // namespace varnelo
