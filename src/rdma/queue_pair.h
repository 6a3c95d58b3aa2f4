// Copyright the libvarnelo authors.
//
// QueuePair: one reliable-connected RDMA queue pair with what the RPC
// layer needs to carry messages over it: a state machine, three verb
// queues bounding the work in flight (sends 500, RDMA reads 16, messages
// waiting for an acknowledgement id 16), a generation counting the
// outstanding work for drain and reset, a sorter for in-order delivery and
// the registry of sent messages that wait for the peer's acknowledgement.
//
//   auto qp = QueuePair::CreateForClient(context, cq, target, fifo, qos);
//   qp->SetTransport(transport);
//   qp->SetLocalPsn(lrand48() & 0xffffff);
//   peer_address = <exchange qp->GetAddress() with the peer>;
//   qp->Connect(peer_address, generation);
//   qp->SendMessage(views, call_id, NO_RESPONSE_NUMBER, on_sent);
//   ...
//   qp->Reset(&next_generation);   // drain, then ResetComplete
//   qp->Close(false);              // drain, then CloseComplete
//
// Client queue pairs post their own receives (32 slots of 10240 bytes);
// server queue pairs receive through their server's shared receive queue.
// Completions arrive through HandleMessageCompletion on any thread.
//
// Everything in a received packet comes from the peer. A packet that
// breaks the protocol (wrong direction, wrong immediate data, lengths that
// disagree, parts that would overrun their buffers, a packet id far beyond
// what a FIFO queue pair delivered) is never delivered: it
// is logged and reported as an error of this queue pair, which the
// connection above resets or closes. The process goes on.
//
// Thread-safety: `mutex_` is held shared while posting work (which needs
// CONNECTED) and exclusively for every change of state. Calls into the
// transport and the start of a drain happen without it, since they may
// re-enter the queue pair on the same thread.

#ifndef VARNELO_RDMA_QUEUE_PAIR_H_
#define VARNELO_RDMA_QUEUE_PAIR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/message_sorter.h"
#include "net/qos_settings.h"
#include "net/transport_interface.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/ack_id.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/message_format.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/rdma_config.h"
#include "rdma/receive_message_context.h"
#include "rdma/send_message_context.h"
#include "rdma/verb_queue.h"
#include "rdma/verbs_context.h"
#include "rdma/work_request_id.h"
#include "threads/reader_writer_mutex.h"

namespace varnelo {

// What a client queue pair calls on the transport above it.
class QueuePairTransportCallbacks {
 public:
  virtual ~QueuePairTransportCallbacks() = default;
  // A message (SUCCESS; empty views for a keep-alive) or an error report
  // (FAILED with a text and empty views), with the generation it belongs
  // to.
  virtual void HandleReceivedMessage(
      rpc::TransportInterface::TransportError error, const std::string& text,
      const BufferView& header, const BufferView& message,
      const BufferView& data, int64_t generation, int32_t response_number) = 0;
  virtual void CloseComplete() = 0;
  virtual void ResetComplete() = 0;
};

class QueuePair;

// What a server queue pair calls on the side that accepted it: the
// request handler and the owner of the shared receive queue's buffers.
class QueuePairServerCallbacks {
 public:
  virtual ~QueuePairServerCallbacks() = default;
  virtual void HandleRequest(QueuePair* queue_pair, const BufferView& header,
                             const BufferView& message, const BufferView& data,
                             int64_t size, bool has_shard_id,
                             int64_t shard_id) = 0;
  // Takes back a receive buffer of the shared receive queue (its work id
  // named it) after its completion.
  virtual void ConsumeReceivedBuffer(BufferView* buffer) = 0;
  virtual std::string ToString() const = 0;
};

class QueuePair : public QueuePairGenerationOwner {
 public:
  enum class State {
    INIT,
    DRAIN_FOR_RESET,
    DRAIN_FOR_CLOSE,
    CLOSED,
    CONNECTED,
    NOT_CONNECTED
  };
  enum ConnectResult { FAILED = 0, SUCCESS = 1, SUPERSEDED = 2 };

