// Copyright the libvarnelo authors.

#include "net/transport_asio_implementation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "net/buffer_pool.h"
#include "net/connection_metrics.h"
#include "net/memory_bandwidth_monitor.h"
#include "net/record_marker.h"
#include "net/ssl_socket_channel.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "time/sleep.h"

namespace varnelo::rpc {

namespace {

GlobalConstant<unsigned int> chunk_read_size(
    "transport_asio_chunk_read_size", 4000,
    "Size of a chunk read buffer. This will be used to read multiple messages "
    "at once if possible.");

constexpr int kClosePolls = 500000;
constexpr int64_t kClosePollMicros = 10;
constexpr char kConnectionClosed[] = "Connection closed";
const char kEmptyRecordMarker[RecordMarker::kSize] = {};

int64_t NowNanos() { return Clock::Get()->SteadyNanos(); }

int64_t ChunkSize() {
  return std::max<int64_t>(RecordMarker::kSize, chunk_read_size.Get());
}

// The error text of a resolver, connect or read failure.
TransportInterface::TransportError ErrorKind(const std::error_code& ec) {
  return IsTlsError(ec) ? TransportInterface::TLS_FAILURE
                        : TransportInterface::FAILED;
}

std::string ErrorText(const std::error_code& ec) {
  return IsTlsError(ec) ? DescribeTlsError(ec) : ec.message();
}

}  // namespace

// One channel and what belongs to it: the generation it was installed
// under and its write queue.
struct Link {
  Link(std::shared_ptr<AbstractSocketChannel> channel, int32_t generation)
      : channel(std::move(channel)), generation(generation) {}

  struct PendingWrite {
    std::vector<asio::const_buffer> buffers;
    // Keep the requests' buffers alive until written.
    TransportInterface::Requests requests;
    TransportInterface::CallIds call_ids;
    // Empty for a keep-alive marker.
    TransportInterface::SendCallback callback;
  };

