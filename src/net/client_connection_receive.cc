// Copyright the libvarnelo authors.
//
// The receive path of rpc::ClientConnection (client_connection.h): record
// markers, the header and message of each frame, the data of a frame into
// its request's sink or a pool buffer, and the response's completion.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "net/buffer_pool.h"
#include "net/client.h"
#include "net/client_connection.h"
#include "net/client_connection_internal.h"
#include "net/client_request.h"
#include "net/connection_epoch.h"
#include "net/connection_metrics.h"
#include "net/endpoint_monitor.h"
#include "net/memory_bandwidth_monitor.h"
#include "net/monitored_endpoint.h"
#include "net/record_marker.h"
#include "net/rpc_client_metrics.h"
#include "net/rpc_frame.h"
#include "rpc/common/secret_replace_printer.h"
#include "time/clock.h"

namespace varnelo::rpc {

void ClientConnection::ReadRecordMarker() {
  if (!has_endpoint_) return;
  RegisterAsyncOperation(1);
  const int64_t generation = generation_;
  if (ReadAheadBytes() >= RecordMarker::kSize) {
    // Already read with an earlier frame: go on in a handler of its own,
    // so that a burst of coalesced frames neither recurses nor keeps the
    // loop from its other connections.
    asio::post(*io_context_, [self = shared_from_this(), generation] {
      self->PostReadRecordMarker(std::error_code(), 0, generation);
    });
    return;
  }
  // The partial marker moves to the front, leaving the most room behind it.
  const size_t have = ReadAheadBytes();
  if (have > 0 && read_ahead_begin_ > 0) {
    std::memmove(read_ahead_.data(), read_ahead_.data() + read_ahead_begin_,
                 have);
  }
  read_ahead_begin_ = 0;
  read_ahead_end_ = have;
  channel_->async_read_some(
      asio::buffer(read_ahead_.data() + have, read_ahead_.size() - have),
      [self = shared_from_this(), generation](const std::error_code& error,
                                              size_t read) {
        self->PostReadRecordMarker(error, read, generation);
      });
}

void ClientConnection::PostReadRecordMarker(const std::error_code& error,
                                            size_t bytes_read,
                                            int64_t generation) {
  UnregisterAsyncOperation();
  VN_CHECK(state() == ACTIVE || state() == IDLE || IsInDrainState())
      << "connection_state_.get() == ACTIVE || connection_state_.get() == "
         "IDLE || IsInDrainState() "
      << error.message();
  VN_CHECK(receive_hdr_.empty()) << "receive_hdr_.empty() " << error.message();
  VN_CHECK(receive_msg_.empty()) << "receive_msg_.empty() " << error.message();
  VN_CHECK(receive_data_.empty())
      << "receive_data_.empty() " << error.message();
  if (generation != generation_) return;
  if (error == asio::error::eof) {
    Close(pbrpc::NETWORK_ERROR, "Connection lost while reading record marker");
    return;
  }
  if (error == asio::error::operation_aborted || IsInDrainState()) return;
  if (error) {
    Reset(pbrpc::NETWORK_ERROR,
          "could not read record marker in response from '" + host_and_port_ +
              "': " + error.message());
    return;
  }
  VN_CHECK(bytes_read <= read_ahead_.size() - read_ahead_end_)
      << "read " << bytes_read << " past the read-ahead buffer";
  read_ahead_end_ += bytes_read;
  if (ReadAheadBytes() < RecordMarker::kSize) {
    // A marker cut short by the network: wait for the rest.
    ReadRecordMarker();
    return;
  }
  const char* marker_bytes = read_ahead_.data() + read_ahead_begin_;
  read_ahead_begin_ += RecordMarker::kSize;
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(RecordMarker::kSize);
  const RecordMarker marker(marker_bytes);
  if (marker.version() != 0) {
    std::string text =
        "Invalid record marker received, closing connection to server.";
    if (std::string_view(marker_bytes, 4) == "HTTP") {
      text += " HTTP protocol detected: probably talking to wrong port.";
    }
    VN_LOG(kLogError) << text;
    GetRpcClientMetrics().dropped_connections.Increment();
    Reset(pbrpc::NETWORK_ERROR,
          "could not read record marker in response from '" + host_and_port_ +
              "': invalid version " + std::to_string(marker.version()));
    return;
  }
  if (marker.frame_length() == 0) {
    keep_alive_time_ns_ = client_connection_internal::NowCoarseNanos();
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->OnResponseReceived(/*interim=*/true);
    }
    GetRpcClientMetrics().keep_alive_received.Increment();
    ReadRecordMarker();
    return;
  }
  // Nothing is allocated for a frame that no response may be.
  try {
    CheckReceivedRecordMarker(marker);
    VN_THROW_UNLESS(marker.header_len() >= kChecksumRecordSize,
                    "header of " << marker.header_len()
                                 << " bytes cannot hold its checksum");
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Refusing response from '" << host_and_port_
                      << "' with record marker " << marker << ": " << e.what();
    GetRpcClientMetrics().dropped_connections.Increment();
    Reset(pbrpc::NETWORK_ERROR, "invalid record marker in response from '" +
                                    host_and_port_ + "': " + e.what());
    return;
  }
  BeginBusy(&busy_reading_);
  BufferPool* pool = GetBufferPool();
  receive_hdr_ = pool->AllocateView(marker.header_len());
  if (marker.message_length() != 0) {
    receive_msg_ = pool->AllocateView(marker.message_length());
  }
  receive_data_length_ = marker.data_length();
  const int64_t total = static_cast<int64_t>(marker.frame_length());
  GetConnectionMetrics().bytes_rx.IncrementBy(total);
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(total);
  // Header and message come first, the data after them: the header's call
  // id tells where the data goes (ReceiveData).
  AbstractSocketChannel::ReadBufferList rest;
  TakeFromReadAhead({&receive_hdr_, &receive_msg_}, &rest);
  RegisterAsyncOperation(1);
  if (rest.empty()) {
    PostReadHeaderAndMessage(std::error_code(), generation);
    return;
  }
  channel_->async_read(rest,
                       [self = shared_from_this(), generation](
                           const std::error_code& error, size_t /*read*/) {
                         self->PostReadHeaderAndMessage(error, generation);
                       });
}

