// Copyright the libvarnelo authors.
//
// QueuePairGeneration: one connection lifetime of a queue pair, reused
// from lifetime to lifetime. It counts the work in progress per kind so
// that, once a reset or close has started the drain, the queue pair learns
// when the last piece of the old lifetime's work has finished, and it
// carries the lifetime's number so that completions and acknowledgements
// of an ended lifetime are recognised and dropped.
//
// Ownership: the lifetime itself is one owner; every owning operation in
// progress is one more. StartDrain gives up the lifetime's own share, and
// the thread that drops the last owner calls NotifyDrainComplete on the
// queue pair, which finishes with StartNextGeneration. A non-owning
// operation (a sent message waiting for its acknowledgement) is counted
// but does not hold the drain open.
//
// Thread-safety: the counters are atomics and may be changed from any
// thread. StartDrain and StartNextGeneration are called by the queue pair
// under its own exclusive lock or while it finishes a drain; nothing else
// changes the generation number or the drain flag.

#ifndef VARNELO_RDMA_QUEUE_PAIR_GENERATION_H_
#define VARNELO_RDMA_QUEUE_PAIR_GENERATION_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/buffer_view.h"

namespace varnelo {

class QueuePairGeneration;

// What a generation needs of the queue pair that owns it.
class QueuePairGenerationOwner {
 public:
  virtual ~QueuePairGenerationOwner() = default;
  virtual uint32_t qp_num() const = 0;
  virtual bool IsServer() const = 0;
  // Called once the drain of the current lifetime has completed, on the
  // thread that finished its last owning operation.
  virtual void NotifyDrainComplete() = 0;
};

// A receive buffer of a client queue pair; its address is the work id of
// the posted receive.
struct alignas(8) ClientReceiveSlot {
  BufferView buffer;
  QueuePairGeneration* generation = nullptr;
};

class QueuePairGeneration {
 public:
  enum OperationKind {
    SEND_WITH_RDMA_IN_PROGRESS = 0,
    RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS = 1,
    SEND_VERBS_POSTED = 2,
    RECEIVE_VERBS_POSTED = 3,
    DRAIN_FROM_PREVIOUS_GENERATION_FINALIZING = 4,
  };
  static constexpr int kNumOperationKinds = 5;
  static constexpr int kNumClientReceiveSlots = 32;

  explicit QueuePairGeneration(QueuePairGenerationOwner* queue_pair);
  ~QueuePairGeneration();

  QueuePairGeneration(const QueuePairGeneration&) = delete;
  QueuePairGeneration& operator=(const QueuePairGeneration&) = delete;

  int64_t generation_id() const {
    return generation_id_.load(std::memory_order_seq_cst);
  }
  int64_t NextGenerationId() const { return generation_id() + 1; }
  bool in_drain() const { return in_drain_.load(); }

  void RegisterNonOwning(int index);
  void UnregisterNonOwning(int index);
  void Register(int index);
  void Unregister(int index);
  int32_t operations_in_progress(int index) const {
    return num_operations_in_progress_[index].load();
  }

  // The lifetime gives up its own ownership; completes the drain at once
  // when no owning operation is in progress.
  void StartDrain();
  void ReduceOwners();
  void CheckDrainComplete() const;
  void StartNextGeneration();

  // Empty for a server queue pair.
  std::array<ClientReceiveSlot, kNumClientReceiveSlots>*
  client_receive_slots() {
    return client_receive_slots_.get();
  }

  std::string ToString() const;

 private:
  QueuePairGenerationOwner* const queue_pair_;
  std::atomic<int64_t> generation_id_{0};
  std::atomic<bool> in_drain_{false};
  std::atomic<int32_t> num_owners_{1};
  std::array<std::atomic<int32_t>, kNumOperationKinds>
      num_operations_in_progress_{};
  std::unique_ptr<std::array<ClientReceiveSlot, kNumClientReceiveSlots>>
      client_receive_slots_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_QUEUE_PAIR_GENERATION_H_
