// Copyright the libvarnelo authors.
//
// A coding row's pinned objects, write record and geometry, and the
// decode of its block rows for recovery and repair.

#include "file/coded/coding_row.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "ec/ec_state_holder.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/coding_row_segment.h"
#include "file/coded/ec_memory_holder.h"
#include "metrics/histogram_metric.h"
#include "net/buffer_pool.h"
#include "time/clock.h"

namespace varnelo {

CodingRow::CodingRow(CodingRowManager* manager, EcStateHolder* ec_state_holder,
                     CodingRowSegment* segment, int64_t row,
                     int32_t num_block_rows, int32_t data_blocks,
                     int32_t code_blocks, int32_t block_size, bool block_level,
                     std::string owner_id)
    : coding_row_manager_(manager),
      ec_state_holder_(ec_state_holder),
      segment_(segment),
      row_(row),
      num_block_rows_(num_block_rows),
      data_blocks_(data_blocks),
      code_blocks_(code_blocks),
      stripes_(data_blocks + code_blocks),
      block_size_(block_size),
      block_level_(block_level),
      data_bytes_in_coding_row_(int64_t{data_blocks} * block_size *
                                num_block_rows),
      bytes_per_block_row_(int64_t{data_blocks} * block_size),
      write_record_(data_blocks, num_block_rows, block_size),
      owner_id_(std::move(owner_id)),
      referenced_objects_(data_blocks + code_blocks, nullptr),
      recovery_counted_(data_blocks + code_blocks, false),
      encoder_(data_blocks, code_blocks, block_size) {}

CodingRow::~CodingRow() {
  VN_CHECK(!IsDoingWriteback());
  VN_CHECK(!HasReferences());
  ReleaseReferencedObjects(CodingRowManager::kReleaseKeep);
}

// --- Objects ----------------------------------------------------------------

void CodingRow::PinObjects(int64_t memory_request, bool all_stripes_blocked,
                           std::optional<int64_t> value,
                           AccessPattern pattern) {
  const bool encrypted =
      segment_->GetStripeCache(0)->GetCacheConfiguration()->is_file_encrypted();
  std::vector<CachedObject*> objects(stripes_, nullptr);
  for (int stripe = 0; stripe < stripes_; ++stripe) {
    const bool blocked =
        all_stripes_blocked || (encrypted && stripe >= data_blocks_);
    objects[stripe] = segment_->GetStripeCache(stripe)->GetOrCreateEcObject(
        row_, /*force_blocked_a=*/false, memory_request, /*no_eviction=*/true,
        /*pin=*/true, blocked, value, pattern);
  }
  MutexLock lock(&objects_mutex_);
  referenced_objects_ = std::move(objects);
  recovery_counted_.assign(referenced_objects_.size(), false);
}

void CodingRow::ReleaseReferencedObjects(int kind) {
  MutexLock lock(&objects_mutex_);
  for (int stripe = 0; stripe < stripes_; ++stripe) {
    CachedObject* object = std::exchange(referenced_objects_[stripe], nullptr);
    if (object == nullptr) continue;
    segment_->GetStripeCache(stripe)->ReleaseEcObject(row_, object, kind);
    recovery_counted_[stripe] = false;
    if (kind == ObjectCacheIO::kReleaseForce) {
      GetCodedMetrics().force_dropped_objects.Increment();
    }
  }
}

void CodingRow::CountRecoveredObjects(const std::set<int>& stripes) {
  MutexLock lock(&objects_mutex_);
  for (const int stripe : stripes) {
    if (referenced_objects_.at(stripe) == nullptr ||
        recovery_counted_.at(stripe))
      continue;
    recovery_counted_[stripe] = true;
    GetCodedMetrics().recovered_objects.Increment();
  }
}

void CodingRow::SetObjectValue(std::optional<int64_t> value) {
  if (!value.has_value()) return;
  MutexLock lock(&objects_mutex_);
  for (CachedObject* object : referenced_objects_) {
    if (object != nullptr) object->SetOptionalValue(value);
  }
}

CachedObject* CodingRow::referenced_object(int stripe) {
  MutexLock lock(&objects_mutex_);
  return referenced_objects_.at(stripe);
}

std::vector<CachedObject*> CodingRow::referenced_objects() {
  MutexLock lock(&objects_mutex_);
  return referenced_objects_;
}

void CodingRow::TouchAndRelease() {
  last_use_ms_.store(Clock::Get()->NowRealtimeMillis());
  references_.Decrease();
}

// --- Write state ------------------------------------------------------------

void CodingRow::MarkWritten(int stripe, int32_t first, int32_t last,
                            bool reaches_end) {
  MutexLock lock(&state_mutex_);
  write_record_.MarkWritten(stripe, first, last, reaches_end);
}

void CodingRow::MarkRewritten(int stripe, int32_t first, int32_t last) {
  MutexLock lock(&state_mutex_);
  write_record_.MarkWritten(stripe, first, last, /*reaches_end=*/true);
}

bool CodingRow::IsCompletelyWritten() const {
  MutexLock lock(&state_mutex_);
  return write_record_.IsCompletelyWritten();
}

bool CodingRow::IsDirty() const {
  MutexLock lock(&state_mutex_);
  return write_record_.dirty();
}

bool CodingRow::IsEncoded() const {
  MutexLock lock(&state_mutex_);
  return write_record_.encoded();
}

bool CodingRow::IsBlockRowWritten(int32_t block_row) const {
  MutexLock lock(&state_mutex_);
  return write_record_.IsBlockRowWritten(block_row);
}

void CodingRow::MarkEncoded() {
  MutexLock lock(&state_mutex_);
  write_record_.MarkEncoded();
}

void CodingRow::ResetWrittenState() {
  bool drop_snapshots;
  {
    MutexLock lock(&state_mutex_);
    drop_snapshots = write_record_.Reset();
  }
  if (drop_snapshots) DropDataSnapshots();
}

void CodingRow::MarkLoadedForWholeRewrite() {
  {
    MutexLock lock(&state_mutex_);
    write_record_.MarkLoaded(0, num_block_rows_ - 1);
  }
  DropDataSnapshots();
  MarkForWholeRewrite();
}

void CodingRow::DropDataSnapshots() {
  for (int stripe = 0; stripe < data_blocks_; ++stripe) {
    CachedObject* object = referenced_object(stripe);
    if (object != nullptr) object->DropAllSnapshots();
  }
}

// --- Geometry ---------------------------------------------------------------

int64_t CodingRow::GetNumBytesOnRowForStripe(int64_t segment_size,
                                             int stripe) const {
  const int64_t object_size = this->object_size();
  const int64_t row_begin = row_ * data_blocks_ * object_size;
  if (row_begin >= segment_size) return 0;
  if (segment_size >= row_begin + data_blocks_ * object_size) {
    return object_size;
  }
  const int64_t bytes = segment_size % data_bytes_in_coding_row_;
  VN_CHECK(0 < bytes && bytes < data_bytes_in_coding_row_)
      << "0 < bytes_in_coding_row && bytes_in_coding_row < "
         "data_bytes_in_coding_row_ "
      << bytes << " " << segment_size << " " << row_begin << " - "
      << row_begin + data_blocks_ * object_size;
  if (stripe >= data_blocks_) {
    if (block_level_) {
      return block_size_ * CeilDiv(bytes, bytes_per_block_row_);
    }
    return block_size_ *
           std::min<int64_t>(CeilDiv(bytes, block_size_), num_block_rows_);
  }
  if (block_level_) {
    const int64_t full = bytes / bytes_per_block_row_;
    const int64_t rest =
        bytes % bytes_per_block_row_ - int64_t{stripe} * block_size_;
    const int64_t result =
        full * block_size_ + std::clamp<int64_t>(rest, 0, block_size_);
    VN_CHECK(result <= object_size) << "bytes_on_stripe <= object_size";
    return result;
  }
  if (bytes < (stripe + 1) * object_size) {
    return bytes < stripe * object_size ? 0 : bytes % object_size;
  }
  return object_size;
}

int64_t CodingRow::GetRowShareOfLength(int64_t segment_size) const {
  const int64_t row_begin = row_ * data_bytes_in_coding_row_;
  if (segment_size <= row_begin) return 0;
  return std::min(data_bytes_in_coding_row_, segment_size - row_begin);
}

// --- Recovery and repair ----------------------------------------------------

bool CodingRow::IsEncrypted() {
  return segment_->GetStripeCache(0)
      ->GetCacheConfiguration()
      ->is_file_encrypted();
}

CodingRow::RowLayout CodingRow::GetRowLayout(int64_t segment_size) const {
  RowLayout layout;
  layout.data_bytes = GetRowShareOfLength(segment_size);
  const int64_t block_rows = CeilDiv(layout.data_bytes, bytes_per_block_row_);
  for (int64_t i = 0; i < block_rows; ++i) {
    std::vector<int32_t> bytes(stripes_, 0);
    int64_t left = std::min(bytes_per_block_row_,
                            layout.data_bytes - i * bytes_per_block_row_);
    for (int s = 0; s < data_blocks_ && left > 0; ++s) {
      bytes[s] = static_cast<int32_t>(std::min<int64_t>(left, block_size_));
      left -= bytes[s];
    }
    for (int s = data_blocks_; s < stripes_; ++s) bytes[s] = block_size_;
    layout.block_rows.push_back(std::move(bytes));
  }
  return layout;
}

std::vector<int> CodingRow::GetEffectiveErasures(
    const std::vector<int>& requested) const {
  std::vector<int> effective = requested;
  auto check = [&] {
    if (static_cast<int32_t>(effective.size()) <= code_blocks_) return;
    const int32_t unknown = ec_state_holder_->CountUnknownStripes();
    const std::string prefix =
        "Aborting RecoverRow of row " + std::to_string(row_) + " on file " +
        segment_->GetFileId() + " Too many effective erasures for repair. ";
    if (code_blocks_ < static_cast<int32_t>(effective.size()) - unknown) {
      const std::string text = prefix + ec_state_holder_->ShortDescription();
      VN_LOG(kLogError) << text;
      throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                             text);
    }
    const std::string text =
        prefix + "Make sure all devices are available an try again. " +
        ec_state_holder_->ShortDescription();
    VN_LOG(kLogError) << text;
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text);
  };
  check();
  for (const int stripe : ec_state_holder_->GetStripesNotHealthyOrUnused()) {
    if (std::find(effective.begin(), effective.end(), stripe) !=
        effective.end()) {
      continue;
    }
    effective.push_back(stripe);
    check();
  }
  return effective;
}

