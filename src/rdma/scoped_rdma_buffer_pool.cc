// Copyright the libvarnelo authors.

#include "rdma/scoped_rdma_buffer_pool.h"

#include "base/log.h"
#include "rdma/registered_buffer_allocator.h"

namespace varnelo {

ScopedRdmaBufferPool::ScopedRdmaBufferPool(const RdmaConfig& config) {
  auto contexts = std::make_unique<VerbsContexts>();
  if (contexts->Initialize(config)) {
    verbs_contexts_ = std::move(contexts);
    pool_ = std::make_unique<ScopedGlobalBufferPool>(
        std::make_unique<RegisteredBufferAllocator>(
            verbs_contexts_->GetProtectionDomains()));
    VerbsContexts::Publish(verbs_contexts_.get());
  } else {
    pool_ = std::make_unique<ScopedGlobalBufferPool>();
  }
}

ScopedRdmaBufferPool::ScopedRdmaBufferPool(Simulated) {
  verbs_contexts_ = std::make_unique<VerbsContexts>();
  verbs_contexts_->InitializeForTesting();
  pool_ = std::make_unique<ScopedGlobalBufferPool>(
      std::make_unique<RegisteredBufferAllocator>(
          verbs_contexts_->GetProtectionDomains()));
  VerbsContexts::Publish(verbs_contexts_.get());
}

ScopedRdmaBufferPool::~ScopedRdmaBufferPool() {
  VerbsContexts::Publish(nullptr);
  pool_.reset();
  if (verbs_contexts_ != nullptr) verbs_contexts_->Shutdown();
}

}  // namespace varnelo
