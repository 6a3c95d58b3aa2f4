// Copyright the libvarnelo authors.
//
// BlockBytes: the bytes of one stored block in memory, either a buffer of
// the block's own or a slice of a received write's data that the block
// shares with the other blocks of that write. A large write of whole
// blocks is kept where it was received instead of being copied block by
// block into buffers of their own: that copy into memory last touched a
// whole file's worth of writes ago cost the data service more than
// receiving the bytes.
//
// ReceivedBuffers: the buffers of received data that no block shares any
// more, kept for the next frames to be received into, so that a stream of
// writes neither allocates nor faults in fresh pages for each.
//
// A shared slice holds the whole received buffer until its last block is
// replaced, cut or written out; the memory a store keeps is therefore at
// most the pending blocks times the largest write, not their bytes.
//
//   std::shared_ptr<ReceivedBuffers> buffers = ReceivedBuffers::Create(16 <<
//   20); std::shared_ptr<const std::string> shared =
//   buffers->Adopt(&frame_data); block.Share(shared,
//   std::string_view(*shared).substr(offset, 4096)); frame_data =
//   buffers->Take();  // may be empty
//
// Thread-safety: a BlockBytes is guarded by its owner; the shared buffer
// behind it is never changed while shared, so readers of different blocks
// need no lock. ReceivedBuffers may be used from any thread; mu_ guards
// its buffers.

#ifndef VARNELO_TESTING_CLUSTER_BLOCK_BYTES_H_
#define VARNELO_TESTING_CLUSTER_BLOCK_BYTES_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace varnelo::cluster {

// Bytes that lie in a buffer shared with their keeper, which never
// changes it while it is shared.
struct SharedSlice {
  std::shared_ptr<const std::string> buffer;
  std::string_view bytes;  // in *buffer
};

class BlockBytes {
 public:
  BlockBytes() = default;
  BlockBytes(BlockBytes&&) noexcept = default;
  BlockBytes& operator=(BlockBytes&&) noexcept = default;
  BlockBytes(const BlockBytes&) = delete;
  BlockBytes& operator=(const BlockBytes&) = delete;

  std::string_view view() const {
    return shared_ != nullptr ? slice_ : std::string_view(own_);
  }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  // What the block's own buffer holds in memory, shared bytes left out.
  size_t own_capacity() const { return own_.capacity(); }
  bool shared() const { return shared_ != nullptr; }
  // The buffer a shared slice lies in; null for bytes of the block's own.
  const std::shared_ptr<const std::string>& buffer() const { return shared_; }

  // The block's own copy of `bytes`, reusing its own buffer.
  void Assign(std::string_view bytes);
  // `slice` of `*buffer`, without a copy. The block's own buffer goes.
  void Share(std::shared_ptr<const std::string> buffer, std::string_view slice);
  // No bytes; the own buffer's memory is kept for reuse.
  void Clear();
  // The bytes as a buffer of the block's own that may be changed in place
  // (a shared slice becomes a copy first).
  std::string& Own();
  // Lets go of a shared buffer (no bytes then), keeping the own buffer.
  void DropShared();

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;
  std::string_view slice_;  // into *shared_ while that is set
};

class ReceivedBuffers : public std::enable_shared_from_this<ReceivedBuffers> {
 public:
  // Keeps buffers of at most `max_bytes` capacity in all.
  static std::shared_ptr<ReceivedBuffers> Create(size_t max_bytes);

  // Takes *data's buffer as an unchangeable shared one (leaving *data
  // empty); when the last holder lets go, the buffer comes back here.
  std::shared_ptr<const std::string> Adopt(std::string* data);
  // A buffer that came back (its old bytes still in it), or an empty
  // string when none did.
  std::string Take() EXCLUDES(mu_);
  size_t kept() const EXCLUDES(mu_);

 private:
  explicit ReceivedBuffers(size_t max_bytes) : max_bytes_(max_bytes) {}
  void GiveBack(std::string buffer) EXCLUDES(mu_);

  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::vector<std::string> buffers_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;  // their capacity
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_BLOCK_BYTES_H_