[[noreturn]] void CodingRow::ThrowInconsistent(int32_t block_row, int stripe,
                                               const std::string& suffix) {
  const std::string text =
      "File " + segment_->GetFileId() +
      " has inconsistent erasure code. Failed to verify block " +
      std::to_string(block_row) + " of object " + std::to_string(row_) +
      " of stripe " + std::to_string(stripe) + "." + suffix;
  VN_LOG(kLogError) << text;
  GetCodedMetrics().inconsistent_erasure_coding.Increment();
  throw EcErrorException(
      EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, text);
}

void CodingRow::ThrowIfDataBesidePaddingParity(
    int32_t block_row, const std::vector<int>& with_data,
    const std::vector<int>& padding_parity) {
  // What the stripes hold comes from the data services: a disagreement
  // fails the operation, never the process.
  if (with_data.empty()) return;
  const std::string text = "File " + segment_->GetFileId() + " has stripes " +
                           JoinNumbers(with_data) + " with data in block " +
                           std::to_string(block_row) + " of object " +
                           std::to_string(row_) + " where parity stripes " +
                           JoinNumbers(padding_parity) + " hold none " +
                           ec_state_holder_->ShortDescription();
  VN_LOG(kLogError) << text;
  GetCodedMetrics().inconsistent_erasure_coding.Increment();
  throw EcErrorException(
      EIO, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, text);
}

