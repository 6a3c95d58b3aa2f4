// Copyright the libvarnelo authors.

#include "rdma/send_message_context.h"

#include <cstring>

#include "base/log.h"
#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/rdma_config.h"

namespace varnelo {
namespace {

// A view whose memory a registered pool buffer holds, copying it into one
// when it is not.
BufferView RegisteredView(const BufferView& view) {
  if (RegisteredBufferAllocator::IsRegistered(view.buffer())) return view;
  BufferView copy = GetBufferPool()->AllocateView(view.size());
  std::memcpy(copy.memory(), view.memory(), static_cast<size_t>(view.size()));
  return copy;
}

uint32_t LocalKey(const BufferView& view, int context_id) {
  if (!RegisteredBufferAllocator::IsRegistered(view.buffer())) {
    return RegisteredBufferAllocator::kNullLocalKey;
  }
  return RegisteredBufferAllocator::GetLocalKey(view.buffer(), context_id);
}

}  // namespace

SendMessageContext::SendMessageContext(uint32_t call_id, int context_id,
                                       ibv_pd* pd, SendCallback callback)
    : callback_(std::move(callback)),
      call_id_(call_id),
      context_id_(context_id),
      pd_(pd) {}

SendMessageContext::~SendMessageContext() = default;

Expected<std::unique_ptr<SendMessageContext>> SendMessageContext::Create(
    uint32_t packet_id, uint32_t call_id, int context_id, ibv_pd* pd,
    int32_t response_number, SendCallback callback,
    std::vector<BufferView> serialized_message,
    int max_send_scatter_gather_elements) {
  if (serialized_message.empty() || serialized_message[0].empty() ||
      serialized_message[0].memory() == nullptr) {
    return Unexpected("Message without record marker");
  }
  std::unique_ptr<SendMessageContext> context(
      new SendMessageContext(call_id, context_id, pd, std::move(callback)));
  // Empty data views carry nothing and would be parts of length 0, which
  // the receiver refuses.
  context->serialized_message_.push_back(RegisteredView(serialized_message[0]));
  for (size_t i = 1; i < serialized_message.size(); ++i) {
    if (!serialized_message[i].empty()) {
      context->serialized_message_.push_back(
          RegisteredView(serialized_message[i]));
    }
  }
  Expected<bool> laid_out = context->Layout(packet_id, response_number,
                                            max_send_scatter_gather_elements);
  if (!laid_out) return Unexpected(laid_out.error());
  return context;
}

Expected<bool> SendMessageContext::Layout(
    uint32_t packet_id, int32_t response_number,
    int max_send_scatter_gather_elements) {
  const std::vector<BufferView>& views = serialized_message_;
  const size_t m = views.size();
  if (views[0].size() < RecordMarker::kSize) {
    return Unexpected("Message shorter than its record marker");
  }
  const RecordMarker marker(views[0].memory());
  uint64_t total_with_rdma_parts = MessageFormat::kSize;
  for (const BufferView& view : views) {
    total_with_rdma_parts += static_cast<uint64_t>(view.size());
    if (static_cast<uint64_t>(view.size()) > UINT32_MAX) {
      return Unexpected("Message part of " + std::to_string(view.size()) +
                        " bytes is too large for RDMA");
    }
  }
  if (marker.version() != 0 ||
      total_with_rdma_parts !=
          MessageFormat::kSize + RecordMarker::kSize + marker.header_len() +
              marker.message_length() + marker.data_length()) {
    return Unexpected("Message views do not match their record marker");
  }
  if (m + 1 > MessageFormat::kMaxNumRdmaParts) {
    return Unexpected("Message of " + std::to_string(m) +
                      " parts has too many parts for RDMA");
  }

  size_t direct_parts = 0;
  size_t rdma_parts = 0;
  bool extended = false;
  const uint64_t first_part_direct = MessageFormat::kSize + views[0].size() +
                                     MessageFormatRdmaEntry::kSize * (m - 1);
  if (total_with_rdma_parts <= kVerbsPacketSize &&
      m < static_cast<size_t>(max_send_scatter_gather_elements)) {
    direct_parts = m;
  } else if (first_part_direct <= kVerbsPacketSize) {
    direct_parts = 1;
    rdma_parts = m - 1;
  } else if (m <= MessageFormat::kMaxNumRdmaEntriesInHeader) {
    rdma_parts = m;
  } else {
    extended = true;
    rdma_parts = m + 1;
  }
  const size_t header_size = MessageFormat::HeaderSize(rdma_parts);
  sge_list_.assign(m + 1, ibv_sge{});
  packet_header_buffer_ =
      GetBufferPool()->AllocateView(static_cast<int64_t>(header_size));
  std::memset(packet_header_buffer_.memory(), 0, header_size);
  MessageFormat header(packet_header_buffer_.memory());
  header.SetVersion(MessageFormat::kVersion);
  header.SetFlags(extended ? MessageFormat::kFlagExtendedPartsTable : 0);
  header.set_packet_id(packet_id);
  header.set_response_number(response_number);
  header.set_num_rdma_parts(static_cast<uint16_t>(rdma_parts));
  SetDirectPart(0, packet_header_buffer_);
  total_size_ = MessageFormat::kSize;

  size_t rdma_part_no = 0;
  if (extended) {
    extended_rdma_parts_table_buffer_ =
        GetBufferPool()->AllocateView(static_cast<int64_t>(
            (rdma_parts - MessageFormat::kMaxNumRdmaEntriesInHeader) *
            MessageFormatRdmaEntry::kSize));
    if (!SetRdmaPart(0, extended_rdma_parts_table_buffer_)) {
      return Unexpected("Could not register the extended parts table for RDMA");
    }
    total_size_ += MessageFormatRdmaEntry::kSize;
    rdma_part_no = 1;
  }
  uint64_t total_rdma_data_size = 0;
  size_t direct_parts_to_add = direct_parts;
  for (size_t i = 0; i < m; ++i) {
    if (direct_parts_to_add > 0) {
      SetDirectPart(static_cast<int>(i + 1), views[i]);
      total_size_ += views[i].size();
      --direct_parts_to_add;
      continue;
    }
    if (!SetRdmaPart(rdma_part_no, views[i])) {
      return Unexpected("Could not register message memory for RDMA");
    }
    if (rdma_part_no < MessageFormat::kMaxNumRdmaEntriesInHeader) {
      total_size_ += MessageFormatRdmaEntry::kSize;
    }
    total_rdma_data_size += static_cast<uint64_t>(views[i].size());
    ++rdma_part_no;
  }
  header.set_total_rdma_data_size(total_rdma_data_size);
  has_rdma_parts_ = rdma_parts > 0;

  VN_CHECK(direct_parts_to_add == 0);
  VN_CHECK(rdma_part_no == rdma_parts);
  VN_CHECK(sge_list_size_ <= max_send_scatter_gather_elements)
      << sge_list_size_ << " " << max_send_scatter_gather_elements;
  VN_CHECK(total_size_ <= static_cast<int64_t>(kVerbsPacketSize))
      << total_size_;
  return true;
}

void SendMessageContext::SetDirectPart(int sge_no, const BufferView& view) {
  VN_CHECK(sge_no == sge_list_size_);
  ibv_sge& element = sge_list_[sge_no];
  element.addr = reinterpret_cast<uint64_t>(view.memory());
  element.length = static_cast<uint32_t>(view.size());
  element.lkey = LocalKey(view, context_id_);
  VN_CHECK(sge_list_[sge_no].length > 0) << sge_no;
  sge_list_size_ = sge_no + 1;
}

bool SendMessageContext::SetRdmaPart(size_t part_no, const BufferView& view) {
  std::unique_ptr<RemoteReadRegistration> registration =
      RemoteReadRegistration::Create(pd_, view);
  if (registration == nullptr) return false;
  MessageFormatRdmaEntry entry;
  entry.address = reinterpret_cast<uint64_t>(view.memory());
  entry.length = static_cast<uint32_t>(view.size());
  entry.rkey = registration->rkey();
  registrations_.push_back(std::move(registration));
  if (part_no < MessageFormat::kMaxNumRdmaEntriesInHeader) {
    VN_CHECK(MessageFormat::kSize +
                 (part_no + 1) * MessageFormatRdmaEntry::kSize <=
             static_cast<size_t>(packet_header_buffer_.size()));
    MessageFormat(packet_header_buffer_.memory()).SetEntry(part_no, entry);
  } else {
    const size_t offset =
        (part_no - MessageFormat::kMaxNumRdmaEntriesInHeader) *
        MessageFormatRdmaEntry::kSize;
    VN_CHECK(offset + MessageFormatRdmaEntry::kSize <=
             static_cast<size_t>(extended_rdma_parts_table_buffer_.size()));
    entry.Write(reinterpret_cast<uint8_t*>(
        extended_rdma_parts_table_buffer_.memory() + offset));
  }
  return true;
}

void SendMessageContext::SetQueuePairGeneration(QueuePairGeneration* generation,
                                                uint32_t qp_num) {
  VN_CHECK(queue_pair_generation_ == nullptr)
      << "qp=" << qp_num
      << "QueuePairGeneration of SendverbContext already set";
  queue_pair_generation_ = generation;
}

QueuePairGeneration* SendMessageContext::GetQueuePairGeneration() const {
  VN_CHECK(queue_pair_generation_ != nullptr)
      << "QueuePairGeneration of SendMessageContext not set";
  return queue_pair_generation_;
}

uint64_t SendMessageContext::GetTotalRdmaDataSize() const {
  return MessageFormat(packet_header_buffer_.memory()).total_rdma_data_size();
}

uint32_t SendMessageContext::GetPacketId() const {
  return MessageFormat(packet_header_buffer_.memory()).packet_id();
}

bool SendMessageContext::ShouldSendInline() const {
  const uint32_t limit = rdma_flags::MaxInlineData().Get();
  return limit != 0 && static_cast<int64_t>(limit) >= total_size_;
}

void SendMessageContext::Complete(int64_t generation_id) {
  if (callback_) {
    callback_({call_id_}, rpc::TransportInterface::SUCCESS, "", generation_id);
  }
}

void SendMessageContext::Fail(const std::string& text, int64_t generation_id) {
  if (callback_) {
    callback_({call_id_}, rpc::TransportInterface::FAILED, text, generation_id);
  }
}

SendingMultiPartMessageRegistry::SendingMultiPartMessageRegistry() {
  for (uint32_t id = AckId::ID_RANGE_OFFSET;
       id < AckId::ID_RANGE_OFFSET + AckId::kNumAckIds; ++id) {
    VN_CHECK(free_ids_queue_.push(id)) << "free_ids_queue_.Push(id)";
  }
  for (auto& slot : slots_) slot.store(nullptr);
}

SendingMultiPartMessageRegistry::~SendingMultiPartMessageRegistry() {
  for (auto& slot : slots_) delete slot.exchange(nullptr);
}

AckId SendingMultiPartMessageRegistry::Insert(SendMessageContext* context) {
  uint32_t id = 0;
  VN_CHECK(free_ids_queue_.pop(id)) << "free_ids_queue_.Pop(&id)";
  SendMessageContext* previous =
      slots_[id - AckId::ID_RANGE_OFFSET].exchange(context);
  VN_CHECK(previous == nullptr);
  return AckId::CreateForMessage(id);
}

std::unique_ptr<SendMessageContext> SendingMultiPartMessageRegistry::Remove(
    uint32_t ack_id_value) {
  const uint32_t id = ack_id_value & ~AckId::MESSAGE_FLAG;
  if (id < AckId::ID_RANGE_OFFSET ||
      id >= AckId::ID_RANGE_OFFSET + AckId::kNumAckIds) {
    return nullptr;
  }
  SendMessageContext* context =
      slots_[id - AckId::ID_RANGE_OFFSET].exchange(nullptr);
  if (context != nullptr) {
    VN_CHECK(free_ids_queue_.push(id)) << "free_ids_queue_.Push(id)";
  }
  return std::unique_ptr<SendMessageContext>(context);
}

void SendingMultiPartMessageRegistry::RemoveAll(
    const std::function<void(std::unique_ptr<SendMessageContext>)>& fail) {
  for (uint32_t index = 0; index < AckId::kNumAckIds; ++index) {
    SendMessageContext* context = slots_[index].exchange(nullptr);
    if (context == nullptr) continue;
    VN_CHECK(free_ids_queue_.push(index + AckId::ID_RANGE_OFFSET))
        << "free_ids_queue_.Push(index + ID_RANGE_OFFSET)";
    fail(std::unique_ptr<SendMessageContext>(context));
  }
}

}  // namespace varnelo
