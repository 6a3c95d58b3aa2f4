// Copyright the libvarnelo authors.

#include "net/ssl_socket_channel.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <utility>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "net/socket_channel_common.h"
#include "net/tcp_keep_alive.h"
#include "net/tls_certificates.h"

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

SSLSocketChannel::SSLSocketChannel(asio::io_context& io_context,
                                   const std::shared_ptr<SSLOptions>& options,
                                   bool traffic_encryption,
                                   const std::string& peer_name)
    : context_(ConfiguredContext(options, traffic_encryption)),
      stream_(io_context, *context_),
      options_(options),
      traffic_encryption_(traffic_encryption),
      peer_name_(peer_name) {
  RequirePeerName(stream_.native_handle(), peer_name_);
}

SSLSocketChannel::~SSLSocketChannel() = default;

void SSLSocketChannel::async_connect(const asio::ip::tcp::endpoint& endpoint,
                                     ConnectHandler handler) {
  std::error_code refused;
  std::string error_text;
  if (connection_closed_) {
    refused = asio::error::operation_aborted;
  } else {
    refused = OpenTcpSocket(&socket(), endpoint, &error_text);
    if (refused) VN_LOG(kLogWarning) << error_text;
  }
  if (refused) {
    asio::post(stream_.get_executor(),
               [handler = std::move(handler), refused] { handler(refused); });
    return;
  }
  socket().async_connect(
      endpoint, [this, handler = std::move(handler)](const std::error_code& ec) {
        OnConnect(ec, handler);
      });
}

void SSLSocketChannel::OnConnect(const std::error_code& ec,
                                 const ConnectHandler& handler) {
  if (ec) {
    handler(ec);
    return;
  }
  if (connection_closed_) {
    handler(asio::error::operation_aborted);
    return;
  }
  SetTcpKeepAlive(&socket());
  stream_.async_handshake(asio::ssl::stream_base::client,
                          [this, handler](const std::error_code& handshake) {
                            OnHandshake(handshake, handler);
                          });
}

void SSLSocketChannel::OnHandshake(const std::error_code& ec,
                                   const ConnectHandler& handler) {
  if (ec) {
    const long verify_result = SSL_get_verify_result(stream_.native_handle());
    if (verify_result != X509_V_OK) {
      const std::error_code refused(static_cast<int>(verify_result),
                                    TlsVerifyCategory());
      VN_LOG(kLogWarning) << "TLS handshake with " << peer_name_
                          << " failed: " << refused.message();
      handler(refused);
      return;
    }
    handler(ec);
    return;
  }
  if (connection_closed_) {
    handler(asio::error::operation_aborted);
    return;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(stream_.native_handle());
  const bool encrypting = cipher != nullptr && IsCipherEncrypting(cipher);
  if (!encrypting && traffic_encryption_) {
    const std::error_code refused(kCipherDoesNotEncrypt, TlsVerifyCategory());
    VN_LOG(kLogWarning) << "TLS handshake with " << peer_name_
                        << " refused: " << refused.message();
    handler(refused);
    return;
  }
  encrypted_ = encrypting;
  if (encrypting) {
    EncryptedConnectionsGauge().IncrementBy(1);
  } else {
    PlaintextConnectionsGauge().IncrementBy(1);
  }
  connected_ = true;
  handler(ec);
}

void SSLSocketChannel::async_read(const ReadBufferList& buffers,
                                  ReadHandler handler) {
  if (encrypted_) {
    asio::async_read(stream_, buffers, std::move(handler));
  } else {
    asio::async_read(socket(), buffers, std::move(handler));
  }
}

void SSLSocketChannel::async_read(const asio::mutable_buffer& buffer,
                                  ReadHandler handler) {
  if (encrypted_) {
    asio::async_read(stream_, buffer, std::move(handler));
  } else {
    asio::async_read(socket(), buffer, std::move(handler));
  }
}

std::size_t SSLSocketChannel::read(const ReadBufferList& buffers,
                                   std::error_code& ec) {
  return encrypted_ ? asio::read(stream_, buffers, ec)
                    : asio::read(socket(), buffers, ec);
}

std::size_t SSLSocketChannel::read(const asio::mutable_buffer& buffer,
                                   std::error_code& ec) {
  return encrypted_ ? asio::read(stream_, buffer, ec)
                    : asio::read(socket(), buffer, ec);
}

std::size_t SSLSocketChannel::read_some(const ReadBufferList& buffers,
                                        std::error_code& ec) {
  return encrypted_ ? stream_.read_some(buffers, ec)
                    : socket().read_some(buffers, ec);
}

std::size_t SSLSocketChannel::read_some(const asio::mutable_buffer& buffer,
                                        std::error_code& ec) {
  return encrypted_ ? stream_.read_some(buffer, ec)
                    : socket().read_some(buffer, ec);
}

void SSLSocketChannel::async_read_some(const ReadBufferList& buffers,
                                       ReadHandler handler) {
  if (encrypted_) {
    stream_.async_read_some(buffers, std::move(handler));
  } else {
    socket().async_read_some(buffers, std::move(handler));
  }
}

void SSLSocketChannel::async_read_some(const asio::mutable_buffer& buffer,
                                       ReadHandler handler) {
  if (encrypted_) {
    stream_.async_read_some(buffer, std::move(handler));
  } else {
    socket().async_read_some(buffer, std::move(handler));
  }
}

void SSLSocketChannel::async_write(const WriteBufferList& buffers,
                                   WriteHandler handler) {
  if (encrypted_) {
    asio::async_write(stream_, buffers, std::move(handler));
  } else {
    asio::async_write(socket(), buffers, std::move(handler));
  }
}

void SSLSocketChannel::write(const WriteBufferList& buffers,
                             std::error_code& ec) {
  if (encrypted_) {
    asio::write(stream_, buffers, ec);
  } else {
    asio::write(socket(), buffers, ec);
  }
}

std::size_t SSLSocketChannel::available(std::error_code& ec) {
  return socket().available(ec);
}

Expected<uint16_t> SSLSocketChannel::local_port() { return LocalPortOf(socket()); }

Expected<std::string> SSLSocketChannel::local_address() {
  return LocalAddressOf(socket());
}

Expected<uint16_t> SSLSocketChannel::remote_port() {
  return RemotePortOf(socket());
}

Expected<std::string> SSLSocketChannel::remote_address() {
  return RemoteAddressOf(socket());
}

Expected<std::string> SSLSocketChannel::file_handle() {
  return FileHandleOf(socket());
}

Expected<ChannelSecurityInformation> SSLSocketChannel::security_information() {
  if (!connected_) return Unexpected("No TLS session established");
  ChannelSecurityInformation information;
  information.mode = options_->negotiate_mode()
                         ? ChannelSecurityInformation::NEGOTIATE
                         : ChannelSecurityInformation::AUTHENTICATE;
  information.data_encryption = encrypted_;
  information.transport_security.cipher = DescribeCipher(stream_.native_handle());
  information.transport_security.peer_cert =
      DescribePeerCertificate(stream_.native_handle());
  return information;
}

void SSLSocketChannel::close() {
  connection_closed_ = true;
  // No TLS shutdown: the socket is closed, no alert could reach the peer,
  // and the TLS object may still be inside a completion on an I/O thread.
  ShutdownAndClose(&socket());
  if (connected_.exchange(false)) {
    if (encrypted_) {
      EncryptedConnectionsGauge().DecrementBy(1);
    } else {
      PlaintextConnectionsGauge().DecrementBy(1);
    }
  }
}

}  // namespace varnelo::rpc
