// Copyright the libvarnelo authors.
//
// The local host's name and domain, with a process-wide override that the
// options set at start-up (for hosts whose canonical name is not the one
// the cluster knows them by).
//
// Thread-safety: SetLocalHostnameOverride is called once at start-up,
// before other threads read the name; the readers may run on any thread.

#ifndef VARNELO_NET_HOST_NAMES_H_
#define VARNELO_NET_HOST_NAMES_H_

#include <string>

namespace varnelo {

// Logs "Setting local hostname to <name>" and makes `name` the local host
// name. Logging must be initialised (internal check).
void SetLocalHostnameOverride(const std::string& name);

// The override when set; otherwise the canonical name of the system's host
// name. Empty (and an Error line) when the name cannot be looked up.
std::string GetLocalHostname();

// What follows the first "." of the local host name; empty when there is
// no ".".
std::string GetLocalDomainName();

}  // namespace varnelo

#endif  // VARNELO_NET_HOST_NAMES_H_
