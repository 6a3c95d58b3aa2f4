// Copyright the libvarnelo authors.
//
// RegisteredBufferAllocator: the buffer pool's allocator while RDMA is on.
// Every pool buffer is one cache-line aligned block: the pool's buffer
// record, one memory-region pointer per protection domain, then the
// buffer's memory, registered once with every device when the pool
// allocates it and deregistered when the pool frees it. Sends, receives
// and RDMA READ targets then need no registration per message.
//
// These registrations allow local access only. The few buffers a peer must
// read (the RDMA parts of a message being sent) are registered for remote
// reading separately, by the message that exposes them and only while it
// does (RemoteReadRegistration), so a peer can never read other memory
// of the process.
//
// The pool copies memory it did not allocate into its own buffers
// (CanWrapMemory is false). A stand-alone buffer (a forced wrap, a buffer
// without pool) has no regions: IsRegistered tells them apart.
//
// Thread-safety: Allocate and Free may run on any thread.

#ifndef VARNELO_RDMA_REGISTERED_BUFFER_ALLOCATOR_H_
#define VARNELO_RDMA_REGISTERED_BUFFER_ALLOCATOR_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "net/buffer.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "rdma/ibverbs_wrapper.h"

namespace varnelo {

class RegisteredBufferAllocator : public BufferPoolAllocator {
 public:
  static constexpr uint32_t kNullLocalKey = 42;
  static constexpr uint32_t kNullRemoteKey = 43;
  static constexpr int kAccessFlags =
      IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_RELAXED_ORDERING;

  explicit RegisteredBufferAllocator(std::vector<ibv_pd*> protection_domains);
  ~RegisteredBufferAllocator() override;

  Buffer* Allocate(BufferPool* pool, int64_t size) override;
  void Free(Buffer* buffer) override;
  bool CanWrapMemory() override { return false; }

  static int64_t GetCacheLineWidth();
  static int64_t GetStructureReservation(size_t protection_domains);

  // Whether `buffer` came from the allocator in use.
  static bool IsRegistered(const Buffer* buffer);
  // The local key of a registered buffer for a context id.
  static uint32_t GetLocalKey(const Buffer* buffer, int context_id);
  static ibv_mr* const* GetMemoryRegions(const Buffer* buffer);

 private:
  const std::vector<ibv_pd*> protection_domains_;
  std::atomic<BufferPool*> pool_{nullptr};
};

// A registration of one view's memory for remote reading by the peers of
// one device, held for as long as they may read it.
class RemoteReadRegistration {
 public:
  RemoteReadRegistration() = default;
  // Null when the registration fails (logged).
  static std::unique_ptr<RemoteReadRegistration> Create(ibv_pd* pd,
                                                        const BufferView& view);
  ~RemoteReadRegistration();

  RemoteReadRegistration(const RemoteReadRegistration&) = delete;
  RemoteReadRegistration& operator=(const RemoteReadRegistration&) = delete;

  uint32_t rkey() const { return mr_->rkey; }

 private:
  ibv_mr* mr_ = nullptr;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_REGISTERED_BUFFER_ALLOCATOR_H_
