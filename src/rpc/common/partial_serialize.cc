#include "rpc/common/partial_serialize.h"

#include <climits>

#include "base/exceptions.h"

namespace varnelo::rpc {

namespace {

// The runtime encodes sizes as int; it refuses anything larger.
constexpr size_t kMaxSerializedSize = INT_MAX;

}  // namespace

size_t PartialSerializedSize(const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  VN_THROW_UNLESS(size <= kMaxSerializedSize,
                  "Message " << message.GetTypeName() << " of " << size
                             << " bytes exceeds the limit of "
                             << kMaxSerializedSize << " bytes");
  return size;
}

void AppendPartialToString(const google::protobuf::MessageLite& message,
                           std::string* out) {
  const size_t size = PartialSerializedSize(message);
  const size_t old_size = out->size();
  out->resize(old_size + size);
  // The size was computed just above and is cached in the message, so the
  // write cannot run past it.
  message.SerializeWithCachedSizesToArray(
      reinterpret_cast<uint8_t*>(out->data() + old_size));
}

std::string SerializePartialToString(
    const google::protobuf::MessageLite& message) {
  std::string out;
  AppendPartialToString(message, &out);
  return out;
}

size_t SerializePartialToArray(const google::protobuf::MessageLite& message,
                               uint8_t* data, size_t capacity) {
  const size_t size = PartialSerializedSize(message);
  VN_THROW_UNLESS(size <= capacity, "Message " << message.GetTypeName()
                                               << " of " << size
                                               << " bytes does not fit into "
                                               << capacity << " bytes");
  message.SerializeWithCachedSizesToArray(data);
  return size;
}

}  // namespace varnelo::rpc