bool CodingRow::DecodeAroundPaddingParity(
    int32_t block_row, const std::vector<int>& decoded,
    const std::vector<int>& padding_parity, EcEncodeMemoryHolder* memory,
    std::vector<BufferView>* buffers) {
  // Sources: every stripe neither decoded nor padding parity, in stripe
  // order. The codec reads the first k; the others check what it gives.
  std::vector<int> erased = decoded;
  erased.insert(erased.end(), padding_parity.begin(), padding_parity.end());
  std::sort(erased.begin(), erased.end());
  std::vector<int> checks;
  int32_t sources = 0;
  for (int s = 0; s < stripes_; ++s) {
    if (std::binary_search(erased.begin(), erased.end(), s)) continue;
    if (sources++ >= data_blocks_) checks.push_back(s);
  }
  if (checks.empty()) return false;
  std::vector<const char*> stored;
  for (const int s : checks) stored.push_back(memory->GetData(s));
  std::vector<int> decode = erased;
  decode.insert(decode.end(), checks.begin(), checks.end());
  std::sort(decode.begin(), decode.end());
  for (const int s : decode) {
    if (std::find(decoded.begin(), decoded.end(), s) != decoded.end()) continue;
    buffers->push_back(GetBufferPool()->AllocateView(block_size_));
    memory->SetData(s, buffers->back().memory());
  }
  if (!encoder_.Repair(decode, memory->data(), memory->parity())) return false;
  for (size_t c = 0; c < checks.size(); ++c) {
    if (std::memcmp(memory->GetData(checks[c]), stored[c], block_size_) != 0) {
      VN_LOG(kLogError) << "File " << segment_->GetFileId() << ": stripe "
                        << checks[c] << " of block " << block_row
                        << " of object " << row_
                        << " differs from its decode without parity stripes "
                        << JoinNumbers(padding_parity)
                        << ", which hold none beside data";
      return false;
    }
  }
  VN_LOG(kLogWarning) << "File " << segment_->GetFileId() << ": block "
                      << block_row << " of object " << row_
                      << " decoded without parity stripes "
                      << JoinNumbers(padding_parity)
                      << ", which hold none beside data; stripes "
                      << JoinNumbers(checks) << " confirm it "
                      << ec_state_holder_->ShortDescription();
  return true;
}

