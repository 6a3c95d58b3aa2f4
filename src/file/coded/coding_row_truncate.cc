// Copyright the libvarnelo authors.
//
// The parity of a coding row after a truncation that ends in it: the block
// row of the new end encoded again with the data after the end counting
// as zeros (block-level layout), or every block row that can still hold
// data (object-level layout), and the encrypted parity stripes written
// and truncated in one request.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "ec/ec_state_holder.h"
#include "file/coded/coding_row.h"
#include "file/coded/coding_row_segment.h"
#include "file/coded/ec_memory_holder.h"
#include "net/buffer_pool.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

namespace {

// Answers of an encrypted parity write that the cache's own list lacks.
constexpr EcIOResponse kOutOfQuota = static_cast<EcIOResponse>(5);
constexpr EcIOResponse kCommitIdRejected = static_cast<EcIOResponse>(6);

}  // namespace

bool CodingRow::RewriteParitiesForBlockLevelTruncate(
    int eof_stripe, int64_t bytes_on_eof_stripe, int64_t truncate_epoch,
    int64_t commit_id, bool repair, const std::string* owner_id,
    std::vector<EcIOResponse>* responses) {
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  VN_CHECK(eof_stripe >= 0 && eof_stripe < data_blocks_)
      << "eof_stripe " << eof_stripe;
  VN_CHECK(bytes_on_eof_stripe >= 0 && bytes_on_eof_stripe <= object_size())
      << "bytes_on_eof_stripe <= object_size " << bytes_on_eof_stripe;
  int32_t block_row = 0;
  int64_t length_of_eof_block = block_size_;
  if (bytes_on_eof_stripe > 0) {
    block_row = static_cast<int32_t>((bytes_on_eof_stripe - 1) / block_size_);
    length_of_eof_block = bytes_on_eof_stripe % block_size_;
    if (length_of_eof_block == 0) length_of_eof_block = block_size_;
  }
  VN_CHECK(length_of_eof_block > 0) << "length_of_eof_block > 0";
  // The record still holds the size before the truncation: that is what
  // storage holds and what a reconstruction decodes.
  const int64_t segment_size = segment_->GetSegmentDataSize();
  const std::string& file = segment_->GetFileId();
  EcRepairMemoryHolder memory(file, data_blocks_, code_blocks_, block_size_);

  std::vector<int> to_recover;
  std::vector<int64_t> recovered(stripes_, block_size_);
  for (int i = 0; i <= eof_stripe; ++i) {
    if (ec_state_holder_->IsStripeUpToDate(i) &&
        ReadStoredBlock(i, block_row, memory.GetData(i), &recovered[i])) {
      continue;
    }
    to_recover.push_back(i);
  }
  auto abort_rewrite = [&] {
    VN_LOG(kLogError) << "Aborting RewriteParitiesForBlockLevelTruncate,"
                      << " not enough stripes"
                      << " for RecoverTruncate on file " << file << " "
                      << ec_state_holder_->ShortDescription();
    return false;
  };
  if (!to_recover.empty()) {
    if (!ec_state_holder_->CanWrite()) return abort_rewrite();
    if (!RecoverBlockRowInto(segment_size, to_recover, block_row, &memory,
                             &recovered)) {
      return false;
    }
    for (const int i : to_recover) {
      if (recovered[i] == 0 && IsStripeEncrypted(i)) {
        // An encrypted stripe that holds nothing there encodes as the
        // encryption of zeros, as the write path does.
        BufferView zero = AllocateBlockBuffer(i, block_row, false);
        std::memcpy(memory.GetData(i), zero.memory(), block_size_);
      }
    }
  }
  // Everything after the new end counts as zeros from now on.
  char* eof_block = memory.GetData(eof_stripe);
  const int64_t keep = std::min(length_of_eof_block, recovered[eof_stripe]);
  if (IsStripeEncrypted(eof_stripe)) {
    CutEncryptedBlock(eof_stripe, block_row, keep, eof_block);
  } else {
    std::memset(eof_block + keep, 0, block_size_ - keep);
  }
  if (!ec_state_holder_->CanWrite()) return abort_rewrite();
  for (int i = eof_stripe + 1; i < data_blocks_; ++i) {
    BufferView zero = AllocateBlockBuffer(i, block_row, false);
    std::memcpy(memory.GetData(i), zero.memory(), block_size_);
  }
  encoder_.Encode(memory.data(), memory.parity());

  std::vector<CachedObject*> objects = referenced_objects();
  const Range block(int64_t{block_row} * block_size_, block_size_);
  for (int p = data_blocks_; p < stripes_; ++p) {
    if (!IsStripeEncrypted(p)) {
      if (objects[p] == nullptr) continue;
      try {
        objects[p]->Write(block, memory.GetData(p), false);
      } catch (const VarneloException& e) {
        // The block is whole, so the write needs nothing from storage; a
        // failure here is not the data services' doing, but it must not
        // take the process down: the retry loop tries again.
        VN_LOG(kLogError) << "Writing to CachedObject must not fail for EC. "
                          << "Error: " << e.what();
        return false;
      }
    } else if (ec_state_holder_->IsStripeHealthyOrUnused(p)) {
      WriteTruncateEncryptedStripe(p, object_size(), block_row, &memory, repair,
                                   commit_id, truncate_epoch, owner_id,
                                   responses);
    } else {
      VN_CHECK(responses != nullptr) << "responses != nullptr";
      (*responses)[p] = EcIOResponse::OUTDATED;
    }
  }
  return true;
}

