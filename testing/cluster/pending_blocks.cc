// Copyright the libvarnelo authors.

#include "pending_blocks.h"

namespace varnelo::cluster {

void SpareBlocks::Take(size_t n, std::vector<PendingNode>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  while (n-- > 0 && !nodes_.empty()) {
    bytes_ -= nodes_.back().mapped().data.own_capacity();
    out->push_back(std::move(nodes_.back()));
    nodes_.pop_back();
  }
}

void SpareBlocks::GiveBack(std::vector<PendingNode>* given) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (PendingNode& node : *given) {
      // A kept node must not hold a received buffer alive.
      node.mapped().data.DropShared();
      const size_t capacity = node.mapped().data.own_capacity();
      if (capacity == 0 || bytes_ + capacity > max_bytes_) {
        continue;
      }
      bytes_ += capacity;
      nodes_.push_back(std::move(node));
    }
  }
  // What did not fit goes outside the lock.
  given->clear();
}

}  // namespace varnelo::cluster
