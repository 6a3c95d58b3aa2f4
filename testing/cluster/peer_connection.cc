// Copyright the libvarnelo authors.

#include "peer_connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "response_frames.h"
#include "server_socket.h"

namespace varnelo::cluster {
namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// The most frames of one receive whose list a connection keeps for the
// next receive.
constexpr size_t kMaxKeptFrameSlots = 16;
// The largest answer head whose memory a connection keeps for the next.
constexpr size_t kMaxSpareHeadBytes = 4096;

using Lock = std::unique_lock<std::mutex>;

// Ends the socket's asynchronous operations. Apart, as GCC takes an error
// code that this and a close both write for a dangling pointer.
[[gnu::noinline]] void CancelWrites(TcpStream::lowest_layer_type& socket) {
  asio::error_code ignored;
  socket.cancel(ignored);
}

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
    if constexpr (!std::is_same_v<Stream, TlsStream>) {
      // Listed, the connection can be closed at once, on the stream's
      // executor: that close must find the socket still in asio or already
      // taken out for the receiving thread, never half way.
      Lock lock(mu_);
      receiving_thread_ = StartReceivingThread();
    }
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      Lock lock(self->mu_);
      self->ArmKeepAlive();
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        self->Handshake();
      } else if (!self->receiving_thread_) {
        self->Read();
      }
    });
    if (receiving_thread_) {
      std::thread([self = this->shared_from_this(), state = state_]() mutable {
        self->ReceiveLoop();
        self.reset();
        state->ReceivingThreadEnded();
      }).detach();
    }
  }

  void Close(bool reset) override {
    // A reset answers nothing more from the moment it is asked for, also
    // what is queued: a crash's caller relies on it.
    if (reset) reset_asked_.store(true);
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), reset] {
                 Lock lock(self->mu_);
                 self->CloseNow(reset);
               });
  }

  void KeepAliveChanged() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      Lock lock(self->mu_);
      self->ArmKeepAlive();
    });
  }

  // Takes the socket out of asio for a receiving thread, if the peer
  // grants one. The caller holds mu_.
  bool StartReceivingThread() {
    asio::error_code ec;
    const asio::ip::tcp::endpoint local = stream_.local_endpoint(ec);
    if (ec || !state_->TryAddReceivingThread()) {
      return false;
    }
    protocol_ = local.protocol();
    descriptor_ = stream_.release(ec);
    if (ec) {
      state_->ReceivingThreadEnded();
      return false;
    }
    return true;
  }

  void CloseStopped() override {
    Lock lock(mu_);
    CloseNow(false);
  }

  void ReleaseDeferred() override {
    std::vector<std::shared_ptr<DeferredHold>> holds;
    {
      Lock lock(mu_);
      for (const std::weak_ptr<DeferredHold>& weak : deferred_holds_) {
        if (std::shared_ptr<DeferredHold> hold = weak.lock()) {
          holds.push_back(std::move(hold));
        }
      }
    }
    // Not under mu_: a finish under way holds hold->mu and takes mu_. A
    // finish that already sent its answer may still hold the connection
    // while later requests were deferred: its hold is waited for too.
    for (const std::shared_ptr<DeferredHold>& hold : holds) {
      std::shared_ptr<PeerConnection> self;
      std::lock_guard<std::mutex> held(hold->mu);
      self = std::move(hold->connection);
    }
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

  // What a deferred answer's Finish holds of its connection: the
  // connection, until the Finish is called or the peer takes it back
  // (ReleaseDeferred). The Finish runs under mu, so taking it back waits
  // for a Finish under way.
  struct DeferredHold {
    std::mutex mu;
    std::shared_ptr<PeerConnection> connection;  // guarded by mu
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
            Lock lock(self->mu_);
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
          Lock lock(self->mu_);
          self->OnRead(ec, n, direct, lock);
        });
  }

  void OnRead(const asio::error_code& ec, size_t n, bool direct, Lock& lock) {
    if (ec) {
      CloseNow(false);
      return;
    }
    TakeFrames(n, direct);
    HandleHeld(lock);
  }

  // Frames completed by the `n` bytes the last receive brought, into held_.
  void TakeFrames(size_t n, bool direct) {
    read_status_ =
        direct
            ? reader_.CommitDirect(n, &taken_)
            : reader_.Feed(std::string_view(read_buffer_.data(), n), &taken_);
    for (Frame& frame : taken_) {
      held_.push_back(std::move(frame));
    }
    taken_.clear();
    if (taken_.capacity() > kMaxKeptFrameSlots) {
      // A receive of many small frames keeps no large list.
      taken_ = std::vector<Frame>();
    }
  }

  // The receiving thread's loop: a blocking receive, then the frames it
  // completed are served and answered on this thread, as a blocking server
  // does; waking the thread that waits in the event loop and hearing from
  // it again cost more than the request itself. Timers, the rest of an
  // answer the socket could not take at once and closes asked for from
  // elsewhere still run on the connection's I/O thread, under mu_ as here.
  // This thread alone closes the socket (CloseNow wakes it): another close
  // could hand the descriptor's number to a new file while it receives.
  void ReceiveLoop() {
    Lock lock(mu_);
    while (!closed_) {
      HandleHeld(lock);
      if (closed_) {
        break;
      }
      if (!held_.empty()) {
        // A deferred answer holds up the frames behind it.
        answered_.wait(lock, [&] { return closed_ || !deferred_; });
        continue;
      }
      if (read_status_ != FrameStatus::kOk) {
        state_->malformed_frames.fetch_add(1);
        CloseNow(false);
        break;
      }
      const auto [direct, room] = reader_.DirectWindow();
      char* const into = direct != nullptr ? direct : read_buffer_.data();
      const size_t size = direct != nullptr ? room : read_buffer_.size();
      lock.unlock();
      const ssize_t n = Receive(into, size);
      lock.lock();
      if (closed_) {
        break;
      }
      if (n <= 0) {
        CloseNow(false);
        break;
      }
      TakeFrames(static_cast<size_t>(n), direct != nullptr);
    }
    CloseSocket();
  }

  // A blocking receive; 0 at the end of the stream, -1 on an error. The
  // socket turns non-blocking once asio writes to it asynchronously (the
  // rest of a large answer), and then waits for bytes with poll.
  ssize_t Receive(char* into, size_t size) {
    const int fd = descriptor_;
    for (;;) {
      const ssize_t n = ::recv(fd, into, size, 0);
      if (n >= 0) {
        return n;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return -1;
      }
      pollfd readable = {fd, POLLIN, 0};
      if (::poll(&readable, 1, -1) < 0 && errno != EINTR) {
        return -1;
      }
    }
  }

  // Handles the frames received, in order, until one's answer is deferred:
  // the rest wait for that answer, as the connection's requests are served
  // one after the other. Without a receiving thread, reads on once all are
  // handled.
  void HandleHeld(Lock& lock) {
    while (!held_.empty()) {
      if (closed_ || deferred_) {
        return;
      }
      Frame frame = std::move(held_.front());
      held_.pop_front();
      HandleFrame(frame, lock);
    }
    if (closed_ || deferred_ || receiving_thread_) {
      return;
    }
    if (read_status_ != FrameStatus::kOk) {
      state_->malformed_frames.fetch_add(1);
      CloseNow(false);
      return;
    }
    Read();
  }

  // The handler runs without mu_: it may take its time, or ask this
  // connection to close, without holding up the connection's timers.
  // Frames are handled by one thread at a time all the same (the
  // receiving thread, else the I/O thread).
  void HandleFrame(Frame& frame, Lock& lock) {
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
    lock.unlock();
    Reply reply = state_->Dispatch(&call);
    lock.lock();
    if (closed_) {
      return;
    }
    // What the handler left of the request's data and of the memory for
    // its answer may hold a later frame or answer.
    reader_.Recycle(std::move(call.data));
    reader_.Recycle(std::move(call.answer_memory));
    reader_.RecycleMessage(std::move(call.message));
    Answer(call_id, std::move(reply));
  }

  void Answer(uint32_t call_id, Reply&& reply) {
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
    ResponseFrames frames = EncodeResponse(call_id, std::move(reply), faults,
                                           std::move(spare_head_));
    spare_head_.clear();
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
      Lock lock(self->mu_);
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

  // Hands the deferred answer's work a Finish that sends the answer. With
  // a receiving thread, the thread that finishes sends it (the receiving
  // thread may be waiting for the next request meanwhile, and needs no
  // wake-up for it), else the answer comes back to the I/O thread. A
  // Finish called from within `start` goes the I/O thread's way as well:
  // that thread holds mu_.
  //
  // The Finish holds the connection through a DeferredHold, which a
  // service may keep past the peer's stop; the stop takes the connection
  // back from every hold still owned (ReleaseDeferred), and a Finish
  // called later does nothing.
  void StartDeferred(uint32_t call_id, Reply deferred) {
    deferred_ = true;
    const std::chrono::milliseconds extra = deferred.delay();
    auto hold = std::make_shared<DeferredHold>();
    hold->connection = this->shared_from_this();
    std::erase_if(deferred_holds_, [](const std::weak_ptr<DeferredHold>& weak) {
      return weak.expired();
    });
    deferred_holds_.push_back(hold);
    starting_deferred_.store(std::this_thread::get_id());
    deferred.start()([hold, executor = stream_.get_executor(), call_id,
                      extra](Reply answer) {
      std::lock_guard<std::mutex> held(hold->mu);
      // Let go inside the lock, before a stop may take the contexts away.
      const std::shared_ptr<PeerConnection> self = std::move(hold->connection);
      if (self == nullptr) {
        return;
      }
      if (self->receiving_thread_ &&
          self->starting_deferred_.load() != std::this_thread::get_id()) {
        Lock lock(self->mu_);
        self->FinishDeferred(call_id, extra, std::move(answer), lock);
        return;
      }
      asio::post(executor, [self, call_id, extra,
                            answer = std::move(answer)]() mutable {
        Lock lock(self->mu_);
        self->FinishDeferred(call_id, extra, std::move(answer), lock);
      });
    });
    starting_deferred_.store(std::thread::id());
  }

  void FinishDeferred(uint32_t call_id, std::chrono::milliseconds extra,
                      Reply answer, Lock& lock) {
    if (closed_) {
      return;
    }
    deferred_ = false;
    if (answer.kind() != Reply::Kind::kDeferred) {
      answer.WithDelay(answer.delay() + extra);
      Answer(call_id, std::move(answer));
    }
    if (receiving_thread_) {
      // The frames held behind the answer are the receiving thread's.
      answered_.notify_one();
    } else {
      HandleHeld(lock);
    }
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
          Lock lock(self->mu_);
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
    if constexpr (!std::is_same_v<Stream, TlsStream>) {
      if (!faults.dribble && !writing_ && write_queue_.empty() && !closed_ &&
          !reset_asked_.load()) {
        SendAtOnce(std::move(bytes), std::move(data), std::move(shared), slice);
        return;
      }
    }
    Outgoing out = Shaped(std::move(bytes), faults, false);
    out.data = std::move(data);
    out.shared = std::move(shared);
    out.slice = out.shared != nullptr ? slice : std::string_view();
    write_queue_.push_back(std::move(out));
    WriteNext();
  }

  // An answer with nothing ahead of it on a bare socket: written from
  // where it lies, as WriteBare would, and queued only for a rest that
  // the socket had no room for. Most answers go out whole here.
  void SendAtOnce(std::string bytes, std::string data,
                  std::shared_ptr<const std::string> shared,
                  std::string_view slice) {
    const std::string_view data_part =
        shared != nullptr ? slice : std::string_view(data);
    asio::error_code ec;
    const size_t now = SendNow(
        {asio::buffer(bytes), asio::buffer(data_part.data(), data_part.size())},
        &ec);
    if (ec) {
      CloseNow(false);
      return;
    }
    if (now == bytes.size() + data_part.size()) {
      // As OnWritten lets go of a written answer.
      reader_.Recycle(std::move(data));
      KeepHeadMemory(&bytes);
      DetachAfterWrite();
      return;
    }
    Outgoing out = Whole(std::move(bytes));
    out.data = std::move(data);
    out.shared = std::move(shared);
    out.slice = out.shared != nullptr ? slice : std::string_view();
    write_queue_.push_back(std::move(out));
    writing_ = true;
    const Outgoing& queued = write_queue_.front();
    WriteBareRest({asio::buffer(queued.bytes),
                   queued.shared != nullptr
                       ? asio::buffer(queued.slice.data(), queued.slice.size())
                       : asio::buffer(queued.data)},
                  now);
  }

  // Keeps a written head's memory for the next answer's head.
  void KeepHeadMemory(std::string* head) {
    if (head->capacity() <= kMaxSpareHeadBytes &&
        head->capacity() > spare_head_.capacity()) {
      spare_head_ = std::move(*head);
    }
  }

  void ArmCoalesceTimer(std::chrono::milliseconds wait) {
    const uint64_t generation = ++coalesce_generation_;
    coalesce_timer_.expires_after(wait);
    coalesce_timer_.async_wait(
        [self = this->shared_from_this(), generation](const asio::error_code&) {
          Lock lock(self->mu_);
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
            Lock lock(self->mu_);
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
    if (!AttachForWrite()) {
      return;
    }
    asio::async_write(stream_, buffers,
                      [self = this->shared_from_this()](
                          const asio::error_code& ec, size_t bytes) {
                        Lock lock(self->mu_);
                        self->OnWritten(ec, bytes);
                      });
  }

  // Writes what the socket takes now, without waiting for room; the rest,
  // if any, as it takes it. Either way OnWritten follows with the whole
  // count.
  void WriteBare(const std::array<asio::const_buffer, 2>& buffers) {
    asio::error_code ec;
    const size_t total = asio::buffer_size(buffers);
    size_t now = SendNow(buffers, &ec);
    if (ec || now == total) {
      OnWritten(ec, now);
      return;
    }
    WriteBareRest(buffers, now);
  }

  // The front answer, of which `now` bytes went out already: the rest as
  // the socket takes it, then OnWritten with the whole count.
  void WriteBareRest(const std::array<asio::const_buffer, 2>& buffers,
                     size_t now) {
    std::array<asio::const_buffer, 2> rest = buffers;
    size_t skip = now;
    for (asio::const_buffer& buffer : rest) {
      const size_t cut = std::min(skip, buffer.size());
      buffer += cut;
      skip -= cut;
    }
    if (!AttachForWrite()) {
      return;
    }
    asio::async_write(
        stream_, rest,
        [](const asio::error_code& error, size_t) -> size_t {
          return error ? 0 : std::numeric_limits<size_t>::max();
        },
        [self = this->shared_from_this(), now](const asio::error_code& error,
                                               size_t bytes) {
          Lock lock(self->mu_);
          self->OnWritten(error, now + bytes);
        });
  }

  // One gathered send that never blocks, whichever mode the socket is in
  // (a receiving thread keeps it blocking); 0 bytes when it has no room.
  size_t SendNow(const std::array<asio::const_buffer, 2>& buffers,
                 asio::error_code* ec) {
    std::array<iovec, 2> parts;
    for (size_t i = 0; i < parts.size(); ++i) {
      parts[i].iov_base = const_cast<void*>(buffers[i].data());
      parts[i].iov_len = buffers[i].size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts[1].iov_len > 0 ? 2 : 1;
    const int fd = Descriptor();
    for (;;) {
      const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *ec = asio::error_code(errno, asio::system_category());
      }
      return 0;
    }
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
      KeepHeadMemory(&out.bytes);
      write_queue_.pop_front();
      if (reset) {
        CloseNow(true);
        return;
      }
    }
    WriteNext();
    if (!writing_) {
      DetachAfterWrite();
    }
  }

  // The socket's descriptor, whoever holds it.
  int Descriptor() {
    return receiving_thread_ ? descriptor_
                             : stream_.lowest_layer().native_handle();
  }

  // A receiving thread's socket is out of the event loop: registered
  // there, each request that arrived woke the I/O thread in vain. It is
  // handed to the loop for as long as asio writes to it (the rest of an
  // answer the socket had no room for, a dribbled one); false, with the
  // connection closed, when that fails.
  bool AttachForWrite() {
    if (!receiving_thread_ || attached_) {
      return true;
    }
    asio::error_code ec;
    stream_.lowest_layer().assign(protocol_, descriptor_, ec);
    if (ec) {
      writing_ = false;
      CloseNow(false);
      return false;
    }
    attached_ = true;
    return true;
  }

  // Takes the socket back from the event loop once asio's writes are
  // done, blocking again for the receiving thread (asio made it
  // non-blocking).
  void DetachAfterWrite() {
    if (!attached_ || closed_) {
      return;
    }
    asio::error_code ignored;
    stream_.lowest_layer().release(ignored);
    attached_ = false;
    int blocking = 0;
    ::ioctl(descriptor_, FIONBIO, &blocking);
  }

  // The receiving thread's last step: closes the socket, in the event
  // loop or out of it.
  void CloseSocket() {
    asio::error_code ignored;
    if (!receiving_thread_ || attached_) {
      stream_.lowest_layer().close(ignored);
    } else {
      ::close(descriptor_);
    }
    attached_ = false;
    descriptor_ = -1;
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
          Lock lock(self->mu_);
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
    // A receiving thread that waits for a deferred answer waits no more.
    answered_.notify_one();
    auto& socket = stream_.lowest_layer();
    asio::error_code ignored;
    if (reset) {
      // Linger 0 makes close send a reset instead of a FIN.
      const linger abort = {1, 0};
      ::setsockopt(Descriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    if (!receiving_thread_) {
      socket.close(ignored);
      return;
    }
    // The receiving thread closes the socket (CloseSocket): shutting its
    // receive side wakes that thread's receive and sends the peer nothing.
    if (attached_) {
      CancelWrites(socket);
    }
    ::shutdown(descriptor_, SHUT_RD);
  }

  const std::shared_ptr<PeerState> state_;
  // Guards everything below but the constants, the receiving thread's
  // read_buffer_ and the atomics; taken by whichever thread runs the
  // connection's code (see ReceiveLoop).
  std::mutex mu_;
  Stream stream_;
  // Set once in Start: the connection's frames are received and served on
  // a thread of its own (ReceiveLoop) rather than in the event loop.
  bool receiving_thread_ = false;
  // With a receiving thread: the socket's descriptor, which stream_ holds
  // only while attached_ (AttachForWrite), and its protocol.
  int descriptor_ = -1;
  bool attached_ = false;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
  // The receiving thread waits here for a deferred answer to leave
  // before it serves the frames that came after.
  std::condition_variable answered_;
  // The thread inside a deferred answer's `start`, while it is.
  std::atomic<std::thread::id> starting_deferred_;
  // Frames received but not handled yet, and how the read that brought
  // the last of them ended: they wait while an answer is deferred.
  std::deque<Frame> held_;
  // The frames of one receive on their way to held_: kept, so that a
  // receive allocates no list of its own.
  std::vector<Frame> taken_;
  // The memory of a small answer's head already sent, for the next head.
  std::string spare_head_;
  FrameStatus read_status_ = FrameStatus::kOk;
  // A deferred answer is being worked out (see StartDeferred).
  bool deferred_ = false;
  // The holds of deferred answers, the latest last; the work that finishes
  // one owns it, up to the end of its Finish.
  std::vector<std::weak_ptr<DeferredHold>> deferred_holds_;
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
