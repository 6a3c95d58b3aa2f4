// Copyright the libvarnelo authors.
//
// LoopbackVerbsFabric: the library's simulated verbs provider turned into
// a fabric that carries data between the queue pairs of one process. It
// implements posting sends and receives (also on shared receive queues),
// delivery of sends with their immediate data into the peer's posted
// receives (a send waits while the peer has none posted, as with
// receiver-not-ready retries), RDMA READs from the peer's memory regions
// that allow remote reading (anything else completes with a remote access
// error), completions with their status, the error state with flushing of
// all outstanding work, and errors on demand.
//
// Install it after the simulated verbs contexts exist:
//   VerbsContexts contexts;
//   contexts.InitializeForTesting();
//   LoopbackVerbsFabric fabric;  // takes over the call table
//   fabric.AttachContexts(contexts);
//
// Thread-safety: all entry points may be called from any thread; one mutex
// guards the fabric's state. Completions go to the simulated completion
// queues, from which the library's completion handler takes them.

#ifndef VARNELO_TESTING_VERBS_FABRIC_LOOPBACK_VERBS_FABRIC_H_
#define VARNELO_TESTING_VERBS_FABRIC_LOOPBACK_VERBS_FABRIC_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rdma/ibverbs_wrapper.h"
#include "rdma/verbs_contexts.h"

namespace varnelo::testing_support {

class LoopbackVerbsFabric {
 public:
  LoopbackVerbsFabric();
  ~LoopbackVerbsFabric();

  LoopbackVerbsFabric(const LoopbackVerbsFabric&) = delete;
  LoopbackVerbsFabric& operator=(const LoopbackVerbsFabric&) = delete;

  // Gives the simulated device contexts the fabric's posting operations.
  void AttachContexts(const VerbsContexts& contexts);

  // Errors on demand: the next send posted on `qp_num` completes with
  // `status` instead of being delivered, and the queue pair enters the
  // error state (all its other work is flushed).
  void FailNextSend(uint32_t qp_num, ibv_wc_status status);
  // Moves a queue pair into the error state as a broken link would.
  void BreakQueuePair(uint32_t qp_num);

  // Delivers raw bytes with optional immediate data into the next receive
  // of `qp_num`, as a peer that writes its own packets would.
  void InjectReceive(uint32_t qp_num, const std::vector<uint8_t>& bytes,
                     bool with_immediate, uint32_t immediate_data);

  // Counts for tests.
  int64_t remote_access_errors() const;
  int64_t delivered_sends() const;
  size_t registered_regions() const;
  size_t remote_readable_regions() const;
  // Receives posted on a shared receive queue and not yet consumed.
  size_t posted_shared_receives(ibv_srq* srq) const;

 private:
  struct Region {
    ibv_context* context;
    uint64_t address;
    uint64_t length;
    int access;
  };
  struct Receive {
    uint64_t wr_id;
    ibv_sge sge;
  };
  struct PendingSend {
    uint32_t from_qp;
    uint64_t wr_id;
    std::vector<uint8_t> bytes;
    bool with_immediate;
    uint32_t immediate_data;
    bool signaled;
    bool injected;
  };
  struct QueuePairState {
    ibv_qp* qp = nullptr;
    ibv_srq* srq = nullptr;
    uint32_t peer = 0;
    bool error = false;
    ibv_wc_status fail_next_send = IBV_WC_SUCCESS;
    std::deque<Receive> receives;
    std::deque<PendingSend> pending;
  };
  struct SharedReceiveQueue {
    std::deque<Receive> receives;
  };

  static int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad);
  static int PostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad);
  static int PostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad);
  static int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask);
  static ibv_qp* CreateQp(ibv_pd* pd, ibv_qp_init_attr* attr);
  static int DestroyQp(ibv_qp* qp);
  static ibv_srq* CreateSrq(ibv_pd* pd, ibv_srq_init_attr* attr);
  static int DestroySrq(ibv_srq* srq);
  static ibv_mr* RegMr(ibv_pd* pd, void* address, size_t length, int access);
  static int DeregMr(ibv_mr* mr);

  void Complete(ibv_qp* qp, uint64_t wr_id, ibv_wc_status status,
                ibv_wc_opcode opcode, uint32_t byte_len, bool with_immediate,
                uint32_t immediate_data);
  void EnterErrorState(QueuePairState* state);
  void DeliverPending(QueuePairState* receiver);
  bool TakeReceive(QueuePairState* receiver, Receive* receive);
  bool ReadRemote(uint32_t peer, const ibv_send_wr& wr);
  std::vector<uint8_t> Gather(const ibv_send_wr& wr) const;

  static LoopbackVerbsFabric* instance_;

  mutable std::recursive_mutex mutex_;
  IbVerbs original_;
  std::map<uint32_t, QueuePairState> queue_pairs_;
  std::map<ibv_srq*, SharedReceiveQueue> shared_receive_queues_;
  std::map<ibv_srq*, std::unique_ptr<ibv_srq>> owned_srqs_;
  std::map<uint32_t, Region> regions_by_rkey_;
  uint32_t next_key_ = 1000;
  int64_t remote_access_errors_ = 0;
  int64_t delivered_sends_ = 0;
};

}  // namespace varnelo::testing_support

#endif  // VARNELO_TESTING_VERBS_FABRIC_LOOPBACK_VERBS_FABRIC_H_
