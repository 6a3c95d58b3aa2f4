// Copyright the libvarnelo authors.

#include "net/name_resolution.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/log.h"
#include "base/string_utils.h"
#include "metrics/histogram_metric.h"

namespace varnelo {

namespace {

LatencyHistogramMetric resolve_latency_metric(
    "/resolver/resolve_latency/dns",
    "Latency histogram of attempts to resolve names with DNS", {});

// A DNS name in text form never exceeds this (with the terminator).
constexpr size_t kMaxNameBytes = 256;
// Type, class, time to live and data length of a resource record.
constexpr size_t kRecordFixedBytes = 10;
// Priority, weight and port come before an SRV record's target name.
constexpr size_t kSrvFixedBytes = 6;

uint16_t ReadShort(const uint8_t* at) {
  return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

}  // namespace

std::set<std::string> ResolveHostname(const std::string& hostname) {
  VN_CHECK(!hostname.empty());
  LatencyHistogramMetric::ScopeTimer timer(&resolve_latency_metric);
  struct in_addr ipv4;
  if (::inet_pton(AF_INET, hostname.c_str(), &ipv4) == 1) return {hostname};

  struct addrinfo* result = nullptr;
  const int error = ::getaddrinfo(hostname.c_str(), nullptr, nullptr, &result);
  if (error != 0) {
    VN_LOG(kLogError) << "Could not resolve " << hostname << ": "
                      << ::gai_strerror(error);
    return {};
  }
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> owned(
      result, &::freeaddrinfo);
  std::set<std::string> addresses;
  for (const struct addrinfo* entry = result; entry != nullptr;
       entry = entry->ai_next) {
    const void* address = nullptr;
    if (entry->ai_family == AF_INET) {
      address = &reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr)
                     ->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      address = &reinterpret_cast<const struct sockaddr_in6*>(entry->ai_addr)
                     ->sin6_addr;
    } else {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(entry->ai_family, address, text, sizeof(text)) == nullptr) {
      VN_LOG(kLogError) << "Could not resolve " << hostname << ": "
                        << ErrnoToString(errno);
      continue;
    }
    addresses.insert(text);
  }
  return addresses;
}

std::vector<std::string> ResolveSrvRecord(const std::string& name) {
  LatencyHistogramMetric::ScopeTimer timer(&resolve_latency_metric);
  uint8_t answer[name_resolution_internal::kSrvAnswerBytes];
  const int length =
      ::res_query(name.c_str(), ns_c_in, ns_t_srv, answer, sizeof(answer));
  if (length < 0) return {};
  // A cut answer reports the length it would have had.
  return name_resolution_internal::ParseSrvAnswer(
      answer, std::min(static_cast<size_t>(length), sizeof(answer)));
}

namespace name_resolution_internal {

std::vector<std::string> ParseSrvAnswer(const uint8_t* answer, size_t length) {
  std::vector<std::string> targets;
  if (length < NS_HFIXEDSZ) {
    VN_LOG(kLogError) << "Invalid SRV response";
    return targets;
  }
  const uint8_t* const end = answer + length;
  const uint16_t questions = ReadShort(answer + 4);
  const uint16_t answers = ReadShort(answer + 6);
  const uint8_t* at = answer + NS_HFIXEDSZ;
  for (uint16_t i = 0; i < questions; ++i) {
    const int skipped = ::dn_skipname(at, end);
    if (skipped < 0 || end - (at + skipped) < NS_QFIXEDSZ) {
      VN_LOG(kLogError) << "Invalid SRV response";
      return {};
    }
    at += skipped + NS_QFIXEDSZ;
  }
  for (uint16_t i = 0; i < answers && at < end; ++i) {
    char owner[kMaxNameBytes];
    const int owner_bytes = ::dn_expand(answer, end, at, owner, sizeof(owner));
    if (owner_bytes < 0) {
      VN_LOG(kLogError) << "Could not expand (first) SRV record host";
      break;
    }
    at += owner_bytes;
    if (static_cast<size_t>(end - at) < kRecordFixedBytes) {
      VN_LOG(kLogError) << "Invalid SRV response";
      break;
    }
    const uint16_t type = ReadShort(at);
    const uint16_t data_bytes = ReadShort(at + 8);
    const uint8_t* const data = at + kRecordFixedBytes;
    if (end - data < data_bytes) {
      VN_LOG(kLogError) << "Invalid SRV response";
      break;
    }
    const uint8_t* const data_end = data + data_bytes;
    if (type == ns_t_srv) {
      char target[kMaxNameBytes];
      int target_bytes = -1;
      if (data_bytes > kSrvFixedBytes) {
        target_bytes = ::dn_expand(answer, end, data + kSrvFixedBytes, target,
                                   sizeof(target));
      }
      // The target's own bytes (not what a pointer refers to) belong to
      // this record.
      if (target_bytes < 0 || data + kSrvFixedBytes + target_bytes > data_end) {
        VN_LOG(kLogError) << "Could not expand (second) SRV record host";
        break;
      }
      targets.push_back(std::string(target) + ":" +
                        std::to_string(ReadShort(data + 4)));
    } else {
      VN_LOG(kLogError) << "Found entry, but not of type SRV record " << owner
                        << " " << type;
    }
    at = data_end;
  }
  return targets;
}

}  // namespace name_resolution_internal

}  // namespace varnelo
