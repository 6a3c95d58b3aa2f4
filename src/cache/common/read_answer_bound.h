// Copyright the libvarnelo authors.
//
// The bound on a read answer's block list. A data service answers a read
// (read, or inconsistentRead) with one osd::BlockMetadata per block it
// delivers, and an entry costs two bytes on the wire but a message object
// once parsed: an answer of a few megabytes could list millions of empty
// entries and make the parse take gigabytes. The entries are therefore
// counted on the answer's bytes, which allocates nothing, and an answer
// that lists more blocks than its request covers is refused before the
// RPC control parses it (RpcControl::SetResponseCheck).
//
//   RpcControl control;
//   BoundReadAnswerBlocks(&control, BlocksCovered(offset, length, bs));
//   stub->read(&control, &request, &response, length);
//   control.Wait();  // throws INVALID_ARGUMENTS for a longer list
//
// Thread-safety: plain functions; the check they install captures values
// only.

#ifndef VARNELO_CACHE_COMMON_READ_ANSWER_BOUND_H_
#define VARNELO_CACHE_COMMON_READ_ANSWER_BOUND_H_

#include <cstdint>
#include <string>

#include "net/buffer_view.h"
#include "rpc/rpc_control.h"

namespace varnelo {

// The blocks of `block_size` that the byte range [offset, offset + length)
// touches; 0 for an empty range.
int64_t BlocksCovered(int64_t offset, int64_t length, int32_t block_size);

// Whether the serialized osd::StorageServiceResponse `message` lists at
// most `max_blocks` block entries in its read answer and in its
// inconsistentRead answer. False, with `reason` set, for more entries or
// for bytes that are no well-formed message; the count stops at the first
// entry past the bound.
bool ReadAnswerWithinBound(const BufferView& message, int64_t max_blocks,
                           std::string* reason);

// Makes `control` refuse, unparsed, a read answer that lists more than
// `max_blocks` blocks. Set before the call starts.
void BoundReadAnswerBlocks(RpcControl* control, int64_t max_blocks);

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_READ_ANSWER_BOUND_H_
