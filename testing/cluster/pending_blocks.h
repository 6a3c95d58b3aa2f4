// Copyright the libvarnelo authors.
//
// The blocks of the test data store: one block's entry in an object's
// block table as it lies on disk (BlockRecord), a block as a storage file
// keeps it until it is written out (Block, PendingBlocks), and the spare
// map nodes of written-out blocks that a stream of writes takes again
// (SpareBlocks).
//
// Thread-safety: BlockRecord, Block and PendingBlocks belong to their
// storage file and are guarded by its mutex. SpareBlocks: mu_ guards
// everything; it is taken with a file's mutex held and nothing is taken
// under it.

#ifndef VARNELO_TESTING_CLUSTER_PENDING_BLOCKS_H_
#define VARNELO_TESTING_CLUSTER_PENDING_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "block_bytes.h"

namespace varnelo::cluster {

// One block's entry in an object's block table (behind the object's data
// in "<object>.o"), after a header of kObjectHeaderSize bytes that holds
// the object's version and commit id.
struct BlockRecord {
  uint32_t flags = 0;
  uint32_t crc = 0;
  int32_t length = 0;  // valid bytes as written
  int32_t reserved = 0;
  int64_t version = 0;
  int64_t reserved2 = 0;
};
static_assert(sizeof(BlockRecord) == 32);

// BlockRecord::flags.
inline constexpr uint32_t kBlockPresent = 1;
inline constexpr uint32_t kBlockDeallocated = 2;

struct Block {
  BlockRecord record;
  BlockBytes data;  // the whole block when present, else empty
};

// A storage file's blocks not yet written out, by object and block.
using PendingBlocks = std::map<std::pair<int64_t, int32_t>, Block>;
using PendingNode = PendingBlocks::node_type;

// The map nodes of written-out blocks with their buffers, shared by the
// store's files: a stream of writes takes them again instead of a fresh
// node and block each, whose page faults cost more than the copy into
// them. Kept up to a bound by capacity; beyond it they go back to the
// system.
class SpareBlocks {
 public:
  explicit SpareBlocks(size_t max_bytes) : max_bytes_(max_bytes) {}
  SpareBlocks(const SpareBlocks&) = delete;
  SpareBlocks& operator=(const SpareBlocks&) = delete;

  // Appends up to n spare nodes to *out.
  void Take(size_t n, std::vector<PendingNode>* out);
  // Keeps what fits of *given (empties it).
  void GiveBack(std::vector<PendingNode>* given);

 private:
  const size_t max_bytes_;
  std::mutex mu_;
  std::vector<PendingNode> nodes_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_PENDING_BLOCKS_H_