void CodingRow::RecoverBlocks(int64_t segment_size,
                              const std::vector<int>& deliver,
                              const std::vector<int>& erasures, int32_t first,
                              int32_t last, bool repair,
                              const RecoveryCallback& callback) {
  // The reconstruction reads the cached parity, so it must code the cached
  // data: a row written since its last encode is encoded first.
  EnsureEncoded();
  GetCodedMetrics().recover_row_count.Increment();
  const bool encrypted = IsEncrypted();

  std::vector<int> sorted_erasures = erasures;
  std::sort(sorted_erasures.begin(), sorted_erasures.end());
  std::vector<int> decoded;
  if (encrypted && deliver == erasures) {
    decoded = sorted_erasures;
  } else {
    // Every erasure plus the lowest other stripes up to m: the codec then
    // decodes from exactly k sources and the extra stripes can be compared
    // with what is stored.
    int32_t erasures_ahead = static_cast<int32_t>(sorted_erasures.size());
    for (int s = 0; s < stripes_; ++s) {
      if (std::binary_search(sorted_erasures.begin(), sorted_erasures.end(),
                             s)) {
        decoded.push_back(s);
        --erasures_ahead;
      } else if (erasures_ahead + static_cast<int32_t>(decoded.size()) <
                 code_blocks_) {
        decoded.push_back(s);
      }
    }
  }
  if (static_cast<int32_t>(decoded.size()) > code_blocks_ ||
      static_cast<int32_t>(sorted_erasures.size()) > code_blocks_) {
    // The erasures stem from what the data services reported.
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                           "Cannot decode row " + std::to_string(row_) +
                               " of file " + segment_->GetFileId() +
                               ": erasures " + JoinNumbers(sorted_erasures) +
                               " exceed the " + std::to_string(code_blocks_) +
                               " parity stripes");
  }

  std::vector<int64_t> bytes_on_stripe(stripes_);
  for (int s = 0; s < stripes_; ++s) {
    bytes_on_stripe[s] = GetNumBytesOnRowForStripe(segment_size, s);
  }
  if (last < first) return;
  std::vector<CachedObject*> objects = referenced_objects();
  bool legacy = false;
  for (int32_t i = first; i <= last; ++i) {
    bool retry_legacy;
    do {
      retry_legacy = false;
      std::vector<int64_t> bytes(stripes_, 0);
      for (int s = 0; s < stripes_; ++s) {
        const int64_t before = int64_t{i} * block_size_;
        if (bytes_on_stripe[s] > before) {
          bytes[s] =
              std::min<int64_t>(block_size_, bytes_on_stripe[s] - before);
        }
      }
      EcRepairMemoryHolder memory(segment_->GetFileId(), decoded, data_blocks_,
                                  code_blocks_, block_size_);
      std::vector<BufferView> sources;
      int verify_stripe = -1;
      std::vector<int> stripes_with_data;
      std::vector<int> padding_parity;
      for (int g = 0; g < stripes_; ++g) {
        if (std::binary_search(decoded.begin(), decoded.end(), g)) continue;
        if (bytes[g] == 0) {
          BufferView zero = AllocateBlockBuffer(g, i, legacy);
          memory.SetData(g, zero.memory());
          sources.push_back(std::move(zero));
          if (encrypted) verify_stripe = g < data_blocks_ ? g : -1;
          continue;
        }
        if (objects[g] == nullptr || !objects[g]->IsBlockPresent(i)) {
          // The load before the decode did not bring this block.
          throw EcErrorException(
              EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
              "Preloading existing data for recoverToVolatile failed on file " +
                  segment_->GetFileId() + " (stripe " + std::to_string(g) +
                  ", block " + std::to_string(i) + ")");
        }
        int64_t read_bytes = 0;
        bool is_padding = false;
        BufferView raw =
            objects[g]->ReadRaw(Range(int64_t{i} * block_size_, block_size_),
                                &read_bytes, &is_padding);
        if (raw.size() < block_size_) {
          BufferView full = GetBufferPool()->AllocateView(block_size_);
          std::memset(full.memory(), 0, block_size_);
          if (!raw.empty())
            std::memcpy(full.memory(), raw.memory(), raw.size());
          raw = std::move(full);
        }
        memory.SetData(g, raw.memory());
        sources.push_back(std::move(raw));
        if (!is_padding) {
          stripes_with_data.push_back(g);
        } else if (g >= data_blocks_) {
          padding_parity.push_back(g);
        }
      }

      bool decoded_already = false;
      if (encrypted && !padding_parity.empty() && !stripes_with_data.empty()) {
        // The padding parity disagrees with the data about the block row;
        // it is an erasure where the other stripes confirm a decode
        // without it, else the block row cannot be read.
        if (!DecodeAroundPaddingParity(i, decoded, padding_parity, &memory,
                                       &sources)) {
          ThrowIfDataBesidePaddingParity(i, stripes_with_data, padding_parity);
        }
        padding_parity.clear();
        decoded_already = true;
      }
      if (!decoded_already && verify_stripe >= 0 &&
          static_cast<int32_t>(decoded.size()) < code_blocks_) {
        // An encrypted zero block must decode to itself: it tells which
        // zero-block scheme encoded the row.
        std::vector<int> with_verify = decoded;
        with_verify.push_back(verify_stripe);
        std::sort(with_verify.begin(), with_verify.end());
        BufferView expected_zero =
            AllocateBlockBuffer(verify_stripe, i, legacy);
        BufferView verify_buffer = GetBufferPool()->AllocateView(block_size_);
        memory.SetData(verify_stripe, verify_buffer.memory());
        if (!encoder_.Repair(with_verify, memory.data(), memory.parity())) {
          throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                                 "Cannot decode row " + std::to_string(row_) +
                                     " of file " + segment_->GetFileId());
        }
        if (std::memcmp(verify_buffer.memory(), expected_zero.memory(),
                        block_size_) == 0) {
          decoded_already = true;
        } else if (legacy) {
          ThrowInconsistent(i, verify_stripe, "");
        } else {
          VN_LOG(kLogWarning)
              << "File " << segment_->GetFileId()
              << " uses legacy erasure code zero block "
                 "encryption. Run EC consistency check on file.";
          legacy = true;
          retry_legacy = true;
          continue;
        }
      }
      bool is_padding = false;
      if (encrypted && !padding_parity.empty()) {
        ThrowIfDataBesidePaddingParity(i, stripes_with_data, padding_parity);
        for (const int s : decoded) {
          BufferView zero = AllocateBlockBuffer(s, i, false);
          memory.SetData(s, zero.memory());
          sources.push_back(std::move(zero));
        }
        is_padding = true;
      } else if (!decoded_already) {
        if (!encoder_.Repair(decoded, memory.data(), memory.parity())) {
          throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                                 "Cannot decode row " + std::to_string(row_) +
                                     " of file " + segment_->GetFileId() +
                                     ": erasures " + JoinNumbers(decoded));
        }
      }
      if (repair) {
        VerifyRecoveredBlocks(memory, decoded, sorted_erasures, bytes, i);
      }
      for (const int s : deliver) {
        callback(s, i, is_padding, memory.GetData(s), bytes[s]);
      }
    } while (retry_legacy);
  }
}

