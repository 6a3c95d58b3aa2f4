// Copyright the libvarnelo authors.
//
// The registry address list: one line of text such as
// "pbrpcs://regA,regB:7862,[fe80::1]:7861", parsed into a scheme and
// parallel lists of hosts and ports, and formatted back into the
// "host:port" strings that the RPC layers take as registry addresses.
//
//   PbrpcUrl url;
//   ParseAddresses(&url, text, kRegistryDefaultScheme, kRegistryDefaultPort);
//   std::vector<std::string> addresses = GetAddresses(url);
//
// Grammar: entries separated by ","; an entry is an optional scheme
// ("pbrpc", "pbrpcs", "pbrpcg" or "pbrpcu") and "://", then a host part.
// A host part with at most one ":" is a host name or IPv4 address with an
// optional ":" and port; one with more is an IPv6 address, bare (default
// port) or as "[address]:port". Empty entries are skipped.
//
// Thread-safety: a PbrpcUrl is a plain value; the functions keep no state.

#ifndef VARNELO_OPTIONS_PBRPC_URL_H_
#define VARNELO_OPTIONS_PBRPC_URL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace varnelo {

inline constexpr char kRegistryDefaultScheme[] = "pbrpc";
inline constexpr uint16_t kRegistryDefaultPort = 7861;

struct PbrpcUrl {
  // The default scheme given to the parser, or the first entry's own.
  std::string scheme;
  // Host names or address literals (IPv6 without brackets), in order.
  std::vector<std::string> servers_;
  // The port of each host; always as long as servers_.
  std::vector<uint16_t> ports_;
  // Of a volume URL only: the volume name and the path inside it.
  std::string volume;
  std::string path;
};

// Appends the hosts and ports of `text` to `url` and sets its scheme.
// Throws InvalidURLException for a bad scheme, mixed schemes, a port that
// is no number or lies outside 0 to 65535, a port without a host, and an
// IPv6 host that is no address literal. Entries before the failing one
// stay appended.
void ParseAddresses(PbrpcUrl* url, const std::string& text,
                    const std::string& default_scheme, uint16_t default_port);

// One "host:port" per host, in order; IPv6 hosts are written without
// brackets.
std::vector<std::string> GetAddresses(const PbrpcUrl& url);

}  // namespace varnelo

#endif  // VARNELO_OPTIONS_PBRPC_URL_H_