bool CodingRow::RewriteParitiesForBlockLevelTruncate(
    int eof_stripe, int64_t bytes_on_eof_stripe) {
  VN_CHECK(!IsStripeEncrypted(eof_stripe)) << "!IsStripeEncrypted(eof_stripe)";
  return RewriteParitiesForBlockLevelTruncate(eof_stripe, bytes_on_eof_stripe,
                                              -1, -1, false, nullptr, nullptr);
}

void CodingRow::WriteTruncateEncryptedStripe(
    int stripe, int64_t object_size, int32_t block_row,
    EcEncodeMemoryHolder* buffers, bool repair, int64_t commit_id,
    int64_t truncate_epoch, const std::string* owner_id,
    std::vector<EcIOResponse>* responses) {
  VN_CHECK(responses != nullptr &&
           static_cast<int32_t>(responses->size()) == stripes_)
      << "responses && responses->size() == data_blocks_ + code_blocks_";
  EcIOResponse& response = (*responses)[stripe];
  if (response == EcIOResponse::SUCCESS) return;
  CachedObject* object = referenced_object(stripe);
  if (object != nullptr) object->Reset({block_row});
  const int64_t new_stripe_size =
      row_ * object_size + int64_t{block_row + 1} * block_size_;
  osd::WriteEcOptions options;
  options.set_object_commit_id(commit_id);
  options.set_repair_overwrite(repair);
  BufferView view = GetBufferPool()->AllocateView(block_size_);
  std::memcpy(view.memory(), buffers->GetData(stripe), block_size_);
  try {
    segment_->GetStripeCache(stripe)->WriteTruncateEncryptedEc(
        row_, block_row, view, new_stripe_size, truncate_epoch, -1, &options,
        owner_id != nullptr ? owner_id->c_str() : nullptr);
    std::vector<int64_t> sizes(stripes_, 0);
    sizes[stripe] = new_stripe_size;
    ec_state_holder_->ReflectTruncate(commit_id, sizes, {stripe});
    response = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& e) {
    switch (e.error_type()) {
      case pbrpc::ENTITY_NOT_FOUND:
        response = EcIOResponse::LOST;
        break;
      case pbrpc::OUT_OF_QUOTA:
        response = kOutOfQuota;
        break;
      case pbrpc::CONCURRENT_MODIFICATION:
      case pbrpc::LOST_LOCK:
      case pbrpc::UNGRACEFULLY_CLOSED:
        response = EcIOResponse::OUTDATED;
        break;
      case pbrpc::COMMIT_ID_MISMATCH:
        response = kCommitIdRejected;
        break;
      default:
        response = EcIOResponse::RETRY;
        break;
    }
  } catch (const VarneloException& e) {
    // A failure that is no answer of the service (a full local device, a
    // broken connection): the stripe is tried again in the next pass.
    VN_LOG(kLogInfo) << "Truncating write of parity stripe " << stripe
                     << " of file " << segment_->GetFileId()
                     << " failed: " << e.what();
    response = EcIOResponse::RETRY;
  }
}