void CodingRow::VerifyRecoveredBlocks(const EcEncodeMemoryHolder& memory,
                                      const std::vector<int>& decoded,
                                      const std::vector<int>& erasures,
                                      const std::vector<int64_t>& bytes,
                                      int32_t block_row) {
  for (const int h : decoded) {
    if (std::binary_search(erasures.begin(), erasures.end(), h)) continue;
    if (bytes[h] == 0) continue;
    CachedObject* object = referenced_object(h);
    if (object == nullptr) continue;
    BufferView stored = object->GetBlockBuffer(block_row);
    const int64_t n = std::min<int64_t>(bytes[h], stored.size());
    if (n < bytes[h] ||
        std::memcmp(stored.memory(), memory.GetData(h), n) != 0) {
      ThrowInconsistent(block_row, h, " Run EC consistency check on file.");
    }
  }
}

std::unordered_set<int> CodingRow::RepairRow(
    int64_t segment_size, const std::vector<int>& requested,
    const std::vector<int>& effective) {
  const RowLayout layout = GetRowLayout(segment_size);
  std::unordered_set<int> repaired;
  std::vector<CachedObject*> objects = referenced_objects();
  RecoverBlocks(segment_size, requested, effective, 0,
                static_cast<int32_t>(layout.block_rows.size()) - 1, true,
                [&](int stripe, int32_t block_row, bool is_padding,
                    const char* data, int64_t length) {
                  if (is_padding || length == 0) return;
                  if (objects[stripe] == nullptr) return;
                  objects[stripe]->WriteRaw(block_row, data, length,
                                            /*is_volatile=*/false,
                                            /*padding=*/false);
                  repaired.insert(stripe);
                });
  return repaired;
}

