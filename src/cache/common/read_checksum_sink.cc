// Copyright the libvarnelo authors.

#include "cache/common/read_checksum_sink.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "cache/common/storage_io.h"

namespace varnelo {

ReadChecksumSink::ReadChecksumSink(BufferView destination, int32_t block_size,
                                   int32_t crc_method)
    : destination_(std::move(destination)),
      block_size_(block_size),
      crc_method_(crc_method) {
  VN_CHECK(block_size > 0) << block_size;
}

BufferView ReadChecksumSink::DataDestination(int64_t length) {
  slot_crcs_.clear();
  arrived_ = 0;
  if (length <= 0 || length > destination_.size()) {
    // An answer longer than the read asked for is the service's fault; it
    // fails in the checks from a buffer of its own.
    length_ = -1;
    return BufferView();
  }
  length_ = length;
  touched_ = std::max(touched_, length);
  slot_crcs_.reserve(
      static_cast<size_t>((length + block_size_ - 1) / block_size_));
  return destination_.CreateView(Range(0, length));
}

void ReadChecksumSink::DataArrived(int64_t received) {
  VN_CHECK(length_ >= 0 && received >= arrived_ && received <= length_)
      << received << " of " << length_ << " after " << arrived_;
  arrived_ = received;
  // Whole slots as they come; a short last slot once the data is complete.
  const int64_t done = static_cast<int64_t>(slot_crcs_.size()) * block_size_;
  const int64_t end =
      received == length_ ? received : received / block_size_ * block_size_;
  for (int64_t slot = done; slot < end; slot += block_size_) {
    const int64_t bytes = std::min<int64_t>(block_size_, length_ - slot);
    slot_crcs_.push_back(ComputeBlockCrc(
        crc_method_, destination_.memory() + slot, static_cast<int32_t>(bytes),
        static_cast<int32_t>(block_size_ - bytes)));
  }
}

void ReadChecksumSink::Scrub() {
  if (touched_ > 0) destination_.FillRange(Range(0, touched_));
  touched_ = 0;
  length_ = -1;
  arrived_ = 0;
  slot_crcs_.clear();
}

bool ReadChecksumSink::Holds(const BufferView& data) const {
  return length_ >= 0 && arrived_ == length_ && data.size() == length_ &&
         data.memory() == destination_.memory();
}

}  // namespace varnelo
