// Copyright the libvarnelo authors.

#include "file/coded/ec_memory_holder.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "base/crc32c.h"
#include "base/log.h"
#include "net/buffer_pool.h"

namespace varnelo {

EcEncodeMemoryHolder::EcEncodeMemoryHolder(std::string name, int32_t num_data,
                                           int32_t num_parity,
                                           int32_t block_row)
    : name_(std::move(name)),
      block_row_(block_row),
      num_data_(num_data),
      num_parity_(num_parity),
      data_(num_data, nullptr),
      parity_(num_parity, nullptr) {}

EcEncodeMemoryHolder::~EcEncodeMemoryHolder() = default;

void EcEncodeMemoryHolder::SetData(int32_t stripe_no, char* ptr) {
  VN_CHECK(ptr != nullptr) << name_ << " stripe " << stripe_no;
  VN_CHECK(stripe_no >= 0 && stripe_no < num_data_ + num_parity_)
      << name_ << " stripe " << stripe_no;
  uint8_t* memory = reinterpret_cast<uint8_t*>(ptr);
  if (stripe_no < num_data_) {
    data_[stripe_no] = memory;
  } else {
    parity_[stripe_no - num_data_] = memory;
  }
}

char* EcEncodeMemoryHolder::GetData(int32_t stripe_no) const {
  VN_CHECK(stripe_no >= 0 && stripe_no < num_data_ + num_parity_)
      << name_ << " stripe " << stripe_no;
  if (stripe_no < num_data_) {
    VN_CHECK(data_[stripe_no] != nullptr) << name_ << " stripe " << stripe_no;
    return reinterpret_cast<char*>(data_[stripe_no]);
  }
  VN_CHECK(parity_[stripe_no - num_data_] != nullptr)
      << name_ << " stripe " << stripe_no;
  return reinterpret_cast<char*>(parity_[stripe_no - num_data_]);
}

void EcEncodeMemoryHolder::DumpValues(const std::string& label,
                                      int32_t count) const {
  std::ostringstream line;
  line << label << " ";
  auto dump = [&](const std::vector<uint8_t*>& blocks, int first) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      line << "[" << first + static_cast<int>(i) << " | "
           << static_cast<const void*>(blocks[i]) << "] ";
      if (blocks[i] == nullptr) continue;
      for (int32_t j = 0; j < count; ++j) {
        line << static_cast<int>(static_cast<int8_t>(blocks[i][j])) << " ";
      }
    }
  };
  dump(data_, 0);
  dump(parity_, num_data_);
  VN_LOG(kLogError) << line.str();
}

void EcEncodeMemoryHolder::DumpChecksums(const std::string& label,
                                         int32_t length) const {
  std::ostringstream line;
  line << label << " " << block_row_ << " ";
  auto dump = [&](const std::vector<uint8_t*>& blocks, int first) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      line << "[" << first + static_cast<int>(i) << " | "
           << static_cast<const void*>(blocks[i]) << "] ";
      if (blocks[i] != nullptr) line << Crc32c(blocks[i], length);
      line << " ";
    }
  };
  dump(data_, 0);
  dump(parity_, num_data_);
  VN_LOG(kLogError) << line.str();
}

EcRepairMemoryHolder::EcRepairMemoryHolder(std::string name, int32_t num_data,
                                           int32_t num_parity, int32_t length)
    : EcEncodeMemoryHolder(std::move(name), num_data, num_parity, 0) {
  for (int32_t stripe = 0; stripe < num_data + num_parity; ++stripe) {
    AddBuffer(stripe, length, false);
  }
}

EcRepairMemoryHolder::EcRepairMemoryHolder(std::string name,
                                           const std::vector<int>& stripes,
                                           int32_t num_data, int32_t num_parity,
                                           int32_t length)
    : EcEncodeMemoryHolder(std::move(name), num_data, num_parity, 0) {
  for (const int stripe : stripes) AddBuffer(stripe, length, true);
}

EcRepairMemoryHolder::~EcRepairMemoryHolder() = default;

void EcRepairMemoryHolder::AddBuffer(int32_t stripe, int32_t length,
                                     bool zero) {
  BufferView buffer = GetBufferPool()->AllocateView(length);
  if (zero && length > 0) std::memset(buffer.memory(), 0, length);
  SetData(stripe, buffer.memory());
  buffers_.push_back(std::move(buffer));
}

}  // namespace varnelo
