// Copyright the libvarnelo authors.

#include "rdma/receive_message_context.h"

#include <sstream>

#include "base/log.h"
#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "rdma/message_format.h"
#include "rdma/queue_pair.h"

namespace varnelo {

ReceiveMessageContext::ReceiveMessageContext(
    QueuePair* queue_pair, QueuePairGeneration* generation, uint32_t packet_id,
    AckId message_ack_id, int32_t response_number, BufferView packet,
    uint32_t num_rdma_parts)
    : queue_pair_(queue_pair),
      generation_(generation),
      packet_id_(packet_id),
      message_ack_id_(message_ack_id),
      response_number_(response_number),
      packet_(std::move(packet)),
      missing_parts_(static_cast<int32_t>(num_rdma_parts)),
      num_rdma_parts_(num_rdma_parts),
      missing_extended_parts_table_(num_rdma_parts >
                                    MessageFormat::kMaxNumRdmaEntriesInHeader) {
  VN_CHECK(num_rdma_parts_ != MessageFormat::kMaxNumRdmaEntriesInHeader + 1);
  if (HasExtendedPartsTable()) {
    extended_parts_table_ = GetBufferPool()->AllocateView(static_cast<int64_t>(
        (num_rdma_parts_ - MessageFormat::kMaxNumRdmaEntriesInHeader) *
        MessageFormatRdmaEntry::kSize));
  }
}

bool ReceiveMessageContext::HasExtendedPartsTable() const {
  return num_rdma_parts_ > MessageFormat::kMaxNumRdmaEntriesInHeader;
}

const BufferView& ReceiveMessageContext::GetExtendedPartsTable() const {
  VN_CHECK(HasExtendedPartsTable());
  return extended_parts_table_;
}

void ReceiveMessageContext::SetReadTarget(BufferView target) {
  read_target_ = std::move(target);
  current_read_target_ = read_target_.memory();
}

char* ReceiveMessageContext::ConsumeReadTarget(uint32_t length) {
  VN_CHECK(current_read_target_ != nullptr);
  const int64_t used = current_read_target_ - read_target_.memory();
  if (static_cast<int64_t>(length) > read_target_.size() - used) return nullptr;
  char* target = current_read_target_;
  current_read_target_ += length;
  return target;
}

void ReceiveMessageContext::RecordReadSuccess(bool is_table) {
  const int32_t previous_missing_parts = missing_parts_.fetch_sub(1);
  VN_CHECK(previous_missing_parts > 0);
  if (is_table) {
    const bool previous_missing_table =
        missing_extended_parts_table_.exchange(false);
    VN_CHECK(previous_missing_table);
  }
  if (previous_missing_parts == 1) AllReadsCompleted();
}

void ReceiveMessageContext::RecordReadFailure(bool is_table) {
  failed_ = true;
  if (is_table) {
    missing_parts_.fetch_sub(static_cast<int32_t>(
        num_rdma_parts_ - MessageFormat::kMaxNumRdmaEntriesInHeader));
  }
  RecordReadSuccess(is_table);
}

void ReceiveMessageContext::AllReadsCompleted() {
  VN_CHECK(!missing_extended_parts_table_)
      << "All reads completed, but extended parts table is still missing";
  const int64_t generation = generation_->generation_id();
  if (!failed_) {
    // The reads must have filled the buffer the peer announced exactly.
    const int64_t used = current_read_target_ - read_target_.memory();
    Expected<ReceivedFrame> frame =
        used != read_target_.size()
            ? Expected<ReceivedFrame>(
                  Unexpected("RDMA parts of " + std::to_string(used) +
                             " bytes disagree with the announced " +
                             std::to_string(read_target_.size())))
            : CutBufferList(packet_, read_target_, packet_id_);
    if (frame) {
      // A message the queue pair refused is not acknowledged: the sender
      // keeps it until its queue pair fails it.
      if (queue_pair_->DeliverMessage(packet_id_, frame->header, frame->message,
                                      frame->data, generation,
                                      response_number_)) {
        queue_pair_->RequestAck(AckId::CreateForAck(message_ack_id_),
                                generation);
      }
    } else {
      VN_LOG(kLogError) << "qp=" << queue_pair_->qp_num()
                        << ": protocol error, packet dropped: "
                        << frame.error();
      queue_pair_->ReportErrorToTransport(frame.error(), generation);
    }
  }
  QueuePairGeneration* owner = generation_;
  delete this;
  owner->Unregister(QueuePairGeneration::RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS);
}

Expected<ReceivedFrame> ReceiveMessageContext::CutBufferList(
    const BufferView& packet, const BufferView& read_buffer,
    uint64_t packet_id) {
  MessageFormat header(packet.memory());
  const int64_t direct_offset =
      static_cast<int64_t>(header.GetDirectDataOffset());
  // The marker lies wholly in the packet (first part direct) or at the
  // start of the read buffer (everything read).
  const BufferView* marker_view = nullptr;
  int64_t marker_offset = 0;
  if (direct_offset + RecordMarker::kSize <= packet.size()) {
    marker_view = &packet;
    marker_offset = direct_offset;
  } else if (direct_offset == packet.size() &&
             read_buffer.size() >= RecordMarker::kSize) {
    marker_view = &read_buffer;
    marker_offset = 0;
  } else {
    return Unexpected("Record marker of packet id " +
                      std::to_string(packet_id) +
                      " not contained in one buffer");
  }
  const RecordMarker marker(marker_view->memory() + marker_offset);
  const uint64_t lengths[3] = {marker.header_len(), marker.message_length(),
                               marker.data_length()};
  ReceivedFrame frame;
  BufferView* outputs[3] = {&frame.header, &frame.message, &frame.data};
  const char* names[3] = {"Header", "Message", "Data"};
  // Walk the two buffers as one sequence from the marker's end.
  const BufferView* current = marker_view;
  int64_t offset = marker_offset + RecordMarker::kSize;
  for (int part = 0; part < 3; ++part) {
    if (lengths[part] == 0) continue;
    if (offset == current->size() && current == &packet) {
      current = &read_buffer;
      offset = 0;
    }
    if (static_cast<int64_t>(lengths[part]) > current->size() - offset) {
      std::ostringstream text;
      text << names[part] << " buffer not fully contained " << marker
           << " size " << current->size() << " offset " << offset
           << " packet id " << packet_id;
      return Unexpected(text.str());
    }
    *outputs[part] =
        current->CreateView(Range(offset, static_cast<int64_t>(lengths[part])));
    offset += static_cast<int64_t>(lengths[part]);
  }
  // Every byte received must belong to the frame.
  const bool all_used =
      (current == &read_buffer && offset == read_buffer.size()) ||
      (current == &packet && offset == packet.size() &&
       read_buffer.size() == 0);
  if (!all_used) {
    std::ostringstream text;
    text << "Frame " << marker
         << " does not fill the received parts of packet id " << packet_id;
    return Unexpected(text.str());
  }
  return frame;
}

}  // namespace varnelo
