// Copyright the libvarnelo authors.

#include "rpc_peer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <asio.hpp>
#include <asio/ssl.hpp>

#include "foundation/SERVICEPING.pb.h"
#include "peer_connection.h"
#include "response_frames.h"

namespace varnelo::cluster {
namespace {

constexpr size_t kMaxDatagram = 65536;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::ip::tcp::acceptor Listen(asio::io_context& io,
                               const asio::ip::address& address,
                               uint16_t port) {
  asio::ip::tcp::acceptor acceptor(asio::make_strand(io));
  const asio::ip::tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

constexpr int kPortPairAttempts = 20;

}  // namespace

// Everything bound to one run of the I/O contexts: the listening sockets
// and the TLS context. Their completions run on the acceptors' strands.
class RpcPeer::Listeners {
 public:
  // Listens on the first of `ios`; connections go to each in turn.
  Listeners(const std::vector<std::unique_ptr<asio::io_context>>& ios,
            std::shared_ptr<PeerState> state, PeerOptions* options)
      : Listeners(*ios.front(), ios, std::move(state), options) {}

 private:
  Listeners(asio::io_context& io,
            const std::vector<std::unique_ptr<asio::io_context>>& ios,
            std::shared_ptr<PeerState> state, PeerOptions* options)
      : io_(io),
        ios_(ios),
        state_(std::move(state)),
        tcp_(Listen(io, asio::ip::make_address(options->address),
                    options->tcp_port)),
        tls_context_(asio::ssl::context::tls_server),
        udp_(asio::make_strand(io)) {
    const asio::ip::address address = asio::ip::make_address(options->address);
    options->tcp_port = tcp_.local_endpoint().port();
    if (!options->certificate_chain_file.empty() &&
        !options->private_key_file.empty()) {
      tls_context_.set_options(
          asio::ssl::context::default_workarounds |
          asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
          asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      tls_context_.use_certificate_chain_file(options->certificate_chain_file);
      tls_context_.use_private_key_file(options->private_key_file,
                                        asio::ssl::context::pem);
      tls_.emplace(Listen(io, address, options->tls_port));
      options->tls_port = tls_->local_endpoint().port();
    }
    if (options->udp) {
      if (options->udp_on_tcp_port) {
        options->udp_port = options->tcp_port;
      }
      // Clients ping a service on the port they connect to: unless another
      // was asked for, the same number over UDP where it is free.
      asio::ip::udp::endpoint endpoint(address, options->udp_port != 0
                                                    ? options->udp_port
                                                    : options->tcp_port);
      udp_.open(endpoint.protocol());
      asio::error_code error;
      udp_.bind(endpoint, error);
      if (error && options->udp_port == 0) {
        endpoint.port(0);
        udp_.bind(endpoint);
      } else if (error) {
        asio::detail::throw_error(error, "bind");
      }
      options->udp_port = udp_.local_endpoint().port();
    }
  }

 public:
  void Start() {
    Accept(&tcp_, false);
    if (tls_) {
      Accept(&*tls_, true);
    }
    if (udp_.is_open()) {
      ReceiveDatagram();
    }
  }

 private:
  void Accept(asio::ip::tcp::acceptor* acceptor, bool tls) {
    asio::io_context& next = *ios_[next_io_++ % ios_.size()];
    // Each context has one thread: a connection's handlers run one at a
    // time on it without a strand around them.
    acceptor->async_accept(
        next.get_executor(),
        [this, acceptor, tls](const asio::error_code& ec,
                              asio::ip::tcp::socket socket) {
          if (ec == asio::error::operation_aborted) {
            return;
          }
          if (!ec) {
            if (tls) {
              ServeTlsConnection(state_, std::move(socket), tls_context_);
            } else {
              ServeTcpConnection(state_, std::move(socket));
            }
            Accept(acceptor, tls);
            return;
          }
          // Errors such as EMFILE end one accept, not the listener; the
          // pause keeps a lasting one from spinning an I/O thread.
          auto pause = std::make_shared<asio::steady_timer>(
              acceptor->get_executor(), kAcceptRetryPause);
          pause->async_wait(
              [this, acceptor, tls, pause](const asio::error_code& wait_ec) {
                if (!wait_ec) {
                  Accept(acceptor, tls);
                }
              });
        });
  }

  void ReceiveDatagram() {
    udp_.async_receive_from(asio::buffer(datagram_), sender_,
                            [this](const asio::error_code& ec, size_t n) {
                              if (ec == asio::error::operation_aborted) {
                                return;
                              }
                              if (!ec) {
                                AnswerDatagram(n);
                              }
                              ReceiveDatagram();
                            });
  }

  void AnswerDatagram(size_t n) {
    Frame frame;
    const FrameStatus status = DecodeSingleFrame(
        std::string_view(datagram_.data(), n), state_->limits(), &frame);
    if (status != FrameStatus::kOk || frame.marker.IsKeepAlive() ||
        frame.header.message_type() != pbrpc::RPC_REQUEST ||
        !frame.header.has_request_header()) {
      state_->malformed_frames.fetch_add(1);
      return;
    }
    Call call;
    call.header = std::move(frame.header);
    call.message = std::move(frame.message);
    call.data = std::move(frame.data);
    // Read before the handler, which may take the message.
    asio::ip::udp::endpoint destination = sender_;
    pbrpc::ServicePingRequest ping;
    if (call.interface_id() == kPingInterfaceId &&
        ping.ParseFromString(call.message) && ping.has_respond_to_port() &&
        ping.respond_to_port() > 0 && ping.respond_to_port() <= 65535) {
      destination.port(static_cast<uint16_t>(ping.respond_to_port()));
    }
    const uint32_t call_id = call.header.call_id();
    Reply reply = state_->Dispatch(&call);
    // A datagram has no connection on which a later answer could leave.
    if (reply.kind() == Reply::Kind::kNone ||
        reply.kind() == Reply::Kind::kReset ||
        reply.kind() == Reply::Kind::kLater ||
        reply.kind() == Reply::Kind::kDeferred ||
        state_->faults().ping_silent) {
      return;
    }
    ResponseFrames frames = EncodeResponse(call_id, std::move(reply), Faults());
    frames.final_head += frames.FinalData();
    // Counted first: the answer may be read before send_to returns.
    state_->pings_answered.fetch_add(1);
    asio::error_code ignored;
    udp_.send_to(asio::buffer(frames.final_head), destination, 0, ignored);
  }

  asio::io_context& io_;
  const std::vector<std::unique_ptr<asio::io_context>>& ios_;
  // Taken by both acceptors, each on its own strand.
  std::atomic<size_t> next_io_{0};
  const std::shared_ptr<PeerState> state_;
  asio::ip::tcp::acceptor tcp_;
  asio::ssl::context tls_context_;
  std::optional<asio::ip::tcp::acceptor> tls_;
  asio::ip::udp::socket udp_;
  asio::ip::udp::endpoint sender_;
  std::array<char, kMaxDatagram> datagram_{};
};

RpcPeer::RpcPeer(PeerOptions options)
    : options_(std::move(options)),
      state_(std::make_shared<PeerState>(options_.limits)) {
  RegisterPing();
}

RpcPeer::~RpcPeer() { Stop(); }

void RpcPeer::Start() {
  if (running()) {
    return;
  }
  const int threads = std::max(1, options_.io_threads);
  for (int i = 0; i < threads; ++i) {
    ios_.push_back(std::make_unique<asio::io_context>(1));
  }
  // A TCP port picked by the kernel may be taken for UDP: then another
  // pair is picked.
  const PeerOptions asked = options_;
  for (int attempt = 1;; ++attempt) {
    try {
      listeners_ = std::make_unique<Listeners>(ios_, state_, &options_);
      break;
    } catch (const std::system_error&) {
      if (!asked.udp_on_tcp_port || asked.tcp_port != 0 ||
          attempt == kPortPairAttempts) {
        throw;
      }
      options_.tcp_port = asked.tcp_port;
      options_.tls_port = asked.tls_port;
    }
  }
  BeginNewRun();
  listeners_->Start();
  for (const auto& io : ios_) {
    // Kept running between connections.
    threads_.emplace_back([io = io.get()] {
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
}

void RpcPeer::Stop() {
  if (ios_.empty()) {
    return;
  }
  for (const auto& io : ios_) {
    io->stop();
  }
  for (std::thread& thread : threads_) {
    thread.join();
  }
  threads_.clear();
  // Every connection closes now; a receiving thread then ends, and with
  // it its hold on the connection, which must not outlive the contexts.
  // Queued handlers, pending timers included, are destroyed with the
  // contexts, and the connections they hold with them.
  for (const auto& connection : state_->Connections()) {
    connection->CloseStopped();
  }
  state_->WaitForReceivingThreads();
  for (const auto& connection : state_->Connections()) {
    connection->ReleaseDeferred();
  }
  listeners_.reset();
  ios_.clear();
}

void RpcPeer::Register(uint32_t interface_id, uint32_t proc_id,
                       Handler handler) {
  state_->Register(interface_id, proc_id, std::move(handler));
}

void RpcPeer::SetChunkLayoutFor(ChunkLayoutFor layout_for) {
  state_->SetChunkLayoutFor(std::move(layout_for));
}

void RpcPeer::RegisterEcho(uint32_t interface_id, uint32_t proc_id) {
  Register(interface_id, proc_id, [](Call& call) {
    return Reply::Raw(std::move(call.message), std::move(call.data));
  });
}

void RpcPeer::RegisterPing() {
  std::weak_ptr<PeerState> weak = state_;
  Register<pbrpc::ServicePingRequest>(
      kPingInterfaceId, kPingProcId,
      [weak](const pbrpc::ServicePingRequest& request, const Call&) {
        pbrpc::ServicePingResponse response;
        response.set_remote_timestamp_ms(NowMillis());
        response.set_token(request.token());
        if (auto state = weak.lock()) {
          response.set_service_start_timestamp_ms(state->service_start_ms());
        }
        return Reply::Success(response);
      });
}

void RpcPeer::AddAccessKey(std::string key_id, std::string secret) {
  state_->AddAccessKey(std::move(key_id), std::move(secret));
}

void RpcPeer::Script(uint32_t interface_id, uint32_t proc_id,
                     std::vector<Reply> replies) {
  state_->Script(interface_id, proc_id, std::move(replies));
}

void RpcPeer::SetStandingReply(uint32_t interface_id, uint32_t proc_id,
                               std::optional<Reply> reply) {
  state_->SetStandingReply(interface_id, proc_id, std::move(reply));
}

void RpcPeer::ClearScripts() { state_->ClearScripts(); }

void RpcPeer::SetFaults(const Faults& faults) { state_->SetFaults(faults); }

Faults RpcPeer::faults() const { return state_->faults(); }

void RpcPeer::SetKeepAliveInterval(std::chrono::milliseconds interval) {
  state_->SetKeepAliveInterval(interval);
  for (const auto& connection : state_->Connections()) {
    connection->KeepAliveChanged();
  }
}

void RpcPeer::BeginNewRun() {
  // Strictly later than any earlier start, so a quick restart still shows.
  state_->set_service_start_ms(
      std::max(NowMillis(), state_->service_start_ms() + 1));
}

void RpcPeer::ResetConnections() {
  for (const auto& connection : state_->Connections()) {
    connection->Close(true);
  }
}

}  // namespace varnelo::cluster
