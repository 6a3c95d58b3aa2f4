// Copyright the libvarnelo authors.

#include "cache/common/read_answer_bound.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "data/STORAGESERVICE.pb.h"

namespace varnelo {

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

constexpr uint32_t kLengthDelimited = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

// Counts the `entry_field` entries of the embedded message that `input`
// stands at the length of into *count, stopping once it passes `limit`.
// False for bytes that are no well-formed message.
bool CountEntries(CodedInputStream* input, int64_t message_size,
                  uint32_t entry_field, int64_t limit, int64_t* count) {
  uint32_t length = 0;
  if (!input->ReadVarint32(&length)) return false;
  // The stream would take the end of the bytes for the embedded
  // message's end.
  if (length > message_size - input->CurrentPosition()) return false;
  const CodedInputStream::Limit outer =
      input->PushLimit(static_cast<int>(length));
  while (true) {
    const uint32_t tag = input->ReadTag();
    if (tag == 0) break;
    if (WireFormatLite::GetTagFieldNumber(tag) ==
            static_cast<int>(entry_field) &&
        WireFormatLite::GetTagWireType(tag) == kLengthDelimited) {
      if (++*count > limit) return true;
      uint32_t entry_length = 0;
      if (!input->ReadVarint32(&entry_length) ||
          !input->Skip(static_cast<int>(entry_length))) {
        return false;
      }
    } else if (!WireFormatLite::SkipField(input, tag)) {
      return false;
    }
  }
  // A tag of 0 is the end only where the embedded message ends.
  if (!input->ConsumedEntireMessage()) return false;
  input->PopLimit(outer);
  return true;
}

}  // namespace

int64_t BlocksCovered(int64_t offset, int64_t length, int32_t block_size) {
  if (length <= 0 || block_size <= 0) return 0;
  const int64_t first = offset / block_size;
  const int64_t end = (offset + length + block_size - 1) / block_size;
  return end - first;
}

bool ReadAnswerWithinBound(const BufferView& message, int64_t max_blocks,
                           std::string* reason) {
  CodedInputStream input(reinterpret_cast<const uint8_t*>(message.memory()),
                         static_cast<int>(message.size()));
  int64_t count = 0;
  bool well_formed = true;
  while (well_formed && count <= max_blocks) {
    const uint32_t tag = input.ReadTag();
    if (tag == 0) {
      well_formed = input.ConsumedEntireMessage();
      break;
    }
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    const bool embedded =
        WireFormatLite::GetTagWireType(tag) == kLengthDelimited;
    if (embedded &&
        field == osd::StorageServiceResponse::kReadResponseFieldNumber) {
      well_formed = CountEntries(&input, message.size(),
                                 osd::ReadResponse::kBlockMetadataFieldNumber,
                                 max_blocks, &count);
    } else if (embedded && field == osd::StorageServiceResponse::
                                        kInconsistentReadResponseFieldNumber) {
      well_formed =
          CountEntries(&input, message.size(),
                       osd::InconsistentReadResponse::kBlockMetadataFieldNumber,
                       max_blocks, &count);
    } else {
      well_formed = WireFormatLite::SkipField(&input, tag);
    }
  }
  if (count > max_blocks) {
    *reason = "Read answer lists more than the " + std::to_string(max_blocks) +
              " blocks read";
    return false;
  }
  if (!well_formed) {
    *reason = "Cannot parse message data: read answer of " +
              std::to_string(message.size()) + " bytes is malformed";
    return false;
  }
  return true;
}

void BoundReadAnswerBlocks(RpcControl* control, int64_t max_blocks) {
  control->SetResponseCheck(
      [max_blocks](const BufferView& message, std::string* reason) {
        return ReadAnswerWithinBound(message, max_blocks, reason);
      });
}

}  // namespace varnelo