void ClientConnection::TakeFromReadAhead(
    std::initializer_list<BufferView*> parts,
    AbstractSocketChannel::ReadBufferList* rest) {
  // What came with the marker is copied out of the read-ahead (a small
  // frame whole, a large one's first bytes); the rest is read straight
  // into the frame's own buffers.
  for (BufferView* part : parts) {
    if (part->empty()) continue;
    const int64_t taken =
        std::min(part->size(), static_cast<int64_t>(ReadAheadBytes()));
    if (taken > 0) {
      part->CopyIn(Range(0, taken), read_ahead_.data() + read_ahead_begin_);
      read_ahead_begin_ += static_cast<size_t>(taken);
    }
    if (taken < part->size()) {
      rest->push_back(asio::buffer(part->memory() + taken,
                                   static_cast<size_t>(part->size() - taken)));
    }
  }
}

bool ClientConnection::ReceiveFailed(const std::error_code& error,
                                     int64_t generation) {
  VN_CHECK(state() == ACTIVE || state() == IDLE || IsInDrainState())
      << "connection_state_.get() == ACTIVE || connection_state_.get() == "
         "IDLE || IsInDrainState() "
      << error.message();
  if (generation != generation_) {
    ClearReceiveViews();
    return true;
  }
  if (error == asio::error::eof) {
    ClearReceiveViews();
    Close(pbrpc::NETWORK_ERROR, "Connection lost while reading message");
    return true;
  }
  if (error == asio::error::operation_aborted || IsInDrainState()) {
    ClearReceiveViews();
    return true;
  }
  if (error) {
    ClearReceiveViews();
    Reset(pbrpc::NETWORK_ERROR, "could not read response from '" +
                                    host_and_port_ + "': " + error.message());
    return true;
  }
  return false;
}

void ClientConnection::PostReadHeaderAndMessage(const std::error_code& error,
                                                int64_t generation) {
  UnregisterAsyncOperation();
  if (ReceiveFailed(error, generation)) {
    EndBusy(&busy_reading_);
    return;
  }
  std::string reason;
  const pbrpc::ErrorType result = ParseRpcResponse(
      receive_hdr_, receive_msg_, host_and_port_, &receive_header_, &reason);
  if (result != 0) {
    EndBusy(&busy_reading_);
    ClearReceiveViews();
    Reset(result, reason);
    return;
  }
  receive_hdr_.Clear();
  if (receive_data_length_ == 0) {
    RegisterAsyncOperation(1);
    PostReadMessage(std::error_code(), generation);
    return;
  }
  ReceiveData(generation);
}

