// Copyright the libvarnelo authors.
//
// A blocking client on plain POSIX sockets (and OpenSSL for TLS), written
// for the peer's own tests so that they exercise the peer without any of
// the client library's code.
//
// Thread-safety: one thread at a time.

#ifndef VARNELO_TESTING_CLUSTER_RAW_CLIENT_FOR_TESTING_H_
#define VARNELO_TESTING_CLUSTER_RAW_CLIENT_FOR_TESTING_H_

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

namespace varnelo::cluster {

using std::chrono::milliseconds;

pbrpc::RPCHeader RequestHeader(uint32_t call_id, uint32_t interface_id,
                               uint32_t proc_id);

class RawClient {
 public:
  enum class End { kOpen, kClosed, kReset };

  // Connects to 127.0.0.1; a TLS client also handshakes, trusting `ca_file`
  // and checking the name "localhost". Null on failure.
  static std::unique_ptr<RawClient> Connect(uint16_t port);
  static std::unique_ptr<RawClient> ConnectTls(uint16_t port,
                                               const std::string& ca_file);
  ~RawClient();

  bool Write(std::string_view bytes);
  bool Send(const pbrpc::RPCHeader& header, std::string_view message,
            std::string_view data = {});

  // The next frame, or nothing when none is whole within `timeout`; reads
  // keep count of how many pieces the bytes came in.
  std::optional<Frame> ReadFrame(milliseconds timeout = milliseconds(5000));
  // The raw bytes of whatever arrives within `timeout`, at most `limit`.
  std::string ReadFor(milliseconds timeout, size_t limit = 1 << 20);
  // Waits until the peer ends the connection or `timeout` passes.
  End WaitForEnd(milliseconds timeout);

  // Pieces read so far and the status of the last decode.
  int reads() const { return reads_; }
  FrameStatus status() const { return status_; }
  End end() const { return end_; }
  int fd() const { return fd_; }

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  // One read of what is there within `timeout`; "" on timeout or end.
  std::string ReadSome(milliseconds timeout);

  int fd_;
  SSL_CTX* ssl_context_ = nullptr;
  SSL* ssl_ = nullptr;
  FrameReader reader_{FrameLimits()};
  std::vector<Frame> frames_;
  FrameStatus status_ = FrameStatus::kOk;
  End end_ = End::kOpen;
  int reads_ = 0;
};

// One datagram to 127.0.0.1:port and the answer, if one comes in time.
std::optional<std::string> ExchangeDatagram(uint16_t port,
                                            std::string_view datagram,
                                            milliseconds timeout);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_RAW_CLIENT_FOR_TESTING_H_
