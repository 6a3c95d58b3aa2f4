// Copyright the libvarnelo authors.
//
// The diagnostic dump of a view's bytes; the forms for plain memory are in
// base/hex_dump.h.
//
// Thread-safety: reads the view's bytes; the caller keeps them stable.

#ifndef VARNELO_NET_HEX_DUMP_H_
#define VARNELO_NET_HEX_DUMP_H_

#include <string>

#include "base/hex_dump.h"
#include "net/buffer_view.h"

namespace varnelo {

// HexDump of the view's bytes as they are in its buffer; an empty view
// gives the empty text.
std::string HexDump(const BufferView& view);

}  // namespace varnelo

#endif  // VARNELO_NET_HEX_DUMP_H_
