// Copyright the libvarnelo authors.

#include "net/ssl_socket_channel.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <utility>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "net/connection_metrics.h"
#include "net/socket_channel_common.h"
#include "net/tcp_keep_alive.h"
#include "net/tls_certificates.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

namespace {

class TlsVerifyErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls-verify"; }
  std::string message(int value) const override {
    if (value == kCipherDoesNotEncrypt) {
      return "the negotiated cipher does not encrypt, but the target requires "
             "encryption";
    }
    return std::string("certificate verify failed: ") +
           X509_verify_cert_error_string(value);
  }
};

std::unique_ptr<asio::ssl::context> ConfiguredContext(
    const std::shared_ptr<SSLOptions>& options, bool traffic_encryption) {
  VN_THROW_UNLESS(options != nullptr, "TLS is not set up");
  std::unique_ptr<asio::ssl::context> context =
      options->ConfigureContext(traffic_encryption);
  VN_THROW_UNLESS(context != nullptr, "TLS is not set up");
  return context;
}

}  // namespace

const std::error_category& TlsVerifyCategory() {
  static const TlsVerifyErrorCategory category;
  return category;
}

bool IsTlsError(const std::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == asio::ssl::error::get_stream_category() ||
         ec.category() == TlsVerifyCategory();
}

std::string DescribeTlsError(const std::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    return DescribeSslError(ec);
  }
  return ec.message();
}

struct SSLSocketChannel::Shared {
  Shared(asio::io_context& io_context,
         const std::shared_ptr<SSLOptions>& options, bool traffic_encryption,
         const std::string& peer_name)
      : context(ConfiguredContext(options, traffic_encryption)),
        stream(asio::make_strand(io_context), *context),
        options(options),
        traffic_encryption(traffic_encryption),
        peer_name(peer_name) {}

  asio::ip::tcp::socket& socket() { return stream.next_layer(); }

  const std::unique_ptr<asio::ssl::context> context;
  Stream stream;
  const std::shared_ptr<SSLOptions> options;
  const bool traffic_encryption;
  const std::string peer_name;
  // From a successful handshake until close.
  std::atomic<bool> connected{false};
  // Data in TLS records; decided once, at the end of the handshake.
  std::atomic<bool> encrypted{false};
  // Set first by close, never cleared.
  std::atomic<bool> connection_closed{false};
  SocketFacts facts;
  BlockingCalls blocking;
  // Taken from the TLS object on the strand when the handshake succeeds:
  // a query from another thread must not touch that object while a read
  // or write on the strand uses it.
  Mutex security_mu;
  std::string cipher GUARDED_BY(security_mu);
  std::string peer_cert GUARDED_BY(security_mu);
};

SSLSocketChannel::SSLSocketChannel(asio::io_context& io_context,
                                   const std::shared_ptr<SSLOptions>& options,
                                   bool traffic_encryption,
                                   const std::string& peer_name)
    : shared_(std::make_shared<Shared>(io_context, options, traffic_encryption,
                                       peer_name)) {
  RequirePeerName(stream().native_handle(), peer_name);
}

SSLSocketChannel::~SSLSocketChannel() = default;

asio::ip::tcp::socket& SSLSocketChannel::socket() { return shared_->socket(); }

SSLSocketChannel::Stream& SSLSocketChannel::stream() { return shared_->stream; }

void SSLSocketChannel::async_connect(const asio::ip::tcp::endpoint& endpoint,
                                     ConnectHandler handler) {
  // The socket opens on the strand, where it also closes.
  asio::dispatch(
      stream().get_executor(),
      [shared = shared_, endpoint, handler = std::move(handler)]() mutable {
        StartConnect(shared, endpoint, std::move(handler));
      });
}

void SSLSocketChannel::StartConnect(const std::shared_ptr<Shared>& shared,
                                    const asio::ip::tcp::endpoint& endpoint,
                                    ConnectHandler handler) {
  std::error_code refused;
  std::string error_text;
  if (shared->connection_closed) {
    refused = asio::error::operation_aborted;
  } else {
    refused = OpenTcpSocket(&shared->socket(), endpoint, &error_text);
    if (refused) VN_LOG(kLogWarning) << error_text;
  }
  if (refused) {
    asio::post(shared->stream.get_executor(),
               [handler = std::move(handler), refused] { handler(refused); });
    return;
  }
  shared->facts.Opened(shared->socket());
  // The completion runs on the socket's strand, and so does the handshake
  // it starts.
  shared->socket().async_connect(
      endpoint,
      [shared, handler = std::move(handler)](const std::error_code& ec) {
        OnConnect(shared, ec, handler);
      });
}