void ClientConnection::ReceiveData(int64_t generation) {
  const int64_t length = static_cast<int64_t>(receive_data_length_);
  // The request's own memory takes the data of a final answer; an error
  // or interim answer, or one nobody waits for, takes a pool buffer.
  ResponseDataSink* sink = nullptr;
  bool final_answer = false;
  if (!receive_header_.interim_response() &&
      !receive_header_.has_error_response()) {
    ClientRequest* request = FindRequestInFlight(receive_header_.call_id());
    if (request != nullptr) sink = request->data_sink();
    final_answer = request != nullptr;
  }
  if (sink != nullptr) {
    receive_data_ = sink->DataDestination(length);
    if (receive_data_.size() == length && receive_data_.memory() != nullptr) {
      receive_sink_ = sink;
      receive_sink_call_id_ = receive_header_.call_id();
    } else {
      receive_data_.Clear();
    }
  }
  if (receive_sink_ == nullptr) {
    // The final answer of a call is read in full: its pages had better be
    // there before the receive copies into them. Anything else, or more
    // than a pooled buffer holds, is left to fault in as it arrives, so
    // that a peer announcing data it never sends costs address space only.
    const bool fill = final_answer && length <= kLargestPooledSize;
    receive_data_ = GetBufferPool()->AllocateView(
        length, BufferAllocationOptions{.written_in_full = fill});
  }
  AbstractSocketChannel::ReadBufferList rest;
  TakeFromReadAhead({&receive_data_}, &rest);
  receive_data_received_ =
      length - (rest.empty() ? 0 : static_cast<int64_t>(rest[0].size()));
  ReadDataStep(generation);
}

void ClientConnection::ReadDataStep(int64_t generation) {
  const int64_t length = receive_data_.size();
  if (receive_sink_ != nullptr && receive_data_received_ > 0) {
    receive_sink_->DataArrived(receive_data_received_);
  }
  if (receive_sink_ != nullptr) TakeArrivedSinkData();
  RegisterAsyncOperation(1);
  if (receive_data_received_ == length) {
    PostReadMessage(std::error_code(), generation);
    return;
  }
  // A sink looks at each part as it lands, while the peer sends the next;
  // a pool buffer takes the rest in one read.
  const int64_t step =
      receive_sink_ == nullptr
          ? length - receive_data_received_
          : std::min(kSinkStepSize, length - receive_data_received_);
  AbstractSocketChannel::ReadBufferList part{
      asio::buffer(receive_data_.memory() + receive_data_received_,
                   static_cast<size_t>(step))};
  channel_->async_read(part,
                       [self = shared_from_this(), generation, step](
                           const std::error_code& error, size_t /*read*/) {
                         self->PostReadDataStep(error, generation, step);
                       });
}

void ClientConnection::TakeArrivedSinkData() {
  // A trip through the loop per part costs about half as much again as
  // the copy of its bytes; what the socket already holds is taken here.
  // Only bare bytes: a TLS record counted as there may still be
  // incomplete, and its read would block the loop. Any failure is left to
  // the asynchronous read that follows, which reports it as always.
  if (!bare_channel_) return;
  const int64_t length = receive_data_.size();
  int64_t budget = kMaxDataTakenPerTurn;
  while (receive_data_received_ < length && budget > 0) {
    std::error_code error;
    const int64_t available = static_cast<int64_t>(channel_->available(error));
    if (error || available <= 0) return;
    const int64_t want = std::min(
        {available, kSinkStepSize, budget, length - receive_data_received_});
    const size_t read = channel_->read_some(
        asio::buffer(receive_data_.memory() + receive_data_received_,
                     static_cast<size_t>(want)),
        error);
    if (error || read == 0) return;
    receive_data_received_ += static_cast<int64_t>(read);
    budget -= static_cast<int64_t>(read);
    receive_sink_->DataArrived(receive_data_received_);
  }
}

void ClientConnection::PostReadDataStep(const std::error_code& error,
                                        int64_t generation, int64_t step) {
  UnregisterAsyncOperation();
  if (ReceiveFailed(error, generation)) {
    EndBusy(&busy_reading_);
    return;
  }
  receive_data_received_ += step;
  ReadDataStep(generation);
}

ClientConnection::RequestTable::iterator ClientConnection::LookUpRequest(
    uint32_t call_id) {
  AdoptDirectWrites();
  auto it = request_table_.find(call_id);
  if (it == request_table_.end()) {
    // The writer's flag travels beside its bytes, not with them: before a
    // call id counts as unknown, the list itself is asked.
    AdoptDirectWrites(/*look_under_lock=*/true);
    it = request_table_.find(call_id);
  }
  return it;
}

ClientRequest* ClientConnection::FindRequestInFlight(uint32_t call_id) {
  auto it = LookUpRequest(call_id);
  if (it == request_table_.end() || pending_calls_.count(call_id) == 0) {
    return nullptr;
  }
  return it->second.get();
}

