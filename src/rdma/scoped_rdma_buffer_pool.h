// Copyright the libvarnelo authors.
//
// ScopedRdmaBufferPool: the owner of the process-wide buffer pool when the
// library may use RDMA. It initialises the verbs contexts from the RDMA
// configuration; when that succeeds every pool buffer is registered with
// every device and the contexts are published (VerbsContexts::Get()),
// otherwise the pool uses plain memory and RDMA stays off. Destruction
// frees the pool (and its registrations) before the devices are closed.
//
// The simulated mode opens the six simulated contexts of the library's
// own verbs provider instead; nothing in the library uses it.
//
// Thread-safety: construct before any thread uses the pool, destroy after
// the last one stopped.

#ifndef VARNELO_RDMA_SCOPED_RDMA_BUFFER_POOL_H_
#define VARNELO_RDMA_SCOPED_RDMA_BUFFER_POOL_H_

#include <memory>

#include "net/buffer_pool.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_contexts.h"

namespace varnelo {

class ScopedRdmaBufferPool {
 public:
  struct Simulated {};

  explicit ScopedRdmaBufferPool(const RdmaConfig& config);
  explicit ScopedRdmaBufferPool(Simulated);
  ~ScopedRdmaBufferPool();

  ScopedRdmaBufferPool(const ScopedRdmaBufferPool&) = delete;
  ScopedRdmaBufferPool& operator=(const ScopedRdmaBufferPool&) = delete;

  // The verbs contexts in use, or null when RDMA is off.
  VerbsContexts* verbs_contexts() const { return verbs_contexts_.get(); }

 private:
  std::unique_ptr<VerbsContexts> verbs_contexts_;
  std::unique_ptr<ScopedGlobalBufferPool> pool_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_SCOPED_RDMA_BUFFER_POOL_H_
