// Copyright the libvarnelo authors.

#include "cache/common/storage_io.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "base/crc32.h"
#include "base/crc32c.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/buffer_pool.h"
#include "net/memory_bandwidth_monitor.h"
#include "rpc/common/secret_replace_printer.h"

namespace varnelo {
namespace {

constexpr int64_t kMaxObjectBytes = std::numeric_limits<int32_t>::max();

// Builds the rejection text of a response and returns -1.
class Rejection {
 public:
  explicit Rejection(std::string* error_text) : error_text_(error_text) {}
  template <typename T>
  Rejection& operator<<(const T& value) {
    if (error_text_ != nullptr) out_ << value;
    return *this;
  }
  ~Rejection() {
    if (error_text_ != nullptr) *error_text_ = out_.str();
  }

 private:
  std::string* const error_text_;
  std::ostringstream out_;
};

}  // namespace

// ------------------------------------------------------------- checksums ---

uint32_t ComputeBlockCrc(int32_t crc_method, const char* data, int32_t length,
                         int32_t zero_padding) {
  MemoryBandwidthMonitor::Get()->AddReadBytes(length);
  switch (crc_method) {
    case pbrpc::OnDiskFormat::CRC_32C:
      // The schema's name notwithstanding, the stored value is the IEEE
      // CRC-32.
      return Crc32WithZeroPadding(data, length, zero_padding);
    case pbrpc::OnDiskFormat::CRC_32_ISCSI:
      return Crc32cWithZeroPadding(data, length, zero_padding);
    default: {
      const auto* value =
          pbrpc::OnDiskFormat::CrcMethod_descriptor()->FindValueByNumber(
              crc_method);
      throw VarneloException(
          "Unsupported CRC method " + (value != nullptr ? value->name() : ""),
          false);
    }
  }
}

uint32_t ComputeZeroBlockCrc(int32_t crc_method, int32_t block_size) {
  if (crc_method == pbrpc::OnDiskFormat::CRC_32C && block_size == 4096) {
    static const uint32_t kZero4096 =
        ComputeBlockCrc(pbrpc::OnDiskFormat::CRC_32C, "", 0, 4096);
    return kZero4096;
  }
  return ComputeBlockCrc(crc_method, "", 0, block_size);
}

// ---------------------------------------------------------- direct target ---

DirectReadTarget::DirectReadTarget(int32_t block_size, int64_t read_offset,
                                   BufferView* destination)
    : block_size_(block_size),
      read_offset_(read_offset),
      destination_(destination) {
  VN_CHECK(block_size > 0) << block_size;
  VN_CHECK(read_offset >= 0) << read_offset;
  VN_CHECK(destination != nullptr);
}

BufferView DirectReadTarget::GetBlockDataForRead(int32_t block_no,
                                                 int64_t* offset_in_block) {
  // 64-bit: the block number comes from a response.
  const int64_t block_start = int64_t{block_size_} * block_no;
  const int64_t read_end = read_offset_ + destination_->size();
  if (block_no < 0 || read_offset_ >= block_start + block_size_ ||
      read_end < block_start) {
    return BufferView();
  }
  const int64_t view_offset = std::max<int64_t>(block_start - read_offset_, 0);
  int64_t length = 0;
  if (block_no == read_offset_ / block_size_) {
    *offset_in_block = read_offset_ - block_start;
    length = std::min(destination_->size(),
                      block_start + block_size_ - read_offset_);
  } else {
    *offset_in_block = 0;
    length = std::min<int64_t>(block_size_, read_end - block_start);
  }
  return destination_->CreateView(Range(view_offset, length));
}

// ---------------------------------------------------------- direct source ---

DirectWriteSource::DirectWriteSource(int32_t block_size, int32_t first_block_no,
                                     int64_t offset_in_first_block,
                                     int64_t length, const char* data,
                                     bool no_data)
    : block_size_(block_size),
      first_block_no_(first_block_no),
      offset_in_first_block_(offset_in_first_block),
      length_(length) {
  VN_CHECK(offset_in_first_block >= 0) << offset_in_first_block;
  VN_CHECK(length >= 0) << length;
  if (!no_data && length > 0) {
    data_ = GetBufferPool()->Wrap(const_cast<char*>(data), length);
  }
}

BufferView DirectWriteSource::GetBlockDataForWrite(int32_t block_no) {
  VN_CHECK(block_no >= first_block_no_) << block_no << " < " << first_block_no_;
  if (!data_.HasBuffer()) return BufferView();
  const int64_t relative = int64_t{block_size_} * (block_no - first_block_no_);
  const int64_t start = std::max(relative, offset_in_first_block_);
  const int64_t end =
      std::min(relative + block_size_, offset_in_first_block_ + length_);
  if (end <= start) return BufferView();
  return data_.CreateView(Range(start - offset_in_first_block_, end - start));
}

bool DirectWriteSource::allows_unaligned_write() {
  return enable_unaligned_direct_io.Get();
}

// -------------------------------------------------------------- read side ---

StorageIo::StorageIo(int32_t block_size,
                     const CacheConfiguration* configuration)
    : block_size_(block_size), configuration_(configuration) {
  VN_CHECK(block_size > 0) << block_size;
  VN_CHECK(configuration != nullptr);
}

int64_t StorageIo::Process(
    const BufferView& rpc_data,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&
        block_metadata,
    const std::vector<int32_t>* expected_block_numbers,
    ReadToCacheTarget* target, bool data_in_place,
    const BlockMarkerView* skip_marker, std::string* error_text,
    const std::vector<uint32_t>* slot_crcs) const {
  VN_CHECK(target != nullptr);
  const bool encrypted = configuration_->is_file_encrypted();
  const bool persistent_block_length =
      configuration_->persistent_block_length();
  const bool verify_crc = configuration_->verify_crc_after_read();
  const int64_t bs = block_size_;
  const char* const data = rpc_data.memory();
  const int64_t data_size = rpc_data.size();
  const int entry_count = block_metadata.size();

  int64_t rpc_offset = 0;
  int64_t result = 0;
  int64_t previous_block_no = -1;
  size_t expected_index = 0;
  for (int i = 0; i < entry_count; ++i, rpc_offset += bs) {
    if (expected_block_numbers != nullptr &&
        expected_index == expected_block_numbers->size()) {
      return result;
    }
    const osd::BlockMetadata& md = block_metadata.Get(i);
    const bool last_entry = i + 1 == entry_count;
    const int32_t n = md.block_number();
    // The response's own layout first, whatever the target wants of it.
    if (n <= previous_block_no) {
      Rejection(error_text) << "Unexpected out-of-order block " << n
                            << " after " << previous_block_no;
      return -1;
    }
    if ((int64_t{n} + 1) * bs > kMaxObjectBytes) {
      Rejection(error_text) << "Block number " << n << " of block size " << bs
                            << " lies beyond any object";
      return -1;
    }
    previous_block_no = n;
    if (!last_entry && rpc_offset + bs > data_size) {
      Rejection(error_text) << "Read data of " << data_size
                            << " bytes ends inside the slot of block " << n
                            << ", entry " << i << " of " << entry_count;
      return -1;
    }
    if (md.has_block_length() &&
        (md.block_length() < 0 || md.block_length() > bs)) {
      Rejection(error_text) << "Block " << n << " has a stored length of "
                            << md.block_length() << " in a block of " << bs;
      return -1;
    }

    if (expected_block_numbers != nullptr) {
      if ((*expected_block_numbers)[expected_index] != n) continue;
      ++expected_index;
    }

    int64_t offset_in_block = 0;
    BufferView view = target->GetBlockDataForRead(n, &offset_in_block);
    if (!view.HasBuffer()) continue;
    VN_CHECK(offset_in_block >= 0 && offset_in_block < bs) << offset_in_block;
    const int64_t wanted_from = offset_in_block;
    // Encrypted data only means something in whole blocks: the target's
    // operations take the block from its start and keep the wanted part.
    if (encrypted) offset_in_block = 0;

    const int64_t available =
        std::clamp<int64_t>(data_size - rpc_offset, 0, bs);
    const int64_t bytes_to_copy = std::max<int64_t>(
        0, std::min(view.size(), available - offset_in_block));
    const bool zero_block = md.padding_block() || md.deallocated();
    if (skip_marker != nullptr &&
        result + bytes_to_copy > skip_marker->view_range().size()) {
      Rejection(error_text)
          << "Read data of block " << n << " reaches past the read's "
          << skip_marker->view_range().size() << " bytes";
      return -1;
    }
    const bool skip = skip_marker != nullptr &&
                      skip_marker->IsRangeMarked(Range(result, bytes_to_copy));

    if (!skip) {
      if (encrypted && !data_in_place && !zero_block && bytes_to_copy > 0 &&
          available < bs) {
        Rejection(error_text) << "Encrypted block " << n << " arrived with "
                              << available << " of " << bs << " bytes";
        return -1;
      }
      // Checked before anything reaches the target: a rejected answer must
      // leave no unchecked bytes behind for the retry to miss.
      if (verify_crc && !md.padding_block()) {
        const uint32_t actual =
            slot_crcs != nullptr && static_cast<size_t>(i) < slot_crcs->size()
                ? (*slot_crcs)[static_cast<size_t>(i)]
                : ComputeBlockCrc(configuration_->crc_method(),
                                  data == nullptr
                                      ? ""
                                      : data + std::min(rpc_offset, data_size),
                                  static_cast<int32_t>(available),
                                  static_cast<int32_t>(bs - available));
        if (actual != static_cast<uint32_t>(md.crc())) {
          Rejection(error_text)
              << "CRC mismatch of read data,"
              << " block " << n << " block length " << bs
              << " expected (int32) " << md.crc() << " actual (int32) "
              << static_cast<int32_t>(actual) << " "
              << rpc::ToShortTextRedacted(md);
          return -1;
        }
      }
      if (bytes_to_copy > 0 && zero_block && (!data_in_place || !encrypted)) {
        // A padding or deallocated block reads as zeros whatever its slot
        // carries. No checksum covers a padding slot, so bytes left there
        // by a read served in place would reach the caller unchecked.
        view.FillRange(Range(0, bytes_to_copy));
      } else if (bytes_to_copy > 0 && !data_in_place) {
        view.CopyRpcIn(Range(0, bytes_to_copy),
                       data + rpc_offset + offset_in_block);
      }
      if (view.size() != bytes_to_copy && !encrypted && !data_in_place) {
        view.FillRange(Range(bytes_to_copy, view.size() - bytes_to_copy));
      }
    }

    if (last_entry && persistent_block_length) {
      if (!md.has_block_length()) {
        Rejection(error_text)
            << "Last block " << n << " carries no stored length";
        return -1;
      }
      // Only what the target received counts, from where it wanted it.
      result += std::clamp<int64_t>(md.block_length() - wanted_from, 0,
                                    bytes_to_copy);
    } else {
      result += bytes_to_copy;
    }
  }
  return result;
}

// ------------------------------------------------------------- write side ---

StorageWriteIo::StorageWriteIo(int32_t block_size,
                               const CacheConfiguration* configuration)
    : block_size_(block_size),
      configuration_(configuration),
      zero_block_crc_([&] {
        VN_CHECK(configuration != nullptr);
        const int32_t method = configuration->crc_method();
        // A file without checksums must stay writable.
        if (method != pbrpc::OnDiskFormat::CRC_32C &&
            method != pbrpc::OnDiskFormat::CRC_32_ISCSI) {
          return uint32_t{0};
        }
        return ComputeZeroBlockCrc(method, block_size);
      }()) {
  VN_CHECK(block_size > 0) << block_size;
}

std::unique_ptr<StorageWriteRequest> StorageWriteIo::CreateWriteRequest(
    int64_t length, WriteFromCacheSource* source,
    std::unique_ptr<google::protobuf::Arena> arena) const {
  return std::make_unique<StorageWriteRequest>(block_size_, configuration_,
                                               length, source, zero_block_crc_,
                                               std::move(arena));
}

namespace {

int64_t BlockCount(int64_t length, int64_t offset_in_first_block,
                   int64_t block_size) {
  const int64_t bytes = length + offset_in_first_block;
  return bytes == 0 ? 0 : (bytes + block_size - 1) / block_size;
}

std::unique_ptr<google::protobuf::Arena> ArenaOrNew(
    std::unique_ptr<google::protobuf::Arena> arena) {
  if (arena != nullptr) return arena;
  return std::make_unique<google::protobuf::Arena>();
}

}  // namespace

StorageWriteRequest::StorageWriteRequest(
    int32_t block_size, const CacheConfiguration* configuration, int64_t length,
    WriteFromCacheSource* source, uint32_t zero_block_crc,
    std::unique_ptr<google::protobuf::Arena> arena)
    : block_size_(block_size),
      configuration_(configuration),
      length_(length),
      block_count_(
          BlockCount(length, source->offset_in_first_block(), block_size)),
      zero_block_crc_(zero_block_crc),
      arena_(ArenaOrNew(std::move(arena))),
      // The arena also goes to the list's constructor: Arena::Create alone
      // places the list on the arena but each of its entries on the heap,
      // and a request on the arena would then copy them one by one.
      block_metadata_(google::protobuf::Arena::Create<
                      google::protobuf::RepeatedPtrField<osd::BlockMetadata>>(
          arena_.get(), arena_.get())),
      source_(source) {
  VN_CHECK(length >= 0) << length;
  block_metadata_->Reserve(static_cast<int>(block_count_));
  data_views_.reserve(block_count_);
}

// The views reference pool buffers, the metadata lives on the arena: the
// views go first, the arena last.
StorageWriteRequest::~StorageWriteRequest() { data_views_.clear(); }

void StorageWriteRequest::Process(int32_t first_block_no) {
  const bool compute_crc = configuration_->compute_crc_before_write();
  const bool persistent_block_length =
      configuration_->persistent_block_length();
  const int64_t offset_in_first_block = source_->offset_in_first_block();
  const bool unaligned_allowed = source_->allows_unaligned_write();
  const int64_t bs = block_size_;
  const bool is_unaligned_write =
      unaligned_allowed && !persistent_block_length &&
      (offset_in_first_block > 0 || length_ % bs > 0);
  VN_CHECK(offset_in_first_block == 0 || is_unaligned_write ||
           persistent_block_length)
      << offset_in_first_block;
  if (is_unaligned_write) GetStorageMetrics().unaligned_write.Increment();

  BufferView current;
  for (int64_t i = 0; i < block_count_; ++i) {
    const auto n = static_cast<int32_t>(first_block_no + i);
    BufferView view = source_->GetBlockDataForWrite(n);
    if (view.memory() == nullptr) continue;
    const int64_t offset_in_block = i == 0 ? offset_in_first_block : 0;
    const int64_t remaining = offset_in_first_block + length_ - i * bs;
    const int64_t data_length = std::min(remaining, bs) - offset_in_block;
    int64_t crc_length = data_length;
    int64_t padding = 0;
    if (persistent_block_length) {
      crc_length = bs;
    } else if (!is_unaligned_write) {
      padding = bs - data_length;
    }
    VN_CHECK(view.size() >= crc_length)
        << "block " << n << ": " << view.size() << " < " << crc_length;

    osd::BlockMetadata* md = block_metadata_->Add();
    md->set_block_number(n);
    if (persistent_block_length) {
      md->set_block_length(static_cast<int32_t>(data_length));
    }
    if (is_unaligned_write) {
      md->set_block_offset(static_cast<int32_t>(offset_in_block));
    }
    if (compute_crc) {
      md->set_crc(static_cast<int32_t>(ComputeBlockCrc(
          configuration_->crc_method(), view.memory(),
          static_cast<int32_t>(crc_length), static_cast<int32_t>(padding))));
    }

    BufferView block = view.CreateView(Range(0, crc_length));
    if (!current.HasBuffer()) {
      current = std::move(block);
    } else if (!current.TryExtend(block)) {
      data_views_.push_back(std::move(current));
      current = std::move(block);
    }
    ++entries_added_;
    if (data_length + offset_in_block < bs) break;
  }
  if (current.HasBuffer()) data_views_.push_back(std::move(current));
}

void StorageWriteRequest::AddDeallocatedBlocks(int32_t first_block_no,
                                               int64_t end_offset) {
  for (int64_t i = 0; i < block_count_; ++i) {
    const int64_t n = first_block_no + i;
    if (int64_t{block_size_} * (n + 1) > end_offset) continue;
    osd::BlockMetadata* md = block_metadata_->Add();
    md->set_block_number(static_cast<int32_t>(n));
    md->set_crc(static_cast<int32_t>(zero_block_crc_));
    md->set_deallocated(true);
    ++entries_added_;
  }
}

}  // namespace varnelo