void ClientConnection::PostReadMessage(const std::error_code& error,
                                       int64_t generation) {
  UnregisterAsyncOperation();
  EndBusy(&busy_reading_);
  if (ReceiveFailed(error, generation)) return;
  const int64_t receive_time_ns = Clock::Get()->NowSteadyNanos();
  pbrpc::RPCHeader header = std::move(receive_header_);
  receive_header_.Clear();
  receive_sink_ = nullptr;
  const uint32_t call_id = header.call_id();
  auto it = LookUpRequest(call_id);
  if (it != request_table_.end() && pending_calls_.count(call_id) == 0) {
    // Answered before it was written: the peer answers what it never got.
    ClearReceiveViews();
    Reset(pbrpc::NETWORK_ERROR, "Received response " + std::to_string(call_id) +
                                    " for a request not sent yet from " +
                                    Describe());
    return;
  }
  if (it != request_table_.end()) {
    HandleResponse(header, receive_time_ns);
  } else if (!HandleUnknownResponse(header)) {
    return;
  }
  ClearReceiveViews();
  ReadRecordMarker();
}

void ClientConnection::HandleResponse(const pbrpc::RPCHeader& header,
                                      int64_t receive_time_ns) {
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  const uint32_t call_id = header.call_id();
  auto it = request_table_.find(call_id);
  std::shared_ptr<ClientRequest> request = it->second;
  keep_alive_time_ns_ = client_connection_internal::NowCoarseNanos();
  const bool interim = header.interim_response();
  if (monitored_endpoint_ != nullptr) {
    monitored_endpoint_->OnResponseReceived(interim);
  }
  std::vector<BufferView> data;
  if (!receive_data_.empty()) data.push_back(std::move(receive_data_));
  if (interim) {
    metrics.interim_responses.Increment();
    if (!request->interim_response_received()) {
      metrics.streaming_rpcs_in_flight.IncrementBy(1);
      request->SetInterimResponseReceived();
    }
    request->callback()->OnInterimResponse(header, std::move(receive_msg_),
                                           std::move(data),
                                           /*run_inline=*/false);
    return;
  }
  metrics.rpcs_in_flight.DecrementBy(1);
  metrics.request_roundtrip_latency.Add(
      receive_time_ns - request->send_time_ns(), 1);
  if (request->interim_response_received()) {
    metrics.streaming_rpcs_in_flight.DecrementBy(1);
  }
  // Out of the table before the callback: whatever happens next finds the
  // request done.
  VN_CHECK(pending_calls_.erase(call_id) == 1)
      << "pending_calls_.erase(call_id) == 1";
  request_table_.erase(it);
  if (header.has_error_response()) {
    request->callback()->OnFailure(header.error_response(),
                                   /*run_inline=*/false, /*from_server=*/true);
  } else {
    if (monitored_endpoint_ != nullptr) {
      // The first answer proves that a run of the service took this
      // channel: from here on the channel's number stands for that run.
      if (connection_number_ == 0) connection_number_ = NewConnectionNumber();
      RecordAnswer(answered_.get(), request->connection_epoch().newest_at_send);
      request->SetAnsweringConnection(monitored_endpoint_, connection_number_,
                                      answered_);
    }
    request->callback()->Finish(header, std::move(receive_msg_),
                                std::move(data), /*run_inline=*/false);
  }
}

bool ClientConnection::HandleUnknownResponse(const pbrpc::RPCHeader& header) {
  const uint32_t call_id = header.call_id();
  endpoint_monitor_->RefreshTcpStatistics();
  std::string tcp_information = TcpInformation("");
  if (!tcp_information.empty()) tcp_information = "(" + tcp_information + ")";
  const std::string description = Describe();
  const std::string response = ToShortTextRedacted(header);
  std::ostringstream text;
  text << " from '" << host_and_port_ << "' (call id = " << call_id
       << "). in-flight: " << pending_calls_.size()
       << " pending: " << requests_to_send_.size() << " on-socket: "
       << client_connection_internal::JoinCallIds(requests_being_written_)
       << " " << description << tcp_information << " response: " << response;
  if (pending_calls_.count(call_id) != 0) {
    // Failed or cancelled here before its response came.
    VN_LOG(kLogInfo) << "Received response for probably cancelled request"
                     << text.str();
    GetRpcClientMetrics().unknown_request_probably_cancelled.Increment();
    pending_calls_.erase(call_id);
    if (monitored_endpoint_ != nullptr)
      monitored_endpoint_->OnRequestFinished();
    GetRpcClientMetrics().rpcs_in_flight.DecrementBy(1);
    return true;
  }
  VN_LOG(kLogWarning) << "Received response for unknown request" << text.str();
  client_->RegisterUnknownResponse(call_id, description, tcp_information,
                                   response);
  ClearReceiveViews();
  Reset(pbrpc::NETWORK_ERROR, "Received response " + std::to_string(call_id) +
                                  " for unknown request from " + description);
  return false;
}

void ClientConnection::ClearReceiveViews() {
  receive_hdr_.Clear();
  receive_msg_.Clear();
  receive_data_.Clear();
  receive_header_.Clear();
  receive_data_length_ = 0;
  receive_data_received_ = 0;
  receive_sink_ = nullptr;
  receive_sink_call_id_.reset();
}

}  // namespace varnelo::rpc