  static constexpr int kMaxSendScatterGatherElements = 30;
  static constexpr int32_t kSendVerbQueueLimit = 500;
  static constexpr int32_t kRdmaReadQueueLimit = 16;
  static constexpr int64_t kKeepAliveIntervalNanos = 1000000000;
  // The most RDMA data a received message may announce: the largest RPC
  // header, message and data a client accepts from a peer.
  static constexpr uint64_t kMaxReceivedRdmaDataSize =
      (uint64_t{1} << 24) + (uint64_t{64} << 20) + (uint64_t{64} << 20) + 12;
  // How far beyond the last message it handed on a FIFO queue pair takes a
  // packet: further than any gap that delivery in order opens (the
  // receives handled at once, at most the 2^20 buffers of a server's
  // shared receive queue, and the messages whose reads are outstanding),
  // and far below half the period of packet ids, so that the position
  // nearest to the highest one seen stays the right one. A packet beyond
  // it breaks the protocol.
  static constexpr int64_t kMaxPacketsAhead = int64_t{1} << 21;

  static std::shared_ptr<QueuePair> CreateForClient(VerbsContext* verbs_context,
                                                    ibv_cq* completion_queue,
                                                    const std::string& target,
                                                    bool is_fifo,
                                                    const QosSettings& qos);
  static std::shared_ptr<QueuePair> CreateForServer(
      QueuePairServerCallbacks* server, VerbsContext* verbs_context,
      ibv_cq* completion_queue, ibv_srq* shared_receive_queue,
      const std::string& rpc_target, bool is_fifo, const QosSettings& qos);

  ~QueuePair() override;

  QueuePair(const QueuePair&) = delete;
  QueuePair& operator=(const QueuePair&) = delete;

  // Null detaches a transport that goes away before the queue pair.
  void SetTransport(QueuePairTransportCallbacks* transport) {
    transport_ = transport;
  }
  void SetLocalPsn(uint32_t psn) { local_psn_ = psn & 0xffffff; }
  pbrpc::QueuePairAddress GetAddress() const;
  ConnectResult Connect(const pbrpc::QueuePairAddress& address,
                        int64_t connection_reset_generation);

  bool IsServer() const override { return server_ != nullptr; }
  bool IsFullyClosed();
  uint32_t GetQueuePairNumber() const { return qp_->qp_num; }
  uint32_t qp_num() const override { return qp_->qp_num; }
  int GetVerbsContextId() const { return verbs_context_->id(); }
  uint32_t flow_label() const { return flow_label_; }
  bool is_fifo() const { return is_fifo_; }
  const QosSettings& qos_settings() const { return qos_settings_; }
  State state();
  int64_t generation_id() const { return generation_.generation_id(); }
  std::string ToString();

  // Sending (never blocks; the callback reports the outcome once).
  void SendMessage(std::vector<BufferView> views, uint32_t call_id,
                   int32_t response_number,
                   SendMessageContext::SendCallback callback);
  void MaybeSendKeepAlive(int64_t now_nanos);

  // One work completion of this queue pair; `immediate_data` is the
  // completion's immediate data widened without sign, or
  // AckId::NO_IMMEDIATE_DATA.
  void HandleMessageCompletion(WorkRequestId id, ibv_wc_status status,
                               ibv_wc_opcode opcode, int64_t immediate_data,
                               uint32_t byte_count);

  // Errors and the end of a lifetime.
  void Close(bool allow_already_closed);
  void Reset(int64_t* connection_reset_generation);
  void NotifyDrainComplete() override;
  ibv_qp_state GetQueuePairState();

  // Used by the receive message context. False when the message was not
  // taken: its packet id lies beyond what a FIFO queue pair accepts, which
  // was reported as a protocol error.
  bool DeliverMessage(uint32_t packet_id, const BufferView& header,
                      const BufferView& message, const BufferView& data,
                      int64_t generation, int32_t response_number);
  void RequestAck(AckId ack, int64_t generation);
  void ReportErrorToTransport(const std::string& text, int64_t generation);
  QueuePairMetrics* metrics() const { return metrics_; }

  static const char* StateName(State state);
  // The position in the lifetime's sequence of messages of a packet id,
  // which skips 0 when it wraps; `reference` is the highest position seen.
  static int64_t UnwrapPacketId(uint32_t packet_id, int64_t reference);
  static std::string AddressToString(const pbrpc::QueuePairAddress& address);

 private:
  struct SendVerbQueueEntry {
    std::unique_ptr<SendMessageContext> message;
    AckId ack;
    int64_t generation = -1;
  };
  struct RdmaReadEntry {
    ibv_send_wr wr{};
    ibv_sge sge{};
  };

