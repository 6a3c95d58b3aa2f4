// Copyright the libvarnelo authors.

#include "loopback_verbs_fabric.h"

#include <cerrno>
#include <cstring>

#include "rdma/mock_ibverbs.h"

namespace varnelo::testing_support {

LoopbackVerbsFabric* LoopbackVerbsFabric::instance_ = nullptr;

LoopbackVerbsFabric::LoopbackVerbsFabric() {
  IbVerbs* table = IbVerbs::Get();
  // Only ever over the simulated provider.
  if (table == nullptr || table->library != nullptr) std::abort();
#define VN_COPY(name) original_.name = table->name
  VN_COPY(ibv_modify_qp);
  VN_COPY(ibv_create_qp);
  VN_COPY(ibv_destroy_qp);
  VN_COPY(ibv_reg_mr);
  VN_COPY(ibv_dereg_mr);
  VN_COPY(ibv_create_srq);
  VN_COPY(ibv_destroy_srq);
#undef VN_COPY
  instance_ = this;
  table->ibv_modify_qp = ModifyQp;
  table->ibv_create_qp = CreateQp;
  table->ibv_destroy_qp = DestroyQp;
  table->ibv_reg_mr = RegMr;
  table->ibv_dereg_mr = DeregMr;
  table->ibv_create_srq = CreateSrq;
  table->ibv_destroy_srq = DestroySrq;
}

LoopbackVerbsFabric::~LoopbackVerbsFabric() {
  IbVerbs* table = IbVerbs::Get();
  table->ibv_modify_qp = original_.ibv_modify_qp;
  table->ibv_create_qp = original_.ibv_create_qp;
  table->ibv_destroy_qp = original_.ibv_destroy_qp;
  table->ibv_reg_mr = original_.ibv_reg_mr;
  table->ibv_dereg_mr = original_.ibv_dereg_mr;
  table->ibv_create_srq = original_.ibv_create_srq;
  table->ibv_destroy_srq = original_.ibv_destroy_srq;
  instance_ = nullptr;
}

void LoopbackVerbsFabric::AttachContexts(const VerbsContexts& contexts) {
  for (int id = 0; id < contexts.count(); ++id) {
    ibv_context* context = contexts.GetContext(id)->context();
    context->ops.post_send = PostSend;
    context->ops.post_recv = PostRecv;
    context->ops.post_srq_recv = PostSrqRecv;
  }
}

ibv_qp* LoopbackVerbsFabric::CreateQp(ibv_pd* pd, ibv_qp_init_attr* attr) {
  LoopbackVerbsFabric* self = instance_;
  ibv_qp* qp = self->original_.ibv_create_qp(pd, attr);
  std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  QueuePairState& state = self->queue_pairs_[qp->qp_num];
  state.qp = qp;
  state.srq = attr->srq;
  if (attr->srq != nullptr) self->shared_receive_queues_[attr->srq];
  return qp;
}

// The simulated provider has one shared receive queue per device; the
// fabric, like hardware, has as many as asked for.
ibv_srq* LoopbackVerbsFabric::CreateSrq(ibv_pd* pd, ibv_srq_init_attr* attr) {
  LoopbackVerbsFabric* self = instance_;
  std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  auto srq = std::make_unique<ibv_srq>();
  srq->context = pd->context;
  srq->srq_context = attr->srq_context;
  srq->pd = pd;
  ibv_srq* raw = srq.get();
  self->owned_srqs_[raw] = std::move(srq);
  self->shared_receive_queues_[raw];
  return raw;
}

int LoopbackVerbsFabric::DestroySrq(ibv_srq* srq) {
  LoopbackVerbsFabric* self = instance_;
  std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  if (self->owned_srqs_.erase(srq) == 0) return EINVAL;
  self->shared_receive_queues_.erase(srq);
  return 0;
}

int LoopbackVerbsFabric::DestroyQp(ibv_qp* qp) {
  LoopbackVerbsFabric* self = instance_;
  {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    self->queue_pairs_.erase(qp->qp_num);
  }
  return self->original_.ibv_destroy_qp(qp);
}

int LoopbackVerbsFabric::ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  LoopbackVerbsFabric* self = instance_;
  const int result = self->original_.ibv_modify_qp(qp, attr, mask);
  std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  QueuePairState& state = self->queue_pairs_[qp->qp_num];
  if ((mask & IBV_QP_DEST_QPN) != 0) state.peer = attr->dest_qp_num;
  if ((mask & IBV_QP_STATE) != 0) {
    if (attr->qp_state == IBV_QPS_ERR) {
      self->EnterErrorState(&state);
    } else if (attr->qp_state == IBV_QPS_RESET) {
      state.error = false;
      state.peer = 0;
      state.receives.clear();
      state.pending.clear();
    }
  }
  return result;
}