std::set<int> CodingRow::GetInconsistentStripes(const std::set<int>& check,
                                                const std::vector<int>& skip,
                                                int64_t segment_size) {
  int32_t unavailable = 0;
  for (int s = 0; s < stripes_; ++s) {
    if (!ec_state_holder_->IsStripeAvailable(s)) ++unavailable;
  }
  if (unavailable >= code_blocks_) {
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           segment_->GetFileId() +
                               ": too many stripes unavailable for "
                               "consistency check");
  }
  const bool encrypted = IsEncrypted();
  const RowLayout layout = GetRowLayout(segment_size);
  const std::vector<int> erasures(check.begin(), check.end());
  std::vector<CachedObject*> objects = referenced_objects();
  std::set<int> inconsistent;
  for (int32_t i = 0; i < static_cast<int32_t>(layout.block_rows.size()); ++i) {
    const std::vector<int32_t>& bytes = layout.block_rows[i];
    EcRepairMemoryHolder memory(segment_->GetFileId(), data_blocks_,
                                code_blocks_, block_size_);
    std::vector<BufferView> zeros;
    std::vector<int> stripes_with_data;
    std::vector<int> padding_parity;
    for (int h = 0; h < stripes_; ++h) {
      if (check.count(h) != 0) continue;
      if (bytes[h] > 0) {
        if (objects[h] == nullptr || !objects[h]->IsBlockPresent(i)) {
          throw EcErrorException(
              EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
              segment_->GetFileId() + ": block " + std::to_string(i) +
                  " of stripe " + std::to_string(h) + " was not loaded");
        }
        int64_t read_bytes = 0;
        bool is_padding = false;
        BufferView raw =
            objects[h]->ReadRaw(Range(int64_t{i} * block_size_, block_size_),
                                &read_bytes, &is_padding);
        char* target = memory.GetData(h);
        const int64_t n = std::min<int64_t>(raw.size(), bytes[h]);
        if (n > 0) std::memcpy(target, raw.memory(), n);
        std::memset(target + n, 0, block_size_ - n);
        if (!is_padding) {
          stripes_with_data.push_back(h);
        } else if (h >= data_blocks_) {
          padding_parity.push_back(h);
        }
      } else {
        BufferView zero = AllocateBlockBuffer(h, i, false);
        std::memcpy(memory.GetData(h), zero.memory(), block_size_);
      }
    }
    if (encrypted && !padding_parity.empty()) {
      ThrowIfDataBesidePaddingParity(i, stripes_with_data, padding_parity);
      continue;
    }
    if (!encoder_.Repair(erasures, memory.data(), memory.parity())) {
      throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                             "Cannot check row " + std::to_string(row_) +
                                 " of file " + segment_->GetFileId() +
                                 ": stripes " + JoinNumbers(erasures));
    }
    for (const int h : erasures) {
      if (bytes[h] < 1) continue;
      if (std::find(skip.begin(), skip.end(), h) != skip.end()) continue;
      if (objects[h] == nullptr || !objects[h]->IsBlockPresent(i)) {
        inconsistent.insert(h);
        continue;
      }
      BufferView stored = objects[h]->GetBlockBuffer(i);
      const int64_t n = std::min<int64_t>(bytes[h], stored.size());
      if (n < bytes[h] ||
          std::memcmp(stored.memory(), memory.GetData(h), n) != 0) {
        inconsistent.insert(h);
      }
    }
  }
  return inconsistent;
}