void CodingRow::RewriteParitiesForObjectLevelTruncate(
    int eof_stripe, int64_t bytes_on_eof_stripe) {
  VN_CHECK(!IsStripeEncrypted(eof_stripe))
      << "!IsStripeEncrypted(eof_stripe) Encrypted EC object-level striping "
         "unsupported";
  VN_CHECK(bytes_on_eof_stripe <= object_size())
      << "bytes_on_eof_stripe <= segment_->object_size()";
  VN_CHECK(!segment_->IsBlockLevelStriping())
      << "!segment_->is_block_level_striping()";
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  const std::string& file = segment_->GetFileId();
  // Every block row, also when only the first object keeps bytes: the
  // parity stripes keep the whole object, and a block row past the cut
  // still codes what the stripes held before it; once the file grows over
  // it again, a recovery would bring those bytes back.
  const int32_t block_rows = num_block_rows_;
  std::vector<CachedObject*> objects = referenced_objects();
  std::vector<std::unique_ptr<EcRepairMemoryHolder>> holders;
  for (int32_t g = 0; g < block_rows; ++g) {
    auto memory = std::make_unique<EcRepairMemoryHolder>(
        file, data_blocks_, code_blocks_, block_size_);
    for (int s = 0; s < eof_stripe; ++s) {
      VN_CHECK(objects[s] != nullptr && objects[s]->IsBlockPresent(g))
          << "referenced_objects_[s]->IsBlockPresent(block_row) Expected "
             "stripe "
          << s << " has preloaded data for block row " << g << " on coding row "
          << row_ << " on file " << file;
      BufferView block = objects[s]->GetBlockBuffer(g);
      const int64_t n = std::min<int64_t>(block.size(), block_size_);
      std::memcpy(memory->GetData(s), block.memory(), n);
      std::memset(memory->GetData(s) + n, 0, block_size_ - n);
    }
    const int64_t before = int64_t{g} * block_size_;
    char* eof = memory->GetData(eof_stripe);
    if (before >= bytes_on_eof_stripe) {
      std::memset(eof, 0, block_size_);
    } else {
      const int64_t n =
          std::min<int64_t>(block_size_, bytes_on_eof_stripe - before);
      VN_CHECK(objects[eof_stripe] != nullptr &&
               objects[eof_stripe]->IsBlockPresent(g))
          << "referenced_objects_[eof_stripe]->IsBlockPresent(block_row)";
      BufferView block = objects[eof_stripe]->GetBlockBuffer(g);
      const int64_t copied = std::min<int64_t>(n, block.size());
      std::memcpy(eof, block.memory(), copied);
      std::memset(eof + copied, 0, block_size_ - copied);
    }
    for (int s = eof_stripe + 1; s < data_blocks_; ++s) {
      std::memset(memory->GetData(s), 0, block_size_);
    }
    for (int p = data_blocks_; p < stripes_; ++p) {
      VN_CHECK(objects[p] != nullptr) << " parity stripe " << p;
      memory->SetData(p, objects[p]->PrepareParityBlock(g));
    }
    holders.push_back(std::move(memory));
  }
  std::vector<EcEncodeMemoryHolder*> to_encode;
  for (const auto& holder : holders) to_encode.push_back(holder.get());
  EncodeBlockRows(to_encode);
  if (block_rows > 0) {
    for (int p = data_blocks_; p < stripes_; ++p) {
      objects[p]->CommitFileSizeUpToBlock(block_rows - 1);
    }
  }
}

}  // namespace varnelo
