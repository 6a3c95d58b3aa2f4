// Copyright the libvarnelo authors.
//
// A tiny DNS server on a loopback UDP port for tests of name resolution:
// it answers the records a test registers (A, AAAA, SRV and records of any
// other type as raw data) and can misbehave: stay silent, or have its
// replies rewritten byte by byte by the test. It encodes answers with its
// own code, never the library's.
//
// Thread-safety: the setters may be called from any thread while the
// server runs; replies use what was set when the query arrived.

#ifndef VARNELO_TESTING_DNS_DNS_RESPONDER_H_
#define VARNELO_TESTING_DNS_DNS_RESPONDER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnelo::testing_dns {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;

// A name in the wire form of labels, without compression.
Bytes EncodeName(const std::string& name);

class DnsResponder {
 public:
  // Binds 127.0.0.1 on a free port and starts serving.
  DnsResponder();
  ~DnsResponder();

  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  uint16_t port() const { return port_; }

  void AddA(const std::string& name, const std::string& address);
  void AddAaaa(const std::string& name, const std::string& address);
  void AddSrv(const std::string& name, uint16_t priority, uint16_t weight,
              uint16_t port, const std::string& target);
  void AddRecord(const std::string& name, uint16_t type, Bytes data);

  // Replaces each reply by what `rewrite` makes of it (given the query).
  void SetRewriter(
      std::function<Bytes(const Bytes& query, const Bytes& reply)> rewrite);
  // Drops every query.
  void SetSilent(bool silent);
  int queries() const;

 private:
  struct Record {
    std::string name;  // lower case, without the final "."
    uint16_t type;
    Bytes data;
  };

  void Serve();
  // The reply to `query`, or nothing to drop it.
  Bytes Answer(const Bytes& query);

  int socket_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::function<Bytes(const Bytes&, const Bytes&)> rewrite_;
  bool silent_ = false;
  int queries_ = 0;
  std::thread thread_;
};

// Sends the calling thread's DNS queries to the responder's port on
// 127.0.0.1, one try of at most a second each.
void UseResponderOnThisThread(const DnsResponder& responder);

}  // namespace varnelo::testing_dns

#endif  // VARNELO_TESTING_DNS_DNS_RESPONDER_H_