std::vector<int> CodingRow::WriteBackAfterRepair(
    int64_t commit_id, const std::unordered_set<int>& repaired,
    const std::vector<int>& requested, const std::vector<int>& required,
    const std::vector<int>& effective) {
  // A stripe whose state is not known (it did not answer when the lease
  // was taken: a connection a restart reset) takes no write: its success
  // counts for nothing, so the write-back failed as a whole ("too many
  // stripes lost") as soon as the stripe took it. It stays out of the
  // commit as one that failed, for a later catch-up.
  std::set<int> unknown;
  CodingRowSegment::RowWriteback writeback;
  for (const int stripe : repaired) {
    if (ec_state_holder_->IsStripeUnknown(stripe)) {
      unknown.insert(stripe);
    } else {
      writeback.write_stripes.insert(stripe);
    }
  }
  writeback.commit_id = commit_id;
  writeback.required = static_cast<int32_t>(writeback.write_stripes.size());
  writeback.repair = true;
  writeback.once = true;
  CodingRowSegment::RowWritebackResult result;
  if (!writeback.write_stripes.empty()) {
    try {
      result = segment_->WritebackRowStripes(this, std::move(writeback));
    } catch (const ErrorResponseException&) {
      // Nothing is known to have landed: every stripe counts as failed,
      // never as repaired.
      result = {};
    }
  }
  // Unknown for now, such a stripe may answer at the next try.
  result.retryable.insert(unknown.begin(), unknown.end());
  std::vector<int> failed;
  bool required_failed = false;
  int32_t retryable = 0;
  const std::set<int> ordered(repaired.begin(), repaired.end());
  for (const int stripe : ordered) {
    if (result.succeeded.count(stripe) != 0) continue;
    failed.push_back(stripe);
    CachedObject* object = referenced_object(stripe);
    if (object != nullptr) object->DropSnapshotsAndClearDirty(false);
    if (std::find(required.begin(), required.end(), stripe) != required.end()) {
      required_failed = true;
    }
    if (result.retryable.count(stripe) != 0) ++retryable;
  }
  if (!required_failed) return failed;
  bool lost = false;
  for (const int stripe : required) {
    if (ec_state_holder_->IsStripeLost(stripe)) lost = true;
  }
  const std::string prefix = "Not all of the requested stripes (" +
                             JoinNumbers(requested) + ") repaired on row " +
                             std::to_string(row_) + " of file " +
                             segment_->GetFileId() + ". effective erasures (" +
                             JoinNumbers(effective) + ")";
  if (lost ||
      code_blocks_ < static_cast<int32_t>(effective.size()) - retryable) {
    const std::string text =
        prefix + " " + ec_state_holder_->ShortDescription();
    VN_LOG(kLogError) << text;
    throw EcErrorException(EPERM, EcErrorException::INCOMPLETE_REPAIR, text);
  }
  const std::string text =
      prefix + ". Make sure all devices are available an try again. " +
      ec_state_holder_->ShortDescription();
  VN_LOG(kLogError) << text;
  throw EcErrorException(EAGAIN, EcErrorException::INCOMPLETE_REPAIR, text);
}

