// Copyright the libvarnelo authors.
//
// QueuePair's receive side: the receives a client posts, receive
// completions, the checks of every received packet, delivery in order,
// multi-part messages and the RDMA reads of their remote parts.

#include "rdma/queue_pair.h"

#include <cerrno>
#include <sstream>
#include <string>

#include "base/hex_dump.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"

namespace varnelo {
namespace {

std::string PacketText(const uint8_t* bytes, uint32_t byte_count) {
  std::ostringstream text;
  MessageFormat header(const_cast<uint8_t*>(bytes));
  text << "id=" << (byte_count >= 7 ? header.packet_id() : 0) << ","
       << ((bytes[0] & 0xf) == 0 ? "data" : "ack")
       << ",rdma=" << header.num_rdma_parts() << "x(";
  // The header may claim more entries than were received.
  for (size_t i = 0;
       i < header.num_rdma_parts() &&
       i < MessageFormat::kMaxNumRdmaEntriesInHeader &&
       MessageFormat::kSize + (i + 1) * MessageFormatRdmaEntry::kSize <=
           byte_count;
       ++i) {
    text << "+" << header.GetEntry(i).length << ",";
  }
  text << ")";
  return text.str();
}

}  // namespace

bool QueuePair::PostClientReceive(ClientReceiveSlot* slot) {
  VN_CHECK(!IsServer()) << "Server uses RequestLimiter on a SRQ";
  VN_CHECK(state_ == State::CONNECTED);
  BufferView buffer = GetBufferPool()->AllocateView(kVerbsPacketSize);
  ibv_sge sge{};
  sge.addr = reinterpret_cast<uint64_t>(buffer.memory());
  sge.length = static_cast<uint32_t>(buffer.size());
  sge.lkey = RegisteredBufferAllocator::IsRegistered(buffer.buffer())
                 ? RegisteredBufferAllocator::GetLocalKey(buffer.buffer(),
                                                          verbs_context_->id())
                 : RegisteredBufferAllocator::kNullLocalKey;
  ibv_recv_wr wr{};
  wr.wr_id = WorkRequestId(slot).raw();
  wr.sg_list = &sge;
  wr.num_sge = 1;
  generation_.Register(QueuePairGeneration::RECEIVE_VERBS_POSTED);
  slot->buffer = std::move(buffer);
  int error = EOPNOTSUPP;
  if (qp_->context->ops.post_recv != nullptr) {
    ibv_recv_wr* bad = nullptr;
    error = qp_->context->ops.post_recv(qp_, &wr, &bad);
  }
  if (error == 0) return true;
  VN_CHECK(error != ENOMEM)
      << "Unexpected receive queue full " << ToStringUnmutexed();
  VN_LOG(kLogError) << "qp=" << qp_num()
                    << ": Could not post recv WR: " << ErrnoToString(error)
                    << " " << ToStringUnmutexed();
  generation_.Unregister(QueuePairGeneration::RECEIVE_VERBS_POSTED);
  slot->buffer.Clear();
  return false;
}

void QueuePair::HandleClientReceiveCompletion(WorkRequestId id,
                                              ibv_wc_status status,
                                              int64_t immediate_data,
                                              uint32_t byte_count) {
  VN_CHECK(!IsServer());
  ClientReceiveSlot* slot = id.GetClientReceiveBuffer();
  BufferView buffer = slot->buffer;
  QueuePairGeneration* slot_generation = slot->generation;
  const int64_t g = generation_.generation_id();
  if (status != IBV_WC_SUCCESS) {
    slot->buffer.Clear();
    HandleError(id, status, g);
  } else {
    HandleSuccessfulReceiveCompletion(buffer, immediate_data, byte_count, g);
    ReaderLock lock(&mutex_);
    if (state_ == State::CONNECTED) {
      if (!PostClientReceive(slot)) {
        VN_LOG(kLogWarning)
            << "qp=" << qp_num() << ": Could not fill up receive "
            << ToStringUnmutexed();
      }
    } else {
      slot->buffer.Clear();
    }
  }
  buffer.Clear();
  slot_generation->Unregister(QueuePairGeneration::RECEIVE_VERBS_POSTED);
}

void QueuePair::HandleServerReceiveCompletion(WorkRequestId id,
                                              ibv_wc_status status,
                                              int64_t immediate_data,
                                              uint32_t byte_count) {
  VN_CHECK(IsServer());
  BufferView* buffer = id.GetServerReceiveBuffer();
  if (status != IBV_WC_SUCCESS) {
    HandleError(id, status, 0);
  } else {
    HandleSuccessfulReceiveCompletion(*buffer, immediate_data, byte_count, 0);
  }
  server_->ConsumeReceivedBuffer(buffer);
}

void QueuePair::ProtocolError(const std::string& text, int64_t generation) {
  VN_LOG(kLogError) << "qp=" << qp_num()
                    << ": protocol error, packet dropped: " << text;
  ReportErrorToTransport(text, generation);
}

void QueuePair::HandleSuccessfulReceiveCompletion(const BufferView& buffer,
                                                  int64_t immediate_data,
                                                  uint32_t byte_count,
                                                  int64_t generation) {
  if (immediate_data == 0) {
    metrics_->keep_alive_received.Increment();
    if (IsServer()) {
      ProtocolError("Received keep-alive as server", generation);
      return;
    }
    if (QueuePairTransportCallbacks* transport = transport_.load()) {
      transport->HandleReceivedMessage(
          rpc::TransportInterface::SUCCESS, "", BufferView(), BufferView(),
          BufferView(), generation,
          rpc::TransportInterface::NO_RESPONSE_NUMBER);
    }
    return;
  }
  if (immediate_data != AckId::NO_IMMEDIATE_DATA) {
    const AckId ack =
        AckId::FromImmediateData(static_cast<uint32_t>(immediate_data));
    if (ack.IsAck()) {
      if (byte_count != 0) {
        ProtocolError("byte_count == 0", generation);
        return;
      }
      std::unique_ptr<SendMessageContext> context =
          multi_part_registry_.Remove(ack.value());
      if (context == nullptr) {
        VN_LOG(kLogError) << "qp=" << qp_num() << ": received ACK packet for "
                          << "invalid ID " << ack.value();
        return;
      }
      QueuePairGeneration* posted_in = context->GetQueuePairGeneration();
      context->Complete(posted_in->generation_id());
      posted_in->UnregisterNonOwning(
          QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS);
      context.reset();
      ack_id_queue_.HandOn();
      return;
    }
  }
  // Receive buffers are kVerbsPacketSize long; a peer cannot claim more.
  if (byte_count > static_cast<uint64_t>(buffer.size()) ||
      !MessageFormat::IsValid(reinterpret_cast<const uint8_t*>(buffer.memory()),
                              byte_count)) {
    const uint32_t shown =
        std::min<uint32_t>(byte_count, static_cast<uint32_t>(buffer.size()));
    VN_LOG(kLogError) << "qp=" << qp_num() << ": Packet too short "
                      << PacketText(
                             reinterpret_cast<const uint8_t*>(buffer.memory()),
                             shown)
                      << " length=" << byte_count;
    ReportErrorToTransport("Packet too short qp=" + std::to_string(qp_num()),
                           generation);
    return;
  }
  metrics_->bytes_rx.IncrementBy(byte_count);
  MessageFormat header(buffer.memory());
  if (header.num_rdma_parts() == 0) {
    if (immediate_data != AckId::NO_IMMEDIATE_DATA) {
      ProtocolError(
          "Messages without RDMA are not acknowledged by ACK, but got "
          "something in immediate_data: " +
              std::to_string(AckId::FromImmediateData(
                                 static_cast<uint32_t>(immediate_data))
                                 .value()),
          generation);
      return;
    }
    HandleDirectOnlyMessage(header, buffer, byte_count, generation);
    return;
  }
  if (immediate_data == AckId::NO_IMMEDIATE_DATA) {
    ProtocolError(
        "Messages with RDMA parts need to be acknowledged with an ACK ID "
        "given in immediate data",
        generation);
    return;
  }
  const AckId ack =
      AckId::FromImmediateData(static_cast<uint32_t>(immediate_data));
  if (!ack.IsMessage() || !ack.HasValidId()) {
    ProtocolError("Invalid ACK ID " + std::to_string(ack.value()) +
                      " for message with RDMA parts",
                  generation);
    return;
  }
  HandleMultiPartMessage(ack, header, buffer, byte_count, generation);
}

void QueuePair::HandleDirectOnlyMessage(MessageFormat header,
                                        const BufferView& buffer,
                                        uint32_t byte_count,
                                        int64_t generation) {
  const uint64_t offset = header.GetDirectDataOffset();
  if (offset + RecordMarker::kSize > byte_count) {
    ProtocolError("Packet of " + std::to_string(byte_count) +
                      " bytes too short for a record marker",
                  generation);
    return;
  }
  const RecordMarker marker(buffer.memory() + offset);
  const uint64_t expected = offset + RecordMarker::kSize + marker.header_len() +
                            uint64_t{marker.message_length()} +
                            marker.data_length();
  if (byte_count != expected) {
    std::ostringstream text;
    text << "qp=" << qp_num() << ": Received bytes " << byte_count
         << " in packet "
         << PacketText(reinterpret_cast<const uint8_t*>(buffer.memory()),
                       byte_count)
         << " with marker " << marker << " refs "
         << buffer.buffer()->references();
    ProtocolError(
        text.str() + "\n" +
            HexDump(buffer.memory(), std::min<int64_t>(byte_count, 256)),
        generation);
    return;
  }
  const int64_t header_start =
      static_cast<int64_t>(offset + RecordMarker::kSize);
  BufferView rpc_header =
      buffer.CreateView(Range(header_start, marker.header_len()));
  BufferView message;
  if (marker.message_length() > 0) {
    message = buffer.CreateView(
        Range(header_start + marker.header_len(), marker.message_length()));
  }
  BufferView data;
  if (marker.data_length() > 0) {
    data = buffer.CreateView(
        Range(header_start + marker.header_len() + marker.message_length(),
              marker.data_length()));
  }
  DeliverMessage(header.packet_id(), rpc_header, message, data, generation,
                 header.response_number());
}

bool QueuePair::DeliverMessage(uint32_t packet_id, const BufferView& header,
                               const BufferView& message,
                               const BufferView& data, int64_t generation,
                               int32_t response_number) {
  if (!is_fifo_) {
    RouteMessage(header, message, data, generation, response_number);
    return true;
  }
  const int64_t sequence = UnwrapPacketId(packet_id, highest_sequence_.load());
  // The packet id is the peer's word. One far ahead would wait in the
  // sorter for predecessors that never come and, taken as the highest
  // seen, would shift every later id onto a position the sorter never
  // reaches: the queue pair would go silent.
  const int64_t delivered = delivered_sequence_.load();
  if (sequence > delivered + kMaxPacketsAhead) {
    ProtocolError("Packet id " + std::to_string(packet_id) + " lies " +
                      std::to_string(sequence - delivered) +
                      " messages beyond the last one delivered, more than " +
                      std::to_string(kMaxPacketsAhead),
                  generation);
    return false;
  }
  int64_t seen = highest_sequence_.load();
  while (sequence > seen &&
         !highest_sequence_.compare_exchange_weak(seen, sequence)) {
  }
  message_sorter_.AddResponse(sequence, [this, sequence, header, message, data,
                                         generation, response_number] {
    delivered_sequence_.store(sequence);
    RouteMessage(header, message, data, generation, response_number);
  });
  return true;
}

void QueuePair::RouteMessage(const BufferView& header,
                             const BufferView& message, const BufferView& data,
                             int64_t generation, int32_t response_number) {
  pbrpc::RPCHeader rpc_header;
  std::string reason;
  const pbrpc::ErrorType parsed =
      ParseRpcResponse(header, message, peer_name_, &rpc_header, &reason);
  if (parsed != 0) {
    VN_LOG(kLogError)
        << "qp=" << qp_num()
        << ": Could not parse header of received message, closing "
           "connection: "
        << reason << " (" << header.size() << "," << message.size() << ","
        << data.size() << ")"
        << ", data: "
        << HexDump(header.memory(), std::min<int64_t>(header.size(), 256));
    ReportErrorToTransport("Could not parse RPC header", generation);
    return;
  }
  if (rpc_header.message_type() != pbrpc::RPC_REQUEST) {
    if (IsServer()) {
      ProtocolError("Received response as server", generation);
      return;
    }
    if (response_number < 0) {
      ProtocolError("response_number >= 0", generation);
      return;
    }
    if (QueuePairTransportCallbacks* transport = transport_.load()) {
      transport->HandleReceivedMessage(rpc::TransportInterface::SUCCESS, "",
                                       header, message, data, generation,
                                       response_number);
    }
    return;
  }
  if (!IsServer()) {
    ProtocolError("Received request as client", generation);
    return;
  }
  if (!rpc_header.has_request_header()) {
    ProtocolError("rpc_header->has_request_header()", generation);
    return;
  }
  if (response_number != rpc::TransportInterface::NO_RESPONSE_NUMBER) {
    ProtocolError(
        "response_number == rpc::TransportInterface::NO_RESPONSE_NUMBER",
        generation);
    return;
  }
  const auto& request_header = rpc_header.request_header();
  server_->HandleRequest(
      this, header, message, data,
      data.size() + request_header.estimated_response_data_size_bytes(),
      request_header.has_shard_id(), request_header.shard_id());
}

void QueuePair::HandleMultiPartMessage(AckId ack, MessageFormat header,
                                       const BufferView& buffer,
                                       uint32_t byte_count,
                                       int64_t generation) {
  ReaderLock lock(&mutex_);
  if (state_ != State::CONNECTED) return;
  VN_CHECK(generation == generation_.generation_id());
  const uint64_t total = header.total_rdma_data_size();
  const size_t parts = header.num_rdma_parts();
  const bool extended = header.HasExtendedPartsTable();
  // Everything here is the peer's word: check it before allocating.
  if (total > kMaxReceivedRdmaDataSize) {
    ProtocolError("Message announces " + std::to_string(total) +
                      " bytes of RDMA parts, more than accepted",
                  generation);
    return;
  }
  if (extended && header.GetEntry(0).length !=
                      (parts - MessageFormat::kMaxNumRdmaEntriesInHeader) *
                          MessageFormatRdmaEntry::kSize) {
    ProtocolError("Extended parts table of wrong length " +
                      std::to_string(header.GetEntry(0).length),
                  generation);
    return;
  }
  const uint8_t* entries =
      reinterpret_cast<const uint8_t*>(buffer.memory()) + MessageFormat::kSize;
  const size_t header_entries = header.EntriesInHeader();
  uint64_t announced = 0;
  for (size_t i = extended ? 1 : 0; i < header_entries; ++i) {
    const uint32_t length = header.GetEntry(i).length;
    if (length == 0) {
      ProtocolError("sg->length > 0", generation);
      return;
    }
    announced += length;
  }
  if (announced > total || (!extended && announced != total)) {
    ProtocolError("RDMA parts of " + std::to_string(announced) +
                      " bytes disagree with the announced " +
                      std::to_string(total),
                  generation);
    return;
  }
  BufferView packet = buffer.CreateView(Range(0, byte_count));
  auto* context = new ReceiveMessageContext(
      this, &generation_, header.packet_id(), ack, header.response_number(),
      packet, static_cast<uint32_t>(parts));
  generation_.Register(
      QueuePairGeneration::RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS);
  context->SetReadTarget(
      GetBufferPool()->AllocateView(static_cast<int64_t>(total)));
  std::vector<RdmaReadEntry> reads;
  if (extended) {
    PrepareRemoteDataReads(context, entries + MessageFormatRdmaEntry::kSize,
                           MessageFormat::kMaxNumRdmaEntriesInHeader - 1,
                           &reads);
    const MessageFormatRdmaEntry table = header.GetEntry(0);
    RdmaReadEntry read;
    read.wr.wr_id = WorkRequestId(context, true).raw();
    read.wr.opcode = IBV_WR_RDMA_READ;
    read.wr.send_flags = IBV_SEND_SIGNALED;
    read.wr.num_sge = 1;
    read.wr.wr.rdma.remote_addr = table.address;
    read.wr.wr.rdma.rkey = table.rkey;
    const BufferView& table_buffer = context->GetExtendedPartsTable();
    read.sge.addr = reinterpret_cast<uint64_t>(table_buffer.memory());
    read.sge.length = table.length;
    read.sge.lkey =
        RegisteredBufferAllocator::IsRegistered(table_buffer.buffer())
            ? RegisteredBufferAllocator::GetLocalKey(table_buffer.buffer(),
                                                     verbs_context_->id())
            : RegisteredBufferAllocator::kNullLocalKey;
    metrics_->bytes_remote_read.IncrementBy(table.length);
    rdma_read_queue_.Post(read);
  } else {
    PrepareRemoteDataReads(context, entries, parts, &reads);
  }
  for (RdmaReadEntry& read : reads) rdma_read_queue_.Post(read);
}

bool QueuePair::PrepareRemoteDataReads(ReceiveMessageContext* context,
                                       const uint8_t* entries, size_t count,
                                       std::vector<RdmaReadEntry>* reads) {
  const BufferView& target = context->GetReadTarget();
  const uint32_t lkey = RegisteredBufferAllocator::IsRegistered(target.buffer())
                            ? RegisteredBufferAllocator::GetLocalKey(
                                  target.buffer(), verbs_context_->id())
                            : RegisteredBufferAllocator::kNullLocalKey;
  for (size_t i = 0; i < count; ++i) {
    const MessageFormatRdmaEntry entry = MessageFormatRdmaEntry::Read(
        entries + i * MessageFormatRdmaEntry::kSize);
    char* destination =
        entry.length > 0 ? context->ConsumeReadTarget(entry.length) : nullptr;
    if (destination == nullptr) return false;
    RdmaReadEntry read;
    read.wr.wr_id = WorkRequestId(context, false).raw();
    read.wr.opcode = IBV_WR_RDMA_READ;
    read.wr.send_flags = IBV_SEND_SIGNALED;
    read.wr.num_sge = 1;
    read.wr.wr.rdma.remote_addr = entry.address;
    read.wr.wr.rdma.rkey = entry.rkey;
    read.sge.addr = reinterpret_cast<uint64_t>(destination);
    read.sge.length = entry.length;
    read.sge.lkey = lkey;
    metrics_->bytes_remote_read.IncrementBy(entry.length);
    reads->push_back(read);
  }
  return true;
}

bool QueuePair::HandleExtendedMultiPartTable(ReceiveMessageContext* context) {
  ReaderLock lock(&mutex_);
  if (state_ != State::CONNECTED) return false;
  VN_CHECK(context->HasExtendedPartsTable());
  const BufferView& table = context->GetExtendedPartsTable();
  VN_CHECK(table.size() % static_cast<int64_t>(MessageFormatRdmaEntry::kSize) ==
           0);
  std::vector<RdmaReadEntry> reads;
  if (!PrepareRemoteDataReads(
          context, reinterpret_cast<const uint8_t*>(table.memory()),
          static_cast<size_t>(table.size()) / MessageFormatRdmaEntry::kSize,
          &reads)) {
    ProtocolError(
        "Extended parts table describes parts that do not fit the "
        "announced size",
        generation_.generation_id());
    return false;
  }
  for (RdmaReadEntry& read : reads) rdma_read_queue_.Post(read);
  return true;
}

void QueuePair::PostRdmaRead(RdmaReadEntry entry) {
  entry.wr.sg_list = &entry.sge;
  VN_CHECK(entry.wr.num_sge <= kMaxSendScatterGatherElements)
      << ": " << entry.wr.num_sge;
  const int error = PostSend(&entry.wr);
  if (error == 0) return;
  VN_CHECK(error != ENOMEM)
      << "Unexpected rdma queue full " << static_cast<void*>(this);
  VN_LOG(kLogError) << "qp=" << qp_num() << ": Could not post RDMA READ WR: "
                    << ErrnoToString(error);
  const WorkRequestId work_request_id(entry.wr.wr_id);
  VN_CHECK(work_request_id.GetType() == WorkRequestId::Type::RDMA_DATA_READ ||
           work_request_id.GetType() ==
               WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  rdma_read_queue_.HandOn();
  work_request_id.GetReceiveMessageContext()->RecordReadFailure(
      work_request_id.GetType() ==
      WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
}

void QueuePair::HandleRdmaReadCompletion(WorkRequestId id,
                                         ibv_wc_status status) {
  rdma_read_queue_.HandOn();
  ReceiveMessageContext* context = id.GetReceiveMessageContext();
  const bool table =
      id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ;
  if (status != IBV_WC_SUCCESS) {
    HandleError(id, status, generation_.generation_id());
    context->RecordReadFailure(table);
  } else if (!table) {
    context->RecordReadSuccess(false);
  } else if (HandleExtendedMultiPartTable(context)) {
    context->RecordReadSuccess(true);
  } else {
    context->RecordReadFailure(true);
  }
}

}  // namespace varnelo