  const std::shared_ptr<AbstractSocketChannel> channel;
  const int32_t generation;
  // Whether blocking writes may run beside the asynchronous reads: not on
  // an encrypted TLS channel. Set once connected.
  std::atomic<bool> blocking_writes{false};
  Mutex write_mu;
  bool writing GUARDED_BY(write_mu) = false;
  std::deque<PendingWrite> queue GUARDED_BY(write_mu);
};

// One AsyncConnect: reported exactly once, by the connect's completion or
// by its time-out, whichever comes first.
struct ConnectAttempt {
  TransportInterface::ConnectCallback callback;
  TransportInterface::ResolvedCallback resolved;
  std::shared_ptr<Link> link;
  std::atomic<bool> reported{false};
};

// Where the read loop of one channel stands.
struct ReadState {
  std::shared_ptr<Link> link;
  BufferView chunk;
  int64_t fill = 0;
  int64_t offset = 0;
};

class TransportAsioImplementation::Core
    : public std::enable_shared_from_this<TransportAsioImplementation::Core> {
 public:
  Core(std::shared_ptr<AsioService> service, const TargetDescriptor& target,
       int connect_timeout_s)
      : service_(std::move(service)),
        host_(target.host()),
        port_(target.port()),
        traffic_encryption_(target.encrypt_traffic()),
        connect_timeout_s_(connect_timeout_s),
        io_context_(service_->NextIoContext()),
        resolver_(io_context_),
        connect_timer_(io_context_) {}

  // Second step of construction: needs shared_from_this for nothing, but
  // the channel may fail to be made.
  void InstallFirstChannel() {
    MutexLock lock(&mu_);
    SetChannelUnmutexed(MakeChannelUnmutexed(), 0);
  }

  void SetReceiveHandler(ReceiveHandler handler) {
    receive_handler_ = std::move(handler);
  }

  void AsyncConnect(ConnectCallback connect_callback,
                    ResolvedCallback resolved_callback);
  void SendRequest(const CallIds& call_ids, const Requests& requests,
                   SendCallback send_callback, bool sync);
  Expected<void> SendEmptyRPC();
  void AsyncReset(int64_t* generation, const CompletionCallback& callback);
  // Final. With `silence`, no callback runs once it returns.
  void Close(bool silence);

  std::string GetTargetString() const {
    return host_ + ":" + std::to_string(port_);
  }
  Expected<std::string> GetEndpointAddress();
  Expected<unsigned short> GetEndpointPort();
  template <typename T, typename Query>
  Expected<T> AskChannel(Query query);

 private:
  std::shared_ptr<AbstractSocketChannel> MakeChannelUnmutexed() REQUIRES(mu_);
  void SetChannelUnmutexed(std::shared_ptr<AbstractSocketChannel> channel,
                           int32_t generation) REQUIRES(mu_);
  void ConnectToEndpoint(const std::shared_ptr<ConnectAttempt>& attempt,
                         const std::error_code& ec,
                         const asio::ip::tcp::resolver::results_type& results,
                         size_t index, int64_t start_ns);
  void HandleConnect(const std::shared_ptr<ConnectAttempt>& attempt,
                     const std::error_code& ec,
                     const asio::ip::tcp::resolver::results_type& results,
                     size_t index, int64_t start_ns);
  void ConnectTimeoutHandler(const std::shared_ptr<ConnectAttempt>& attempt,
                             const std::error_code& ec);
  void ReportConnect(const std::shared_ptr<ConnectAttempt>& attempt,
                     TransportError error, const std::string& text);

  void StartWrite(const std::shared_ptr<Link>& link, Link::PendingWrite write);
  void FinishSend(const std::shared_ptr<Link>& link,
                  const Link::PendingWrite& write, const std::error_code& ec);
  void WriteNext(const std::shared_ptr<Link>& link);

  void ReadChunks(const std::shared_ptr<Link>& link);
  void StartRead(std::shared_ptr<ReadState> state);
  void PostReadChunk(const std::shared_ptr<ReadState>& state,
                     const std::error_code& ec, size_t bytes);
  void PostReadFrame(const std::shared_ptr<ReadState>& state, BufferView frame,
                     const RecordMarker& marker, const std::error_code& ec);
  void ReportReadError(const std::shared_ptr<Link>& link, TransportError error,
                       const std::string& text);
  void DeliverMessage(const std::shared_ptr<Link>& link,
                      const BufferView& header, const BufferView& message,
                      const BufferView& data);

  void StartAsyncOperation() { outstanding_.fetch_add(1); }
  void FinishAsyncOperation() {
    const int32_t old_outstanding = outstanding_.fetch_sub(1);
    VN_CHECK(old_outstanding > 0) << "old_outstanding " << old_outstanding;
  }
  bool Silent() const { return silent_.load(); }

  const std::shared_ptr<AsioService> service_;
  const std::string host_;
  const uint16_t port_;
  const bool traffic_encryption_;
  const int connect_timeout_s_;
  // The service's loop that runs every socket, timer and handler of this
  // transport: its completions never wait for another thread.
  asio::io_context& io_context_;
  ReceiveHandler receive_handler_;

  Mutex mu_;
  asio::ip::tcp::resolver resolver_ GUARDED_BY(mu_);
  std::shared_ptr<asio::ip::tcp::endpoint> endpoint_ GUARDED_BY(mu_);
  asio::steady_timer connect_timer_ GUARDED_BY(mu_);
  // The attempt whose time-out is armed; an expiry for any other is stale.
  std::shared_ptr<ConnectAttempt> timed_attempt_ GUARDED_BY(mu_);
  std::shared_ptr<Link> link_ GUARDED_BY(mu_);
  // Why there is no channel, when making one failed.
  std::string channel_error_ GUARDED_BY(mu_);

  std::atomic<bool> closed_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int32_t> outstanding_{0};
  std::atomic<int32_t> reset_generation_{0};
};

std::shared_ptr<AbstractSocketChannel>
TransportAsioImplementation::Core::MakeChannelUnmutexed() {
  try {
    channel_error_.clear();
    return service_->CreateChannel(traffic_encryption_, host_, io_context_);
  } catch (const std::exception& e) {
    channel_error_ = e.what();
    VN_LOG(kLogError) << "Cannot make a channel to " << GetTargetString()
                      << ": " << channel_error_;
    return nullptr;
  }
}

void TransportAsioImplementation::Core::SetChannelUnmutexed(
    std::shared_ptr<AbstractSocketChannel> channel, int32_t generation) {
  std::shared_ptr<Link> previous = std::move(link_);
  if (channel != nullptr) {
    link_ = std::make_shared<Link>(std::move(channel), generation);
  }
  if (previous == nullptr) return;
  previous->channel->close();
  // Handlers of the old channel hold it themselves; this only lets it go
  // on an I/O thread rather than under the caller's lock.
  StartAsyncOperation();
  asio::post(io_context_, [self = shared_from_this(),
                           previous = std::move(previous)]() mutable {
    previous.reset();
    self->FinishAsyncOperation();
  });
}

void TransportAsioImplementation::Core::ReportConnect(
    const std::shared_ptr<ConnectAttempt>& attempt, TransportError error,
    const std::string& text) {
  if (attempt->reported.exchange(true)) return;
  if (Silent()) return;
  attempt->callback(error, text);
}

void TransportAsioImplementation::Core::AsyncConnect(
    ConnectCallback connect_callback, ResolvedCallback resolved_callback) {
  StartAsyncOperation();
  auto attempt = std::make_shared<ConnectAttempt>();
  attempt->callback = std::move(connect_callback);
  attempt->resolved = std::move(resolved_callback);
  if (closed_) {
    ReportConnect(attempt, ABORTED, kConnectionClosed);
    FinishAsyncOperation();
    return;
  }
  const int64_t start_ns = NowNanos();
  MutexLock lock(&mu_);
  attempt->link = link_;
  resolver_.async_resolve(
      host_, std::to_string(port_),
      [self = shared_from_this(), attempt, start_ns](
          const std::error_code& ec,
          const asio::ip::tcp::resolver::results_type& results) {
        self->ConnectToEndpoint(attempt, ec, results, 0, start_ns);
      });
}

void TransportAsioImplementation::Core::ConnectToEndpoint(
    const std::shared_ptr<ConnectAttempt>& attempt, const std::error_code& ec,
    const asio::ip::tcp::resolver::results_type& results, size_t index,
    int64_t start_ns) {
  GetConnectionMetrics().dns_resolve_latency.Add(NowNanos() - start_ns, 1);
  if (ec) {
    if (IsTlsError(ec)) {
      ReportConnect(attempt, TLS_FAILURE, DescribeTlsError(ec));
    } else {
      ReportConnect(attempt, FAILED, "Connection failed " + ec.message());
    }
    FinishAsyncOperation();
    return;
  }
  if (results.empty() || index >= results.size()) {
    ReportConnect(attempt, FAILED, "Cannot resolve hostname");
    FinishAsyncOperation();
    return;
  }
  auto it = results.begin();
  std::advance(it, index);
  const asio::ip::tcp::endpoint endpoint = it->endpoint();
  std::shared_ptr<Link> link;
  std::string no_channel;
  {
    MutexLock lock(&mu_);
    link = link_;
    if (link == nullptr) no_channel = channel_error_;
    endpoint_ = std::make_shared<asio::ip::tcp::endpoint>(endpoint);
    if (link != nullptr && !closed_ && link == attempt->link) {
      const auto timeout =
          std::chrono::seconds(std::max(0, connect_timeout_s_));
      connect_timer_.expires_after(timeout);
      timed_attempt_ = attempt;
      connect_timer_.async_wait(
          [self = shared_from_this(), attempt](const std::error_code& wait) {
            self->ConnectTimeoutHandler(attempt, wait);
          });
    }
  }
  if (link == nullptr || closed_ || link != attempt->link) {
    {
      MutexLock lock(&mu_);
      if (timed_attempt_ == attempt) {
        connect_timer_.cancel();
        timed_attempt_.reset();
      }
    }
    if (!no_channel.empty() && !closed_) {
      ReportConnect(attempt, traffic_encryption_ ? TLS_FAILURE : FAILED,
                    no_channel);
    } else if (link != attempt->link && !closed_) {
      ReportConnect(attempt, ABORTED, "Connection aborted");
    } else {
      ReportConnect(attempt, ABORTED, kConnectionClosed);
    }
    FinishAsyncOperation();
    return;
  }
  if (attempt->resolved && !Silent()) attempt->resolved();
  // The connect opens the channel's socket here and now; the address
  // queries read that socket under mu_, so it opens under mu_ too. The
  // completion never runs inside async_connect.
  MutexLock lock(&mu_);
  link->channel->async_connect(
      endpoint, [self = shared_from_this(), attempt, results, index,
                 start_ns](const std::error_code& connected) {
        self->HandleConnect(attempt, connected, results, index, start_ns);
      });
}

void TransportAsioImplementation::Core::HandleConnect(
    const std::shared_ptr<ConnectAttempt>& attempt, const std::error_code& ec,
    const asio::ip::tcp::resolver::results_type& results, size_t index,
    int64_t start_ns) {
  GetConnectionMetrics().tcp_connect_latency.Add(NowNanos() - start_ns, 1);
  bool current = false;
  {
    MutexLock lock(&mu_);
    // An expired wait cannot be cancelled any more; clearing the armed
    // attempt makes its handler find nothing to time out.
    if (timed_attempt_ == attempt) {
      connect_timer_.cancel();
      timed_attempt_.reset();
    }
    current = link_ == attempt->link;
  }
  const std::shared_ptr<Link>& link = attempt->link;
  if (attempt->reported) {
    // Timed out meanwhile: the owner has its answer and will reset.
  } else if (!ec) {
    if (closed_) {
      ReportConnect(attempt, ABORTED, kConnectionClosed);
    } else if (!current) {
      ReportConnect(attempt, ABORTED, "Connection aborted");
    } else {
      const Expected<ChannelSecurityInformation> security =
          link->channel->security_information();
      link->blocking_writes =
          security.has_value() && !security->data_encryption;
      ReadChunks(link);
      ReportConnect(attempt, SUCCESS, "");
    }
  } else if (ec == asio::error::eof) {
    ReportConnect(attempt, FAILED, "Connection failed");
  } else if (ec == asio::error::operation_aborted) {
    ReportConnect(attempt, ABORTED, "Connection aborted");
  } else if (index + 1 < results.size() && current && !closed_) {
    std::shared_ptr<Link> next;
    {
      MutexLock lock(&mu_);
      if (link_ == attempt->link) {
        SetChannelUnmutexed(MakeChannelUnmutexed(), link->generation);
        next = link_;
        attempt->link = next;
      }
    }
    if (next != nullptr) {
      StartAsyncOperation();
      ConnectToEndpoint(attempt, std::error_code(), results, index + 1,
                        NowNanos());
    } else {
      ReportConnect(attempt, ErrorKind(ec), ErrorText(ec));
    }
  } else {
    ReportConnect(attempt, ErrorKind(ec), ErrorText(ec));
  }
  FinishAsyncOperation();
}

void TransportAsioImplementation::Core::ConnectTimeoutHandler(
    const std::shared_ptr<ConnectAttempt>& attempt, const std::error_code& ec) {
  if (ec) return;  // cancelled: the connect finished first
  {
    MutexLock lock(&mu_);
    if (timed_attempt_ != attempt) return;  // finished in the same pass
    timed_attempt_.reset();
  }
  if (attempt->reported) return;
  GetConnectionMetrics().timed_out_connecting.Increment();
  ReportConnect(attempt, CONNECT_TIMEOUT, "Connecting timed out");
  // A connect that still succeeds must not start reading for an owner that
  // was told it failed.
  if (attempt->link != nullptr) attempt->link->channel->close();
}

void TransportAsioImplementation::Core::SendRequest(const CallIds& call_ids,
                                                    const Requests& requests,
                                                    SendCallback send_callback,
                                                    bool sync) {
  StartAsyncOperation();
  if (closed_) {
    if (!Silent()) send_callback(call_ids, ABORTED, kConnectionClosed, 0);
    FinishAsyncOperation();
    return;
  }
  Link::PendingWrite write;
  int64_t frame_bytes = 0;
  for (const std::shared_ptr<ClientRequest>& request : requests) {
    const std::vector<BufferView>& buffers = request->send_buffers();
    VN_CHECK(buffers.size() > 0) << "buffers_to_send.size() > 0";
    if (buffers.front().size() >= RecordMarker::kSize) {
      frame_bytes += static_cast<int64_t>(
          RecordMarker(buffers.front().memory()).frame_length());
    }
    for (const BufferView& view : buffers) {
      write.buffers.emplace_back(view.memory(), view.size());
      MemoryBandwidthMonitor::Get()->AddReadBytes(view.size());
    }
  }
  GetConnectionMetrics().bytes_tx.IncrementBy(frame_bytes);
  write.requests = requests;
  write.call_ids = call_ids;
  write.callback = std::move(send_callback);

  std::shared_ptr<Link> link;
  {
    MutexLock lock(&mu_);
    link = link_;
  }
  if (link == nullptr) {
    if (!Silent()) {
      write.callback(call_ids, ABORTED, kConnectionClosed,
                     reset_generation_.load());
    }
    FinishAsyncOperation();
    return;
  }
  {
    MutexLock lock(&link->write_mu);
    if (link->writing) {
      link->queue.push_back(std::move(write));
      return;
    }
    link->writing = true;
  }
  if (sync && link->blocking_writes) {
    std::error_code ec;
    link->channel->write(write.buffers, ec);
    FinishSend(link, write, ec);
    WriteNext(link);
    return;
  }
  StartWrite(link, std::move(write));
}

void TransportAsioImplementation::Core::StartWrite(
    const std::shared_ptr<Link>& link, Link::PendingWrite write) {
  auto pending = std::make_shared<Link::PendingWrite>(std::move(write));
  link->channel->async_write(pending->buffers,
                             [self = shared_from_this(), link, pending](
                                 const std::error_code& ec, size_t) {
                               self->FinishSend(link, *pending, ec);
                               self->WriteNext(link);
                             });
}

void TransportAsioImplementation::Core::FinishSend(
    const std::shared_ptr<Link>& link, const Link::PendingWrite& write,
    const std::error_code& ec) {
  if (write.callback && !Silent()) {
    if (!ec) {
      write.callback(write.call_ids, SUCCESS, "", link->generation);
    } else if (ec == asio::error::eof) {
      write.callback(write.call_ids, ABORTED,
                     "Connection lost while sending requests",
                     link->generation);
    } else if (ec == asio::error::operation_aborted) {
      write.callback(write.call_ids, ABORTED,
                     "Connection failed while sending requests",
                     link->generation);
    } else {
      write.callback(write.call_ids, FAILED, ec.message(), link->generation);
    }
  }
  FinishAsyncOperation();
}

void TransportAsioImplementation::Core::WriteNext(
    const std::shared_ptr<Link>& link) {
  Link::PendingWrite next;
  {
    MutexLock lock(&link->write_mu);
    if (link->queue.empty()) {
      link->writing = false;
      return;
    }
    next = std::move(link->queue.front());
    link->queue.pop_front();
  }
  StartWrite(link, std::move(next));
}

Expected<void> TransportAsioImplementation::Core::SendEmptyRPC() {
  std::shared_ptr<Link> link;
  {
    MutexLock lock(&mu_);
    link = link_;
  }
  if (link == nullptr) return Unexpected("No socket");
  Link::PendingWrite write;
  write.buffers.emplace_back(kEmptyRecordMarker, sizeof(kEmptyRecordMarker));
  StartAsyncOperation();
  bool blocking = false;
  {
    MutexLock lock(&link->write_mu);
    if (link->writing) {
      // Behind the write in flight; a failure shows on the read side.
      link->queue.push_back(std::move(write));
      return {};
    }
    link->writing = true;
    blocking = link->blocking_writes;
  }
  if (!blocking) {
    StartWrite(link, std::move(write));
    return {};
  }
  std::error_code ec;
  link->channel->write(write.buffers, ec);
  FinishAsyncOperation();
  WriteNext(link);
  if (ec) return Unexpected(ec.message());
  return {};
}

void TransportAsioImplementation::Core::AsyncReset(
    int64_t* generation, const CompletionCallback& callback) {
  const int32_t next = reset_generation_.fetch_add(1) + 1;
  *generation = next;
  {
    MutexLock lock(&mu_);
    if (!closed_) SetChannelUnmutexed(MakeChannelUnmutexed(), next);
    endpoint_.reset();
  }
  // Not under mu_: the owner may call the transport again from it.
  if (callback) callback();
}

void TransportAsioImplementation::Core::Close(bool silence) {
  {
    MutexLock lock(&mu_);
    if (!closed_.exchange(true)) {
      resolver_.cancel();
      SetChannelUnmutexed(nullptr, 0);
    }
  }
  // The lock is not held while waiting, so that handlers needing it can
  // finish.
  int polls = 0;
  while (outstanding_.load() > 0 && polls < kClosePolls) {
    SleepForMicroseconds(kClosePollMicros);
    ++polls;
  }
  const int32_t left = outstanding_.load();
  if (left > 0) {
    VN_LOG(kLogError) << left << " async operations did not finish";
  }
  MutexLock lock(&mu_);
  connect_timer_.cancel();
  timed_attempt_.reset();
  if (silence) silent_ = true;
}

void TransportAsioImplementation::Core::ReadChunks(
    const std::shared_ptr<Link>& link) {
  auto state = std::make_shared<ReadState>();
  state->link = link;
  StartRead(std::move(state));
}

void TransportAsioImplementation::Core::StartRead(
    std::shared_ptr<ReadState> state) {
  StartAsyncOperation();
  if (closed_) {
    FinishAsyncOperation();
    return;
  }
  const int64_t remaining = state->fill - state->offset;
  // A fresh chunk when the current one is used up or has too little room
  // left for a record marker; the bytes of a partial frame move along.
  if (state->chunk.empty() || remaining == 0 ||
      state->chunk.size() - state->offset < RecordMarker::kSize ||
      state->fill == state->chunk.size()) {
    BufferView fresh = GetBufferPool()->AllocateView(ChunkSize());
    if (remaining > 0) {
      fresh.CopyIn(Range(0, remaining), state->chunk.memory() + state->offset);
      MemoryBandwidthMonitor::Get()->AddCopiedBytes(remaining);
    }
    state->chunk = std::move(fresh);
    state->fill = remaining;
    state->offset = 0;
  }
  const std::shared_ptr<AbstractSocketChannel> channel = state->link->channel;
  channel->async_read_some(
      asio::mutable_buffer(state->chunk.memory() + state->fill,
                           state->chunk.size() - state->fill),
      [self = shared_from_this(), state](const std::error_code& ec,
                                         size_t bytes) {
        self->PostReadChunk(state, ec, bytes);
      });
}

void TransportAsioImplementation::Core::ReportReadError(
    const std::shared_ptr<Link>& link, TransportError error,
    const std::string& text) {
  if (Silent() || !receive_handler_) return;
  static const BufferView kEmpty;
  receive_handler_(error, text, kEmpty, kEmpty, kEmpty, link->generation,
                   NO_RESPONSE_NUMBER, nullptr);
}

void TransportAsioImplementation::Core::PostReadChunk(
    const std::shared_ptr<ReadState>& state, const std::error_code& ec,
    size_t bytes) {
  if (ec) {
    if (ec == asio::error::eof) {
      ReportReadError(state->link, ABORTED, "Connection failed");
    } else if (ec == asio::error::operation_aborted) {
      ReportReadError(state->link, ABORTED, "Connection aborted");
    } else {
      ReportReadError(state->link, FAILED, ErrorText(ec));
    }
    FinishAsyncOperation();
    return;
  }
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(static_cast<int64_t>(bytes));
  state->fill += static_cast<int64_t>(bytes);

  struct Message {
    BufferView header, message, data;
  };
  std::vector<Message> complete;
  std::optional<RecordMarker> partial;
  while (state->fill - state->offset >= RecordMarker::kSize) {
    const RecordMarker marker(state->chunk.memory() + state->offset);
    try {
      CheckReceivedRecordMarker(marker);
    } catch (const VarneloException& e) {
      // The stream cannot be resynchronised: no further read on this
      // channel, the owner resets the connection.
      for (const Message& m : complete) {
        DeliverMessage(state->link, m.header, m.message, m.data);
      }
      ReportReadError(
          state->link, FAILED,
          "Refused frame from " + GetTargetString() + ": " + e.what());
      FinishAsyncOperation();
      return;
    }
    const int64_t frame = static_cast<int64_t>(marker.frame_length());
    const int64_t body_at = state->offset + RecordMarker::kSize;
    if (state->fill - body_at < frame) {
      partial = marker;
      break;
    }
    GetConnectionMetrics().bytes_rx.IncrementBy(frame);
    const int64_t header_at = body_at;
    const int64_t message_at = header_at + marker.header_len();
    const int64_t data_at = message_at + marker.message_length();
    Message m;
    if (marker.header_len() > 0) {
      m.header = state->chunk.CreateView(Range(header_at, marker.header_len()));
    }
    if (marker.message_length() > 0) {
      m.message =
          state->chunk.CreateView(Range(message_at, marker.message_length()));
    }
    if (marker.data_length() > 0) {
      m.data = state->chunk.CreateView(Range(data_at, marker.data_length()));
    }
    complete.push_back(std::move(m));
    state->offset = body_at + frame;
  }

  // The next read is under way while these messages are handled.
  const int64_t frame_total =
      partial
          ? RecordMarker::kSize + static_cast<int64_t>(partial->frame_length())
          : 0;
  if (partial && frame_total > ChunkSize()) {
    // Larger than a chunk: the rest of the frame goes into a buffer of
    // exactly the frame's body, read without a thread waiting for it.
    const int64_t body = static_cast<int64_t>(partial->frame_length());
    const int64_t have = state->fill - state->offset - RecordMarker::kSize;
    BufferView frame = GetBufferPool()->AllocateView(body);
    if (have > 0) {
      frame.CopyIn(Range(0, have),
                   state->chunk.memory() + state->offset + RecordMarker::kSize);
      MemoryBandwidthMonitor::Get()->AddCopiedBytes(have);
    }
    GetConnectionMetrics().bytes_rx.IncrementBy(body);
    const RecordMarker marker = *partial;
    auto next = std::make_shared<ReadState>();
    next->link = state->link;
    StartAsyncOperation();
    state->link->channel->async_read(
        asio::mutable_buffer(frame.memory() + have, body - have),
        [self = shared_from_this(), next, frame, marker](
            const std::error_code& rec, size_t got) {
          if (!rec) MemoryBandwidthMonitor::Get()->AddWrittenBytes(got);
          self->PostReadFrame(next, frame, marker, rec);
        });
  } else {
    StartRead(state);
  }
  for (const Message& m : complete) {
    DeliverMessage(state->link, m.header, m.message, m.data);
  }
  FinishAsyncOperation();
}

void TransportAsioImplementation::Core::PostReadFrame(
    const std::shared_ptr<ReadState>& state, BufferView frame,
    const RecordMarker& marker, const std::error_code& ec) {
  if (ec) {
    if (ec == asio::error::eof) {
      ReportReadError(state->link, ABORTED, "Connection failed");
    } else if (ec == asio::error::operation_aborted) {
      ReportReadError(state->link, ABORTED, "Connection aborted");
    } else {
      ReportReadError(state->link, FAILED, ErrorText(ec));
    }
    FinishAsyncOperation();
    return;
  }
  BufferView header, message, data;
  const int64_t message_at = marker.header_len();
  const int64_t data_at = message_at + marker.message_length();
  if (marker.header_len() > 0)
    header = frame.CreateView(Range(0, marker.header_len()));
  if (marker.message_length() > 0) {
    message = frame.CreateView(Range(message_at, marker.message_length()));
  }
  if (marker.data_length() > 0) {
    data = frame.CreateView(Range(data_at, marker.data_length()));
  }
  frame.Clear();
  StartRead(state);
  DeliverMessage(state->link, header, message, data);
  FinishAsyncOperation();
}

void TransportAsioImplementation::Core::DeliverMessage(
    const std::shared_ptr<Link>& link, const BufferView& header,
    const BufferView& message, const BufferView& data) {
  if (Silent() || !receive_handler_) return;
  TraceLog trace;
  trace.AddTracePoint("rpc::TransportAsioImplementation::PostReadChunk");
  receive_handler_(SUCCESS, "", header, message, data, link->generation,
                   NO_RESPONSE_NUMBER, &trace);
}

Expected<std::string> TransportAsioImplementation::Core::GetEndpointAddress() {
  MutexLock lock(&mu_);
  if (endpoint_ == nullptr) return Unexpected("No endpoint");
  try {
    return endpoint_->address().to_string();
  } catch (const std::exception& e) {
    return Unexpected(std::string("Endpoint address could not be received: ") +
                      e.what());
  }
}

Expected<unsigned short> TransportAsioImplementation::Core::GetEndpointPort() {
  MutexLock lock(&mu_);
  if (endpoint_ == nullptr) return Unexpected("No endpoint");
  return endpoint_->port();
}

template <typename T, typename Query>
Expected<T> TransportAsioImplementation::Core::AskChannel(Query query) {
  MutexLock lock(&mu_);
  if (link_ == nullptr) return Unexpected("No socket");
  return query(link_->channel.get());
}

TransportAsioImplementation::TransportAsioImplementation(
    std::shared_ptr<AsioService> asio_service, const TargetDescriptor& target,
    int connect_timeout_s)
    : core_(std::make_shared<Core>(std::move(asio_service), target,
                                   connect_timeout_s)) {
  core_->InstallFirstChannel();
}

TransportAsioImplementation::~TransportAsioImplementation() {
  core_->Close(true);
}

void TransportAsioImplementation::AsyncConnect(
    ConnectCallback connect_callback, ResolvedCallback resolved_callback,
    int64_t /*generation*/) {
  core_->AsyncConnect(std::move(connect_callback),
                      std::move(resolved_callback));
}

void TransportAsioImplementation::SendRequest(const CallIds& call_ids,
                                              const Requests& requests,
                                              SendCallback send_callback,
                                              bool sync) {
  core_->SendRequest(call_ids, requests, std::move(send_callback), sync);
}

void TransportAsioImplementation::AsyncSendRequest(const CallIds& call_ids,
                                                   const Requests& requests,
                                                   SendCallback send_callback) {
  SendRequest(call_ids, requests, std::move(send_callback), false);
}

void TransportAsioImplementation::SyncSendRequest(const CallIds& call_ids,
                                                  const Requests& requests,
                                                  SendCallback send_callback) {
  SendRequest(call_ids, requests, std::move(send_callback), true);
}

Expected<void> TransportAsioImplementation::SendEmptyRPC() {
  return core_->SendEmptyRPC();
}

void TransportAsioImplementation::SetReceiveHandler(
    ReceiveHandler receive_handler) {
  core_->SetReceiveHandler(std::move(receive_handler));
}

void TransportAsioImplementation::AsyncReset(int64_t* generation,
                                             CompletionCallback callback) {
  core_->AsyncReset(generation, callback);
}

void TransportAsioImplementation::AsyncClose(CompletionCallback callback) {
  core_->Close(false);
  if (callback) callback();
}

std::string TransportAsioImplementation::GetTargetString() {
  return core_->GetTargetString();
}

Expected<std::string> TransportAsioImplementation::GetEndpointAddress() {
  return core_->GetEndpointAddress();
}

Expected<unsigned short> TransportAsioImplementation::GetEndpointPort() {
  return core_->GetEndpointPort();
}

Expected<std::string> TransportAsioImplementation::GetRemoteAddress() {
  return core_->AskChannel<std::string>(
      [](AbstractSocketChannel* channel) { return channel->remote_address(); });
}

Expected<unsigned short> TransportAsioImplementation::GetRemotePort() {
  return core_->AskChannel<unsigned short>(
      [](AbstractSocketChannel* channel) { return channel->remote_port(); });
}

Expected<std::string> TransportAsioImplementation::GetLocalAddress() {
  return core_->AskChannel<std::string>(
      [](AbstractSocketChannel* channel) { return channel->local_address(); });
}

Expected<unsigned short> TransportAsioImplementation::GetLocalPort() {
  return core_->AskChannel<unsigned short>(
      [](AbstractSocketChannel* channel) { return channel->local_port(); });
}

Expected<std::string> TransportAsioImplementation::GetFileHandle() {
  return core_->AskChannel<std::string>(
      [](AbstractSocketChannel* channel) { return channel->file_handle(); });
}

Expected<ChannelSecurityInformation>
TransportAsioImplementation::GetSecurityInformation() {
  return core_->AskChannel<ChannelSecurityInformation>(
      [](AbstractSocketChannel* channel) {
        return channel->security_information();
      });
}

TransportDummyImplementation::~TransportDummyImplementation() = default;

void TransportDummyImplementation::AsyncSendRequest(
    const CallIds& call_ids, const Requests& requests,
    SendCallback send_callback) {
  SendRequest(call_ids, requests, std::move(send_callback), false);
}

void TransportDummyImplementation::SyncSendRequest(const CallIds& call_ids,
                                                   const Requests& requests,
                                                   SendCallback send_callback) {
  SendRequest(call_ids, requests, std::move(send_callback), false);
}

}  // namespace varnelo::rpc
