// Copyright the libvarnelo authors.
//
// The addresses of this host's network interfaces, for telling local
// services from remote ones.
//
// Thread-safety: may be called from any thread.

#ifndef VARNELO_NET_LOCAL_INTERFACES_H_
#define VARNELO_NET_LOCAL_INTERFACES_H_

#include <set>
#include <string>

namespace varnelo {

// The numeric host texts of every IPv4 and IPv6 address of the local
// interfaces (a link-local IPv6 address with "%" and its interface). Empty
// (and an Error line) when the interfaces cannot be listed.
std::set<std::string> GetLocalIpAddresses();

}  // namespace varnelo

#endif  // VARNELO_NET_LOCAL_INTERFACES_H_