void SSLSocketChannel::OnConnect(const std::shared_ptr<Shared>& shared,
                                 const std::error_code& ec,
                                 const ConnectHandler& handler) {
  // Closed meanwhile: whatever the socket said, the owner aborted it.
  if (shared->connection_closed) {
    handler(asio::error::operation_aborted);
    return;
  }
  if (ec) {
    handler(ec);
    return;
  }
  shared->facts.Connected(shared->socket());
  SetTcpKeepAlive(&shared->socket());
  shared->stream.async_handshake(
      asio::ssl::stream_base::client,
      [shared, handler](const std::error_code& handshake) {
        OnHandshake(shared, handshake, handler);
      });
}

void SSLSocketChannel::OnHandshake(const std::shared_ptr<Shared>& shared,
                                   const std::error_code& ec,
                                   const ConnectHandler& handler) {
  SSL* connection = shared->stream.native_handle();
  if (shared->connection_closed) {
    handler(asio::error::operation_aborted);
    return;
  }
  if (ec) {
    const long verify_result = SSL_get_verify_result(connection);
    if (verify_result != X509_V_OK) {
      const std::error_code refused(static_cast<int>(verify_result),
                                    TlsVerifyCategory());
      VN_LOG(kLogWarning) << "TLS handshake with " << shared->peer_name
                          << " failed: " << refused.message();
      handler(refused);
      return;
    }
    handler(ec);
    return;
  }
  if (shared->connection_closed) {
    handler(asio::error::operation_aborted);
    return;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(connection);
  const bool encrypting = cipher != nullptr && IsCipherEncrypting(cipher);
  if (!encrypting && shared->traffic_encryption) {
    const std::error_code refused(kCipherDoesNotEncrypt, TlsVerifyCategory());
    VN_LOG(kLogWarning) << "TLS handshake with " << shared->peer_name
                        << " refused: " << refused.message();
    handler(refused);
    return;
  }
  {
    MutexLock lock(&shared->security_mu);
    shared->cipher = DescribeCipher(connection);
    shared->peer_cert = DescribePeerCertificate(connection);
  }
  shared->encrypted = encrypting;
  if (encrypting) {
    GetConnectionMetrics().connections_encrypted.IncrementBy(1);
  } else {
    GetConnectionMetrics().connections_plaintext.IncrementBy(1);
  }
  shared->connected = true;
  handler(ec);
}

// Asynchronous operations start on the strand, on the TLS stream or, for
// a channel that does not encrypt, on the bare socket; the lambda keeps
// the stream alive until they have.
#define VN_ON_STRAND(call)                   \
  asio::dispatch(stream().get_executor(),    \
                 [shared = shared_, buffers, \
                  handler = std::move(handler)]() mutable { call; })

void SSLSocketChannel::async_read(const ReadBufferList& buffers,
                                  ReadHandler handler) {
  if (shared_->encrypted) {
    VN_ON_STRAND(asio::async_read(shared->stream, buffers, std::move(handler)));
  } else {
    VN_ON_STRAND(asio::async_read(shared->socket(), buffers,
                                  TransferInLargeSteps(), std::move(handler)));
  }
}

void SSLSocketChannel::async_read(const asio::mutable_buffer& buffer,
                                  ReadHandler handler) {
  const asio::mutable_buffer buffers = buffer;
  if (shared_->encrypted) {
    VN_ON_STRAND(asio::async_read(shared->stream, buffers, std::move(handler)));
  } else {
    VN_ON_STRAND(asio::async_read(shared->socket(), buffers,
                                  TransferInLargeSteps(), std::move(handler)));
  }
}

std::size_t SSLSocketChannel::read(const ReadBufferList& buffers,
                                   std::error_code& ec) {
  if (!EnterBlocking(ec)) return 0;
  const std::size_t transferred =
      shared_->encrypted
          ? asio::read(stream(), buffers, ec)
          : asio::read(socket(), buffers, TransferInLargeSteps(), ec);
  LeaveBlocking();
  return transferred;
}

std::size_t SSLSocketChannel::read(const asio::mutable_buffer& buffer,
                                   std::error_code& ec) {
  if (!EnterBlocking(ec)) return 0;
  const std::size_t transferred =
      shared_->encrypted
          ? asio::read(stream(), buffer, ec)
          : asio::read(socket(), buffer, TransferInLargeSteps(), ec);
  LeaveBlocking();
  return transferred;
}

std::size_t SSLSocketChannel::read_some(const ReadBufferList& buffers,
                                        std::error_code& ec) {
  if (!EnterBlocking(ec)) return 0;
  const std::size_t transferred = shared_->encrypted
                                      ? stream().read_some(buffers, ec)
                                      : socket().read_some(buffers, ec);
  LeaveBlocking();
  return transferred;
}

std::size_t SSLSocketChannel::read_some(const asio::mutable_buffer& buffer,
                                        std::error_code& ec) {
  if (!EnterBlocking(ec)) return 0;
  const std::size_t transferred = shared_->encrypted
                                      ? stream().read_some(buffer, ec)
                                      : socket().read_some(buffer, ec);
  LeaveBlocking();
  return transferred;
}

void SSLSocketChannel::async_read_some(const ReadBufferList& buffers,
                                       ReadHandler handler) {
  if (shared_->encrypted) {
    VN_ON_STRAND(shared->stream.async_read_some(buffers, std::move(handler)));
  } else {
    VN_ON_STRAND(shared->socket().async_read_some(buffers, std::move(handler)));
  }
}

void SSLSocketChannel::async_read_some(const asio::mutable_buffer& buffer,
                                       ReadHandler handler) {
  const asio::mutable_buffer buffers = buffer;
  if (shared_->encrypted) {
    VN_ON_STRAND(shared->stream.async_read_some(buffers, std::move(handler)));
  } else {
    VN_ON_STRAND(shared->socket().async_read_some(buffers, std::move(handler)));
  }
}

void SSLSocketChannel::async_write(const WriteBufferList& buffers,
                                   WriteHandler handler) {
  if (shared_->encrypted) {
    VN_ON_STRAND(
        asio::async_write(shared->stream, buffers, std::move(handler)));
  } else {
    VN_ON_STRAND(asio::async_write(shared->socket(), buffers,
                                   TransferInLargeSteps(), std::move(handler)));
  }
}

#undef VN_ON_STRAND

void SSLSocketChannel::write(const WriteBufferList& buffers,
                             std::error_code& ec) {
  if (!EnterBlocking(ec)) return;
  if (shared_->encrypted) {
    asio::write(stream(), buffers, ec);
  } else {
    asio::write(socket(), buffers, TransferInLargeSteps(), ec);
  }
  LeaveBlocking();
}

bool SSLSocketChannel::EnterBlocking(std::error_code& ec) {
  if (shared_->blocking.Enter()) return true;
  ec = asio::error::bad_descriptor;
  return false;
}

void SSLSocketChannel::LeaveBlocking() {
  if (!shared_->blocking.Leave()) return;
  asio::post(stream().get_executor(),
             [shared = shared_] { ShutdownAndClose(&shared->socket()); });
}

std::size_t SSLSocketChannel::available(std::error_code& ec) {
  return shared_->facts.Available(ec);
}

Expected<uint16_t> SSLSocketChannel::local_port() {
  return shared_->facts.LocalPort();
}

Expected<std::string> SSLSocketChannel::local_address() {
  return shared_->facts.LocalAddress();
}

Expected<uint16_t> SSLSocketChannel::remote_port() {
  return shared_->facts.RemotePort();
}

Expected<std::string> SSLSocketChannel::remote_address() {
  return shared_->facts.RemoteAddress();
}

Expected<std::string> SSLSocketChannel::file_handle() {
  return shared_->facts.FileHandle();
}

Expected<ChannelSecurityInformation> SSLSocketChannel::security_information() {
  if (!shared_->connected) return Unexpected("No TLS session established");
  ChannelSecurityInformation information;
  information.mode = shared_->options->negotiate_mode()
                         ? ChannelSecurityInformation::NEGOTIATE
                         : ChannelSecurityInformation::AUTHENTICATE;
  information.data_encryption = shared_->encrypted;
  MutexLock lock(&shared_->security_mu);
  information.transport_security.cipher = shared_->cipher;
  information.transport_security.peer_cert = shared_->peer_cert;
  return information;
}

void SSLSocketChannel::close() {
  shared_->connection_closed = true;
  // Counted out at once, and again on the strand for a handshake that
  // completed in between; the exchange makes it once. The socket closes on
  // the strand: a step of a composed operation running there must not find
  // its descriptor freed (and perhaps reused) under it. No TLS shutdown:
  // no alert could reach the peer of a closed socket.
  shared_->facts.Closed();
  TakeCountBack(*shared_);
  asio::dispatch(stream().get_executor(), [shared = shared_] {
    shared->facts.Closed();
    if (shared->blocking.BeginClose()) {
      ShutdownAndClose(&shared->socket());
    } else {
      ShutdownAndCancel(&shared->socket());
    }
    TakeCountBack(*shared);
  });
}

void SSLSocketChannel::TakeCountBack(Shared& shared) {
  if (!shared.connected.exchange(false)) return;
  if (shared.encrypted) {
    GetConnectionMetrics().connections_encrypted.DecrementBy(1);
  } else {
    GetConnectionMetrics().connections_plaintext.DecrementBy(1);
  }
}

}  // namespace varnelo::rpc
