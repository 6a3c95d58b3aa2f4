// Copyright the libvarnelo authors.
//
// Splitting "host:port" texts, as they come from options, configuration
// and the registry: "name:port", "a.b.c.d:port" or "[ipv6]:port". The port
// is what follows the last ":".
//
// Thread-safety: a pure function (the caller's errno is kept).

#ifndef VARNELO_NET_HOST_AND_PORT_H_
#define VARNELO_NET_HOST_AND_PORT_H_

#include <cstdint>
#include <string>
#include <utility>

#include "base/expected.h"

namespace varnelo {

// The host (without the brackets of an IPv6 address; possibly empty) and
// the port (0 to 65535), or the reason the text is no "host:port".
Expected<std::pair<std::string, uint16_t>> ParseHostAndPort(
    const std::string& text);

}  // namespace varnelo

#endif  // VARNELO_NET_HOST_AND_PORT_H_
