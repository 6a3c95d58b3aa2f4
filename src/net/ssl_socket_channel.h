// Copyright the libvarnelo authors.
//
// rpc::SSLSocketChannel: a socket channel that connects over TCP and runs
// a TLS client handshake with a context of its own, made from the client's
// TLS options for the target's encryption requirement.
//
// The handshake verifies the server's chain against the configured
// authorities and that the certificate names the peer the channel was
// made for (its host name, or its address for an address text). A refused
// certificate reaches the connect handler as an error of
// TlsVerifyCategory() whose text says why ("certificate verify failed:
// hostname mismatch").
//
// After the handshake the data travels in TLS records whenever the
// negotiated cipher encrypts. Only when it does not (the options negotiate
// encryption per target and this target does not require it, so the
// configuration offered null ciphers alone) do the bytes move bare on the
// TCP socket. A target that requires encryption never gets a channel
// without it: such a handshake fails with kCipherDoesNotEncrypt.
//
// A closed TLS channel stays closed; a later async_connect reports
// operation_aborted.
//
// Thread-safety: see rpc::AbstractSocketChannel. The TLS object is not
// thread-safe, so the socket's executor is a strand: every asynchronous
// operation, on the TLS stream or on the bare socket of a channel that does
// not encrypt, is started and continued on it, whichever thread asks, and
// the socket opens and closes on it. Close takes the connection count back
// and makes the queries answer "closed" at once; the socket itself closes
// on the strand soon after. The queries answer from what was cached when
// the socket opened and connected (rpc::SocketFacts), and the security
// description from what the handshake found. Blocking reads and
// writes on an encrypted channel must not overlap asynchronous ones; a
// close that finds blocking calls running shuts the socket down to end them
// and closes it when the last has returned (rpc::BlockingCalls). The
// options' negotiate mode is read under their mutex.

#ifndef VARNELO_NET_SSL_SOCKET_CHANNEL_H_
#define VARNELO_NET_SSL_SOCKET_CHANNEL_H_

#include <atomic>
#include <memory>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "net/abstract_socket_channel.h"
#include "net/ssl_options.h"

namespace varnelo::rpc {

// Errors of the channel's own TLS checks. A positive value is OpenSSL's
// verification result of the server's certificate (X509_V_ERR_...).
const std::error_category& TlsVerifyCategory();
inline constexpr int kCipherDoesNotEncrypt = -1;
// Whether `ec` comes from TLS: asio's TLS category or TlsVerifyCategory().
bool IsTlsError(const std::error_code& ec);
// The text for a TLS error: the library's error string, or the reason of
// the channel's own check.
std::string DescribeTlsError(const std::error_code& ec);

class SSLSocketChannel : public AbstractSocketChannel {
 public:
  // `options` must be enabled. Throws what SSLOptions::ConfigureContext
  // throws, the TLS library's error when it cannot make a connection
  // object, and VarneloException for an empty `peer_name`.
  SSLSocketChannel(asio::io_context& io_context,
                   const std::shared_ptr<SSLOptions>& options,
                   bool traffic_encryption, const std::string& peer_name);
  ~SSLSocketChannel() override;

  SSLSocketChannel(const SSLSocketChannel&) = delete;
  SSLSocketChannel& operator=(const SSLSocketChannel&) = delete;

  void async_connect(const asio::ip::tcp::endpoint& endpoint,
                     ConnectHandler handler) override;
  void async_read(const ReadBufferList& buffers, ReadHandler handler) override;
  void async_read(const asio::mutable_buffer& buffer,
                  ReadHandler handler) override;
  std::size_t read(const ReadBufferList& buffers, std::error_code& ec) override;
  std::size_t read(const asio::mutable_buffer& buffer,
                   std::error_code& ec) override;
  std::size_t read_some(const ReadBufferList& buffers,
                        std::error_code& ec) override;
  std::size_t read_some(const asio::mutable_buffer& buffer,
                        std::error_code& ec) override;
  void async_read_some(const ReadBufferList& buffers,
                       ReadHandler handler) override;
  void async_read_some(const asio::mutable_buffer& buffer,
                       ReadHandler handler) override;
  void async_write(const WriteBufferList& buffers,
                   WriteHandler handler) override;
  void write(const WriteBufferList& buffers, std::error_code& ec) override;
  std::size_t available(std::error_code& ec) override;
  Expected<uint16_t> local_port() override;
  Expected<std::string> local_address() override;
  Expected<uint16_t> remote_port() override;
  Expected<std::string> remote_address() override;
  Expected<std::string> file_handle() override;
  // An error text until the handshake has succeeded.
  Expected<ChannelSecurityInformation> security_information() override;
  void close() override;

 private:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  struct Shared;

  static void StartConnect(const std::shared_ptr<Shared>& shared,
                           const asio::ip::tcp::endpoint& endpoint,
                           ConnectHandler handler);
  static void TakeCountBack(Shared& shared);
  // Around a blocking call: false (with `ec` set) once the close has begun.
  bool EnterBlocking(std::error_code& ec);
  void LeaveBlocking();
  static void OnConnect(const std::shared_ptr<Shared>& shared,
                        const std::error_code& ec,
                        const ConnectHandler& handler);
  static void OnHandshake(const std::shared_ptr<Shared>& shared,
                          const std::error_code& ec,
                          const ConnectHandler& handler);
  asio::ip::tcp::socket& socket();
  Stream& stream();

  // Held by every completion and every initiation on the strand, so that
  // a channel destroyed with work pending leaves that work a live TLS
  // object and context.
  const std::shared_ptr<Shared> shared_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_SSL_SOCKET_CHANNEL_H_