ibv_mr* LoopbackVerbsFabric::RegMr(ibv_pd* pd, void* address, size_t length,
                                   int access) {
  LoopbackVerbsFabric* self = instance_;
  ibv_mr* mr = self->original_.ibv_reg_mr(pd, address, length, access);
  std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  mr->lkey = self->next_key_++;
  mr->rkey = self->next_key_++;
  self->regions_by_rkey_[mr->rkey] =
      Region{pd->context, reinterpret_cast<uint64_t>(address), length, access};
  return mr;
}

int LoopbackVerbsFabric::DeregMr(ibv_mr* mr) {
  LoopbackVerbsFabric* self = instance_;
  {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    self->regions_by_rkey_.erase(mr->rkey);
  }
  return self->original_.ibv_dereg_mr(mr);
}

void LoopbackVerbsFabric::Complete(ibv_qp* qp, uint64_t wr_id,
                                   ibv_wc_status status, ibv_wc_opcode opcode,
                                   uint32_t byte_len, bool with_immediate,
                                   uint32_t immediate_data) {
  AddCompletionEvent(qp->context, qp->qp_num, false, wr_id, status, opcode,
                     byte_len, with_immediate, immediate_data);
}

void LoopbackVerbsFabric::EnterErrorState(QueuePairState* state) {
  if (state->error) return;
  state->error = true;
  for (const Receive& receive : state->receives) {
    Complete(state->qp, receive.wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0,
             false, 0);
  }
  state->receives.clear();
  // Sends that wait for this queue pair's receives never arrive.
  for (const PendingSend& send : state->pending) {
    auto sender = queue_pairs_.find(send.from_qp);
    if (send.injected || sender == queue_pairs_.end()) continue;
    if (send.signaled) {
      Complete(sender->second.qp, send.wr_id, IBV_WC_RETRY_EXC_ERR, IBV_WC_SEND,
               0, false, 0);
    }
  }
  state->pending.clear();
  // Sends of this queue pair that wait at its peer are flushed.
  auto peer = queue_pairs_.find(state->peer);
  if (peer != queue_pairs_.end()) {
    auto& pending = peer->second.pending;
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->injected && it->from_qp == state->qp->qp_num) {
        if (it->signaled) {
          Complete(state->qp, it->wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_SEND, 0,
                   false, 0);
        }
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool LoopbackVerbsFabric::TakeReceive(QueuePairState* receiver,
                                      Receive* receive) {
  std::deque<Receive>* receives = &receiver->receives;
  if (receiver->srq != nullptr) {
    receives = &shared_receive_queues_[receiver->srq].receives;
  }
  if (receives->empty()) return false;
  *receive = receives->front();
  receives->pop_front();
  return true;
}

void LoopbackVerbsFabric::DeliverPending(QueuePairState* receiver) {
  while (!receiver->pending.empty() && !receiver->error) {
    Receive receive;
    if (!TakeReceive(receiver, &receive)) return;
    PendingSend send = std::move(receiver->pending.front());
    receiver->pending.pop_front();
    auto sender = queue_pairs_.find(send.from_qp);
    if (send.bytes.size() > receive.sge.length) {
      Complete(receiver->qp, receive.wr_id, IBV_WC_LOC_LEN_ERR, IBV_WC_RECV, 0,
               false, 0);
      EnterErrorState(receiver);
      if (!send.injected && sender != queue_pairs_.end()) {
        Complete(sender->second.qp, send.wr_id, IBV_WC_REM_INV_REQ_ERR,
                 IBV_WC_SEND, 0, false, 0);
        EnterErrorState(&sender->second);
      }
      return;
    }
    if (!send.bytes.empty()) {
      std::memcpy(reinterpret_cast<void*>(receive.sge.addr), send.bytes.data(),
                  send.bytes.size());
    }
    ++delivered_sends_;
    Complete(receiver->qp, receive.wr_id, IBV_WC_SUCCESS, IBV_WC_RECV,
             static_cast<uint32_t>(send.bytes.size()), send.with_immediate,
             send.immediate_data);
    if (!send.injected && send.signaled && sender != queue_pairs_.end()) {
      Complete(sender->second.qp, send.wr_id, IBV_WC_SUCCESS, IBV_WC_SEND, 0,
               false, 0);
    }
  }
}

std::vector<uint8_t> LoopbackVerbsFabric::Gather(const ibv_send_wr& wr) const {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < wr.num_sge; ++i) {
    const auto* memory = reinterpret_cast<const uint8_t*>(wr.sg_list[i].addr);
    bytes.insert(bytes.end(), memory, memory + wr.sg_list[i].length);
  }
  return bytes;
}

bool LoopbackVerbsFabric::ReadRemote(uint32_t peer, const ibv_send_wr& wr) {
  auto peer_state = queue_pairs_.find(peer);
  auto region = regions_by_rkey_.find(wr.wr.rdma.rkey);
  if (peer_state == queue_pairs_.end() || region == regions_by_rkey_.end() ||
      region->second.context != peer_state->second.qp->context ||
      (region->second.access & IBV_ACCESS_REMOTE_READ) == 0 ||
      wr.num_sge != 1) {
    return false;
  }
  const uint64_t address = wr.wr.rdma.remote_addr;
  const uint64_t length = wr.sg_list[0].length;
  if (address < region->second.address ||
      address + length > region->second.address + region->second.length) {
    return false;
  }
  std::memcpy(reinterpret_cast<void*>(wr.sg_list[0].addr),
              reinterpret_cast<const void*>(address), length);
  return true;
}

int LoopbackVerbsFabric::PostSend(ibv_qp* qp, ibv_send_wr* wr,
                                  ibv_send_wr** bad) {
  LoopbackVerbsFabric* self = instance_;
  std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  auto found = self->queue_pairs_.find(qp->qp_num);
  if (found == self->queue_pairs_.end()) {
    *bad = wr;
    return EINVAL;
  }
  QueuePairState& state = found->second;
  for (; wr != nullptr; wr = wr->next) {
    const bool signaled = (wr->send_flags & IBV_SEND_SIGNALED) != 0;
    const ibv_wc_opcode opcode =
        wr->opcode == IBV_WR_RDMA_READ ? IBV_WC_RDMA_READ : IBV_WC_SEND;
    if (state.error) {
      self->Complete(qp, wr->wr_id, IBV_WC_WR_FLUSH_ERR, opcode, 0, false, 0);
      continue;
    }
    if (state.fail_next_send != IBV_WC_SUCCESS && opcode == IBV_WC_SEND) {
      const ibv_wc_status status = state.fail_next_send;
      state.fail_next_send = IBV_WC_SUCCESS;
      self->Complete(qp, wr->wr_id, status, opcode, 0, false, 0);
      self->EnterErrorState(&state);
      continue;
    }
    if (wr->opcode == IBV_WR_RDMA_READ) {
      if (self->ReadRemote(state.peer, *wr)) {
        self->Complete(qp, wr->wr_id, IBV_WC_SUCCESS, IBV_WC_RDMA_READ,
                       wr->sg_list[0].length, false, 0);
      } else {
        ++self->remote_access_errors_;
        self->Complete(qp, wr->wr_id, IBV_WC_REM_ACCESS_ERR, IBV_WC_RDMA_READ,
                       0, false, 0);
        self->EnterErrorState(&state);
      }
      continue;
    }
    auto peer = self->queue_pairs_.find(state.peer);
    if (peer == self->queue_pairs_.end() || peer->second.error) {
      self->Complete(qp, wr->wr_id, IBV_WC_RETRY_EXC_ERR, IBV_WC_SEND, 0, false,
                     0);
      self->EnterErrorState(&state);
      continue;
    }
    PendingSend send;
    send.from_qp = qp->qp_num;
    send.wr_id = wr->wr_id;
    send.bytes = self->Gather(*wr);
    send.with_immediate = wr->opcode == IBV_WR_SEND_WITH_IMM;
    send.immediate_data = wr->imm_data;
    send.signaled = signaled;
    send.injected = false;
    peer->second.pending.push_back(std::move(send));
    self->DeliverPending(&peer->second);
  }
  return 0;
}

int LoopbackVerbsFabric::PostRecv(ibv_qp* qp, ibv_recv_wr* wr,
                                  ibv_recv_wr** bad) {
  LoopbackVerbsFabric* self = instance_;
  std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  auto found = self->queue_pairs_.find(qp->qp_num);
  if (found == self->queue_pairs_.end()) {
    *bad = wr;
    return EINVAL;
  }
  for (; wr != nullptr; wr = wr->next) {
    if (found->second.error) {
      self->Complete(qp, wr->wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0, false,
                     0);
      continue;
    }
    found->second.receives.push_back(Receive{wr->wr_id, wr->sg_list[0]});
  }
  self->DeliverPending(&found->second);
  return 0;
}

int LoopbackVerbsFabric::PostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr,
                                     ibv_recv_wr** bad) {
  LoopbackVerbsFabric* self = instance_;
  std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  for (; wr != nullptr; wr = wr->next) {
    self->shared_receive_queues_[srq].receives.push_back(
        Receive{wr->wr_id, wr->sg_list[0]});
  }
  for (auto& [number, state] : self->queue_pairs_) {
    if (state.srq == srq) self->DeliverPending(&state);
  }
  return 0;
}

