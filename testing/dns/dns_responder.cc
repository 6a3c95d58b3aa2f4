// Copyright the libvarnelo authors.

#include "dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace varnelo::testing_dns {

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr uint16_t kClassIn = 1;

void PutShort(Bytes* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

std::string Canonical(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The question's name (dotted) and the offset after its type and class;
// false for a query we do not understand.
bool ReadQuestion(const Bytes& query, std::string* name, uint16_t* type,
                  size_t* end) {
  size_t at = kHeaderBytes;
  name->clear();
  while (at < query.size()) {
    const uint8_t length = query[at++];
    if (length == 0) break;
    if (length > 63 || at + length > query.size()) return false;
    if (!name->empty()) *name += '.';
    name->append(reinterpret_cast<const char*>(&query[at]), length);
    at += length;
  }
  if (at + 4 > query.size()) return false;
  *type = static_cast<uint16_t>((query[at] << 8) | query[at + 1]);
  *end = at + 4;
  return true;
}

}  // namespace

Bytes EncodeName(const std::string& name) {
  Bytes out;
  size_t start = 0;
  const std::string plain = Canonical(name);
  while (start < plain.size()) {
    size_t dot = plain.find('.', start);
    if (dot == std::string::npos) dot = plain.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), plain.begin() + start, plain.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

DnsResponder::DnsResponder() {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("DNS responder: no socket");
  }
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(socket_, reinterpret_cast<struct sockaddr*>(&address), length) !=
          0 ||
      ::getsockname(socket_, reinterpret_cast<struct sockaddr*>(&address),
                    &length) != 0) {
    throw std::runtime_error("DNS responder: cannot bind");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

DnsResponder::~DnsResponder() {
  const char stop = 1;
  (void)!::write(stop_[1], &stop, 1);
  thread_.join();
  ::close(socket_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void DnsResponder::AddA(const std::string& name, const std::string& address) {
  Bytes data(4);
  if (::inet_pton(AF_INET, address.c_str(), data.data()) != 1) {
    throw std::invalid_argument(address);
  }
  AddRecord(name, kTypeA, data);
}

void DnsResponder::AddAaaa(const std::string& name,
                           const std::string& address) {
  Bytes data(16);
  if (::inet_pton(AF_INET6, address.c_str(), data.data()) != 1) {
    throw std::invalid_argument(address);
  }
  AddRecord(name, kTypeAaaa, data);
}

void DnsResponder::AddSrv(const std::string& name, uint16_t priority,
                          uint16_t weight, uint16_t port,
                          const std::string& target) {
  Bytes data;
  PutShort(&data, priority);
  PutShort(&data, weight);
  PutShort(&data, port);
  const Bytes encoded = EncodeName(target);
  data.insert(data.end(), encoded.begin(), encoded.end());
  AddRecord(name, kTypeSrv, data);
}

void DnsResponder::AddRecord(const std::string& name, uint16_t type,
                             Bytes data) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({Canonical(name), type, std::move(data)});
}

void DnsResponder::SetRewriter(
    std::function<Bytes(const Bytes& query, const Bytes& reply)> rewrite) {
  std::lock_guard<std::mutex> lock(mutex_);
  rewrite_ = std::move(rewrite);
}

void DnsResponder::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

int DnsResponder::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

Bytes DnsResponder::Answer(const Bytes& query) {
  std::string name;
  uint16_t type = 0;
  size_t question_end = 0;
  if (query.size() < kHeaderBytes ||
      !ReadQuestion(query, &name, &type, &question_end)) {
    return {};
  }
  name = Canonical(name);
  std::lock_guard<std::mutex> lock(mutex_);
  ++queries_;
  if (silent_) return {};
  bool known = false;
  std::vector<const Record*> matches;
  for (const Record& record : records_) {
    if (record.name != name) continue;
    known = true;
    if (record.type == type) matches.push_back(&record);
  }
  Bytes reply(query.begin(), query.begin() + static_cast<long>(question_end));
  reply[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));  // QR, copied RD
  reply[3] = static_cast<uint8_t>(0x80 | (known ? 0 : 3));    // RA, NXDOMAIN
  reply[4] = 0;
  reply[5] = 1;
  reply[6] = static_cast<uint8_t>(matches.size() >> 8);
  reply[7] = static_cast<uint8_t>(matches.size());
  for (size_t i = 8; i < kHeaderBytes; ++i) reply[i] = 0;
  for (const Record* record : matches) {
    PutShort(&reply, 0xc000 | kHeaderBytes);  // the question's name
    PutShort(&reply, record->type);
    PutShort(&reply, kClassIn);
    PutShort(&reply, 0);
    PutShort(&reply, 60);  // time to live
    PutShort(&reply, static_cast<uint16_t>(record->data.size()));
    reply.insert(reply.end(), record->data.begin(), record->data.end());
  }
  if (rewrite_) reply = rewrite_(query, reply);
  return reply;
}

void DnsResponder::Serve() {
  struct pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    Bytes query(4096);
    struct sockaddr_storage from = {};
    socklen_t from_length = sizeof(from);
    const ssize_t n =
        ::recvfrom(socket_, query.data(), query.size(), 0,
                   reinterpret_cast<struct sockaddr*>(&from), &from_length);
    if (n <= 0) continue;
    query.resize(static_cast<size_t>(n));
    const Bytes reply = Answer(query);
    if (reply.empty()) continue;
    ::sendto(socket_, reply.data(), reply.size(), 0,
             reinterpret_cast<struct sockaddr*>(&from), from_length);
  }
}

void UseResponderOnThisThread(const DnsResponder& responder) {
  res_init();
  _res.nscount = 1;
  _res.nsaddr_list[0].sin_family = AF_INET;
  _res.nsaddr_list[0].sin_port = htons(responder.port());
  _res.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  _res.retrans = 1;
  _res.retry = 1;
  _res.ndots = 1;
  _res.dnsrch[0] = nullptr;
}

}  // namespace varnelo::testing_dns
