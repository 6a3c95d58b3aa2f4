// Copyright the libvarnelo authors.
//
// Resolving host names to address texts and DNS SRV records to "host:port"
// texts, for the target resolver, the registry addresses and the client's
// identity. Both are timed into "/resolver/resolve_latency/dns".
//
// A DNS answer is outside input: it is read only within the bytes that
// arrived, and a malformed answer ends the list where it becomes
// unreadable.
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_NET_NAME_RESOLUTION_H_
#define VARNELO_NET_NAME_RESOLUTION_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace varnelo {

// The numeric addresses (IPv4 dotted, IPv6 standard text) of `hostname`,
// which must not be empty (internal check). A dotted IPv4 address is
// returned as it is, without a lookup. Empty (and an Error line) when the
// name does not resolve.
std::set<std::string> ResolveHostname(const std::string& hostname);

// One "target:port" text per SRV answer of the DNS name, in answer order
// (priority and weight are not used). Empty when the query fails.
std::vector<std::string> ResolveSrvRecord(const std::string& name);

namespace name_resolution_internal {

// The size of the buffer the SRV answer is received into.
constexpr size_t kSrvAnswerBytes = 1024;

// The "target:port" texts of a DNS answer of `length` bytes.
std::vector<std::string> ParseSrvAnswer(const uint8_t* answer, size_t length);

}  // namespace name_resolution_internal

}  // namespace varnelo

#endif  // VARNELO_NET_NAME_RESOLUTION_H_
