// Copyright the libvarnelo authors.
//
// ReceiveMessageContext: one received message with RDMA parts, from its
// packet's arrival until its parts have been read. It owns the packet, the
// read buffer into which the data parts are read back to back, and the
// extended parts table's buffer; it counts the reads still outstanding,
// and the thread that reports the last one cuts the frame out, delivers
// it, has it acknowledged and deletes the context.
//
// Everything it reads comes from the peer: reads may not overrun the read
// buffer, must fill it exactly, and the record marker must describe parts
// that lie wholly inside one of the two buffers. A message that breaks
// any of that is reported as a protocol error of the queue pair and never
// delivered.
//
// Thread-safety: reads are reported from any thread; the counters are
// atomics. ConsumeReadTarget is called only while reads are prepared, by
// one thread at a time.

#ifndef VARNELO_RDMA_RECEIVE_MESSAGE_CONTEXT_H_
#define VARNELO_RDMA_RECEIVE_MESSAGE_CONTEXT_H_

#include <atomic>
#include <cstdint>

#include "base/expected.h"
#include "net/buffer_view.h"
#include "rdma/ack_id.h"

namespace varnelo {

class QueuePair;
class QueuePairGeneration;

struct ReceivedFrame {
  BufferView header;
  BufferView message;
  BufferView data;
};

class alignas(8) ReceiveMessageContext {
 public:
  ReceiveMessageContext(QueuePair* queue_pair, QueuePairGeneration* generation,
                        uint32_t packet_id, AckId message_ack_id,
                        int32_t response_number, BufferView packet,
                        uint32_t num_rdma_parts);

  bool HasExtendedPartsTable() const;
  const BufferView& GetExtendedPartsTable() const;
  void SetReadTarget(BufferView target);
  const BufferView& GetReadTarget() const { return read_target_; }
  // Where the next read of `length` bytes lands; null when the read buffer
  // has no room left for it (a peer's lengths disagree with its total).
  char* ConsumeReadTarget(uint32_t length);

  // Each ends one read; the last one finishes (and deletes) the context.
  void RecordReadSuccess(bool is_table);
  void RecordReadFailure(bool is_table);

  // Cuts header, message and data out of [packet, read buffer]; an error
  // text when the record marker does not fit them.
  static Expected<ReceivedFrame> CutBufferList(const BufferView& packet,
                                               const BufferView& read_buffer,
                                               uint64_t packet_id);

 private:
  void AllReadsCompleted();

  QueuePair* const queue_pair_;
  QueuePairGeneration* const generation_;
  const uint32_t packet_id_;
  const AckId message_ack_id_;
  const int32_t response_number_;
  std::atomic<bool> failed_{false};
  BufferView packet_;
  BufferView read_target_;
  char* current_read_target_ = nullptr;
  BufferView extended_parts_table_;
  std::atomic<int32_t> missing_parts_;
  const uint32_t num_rdma_parts_;
  std::atomic<bool> missing_extended_parts_table_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_RECEIVE_MESSAGE_CONTEXT_H_
