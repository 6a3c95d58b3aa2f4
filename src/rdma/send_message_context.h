// Copyright the libvarnelo authors.
//
// SendMessageContext: one outgoing RPC message on one queue pair, from the
// transport's hand-over until it is delivered or has failed. It lays the
// frame out as one packet (header, direct parts) and RDMA parts that stay
// in the sender's memory for the peer to read, keeps every part alive
// while the peer may read it, and reports the outcome once through the
// send callback.
//
// Shapes, tried in this order (m views, E scatter-gather elements):
//   direct only        19 + all bytes <= 10240 and m < E
//   first part direct  19 + view 0 + 16 (m - 1) <= 10240
//   all parts by RDMA  m <= 638
//   extended table     otherwise (the table is RDMA part 0)
//
// Only the RDMA parts (and an extended table) are registered for remote
// reading, with the queue pair's protection domain, and only for the
// life of the context. Views whose memory is not a registered pool buffer
// are copied into one first.
//
// SendingMultiPartMessageRegistry: the messages with RDMA parts that wait
// for the peer's acknowledgement, by acknowledgement id (1 to 16).
//
// Thread-safety: a context is used by one thread at a time. The registry
// is lock-free and may be used from any thread.

#ifndef VARNELO_RDMA_SEND_MESSAGE_CONTEXT_H_
#define VARNELO_RDMA_SEND_MESSAGE_CONTEXT_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include "base/expected.h"
#include "net/buffer_view.h"
#include "net/transport_interface.h"
#include "rdma/ack_id.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/message_format.h"
#include "rdma/registered_buffer_allocator.h"

namespace varnelo {

class QueuePairGeneration;

class alignas(8) SendMessageContext {
 public:
  using SendCallback = rpc::TransportInterface::SendCallback;
  static constexpr int kMaxSendScatterGatherElements = 30;

  // Lays the message out; an error text when it cannot be sent (too many
  // views, a view too large for an entry, or memory that cannot be
  // registered for remote reading).
  static Expected<std::unique_ptr<SendMessageContext>> Create(
      uint32_t packet_id, uint32_t call_id, int context_id, ibv_pd* pd,
      int32_t response_number, SendCallback callback,
      std::vector<BufferView> serialized_message,
      int max_send_scatter_gather_elements = kMaxSendScatterGatherElements);
  ~SendMessageContext();

  SendMessageContext(const SendMessageContext&) = delete;
  SendMessageContext& operator=(const SendMessageContext&) = delete;

  void SetQueuePairGeneration(QueuePairGeneration* generation, uint32_t qp_num);
  QueuePairGeneration* GetQueuePairGeneration() const;
  void SetAckId(AckId ack_id) { ack_id_ = ack_id; }
  AckId GetAckId() const { return ack_id_; }

  bool HasRdmaParts() const { return has_rdma_parts_; }
  ibv_sge* GetSgeList() { return sge_list_.data(); }
  int GetSgeListSize() const { return sge_list_size_; }
  int64_t GetTotalSize() const { return total_size_; }
  uint64_t GetTotalRdmaDataSize() const;
  uint32_t GetPacketId() const;
  uint32_t call_id() const { return call_id_; }
  size_t num_views() const { return serialized_message_.size(); }
  bool ShouldSendInline() const;

  void Complete(int64_t generation_id);
  void Fail(const std::string& text, int64_t generation_id);

 private:
  SendMessageContext(uint32_t call_id, int context_id, ibv_pd* pd,
                     SendCallback callback);
  Expected<bool> Layout(uint32_t packet_id, int32_t response_number,
                        int max_send_scatter_gather_elements);
  void SetDirectPart(int sge_no, const BufferView& view);
  bool SetRdmaPart(size_t part_no, const BufferView& view);

  const SendCallback callback_;
  const uint32_t call_id_;
  const int context_id_;
  ibv_pd* const pd_;
  int64_t total_size_ = 0;
  std::vector<ibv_sge> sge_list_;
  int sge_list_size_ = 0;
  bool has_rdma_parts_ = false;
  QueuePairGeneration* queue_pair_generation_ = nullptr;
  AckId ack_id_;
  BufferView packet_header_buffer_;
  BufferView extended_rdma_parts_table_buffer_;
  std::vector<BufferView> serialized_message_;
  std::vector<std::unique_ptr<RemoteReadRegistration>> registrations_;
};

class SendingMultiPartMessageRegistry {
 public:
  SendingMultiPartMessageRegistry();
  ~SendingMultiPartMessageRegistry();

  // Takes the context; returns its message ack id.
  AckId Insert(SendMessageContext* context);
  // The context of the id (bits 0-30 of `ack_id_value`), or null for an id
  // outside 1 to 16 or a free slot.
  std::unique_ptr<SendMessageContext> Remove(uint32_t ack_id_value);
  // Takes every waiting context out, in id order, and gives it to `fail`.
  void RemoveAll(
      const std::function<void(std::unique_ptr<SendMessageContext>)>& fail);

 private:
  boost::lockfree::queue<uint32_t, boost::lockfree::capacity<AckId::kNumAckIds>>
      free_ids_queue_;
  std::array<std::atomic<SendMessageContext*>, AckId::kNumAckIds> slots_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_SEND_MESSAGE_CONTEXT_H_