void LoopbackVerbsFabric::FailNextSend(uint32_t qp_num, ibv_wc_status status) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  queue_pairs_[qp_num].fail_next_send = status;
}

void LoopbackVerbsFabric::BreakQueuePair(uint32_t qp_num) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = queue_pairs_.find(qp_num);
  if (found != queue_pairs_.end()) EnterErrorState(&found->second);
}

void LoopbackVerbsFabric::InjectReceive(uint32_t qp_num,
                                        const std::vector<uint8_t>& bytes,
                                        bool with_immediate,
                                        uint32_t immediate_data) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = queue_pairs_.find(qp_num);
  if (found == queue_pairs_.end()) return;
  PendingSend send;
  send.from_qp = 0;
  send.wr_id = 0;
  send.bytes = bytes;
  send.with_immediate = with_immediate;
  send.immediate_data = immediate_data;
  send.signaled = false;
  send.injected = true;
  found->second.pending.push_back(std::move(send));
  DeliverPending(&found->second);
}

int64_t LoopbackVerbsFabric::remote_access_errors() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return remote_access_errors_;
}

int64_t LoopbackVerbsFabric::delivered_sends() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return delivered_sends_;
}

size_t LoopbackVerbsFabric::registered_regions() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return regions_by_rkey_.size();
}

size_t LoopbackVerbsFabric::remote_readable_regions() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& [key, region] : regions_by_rkey_) {
    if ((region.access & IBV_ACCESS_REMOTE_READ) != 0) ++count;
  }
  return count;
}

size_t LoopbackVerbsFabric::posted_shared_receives(ibv_srq* srq) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = shared_receive_queues_.find(srq);
  return found == shared_receive_queues_.end() ? 0
                                               : found->second.receives.size();
}

}  // namespace varnelo::testing_support
