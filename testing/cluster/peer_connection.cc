// Copyright the libvarnelo authors.

#include "peer_connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "response_frames.h"
#include "server_socket.h"

namespace varnelo::cluster {
namespace {

constexpr size_t kReadBufferSize = 64 * 1024;

template <typename Stream>
class PeerConnection
    : public PeerConnectionBase,
      public std::enable_shared_from_this<PeerConnection<Stream>> {
 public:
  PeerConnection(std::shared_ptr<PeerState> state, Stream stream, bool tls)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        tls_(tls),
        reader_(state_->limits(),
                [state = state_.get()](std::string_view header,
                                       std::string_view message) {
                  return state->ChunkLayoutOf(header, message);
                }),
        read_buffer_(kReadBufferSize),
        coalesce_timer_(stream_.get_executor()),
        keep_alive_timer_(stream_.get_executor()),
        dribble_timer_(stream_.get_executor()),
        random_(std::random_device{}()) {}

  ~PeerConnection() override { state_->RemoveConnection(id_); }

  void Start() {
    id_ = state_->AddConnection(this->weak_from_this());
    state_->connections_accepted.fetch_add(1, std::memory_order_relaxed);
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->ArmKeepAlive();
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        self->Handshake();
      } else {
        self->Read();
      }
    });
  }

  void Close(bool reset) override {
    // A reset answers nothing more from the moment it is asked for, also
    // what is queued: a crash's caller relies on it.
    if (reset) reset_asked_.store(true);
    asio::post(stream_.get_executor(), [self = this->shared_from_this(),
                                        reset] { self->CloseNow(reset); });
  }

  void KeepAliveChanged() override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this()] { self->ArmKeepAlive(); });
  }

 private:
  struct Outgoing {
    // Written as they are, `data` behind `bytes`: a large answer is not
    // copied behind its head. Shaped writes have everything in `bytes`.
    std::string bytes;
    std::string data;
    // Instead of `data` when set: bytes its keeper shares with the answer.
    std::shared_ptr<const std::string> shared;
    std::string_view slice;
    bool dribble = false;
    std::chrono::microseconds gap{0};
    bool reset_after = false;
    size_t offset = 0;
  };

  static Outgoing Whole(std::string bytes) {
    Outgoing out;
    out.bytes = std::move(bytes);
    return out;
  }

  static Outgoing Shaped(std::string bytes, const Faults& faults,
                         bool reset_after) {
    Outgoing out;
    out.bytes = std::move(bytes);
    out.dribble = faults.dribble;
    out.gap = faults.dribble_gap;
    out.reset_after = reset_after;
    return out;
  }

  void Handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_handshake(
          asio::ssl::stream_base::server,
          [self = this->shared_from_this()](const asio::error_code& ec) {
            if (ec) {
              self->state_->tls_handshakes_failed.fetch_add(1);
              self->CloseNow(false);
              return;
            }
            self->Read();
          });
    }
  }

  void Read() {
    if (closed_) {
      return;
    }
    // The bulk of a large frame's data goes straight to where the frame
    // keeps it.
    const auto [direct, room] = reader_.DirectWindow();
    stream_.async_read_some(
        direct != nullptr ? asio::buffer(direct, room)
                          : asio::buffer(read_buffer_),
        [self = this->shared_from_this(), direct = direct != nullptr](
            const asio::error_code& ec, size_t n) {
          self->OnRead(ec, n, direct);
        });
  }

  void OnRead(const asio::error_code& ec, size_t n, bool direct) {
    if (ec) {
      CloseNow(false);
      return;
    }
    std::vector<Frame> frames;
    read_status_ =
        direct
            ? reader_.CommitDirect(n, &frames)
            : reader_.Feed(std::string_view(read_buffer_.data(), n), &frames);
    for (Frame& frame : frames) {
      held_.push_back(std::move(frame));
    }
    HandleHeld();
  }

  // Handles the frames received, in order, until one's answer is deferred:
  // the rest wait for that answer, as the connection's requests are served
  // one after the other. Reads on once all are handled.
  void HandleHeld() {
    while (!held_.empty()) {
      if (closed_ || deferred_) {
        return;
      }
      Frame frame = std::move(held_.front());
      held_.pop_front();
      HandleFrame(std::move(frame));
    }
    if (closed_ || deferred_) {
      return;
    }
    if (read_status_ != FrameStatus::kOk) {
      state_->malformed_frames.fetch_add(1);
      CloseNow(false);
      return;
    }
    Read();
  }

  void HandleFrame(Frame frame) {
    if (frame.marker.IsKeepAlive()) {
      state_->keep_alives_received.fetch_add(1);
      return;
    }
    if (frame.header.message_type() != pbrpc::RPC_REQUEST ||
        !frame.header.has_request_header()) {
      state_->malformed_frames.fetch_add(1);
      CloseNow(false);
      return;
    }
    Call call;
    call.connection_id = id_;
    call.tls = tls_;
    call.header = std::move(frame.header);
    call.message = std::move(frame.message);
    call.data = std::move(frame.data);
    call.chunk_crcs = std::move(frame.chunk_crcs);
    call.answer_memory = reader_.TakeSpare();
    const uint32_t call_id = call.header.call_id();
    Reply reply = state_->Dispatch(&call);
    // What the handler left of the request's data and of the memory for
    // its answer may hold a later frame or answer.
    reader_.Recycle(std::move(call.data));
    reader_.Recycle(std::move(call.answer_memory));
    Answer(call_id, std::move(reply));
  }

  void Answer(uint32_t call_id, Reply reply) {
    if (reply.kind() == Reply::Kind::kLater) {
      QueueInterims(call_id, reply);
      PollLater(call_id, std::move(reply));
      return;
    }
    if (reply.kind() == Reply::Kind::kDeferred) {
      StartDeferred(call_id, std::move(reply));
      return;
    }
    if (reply.kind() == Reply::Kind::kReset) {
      CloseNow(true);
      return;
    }
    const Faults faults = state_->TakeFaults();
    if (reply.kind() == Reply::Kind::kNone || faults.silent) {
      return;
    }
    const std::chrono::milliseconds delay =
        faults.delay + Jitter(faults) + reply.delay();
    ResponseFrames frames = EncodeResponse(call_id, std::move(reply), faults);
    for (std::string& interim : frames.interim) {
      Queue(std::move(interim), {}, faults);
    }
    if (delay.count() == 0) {
      Queue(std::move(frames.final_head), std::move(frames.final_data), faults,
            std::move(frames.final_shared), frames.final_slice);
      return;
    }
    auto timer =
        std::make_shared<asio::steady_timer>(stream_.get_executor(), delay);
    delay_timers_.insert(timer);
    timer->async_wait([self = this->shared_from_this(), timer,
                       head = std::move(frames.final_head),
                       data = std::move(frames.final_data),
                       shared = std::move(frames.final_shared),
                       slice = frames.final_slice,
                       faults](const asio::error_code&) mutable {
      // Runs even when cancelled after expiry: closed_ decides.
      self->delay_timers_.erase(timer);
      if (!self->closed_) {
        self->Queue(std::move(head), std::move(data), faults, std::move(shared),
                    slice);
      }
    });
  }

  // The interim responses of a later answer, which leave before it is
  // known.
  void QueueInterims(uint32_t call_id, const Reply& later) {
    if (later.interim().empty()) {
      return;
    }
    Reply carrier = Reply::Raw("");
    for (const std::string& interim : later.interim()) {
      carrier.WithInterim(interim);
    }
    const Faults none;
    ResponseFrames frames = EncodeResponse(call_id, std::move(carrier), none);
    for (std::string& interim : frames.interim) {
      Queue(std::move(interim), {}, none);
    }
  }

  // Hands the deferred answer's work a Finish that brings the answer back
  // to this connection's thread.
  void StartDeferred(uint32_t call_id, Reply deferred) {
    deferred_ = true;
    const std::chrono::milliseconds extra = deferred.delay();
    deferred.start()([self = this->shared_from_this(),
                      executor = stream_.get_executor(), call_id,
                      extra](Reply answer) {
      asio::post(executor,
                 [self, call_id, extra, answer = std::move(answer)]() mutable {
                   if (self->closed_) {
                     return;
                   }
                   self->deferred_ = false;
                   if (answer.kind() != Reply::Kind::kDeferred) {
                     answer.WithDelay(answer.delay() + extra);
                     self->Answer(call_id, std::move(answer));
                   }
                   self->HandleHeld();
                 });
    });
  }

  // Asks the later answer again after its interval, on this connection's
  // thread, until it has one or the connection is gone.
  void PollLater(uint32_t call_id, Reply later) {
    auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(),
                                                      later.delay());
    delay_timers_.insert(timer);
    timer->async_wait(
        [self = this->shared_from_this(), timer, call_id,
         later = std::move(later)](const asio::error_code&) mutable {
          self->delay_timers_.erase(timer);
          if (self->closed_) {
            return;
          }
          std::optional<Reply> answer = later.poll()();
          if (answer.has_value()) {
            self->Answer(call_id, *std::move(answer));
          } else {
            self->PollLater(call_id, std::move(later));
          }
        });
  }

  std::chrono::milliseconds Jitter(const Faults& faults) {
    if (faults.jitter.count() <= 0) {
      return std::chrono::milliseconds(0);
    }
    std::uniform_int_distribution<int64_t> pick(0, faults.jitter.count());
    return std::chrono::milliseconds(pick(random_));
  }

  void Queue(std::string bytes, std::string data, const Faults& faults,
             std::shared_ptr<const std::string> shared = nullptr,
             std::string_view slice = {}) {
    state_->responses_sent.fetch_add(1);
    if (faults.reset_mid_frame || faults.coalesce > 1 || faults.dribble) {
      // Shaped writes cut the frame as a whole.
      bytes += shared != nullptr ? slice : std::string_view(data);
      data.clear();
      shared.reset();
    }
    if (faults.reset_mid_frame) {
      bytes.resize(bytes.size() / 2);
      write_queue_.push_back(Shaped(std::move(bytes), faults, true));
      WriteNext();
      return;
    }
    if (faults.coalesce > 1) {
      coalesced_ += bytes;
      coalesce_faults_ = faults;
      if (++coalesced_count_ >= faults.coalesce) {
        FlushCoalesced();
      } else if (coalesced_count_ == 1) {
        ArmCoalesceTimer(faults.coalesce_wait);
      }
      return;
    }
    Outgoing out = Shaped(std::move(bytes), faults, false);
    out.data = std::move(data);
    out.shared = std::move(shared);
    out.slice = out.shared != nullptr ? slice : std::string_view();
    write_queue_.push_back(std::move(out));
    WriteNext();
  }

  void ArmCoalesceTimer(std::chrono::milliseconds wait) {
    const uint64_t generation = ++coalesce_generation_;
    coalesce_timer_.expires_after(wait);
    coalesce_timer_.async_wait(
        [self = this->shared_from_this(), generation](const asio::error_code&) {
          // An expired timer cannot be cancelled; the generation tells
          // whether this batch was flushed already.
          if (generation == self->coalesce_generation_ && !self->closed_) {
            self->FlushCoalesced();
          }
        });
  }

  void FlushCoalesced() {
    ++coalesce_generation_;
    coalesce_timer_.cancel();
    if (coalesced_count_ == 0) {
      return;
    }
    write_queue_.push_back(
        Shaped(std::move(coalesced_), coalesce_faults_, false));
    coalesced_.clear();
    coalesced_count_ = 0;
    WriteNext();
  }

  void WriteNext() {
    if (writing_ || write_queue_.empty() || closed_) {
      return;
    }
    writing_ = true;
    const Outgoing& out = write_queue_.front();
    if (out.dribble && out.offset > 0 && out.gap.count() > 0) {
      dribble_timer_.expires_after(out.gap);
      dribble_timer_.async_wait(
          [self = this->shared_from_this()](const asio::error_code&) {
            self->WriteFront();
          });
      return;
    }
    WriteFront();
  }

  void WriteFront() {
    if (closed_ || reset_asked_.load()) {
      writing_ = false;
      return;
    }
    const Outgoing& out = write_queue_.front();
    const size_t left = out.bytes.size() - out.offset;
    const size_t n = out.dribble ? std::min<size_t>(1, left) : left;
    const std::array<asio::const_buffer, 2> buffers = {
        asio::buffer(out.bytes.data() + out.offset, n),
        out.shared != nullptr ? asio::buffer(out.slice.data(), out.slice.size())
                              : asio::buffer(out.data)};
    // A bare socket takes a whole answer in as few calls as the kernel
    // allows, as a blocking server's write does: one, written at once
    // here, when the socket has room; asio's default stops every step at
    // 64 KiB, a pass through the event loop each.
    if constexpr (!std::is_same_v<Stream, TlsStream>) {
      if (!out.dribble) {
        WriteBare(buffers);
        return;
      }
    }
    asio::async_write(stream_, buffers,
                      [self = this->shared_from_this()](
                          const asio::error_code& ec, size_t bytes) {
                        self->OnWritten(ec, bytes);
                      });
  }

  // Writes what the non-blocking socket takes now; the rest, if any, as
  // it takes it. Either way OnWritten follows with the whole count.
  void WriteBare(const std::array<asio::const_buffer, 2>& buffers) {
    asio::error_code ec;
    const size_t total = asio::buffer_size(buffers);
    size_t now = stream_.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      now = 0;
    }
    if (ec || now == total) {
      OnWritten(ec, now);
      return;
    }
    std::array<asio::const_buffer, 2> rest = buffers;
    size_t skip = now;
    for (asio::const_buffer& buffer : rest) {
      const size_t cut = std::min(skip, buffer.size());
      buffer += cut;
      skip -= cut;
    }
    asio::async_write(
        stream_, rest,
        [](const asio::error_code& error, size_t) -> size_t {
          return error ? 0 : std::numeric_limits<size_t>::max();
        },
        [self = this->shared_from_this(), now](const asio::error_code& error,
                                               size_t bytes) {
          self->OnWritten(error, now + bytes);
        });
  }

  void OnWritten(const asio::error_code& ec, size_t written) {
    writing_ = false;
    if (ec || closed_) {
      CloseNow(false);
      return;
    }
    Outgoing& out = write_queue_.front();
    out.offset += std::min(written, out.bytes.size() - out.offset);
    if (out.offset == out.bytes.size()) {
      const bool reset = out.reset_after;
      reader_.Recycle(std::move(out.data));
      write_queue_.pop_front();
      if (reset) {
        CloseNow(true);
        return;
      }
    }
    WriteNext();
  }

  void ArmKeepAlive() {
    const uint64_t generation = ++keep_alive_generation_;
    keep_alive_timer_.cancel();
    const std::chrono::milliseconds interval = state_->keep_alive_interval();
    if (closed_ || interval.count() <= 0) {
      return;
    }
    keep_alive_timer_.expires_after(interval);
    keep_alive_timer_.async_wait(
        [self = this->shared_from_this(), generation](const asio::error_code&) {
          if (generation != self->keep_alive_generation_ || self->closed_) {
            return;
          }
          self->write_queue_.push_back(Whole(EncodeKeepAlive()));
          self->WriteNext();
          self->ArmKeepAlive();
        });
  }

  void CloseNow(bool reset) {
    if (closed_) {
      return;
    }
    closed_ = true;
    ++keep_alive_generation_;
    ++coalesce_generation_;
    keep_alive_timer_.cancel();
    coalesce_timer_.cancel();
    dribble_timer_.cancel();
    for (const auto& timer : delay_timers_) {
      timer->cancel();
    }
    auto& socket = stream_.lowest_layer();
    asio::error_code ignored;
    if (reset) {
      // Linger 0 makes close send a reset instead of a FIN.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    socket.close(ignored);
  }

  const std::shared_ptr<PeerState> state_;
  Stream stream_;
  // Frames received but not handled yet, and how the read that brought
  // the last of them ended: they wait while an answer is deferred.
  std::deque<Frame> held_;
  FrameStatus read_status_ = FrameStatus::kOk;
  // A deferred answer is being worked out (see StartDeferred).
  bool deferred_ = false;
  const bool tls_;
  uint64_t id_ = 0;
  FrameReader reader_;
  std::vector<char> read_buffer_;
  std::deque<Outgoing> write_queue_;
  bool writing_ = false;
  bool closed_ = false;
  // Set by Close(true) on any thread, before its close runs here.
  std::atomic<bool> reset_asked_{false};
  std::string coalesced_;
  int32_t coalesced_count_ = 0;
  Faults coalesce_faults_;
  uint64_t coalesce_generation_ = 0;
  asio::steady_timer coalesce_timer_;
  uint64_t keep_alive_generation_ = 0;
  asio::steady_timer keep_alive_timer_;
  asio::steady_timer dribble_timer_;
  std::set<std::shared_ptr<asio::steady_timer>> delay_timers_;
  std::mt19937_64 random_;
};

}  // namespace

void ServeTcpConnection(std::shared_ptr<PeerState> state, TcpStream socket) {
  SetUpAcceptedSocket(socket);
  // Answers are written at once where the socket has room (WriteBare).
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  auto connection = std::make_shared<PeerConnection<TcpStream>>(
      std::move(state), std::move(socket), false);
  connection->Start();
}

void ServeTlsConnection(std::shared_ptr<PeerState> state, TcpStream socket,
                        asio::ssl::context& context) {
  SetUpAcceptedSocket(socket);
  auto connection = std::make_shared<PeerConnection<TlsStream>>(
      std::move(state), TlsStream(std::move(socket), context), true);
  connection->Start();
}

}  // namespace varnelo::cluster
