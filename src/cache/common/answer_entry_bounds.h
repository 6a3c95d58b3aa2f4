// Copyright the libvarnelo authors.
//
// Bounds on the repeated message fields of an answer, checked on the
// answer's bytes before it is parsed. An entry of a repeated message field
// costs two bytes on the wire but a message object once parsed, so an
// answer within the transport's message limit could still make the parse
// take gigabytes: the entries are counted by walking the wire format,
// which allocates nothing, and an answer with more than its bounds is
// refused unparsed (RpcControl::SetResponseCheck).
//
// A bound names a path of message fields from the answer down to the
// repeated field it counts. Singular message fields along the path are
// merged by the parser when they occur more than once, so the entries of
// every occurrence count together; below a repeated field, each of its
// entries counts on its own (`max_per_entry`), and every level also has a
// bound over the whole answer (`max_total`), or over one entry of a
// repeated level above it that bounds its entries apart (`apart`: an
// answer that carries a list of messages, each with bounds of its own).
//
//   // At most 100 `entries` in a ReaddirResponse:
//   BoundAnswerEntries(&control, {{.field = 1, .repeated = true,
//                                  .max_per_entry = 100, .max_total = 100,
//                                  .name = "directory entries"}});
//
// Thread-safety: plain functions; the check they install captures values
// only.

#ifndef VARNELO_CACHE_COMMON_ANSWER_ENTRY_BOUNDS_H_
#define VARNELO_CACHE_COMMON_ANSWER_ENTRY_BOUNDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "rpc/rpc_control.h"

namespace varnelo {

// One level of the path: a message field of the message above it.
struct AnswerFieldLevel {
  int field = 0;
  bool repeated = false;
  // Repeated levels only: the most entries in one enclosing message (one
  // entry of the repeated level above, or the answer), and in the answer.
  int64_t max_per_entry = 0;
  int64_t max_total = 0;
  // What the entries are, for the reason of a refusal.
  const char* name = "";
  // Repeated levels only: each entry is bounded as a whole of its own, the
  // `max_total` of every level below it counting within one entry.
  bool apart = false;
};

// Whether the serialized `message` keeps the bounds of `path`. False, with
// `reason` set, for more entries than a bound allows (the walk stops at
// the first entry past it) or for bytes that are no well-formed message.
bool AnswerEntriesWithinBounds(const BufferView& message,
                               const std::vector<AnswerFieldLevel>& path,
                               std::string* reason);

// Makes `control` refuse, unparsed, an answer beyond the bounds of `path`:
// the call fails with INVALID_ARGUMENTS and the reason. Set before the
// call starts.
void BoundAnswerEntries(RpcControl* control,
                        std::vector<AnswerFieldLevel> path);

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_ANSWER_ENTRY_BOUNDS_H_
