// Serialising request and response messages whose required fields may be
// missing.
//
// The runtime's checking serialisers treat a missing required field as a
// programming error of the caller. For the RPC layer it is not: a message
// can be built from what a peer or the application handed in, and the
// receiving side checks completeness when it parses. So the RPC layer writes
// messages only through these functions, which write whatever is set and
// never stop the process. The one failure they report, by throwing
// VarneloException, is a message too large for the wire format (2 GiB).
//
// Thread-safety: the functions keep no state. The message must not change
// while it is serialised (the runtime caches its size in it).

#ifndef VARNELO_RPC_COMMON_PARTIAL_SERIALIZE_H_
#define VARNELO_RPC_COMMON_PARTIAL_SERIALIZE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

namespace varnelo::rpc {

// The number of bytes that the wire form of `message` takes, set required
// fields or not. Throws VarneloException when it exceeds the format's limit.
size_t PartialSerializedSize(const google::protobuf::MessageLite& message);

// Appends the wire form of `message` to `out`; absent required fields are
// not written. On a throw `out` is unchanged.
void AppendPartialToString(const google::protobuf::MessageLite& message,
                           std::string* out);

// The wire form of `message` as a string of its own.
std::string SerializePartialToString(
    const google::protobuf::MessageLite& message);

// Writes the wire form of `message` to the `capacity` bytes at `data` and
// returns the number written (PartialSerializedSize). Throws
// VarneloException, writing nothing, when the form does not fit.
size_t SerializePartialToArray(const google::protobuf::MessageLite& message,
                               uint8_t* data, size_t capacity);

}  // namespace varnelo::rpc

#endif  // VARNELO_RPC_COMMON_PARTIAL_SERIALIZE_H_