  QueuePair(ibv_qp* qp, VerbsContext* verbs_context,
            QueuePairServerCallbacks* server, std::string remote_name,
            std::string local_name, bool is_fifo, const QosSettings& qos);
  static ibv_qp* CreateVerbsQueuePair(VerbsContext* verbs_context, ibv_cq* cq,
                                      ibv_srq* srq);

  std::string ToStringUnmutexed() REQUIRES_SHARED(mutex_);
  bool PostMessageInternal(SendMessageContext* context,
                           int64_t* failed_generation);
  void PostMessage(std::unique_ptr<SendMessageContext> context);
  void PostSendEntry(SendVerbQueueEntry entry);
  void PostKeepAlive();
  void PostAck(AckId ack, int64_t generation);
  // An ack or a keep-alive: a send of immediate data alone. False (logged)
  // when the send could not be posted; the caller then hands the send-verb
  // queue's place on.
  bool PostImmediateOnlySendUnmutexed(bool keep_alive, uint32_t imm_data,
                                      const char* purpose)
      REQUIRES_SHARED(mutex_);
  bool PostClientReceive(ClientReceiveSlot* slot) REQUIRES_SHARED(mutex_);
  void PostRdmaRead(RdmaReadEntry entry);
  int PostSend(ibv_send_wr* wr);

  void HandleSendMessageCompletion(WorkRequestId id, ibv_wc_status status);
  void HandleSendCompletion(WorkRequestId id, ibv_wc_status status);
  void HandleClientReceiveCompletion(WorkRequestId id, ibv_wc_status status,
                                     int64_t immediate_data,
                                     uint32_t byte_count);
  void HandleServerReceiveCompletion(WorkRequestId id, ibv_wc_status status,
                                     int64_t immediate_data,
                                     uint32_t byte_count);
  void HandleSuccessfulReceiveCompletion(const BufferView& buffer,
                                         int64_t immediate_data,
                                         uint32_t byte_count,
                                         int64_t generation);
  void HandleDirectOnlyMessage(MessageFormat header, const BufferView& buffer,
                               uint32_t byte_count, int64_t generation);
  void RouteMessage(const BufferView& header, const BufferView& message,
                    const BufferView& data, int64_t generation,
                    int32_t response_number);
  void HandleMultiPartMessage(AckId ack, MessageFormat header,
                              const BufferView& buffer, uint32_t byte_count,
                              int64_t generation);
  bool PrepareRemoteDataReads(ReceiveMessageContext* context,
                              const uint8_t* entries, size_t count,
                              std::vector<RdmaReadEntry>* reads);
  bool HandleExtendedMultiPartTable(ReceiveMessageContext* context);
  void HandleRdmaReadCompletion(WorkRequestId id, ibv_wc_status status);
  void ProtocolError(const std::string& text, int64_t generation);

  void HandleError(WorkRequestId id, ibv_wc_status status, int64_t generation);
  void SetToErrorState();
  void ModifyToInit(bool fatal);

  ReaderWriterMutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::INIT;
  ibv_qp* const qp_;
  VerbsContext* const verbs_context_;
  std::atomic<uint32_t> next_packet_id_{1};
  std::atomic<int64_t> last_send_time_;
  std::atomic<QueuePairTransportCallbacks*> transport_{nullptr};
  QueuePairServerCallbacks* const server_;
  uint32_t flow_label_ = 0;
  uint32_t local_psn_ = 0;
  pbrpc::QueuePairAddress remote_address_ GUARDED_BY(mutex_);
  const std::string remote_name_;
  const std::string local_name_;
  const std::string peer_name_;
  const QosSettings qos_settings_;
  const bool is_fifo_;
  MessageSorter message_sorter_;
  // FIFO only: the highest position of a packet taken in this lifetime,
  // and the position of the last message the sorter handed on. Packets
  // are taken up to kMaxPacketsAhead beyond the latter, so neither can be
  // pushed far by what a peer writes into packet ids.
  std::atomic<int64_t> highest_sequence_{0};
  std::atomic<int64_t> delivered_sequence_{0};
  VerbQueue<SendVerbQueueEntry> send_verb_queue_;
  VerbQueue<RdmaReadEntry> rdma_read_queue_;
  VerbQueue<std::unique_ptr<SendMessageContext>> ack_id_queue_;
  SendingMultiPartMessageRegistry multi_part_registry_;
  QueuePairMetrics* const metrics_;
  QueuePairGeneration generation_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_QUEUE_PAIR_H_