std::vector<int> CodingRow::RecoverRow(const std::vector<int>& requested,
                                       const std::vector<int>& required,
                                       int64_t segment_size,
                                       int64_t commit_id) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetCodedMetrics().recover_coding_row_time);
  if (IsDirty()) {
    // The repaired stripes go back under the commit id the others store,
    // and must hold what they store: rebuilt from a cache that holds this
    // client's unwritten data as well, they would not. The repair waits
    // until the row is written back.
    throw EcErrorException(EAGAIN, EcErrorException::INCOMPLETE_REPAIR,
                           "Cannot repair row " + std::to_string(row_) +
                               " of file " + segment_->GetFileId() +
                               " before its unwritten data is written back");
  }
  std::vector<int> effective = GetEffectiveErasures(requested);
  // A data service that went down without a sync kept or lost each
  // stripe's uncommitted write-back on its own: stripes that hold the row
  // at different write-backs need not code the same data, and a decode
  // across them rebuilds bytes that no write held. Only a restore, which
  // weighs the write-backs against each other, brings such a row back.
  const int32_t used =
      ec_state_holder_->GetDataStripesInRow(row_, segment_size);
  if (ec_state_holder_->RowSourcesDisagree(row_, used, effective)) {
    const std::string text =
        "Cannot repair row " + std::to_string(row_) + " of file " +
        segment_->GetFileId() +
        ": the stripes to decode it from hold different write-backs that "
        "were not committed " +
        ec_state_holder_->ShortDescription();
    VN_LOG(kLogWarning) << text;
    throw EcErrorException(EAGAIN, EcErrorException::INCOMPLETE_REPAIR, text);
  }
  LoadForRepair(segment_size, effective);
  std::sort(effective.begin(), effective.end());
  const std::unordered_set<int> repaired =
      RepairRow(segment_size, requested, effective);
  std::vector<int> failed =
      WriteBackAfterRepair(commit_id, repaired, requested, required, effective);
  GetCodedMetrics().recovered_stripes.IncrementBy(
      static_cast<int64_t>(repaired.size() - failed.size()));
  return failed;
}

void CodingRow::LoadForRepair(int64_t segment_size,
                              const std::vector<int>& effective) {
  const int64_t length = GetNumBytesOnRowForStripe(segment_size, data_blocks_);
  if (length <= 0) return;
  std::vector<int> failed;
  for (int s = 0; s < stripes_; ++s) {
    if (std::find(effective.begin(), effective.end(), s) != effective.end()) {
      continue;
    }
    LoadRangeIntoCache(0, length, s, s + 1, &failed);
  }
  if (!failed.empty()) {
    // The decode needs every surviving stripe: let the caller retry once
    // the state says which stripes are left.
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "Cannot load row " + std::to_string(row_) + " of file " +
            segment_->GetFileId() + " for repair: stripes " +
            JoinNumbers(failed) + " did not answer " +
            ec_state_holder_->ShortDescription());
  }
}

// --- Block buffers -----------------------------------------------------------

BufferView CodingRow::AllocateBlockBuffer(int stripe, int32_t block_row,
                                          bool legacy) {
  ObjectCacheIO* cache = segment_->GetStripeCache(stripe);
  BufferView buffer;
  if (cache->GetCacheConfiguration()->is_file_encrypted()) {
    buffer = GetBufferPool()->AllocateViewWithOperations(
        block_size_,
        cache->CreateEncryptDecryptOperations(legacy ? 0 : row_, block_row, 0));
    std::vector<char> zeros(block_size_, 0);
    buffer.CopyIn(Range(0, block_size_), zeros.data());
  } else {
    buffer = GetBufferPool()->AllocateView(block_size_);
    std::memset(buffer.memory(), 0, block_size_);
  }
  return buffer;
}

}  // namespace varnelo
