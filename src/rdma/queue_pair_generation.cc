// Copyright the libvarnelo authors.

#include "rdma/queue_pair_generation.h"

#include "base/log.h"

namespace varnelo {
namespace {

constexpr const char*
    kOperationLabels[QueuePairGeneration::kNumOperationKinds] = {
        ", send with RDMA in progress: ",
        ", receive with RDMA parts in progress: ", ", send verbs posted: ",
        ", receive verbs posted: ",
        ", drain from previous generation finalizing: "};

}  // namespace

QueuePairGeneration::QueuePairGeneration(QueuePairGenerationOwner* queue_pair)
    : queue_pair_(queue_pair) {
  for (auto& counter : num_operations_in_progress_) counter.store(0);
  if (!queue_pair_->IsServer()) {
    client_receive_slots_ = std::make_unique<
        std::array<ClientReceiveSlot, kNumClientReceiveSlots>>();
    for (ClientReceiveSlot& slot : *client_receive_slots_) {
      slot.generation = this;
    }
  }
}

QueuePairGeneration::~QueuePairGeneration() { CheckDrainComplete(); }

void QueuePairGeneration::RegisterNonOwning(int index) {
  VN_CHECK(in_drain_ == false);
  VN_CHECK(num_owners_ > 0) << "Non outdated generation has 0 owners, which "
                               "should only happed for outdated generations";
  num_operations_in_progress_[index].fetch_add(1);
}

void QueuePairGeneration::UnregisterNonOwning(int index) {
  const int32_t previous = num_operations_in_progress_[index].fetch_sub(1);
  VN_CHECK(previous > 0) << "qp=" << queue_pair_->qp_num()
                         << ": Registered operation " << index
                         << " dropped below 0: " << ToString();
}

void QueuePairGeneration::Register(int index) {
  RegisterNonOwning(index);
  num_owners_.fetch_add(1);
}

void QueuePairGeneration::Unregister(int index) {
  UnregisterNonOwning(index);
  ReduceOwners();
}

void QueuePairGeneration::ReduceOwners() {
  const int32_t previous_num_owners = num_owners_.fetch_sub(1);
  VN_CHECK(previous_num_owners > 0);
  if (previous_num_owners == 1) {
    VN_CHECK(in_drain_ == true);
    queue_pair_->NotifyDrainComplete();
  }
}

void QueuePairGeneration::StartDrain() {
  VN_CHECK(in_drain_ == false);
  in_drain_ = true;
  ReduceOwners();
}

void QueuePairGeneration::CheckDrainComplete() const {
  VN_CHECK(in_drain_ == true);
  VN_CHECK(num_owners_ == 0);
  for (int index = 0; index < kNumOperationKinds; ++index) {
    VN_CHECK(num_operations_in_progress_[index] == 0)
        << "qp=" << queue_pair_->qp_num()
        << ": Deleting QueuePairGeneration, but not all registered operation "
           "counters are 0: "
        << ToString();
  }
}

void QueuePairGeneration::StartNextGeneration() {
  CheckDrainComplete();
  generation_id_.fetch_add(1);
  in_drain_ = false;
  num_owners_ = 1;
}

std::string QueuePairGeneration::ToString() const {
  std::string text =
      "QueuePairGeneration(qp=" + std::to_string(queue_pair_->qp_num()) +
      ", generation number: " + std::to_string(generation_id()) + ", " +
      (in_drain_ ? "" : "not ") + "draining" +
      ", owners: " + std::to_string(num_owners_.load());
  for (int index = 0; index < kNumOperationKinds; ++index) {
    text += kOperationLabels[index];
    text += std::to_string(num_operations_in_progress_[index].load());
  }
  return text + ")";
}

}  // namespace varnelo
