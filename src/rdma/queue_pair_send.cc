// Copyright the libvarnelo authors.
//
// QueuePair's send side: messages into the send-verb and ack-id queues,
// their work requests, keep-alives and acknowledgements.

#include "rdma/queue_pair.h"

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/string_utils.h"

namespace varnelo {

int QueuePair::PostSend(ibv_send_wr* wr) {
  if (qp_->context->ops.post_send == nullptr) return EOPNOTSUPP;
  ibv_send_wr* bad = nullptr;
  return qp_->context->ops.post_send(qp_, wr, &bad);
}

void QueuePair::SendMessage(std::vector<BufferView> views, uint32_t call_id,
                            int32_t response_number,
                            SendMessageContext::SendCallback callback) {
  uint32_t packet_id = next_packet_id_.fetch_add(1);
  if (packet_id == 0) packet_id = next_packet_id_.fetch_add(1);
  const size_t num_views = views.size();
  Expected<std::unique_ptr<SendMessageContext>> created =
      SendMessageContext::Create(packet_id, call_id, verbs_context_->id(),
                                 verbs_context_->pd(), response_number,
                                 callback, std::move(views),
                                 kMaxSendScatterGatherElements);
  if (!created) {
    VN_LOG(kLogError) << "qp=" << qp_num() << ": Could not send call "
                      << call_id << ": " << created.error();
    if (callback) {
      callback({call_id}, rpc::TransportInterface::FAILED, created.error(),
               generation_.generation_id());
    }
    return;
  }
  std::unique_ptr<SendMessageContext> context = std::move(*created);
  const int64_t direct = context->GetTotalSize();
  const int64_t rdma = static_cast<int64_t>(context->GetTotalRdmaDataSize());
  metrics_->bytes_tx.IncrementBy(direct);
  metrics_->message_size_direct.Add(direct, 1);
  if (direct + rdma <=
      static_cast<int64_t>(kVerbsPacketSize - MessageFormat::kSize)) {
    metrics_->buffers_per_small_message.Add(static_cast<int64_t>(num_views), 1);
  }
  metrics_->buffers_per_message.Add(static_cast<int64_t>(num_views), 1);
  metrics_->message_size_including_rdma_parts.Add(direct + rdma, 1);
  if (context->HasRdmaParts()) {
    metrics_->messages_with_rdma.Increment();
    ack_id_queue_.Post(std::move(context));
  } else {
    SendVerbQueueEntry entry;
    entry.message = std::move(context);
    send_verb_queue_.Post(std::move(entry));
  }
}

void QueuePair::PostSendEntry(SendVerbQueueEntry entry) {
  if (entry.message != nullptr) {
    PostMessage(std::move(entry.message));
  } else {
    PostAck(entry.ack, entry.generation);
  }
}

void QueuePair::PostMessage(std::unique_ptr<SendMessageContext> context) {
  int64_t failed_generation = -1;
  if (PostMessageInternal(context.get(), &failed_generation)) {
    context.release();  // The work request or the registry owns it now.
    return;
  }
  VN_CHECK(failed_generation >= 0);
  const bool with_rdma = context->HasRdmaParts();
  context->Fail("Could not post send", failed_generation);
  context.reset();
  send_verb_queue_.HandOn();
  if (with_rdma) ack_id_queue_.HandOn();
}

bool QueuePair::PostMessageInternal(SendMessageContext* context,
                                    int64_t* failed_generation) {
  const bool with_rdma = context->HasRdmaParts();
  ibv_send_wr wr{};
  wr.wr_id = WorkRequestId(context, with_rdma).raw();
  wr.sg_list = context->GetSgeList();
  wr.num_sge = context->GetSgeListSize();
  wr.opcode = with_rdma ? IBV_WR_SEND_WITH_IMM : IBV_WR_SEND;
  wr.send_flags = IBV_SEND_SIGNALED;
  if (context->ShouldSendInline()) {
    wr.send_flags |= IBV_SEND_INLINE;
    metrics_->inline_messages.Increment();
  }
  ReaderLock lock(&mutex_);
  if (state_ != State::CONNECTED) {
    *failed_generation = generation_.generation_id();
    return false;
  }
  context->SetQueuePairGeneration(&generation_, qp_num());
  if (with_rdma) {
    const AckId ack = multi_part_registry_.Insert(context);
    context->SetAckId(ack);
    wr.imm_data = ack.ToImmediateData();
    generation_.RegisterNonOwning(
        QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
  }
  generation_.Register(QueuePairGeneration::SEND_VERBS_POSTED);
  VN_CHECK(wr.num_sge <= kMaxSendScatterGatherElements) << ": " << wr.num_sge;
  const int error = PostSend(&wr);
  if (error == 0) return true;
  VN_CHECK(error != ENOMEM)
      << "qp=" << qp_num() << ": Unexpected send queue full "
      << static_cast<void*>(this);
  if (error != EOPNOTSUPP) {
    VN_CHECK(GetQueuePairState() == IBV_QPS_ERR) << ": " << ToStringUnmutexed();
  }
  VN_LOG(kLogError) << "qp=" << qp_num() << "Could not post send WR (message): "
                    << ErrnoToString(error) << " " << ToStringUnmutexed()
                    << "when sending packet id=" << context->GetPacketId();
  generation_.Unregister(QueuePairGeneration::SEND_VERBS_POSTED);
  if (with_rdma) {
    multi_part_registry_.Remove(context->GetAckId().value()).release();
    generation_.UnregisterNonOwning(
        QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
  }
  *failed_generation = generation_.generation_id();
  return false;
}

void QueuePair::MaybeSendKeepAlive(int64_t now_nanos) {
  if (now_nanos - last_send_time_.load() <= kKeepAliveIntervalNanos) return;
  if (send_verb_queue_.TryTakePlace()) PostKeepAlive();
}

void QueuePair::PostKeepAlive() {
  {
    ReaderLock lock(&mutex_);
    if (state_ == State::CONNECTED &&
        PostImmediateOnlySendUnmutexed(true, 0, "keep-alive")) {
      return;
    }
  }
  send_verb_queue_.HandOn();
}

bool QueuePair::PostImmediateOnlySendUnmutexed(bool keep_alive,
                                               uint32_t imm_data,
                                               const char* purpose) {
  ibv_send_wr wr{};
  wr.wr_id = WorkRequestId::CreateForAckOrKeepAlive(keep_alive).raw();
  wr.opcode = IBV_WR_SEND_WITH_IMM;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.imm_data = imm_data;
  generation_.Register(QueuePairGeneration::SEND_VERBS_POSTED);
  const int error = PostSend(&wr);
  if (error == 0) return true;
  generation_.Unregister(QueuePairGeneration::SEND_VERBS_POSTED);
  VN_CHECK(error != ENOMEM)
      << "qp=" << qp_num() << ": Unexpected send queue full "
      << static_cast<void*>(this);
  VN_LOG(kLogError) << "qp=" << qp_num() << ": Could not post send WR (for "
                    << purpose << "): " << ErrnoToString(error) << " "
                    << ToStringUnmutexed();
  return false;
}

void QueuePair::RequestAck(AckId ack, int64_t generation) {
  SendVerbQueueEntry entry;
  entry.ack = ack;
  entry.generation = generation;
  send_verb_queue_.Post(std::move(entry));
}

void QueuePair::PostAck(AckId ack, int64_t generation_id_to_ack) {
  {
    ReaderLock lock(&mutex_);
    if (state_ == State::CONNECTED &&
        generation_id_to_ack == generation_.generation_id()) {
      if (PostImmediateOnlySendUnmutexed(false, ack.ToImmediateData(), "ack"))
        return;
    } else if (state_ == State::CONNECTED) {
      VN_CHECK(generation_.generation_id() > generation_id_to_ack);
    }
  }
  send_verb_queue_.HandOn();
}

}  // namespace varnelo
