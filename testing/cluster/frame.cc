// Copyright the libvarnelo authors.

#include "frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <google/protobuf/wire_format_lite.h>

#include "block_crc.h"
#include "crc32c.h"

namespace varnelo::cluster {
namespace {

constexpr unsigned char kChecksumKey[2] = {0xD5, 0x29};

uint32_t LoadBigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}

void StoreBigEndian32(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// One checksummed part: the record, then the bytes it covers.
FrameStatus CheckPart(std::string_view part, FrameStatus missing,
                      FrameStatus mismatch) {
  const std::optional<uint32_t> crc = ReadChecksumRecord(Bytes(part));
  if (!crc) {
    return missing;
  }
  if (*crc != Crc32c(part.substr(kChecksumRecordSize))) {
    return mismatch;
  }
  return FrameStatus::kOk;
}

}  // namespace

RecordMarker ParseRecordMarker(const unsigned char bytes[kRecordMarkerSize]) {
  const uint32_t first = LoadBigEndian32(bytes);
  RecordMarker marker;
  marker.version = static_cast<uint8_t>(first >> 24);
  marker.header_length = first & kMaxHeaderLength;
  marker.message_length = LoadBigEndian32(bytes + 4);
  marker.data_length = LoadBigEndian32(bytes + 8);
  return marker;
}

void WriteRecordMarker(const RecordMarker& marker,
                       unsigned char out[kRecordMarkerSize]) {
  StoreBigEndian32(uint32_t{marker.version} << 24 |
                       (marker.header_length & kMaxHeaderLength),
                   out);
  StoreBigEndian32(marker.message_length, out + 4);
  StoreBigEndian32(marker.data_length, out + 8);
}

void WriteChecksumRecord(uint32_t crc, unsigned char out[kChecksumRecordSize]) {
  out[0] = kChecksumKey[0];
  out[1] = kChecksumKey[1];
  for (int i = 0; i < 4; ++i) {
    out[2 + i] = static_cast<unsigned char>(crc >> (8 * i));
  }
}

std::optional<uint32_t> ReadChecksumRecord(
    const unsigned char in[kChecksumRecordSize]) {
  if (in[0] != kChecksumKey[0] || in[1] != kChecksumKey[1]) {
    return std::nullopt;
  }
  uint32_t crc = 0;
  for (int i = 3; i >= 0; --i) {
    crc = (crc << 8) | in[2 + i];
  }
  return crc;
}

std::string EncodeFrameHead(const pbrpc::RPCHeader& header,
                            std::string_view message, uint32_t data_length) {
  const std::string header_bytes = header.SerializePartialAsString();
  if (header_bytes.size() + kChecksumRecordSize > kMaxHeaderLength) {
    return {};
  }
  RecordMarker marker;
  marker.header_length =
      static_cast<uint32_t>(header_bytes.size() + kChecksumRecordSize);
  marker.message_length =
      static_cast<uint32_t>(message.size() + kChecksumRecordSize);
  marker.data_length = data_length;

  std::string head(
      kRecordMarkerSize + marker.header_length + marker.message_length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(head.data());
  WriteRecordMarker(marker, out);
  out += kRecordMarkerSize;
  WriteChecksumRecord(Crc32c(header_bytes), out);
  out += kChecksumRecordSize;
  std::memcpy(out, header_bytes.data(), header_bytes.size());
  out += header_bytes.size();
  WriteChecksumRecord(Crc32c(message), out);
  out += kChecksumRecordSize;
  if (!message.empty()) {
    std::memcpy(out, message.data(), message.size());
  }
  return head;
}

std::string EncodeSuccessFrameHead(uint32_t call_id, std::string_view message,
                                   uint32_t data_length, std::string memory) {
  using google::protobuf::internal::WireFormatLite;
  // Field 1 (call_id, fixed32) and field 2 (message_type, a varint of one
  // byte), in the order of their numbers, as the serializer writes them.
  constexpr unsigned char kCallIdTag = WireFormatLite::MakeTag(
      pbrpc::RPCHeader::kCallIdFieldNumber, WireFormatLite::WIRETYPE_FIXED32);
  constexpr unsigned char kTypeTag =
      WireFormatLite::MakeTag(pbrpc::RPCHeader::kMessageTypeFieldNumber,
                              WireFormatLite::WIRETYPE_VARINT);
  static_assert(pbrpc::RPC_RESPONSE_SUCCESS < 0x80);
  const unsigned char header[] = {kCallIdTag,
                                  static_cast<unsigned char>(call_id),
                                  static_cast<unsigned char>(call_id >> 8),
                                  static_cast<unsigned char>(call_id >> 16),
                                  static_cast<unsigned char>(call_id >> 24),
                                  kTypeTag,
                                  pbrpc::RPC_RESPONSE_SUCCESS};
  RecordMarker marker;
  marker.header_length = sizeof(header) + kChecksumRecordSize;
  marker.message_length =
      static_cast<uint32_t>(message.size() + kChecksumRecordSize);
  marker.data_length = data_length;
  std::string head = std::move(memory);
  // Every byte is written below.
  head.resize(kRecordMarkerSize + marker.header_length + marker.message_length);
  auto* out = reinterpret_cast<unsigned char*>(head.data());
  WriteRecordMarker(marker, out);
  out += kRecordMarkerSize;
  WriteChecksumRecord(Crc32c(header, sizeof(header)), out);
  out += kChecksumRecordSize;
  std::memcpy(out, header, sizeof(header));
  out += sizeof(header);
  WriteChecksumRecord(Crc32c(message), out);
  out += kChecksumRecordSize;
  if (!message.empty()) {
    std::memcpy(out, message.data(), message.size());
  }
  return head;
}

std::string EncodeFrame(const pbrpc::RPCHeader& header,
                        std::string_view message, std::string_view data) {
  std::string frame =
      EncodeFrameHead(header, message, static_cast<uint32_t>(data.size()));
  if (!frame.empty()) {
    frame.append(data);
  }
  return frame;
}

std::string EncodeFrame(const pbrpc::RPCHeader& header,
                        const google::protobuf::MessageLite& message,
                        std::string_view data) {
  return EncodeFrame(header, message.SerializePartialAsString(), data);
}

std::string EncodeKeepAlive() { return std::string(kRecordMarkerSize, '\0'); }

const char* FrameStatusName(FrameStatus status) {
  switch (status) {
    case FrameStatus::kOk:
      return "ok";
    case FrameStatus::kBadVersion:
      return "bad version";
    case FrameStatus::kTooLarge:
      return "too large";
    case FrameStatus::kHeaderTooShort:
      return "header too short";
    case FrameStatus::kHeaderChecksumMissing:
      return "header checksum missing";
    case FrameStatus::kHeaderChecksumMismatch:
      return "header checksum mismatch";
    case FrameStatus::kHeaderUnparsable:
      return "header unparsable";
    case FrameStatus::kMessageTooShort:
      return "message too short";
    case FrameStatus::kMessageChecksumMissing:
      return "message checksum missing";
    case FrameStatus::kMessageChecksumMismatch:
      return "message checksum mismatch";
    case FrameStatus::kTruncated:
      return "truncated";
    case FrameStatus::kTrailingBytes:
      return "trailing bytes";
  }
  return "unknown";
}

FrameStatus CheckRecordMarker(const RecordMarker& marker,
                              const FrameLimits& limits) {
  if (marker.version != 0) {
    return FrameStatus::kBadVersion;
  }
  if (marker.header_length > limits.max_header_length ||
      marker.message_length > limits.max_message_length ||
      marker.data_length > limits.max_data_length) {
    return FrameStatus::kTooLarge;
  }
  if (marker.IsKeepAlive()) {
    return FrameStatus::kOk;
  }
  if (marker.header_length <= kChecksumRecordSize) {
    return FrameStatus::kHeaderTooShort;
  }
  if (marker.message_length != 0 &&
      marker.message_length < kChecksumRecordSize) {
    return FrameStatus::kMessageTooShort;
  }
  return FrameStatus::kOk;
}

FrameStatus DecodeFrameBody(const RecordMarker& marker, std::string_view body,
                            std::string data, Frame* frame) {
  frame->marker = marker;
  frame->header.Clear();
  frame->message.clear();
  frame->data = std::move(data);
  if (marker.IsKeepAlive()) {
    return FrameStatus::kOk;
  }
  const std::string_view header_part = body.substr(0, marker.header_length);
  FrameStatus status =
      CheckPart(header_part, FrameStatus::kHeaderChecksumMissing,
                FrameStatus::kHeaderChecksumMismatch);
  if (status != FrameStatus::kOk) {
    return status;
  }
  const std::string_view header_bytes = header_part.substr(kChecksumRecordSize);
  if (!frame->header.ParseFromArray(header_bytes.data(),
                                    static_cast<int>(header_bytes.size()))) {
    return FrameStatus::kHeaderUnparsable;
  }
  frame->header.set_crc_iscsi(*ReadChecksumRecord(Bytes(header_part)));
  if (marker.message_length == 0) {
    return FrameStatus::kOk;
  }
  const std::string_view message_part = body.substr(marker.header_length);
  status = CheckPart(message_part, FrameStatus::kMessageChecksumMissing,
                     FrameStatus::kMessageChecksumMismatch);
  if (status != FrameStatus::kOk) {
    return status;
  }
  frame->message.assign(message_part.substr(kChecksumRecordSize));
  return FrameStatus::kOk;
}

FrameStatus FrameReader::TakeMarker(std::string_view* bytes) {
  const size_t wanted = kRecordMarkerSize - pending_.size();
  const size_t take = std::min(wanted, bytes->size());
  pending_.append(bytes->substr(0, take));
  bytes->remove_prefix(take);
  if (pending_.size() < kRecordMarkerSize) {
    return FrameStatus::kOk;
  }
  const RecordMarker marker = ParseRecordMarker(Bytes(pending_));
  pending_.clear();
  const FrameStatus status = CheckRecordMarker(marker, limits_);
  if (status == FrameStatus::kOk) {
    marker_ = marker;
  }
  return status;
}

void FrameReader::Grow(size_t want) {
  if (data_.size() >= want) {
    return;
  }
  if (TakeSpareFor(want)) {
    // The spare is used at its size: its old bytes are overwritten by the
    // frame's, and zeroing a large answer's worth of memory per frame
    // costs about as much as receiving it.
    if (data_.size() < want) {
      data_.resize(want);
    }
    return;
  }
  Reserve(want);
  data_.resize(want);
}

void FrameReader::Reserve(size_t want) {
  if (data_.capacity() >= want || TakeSpareFor(want)) {
    return;
  }
  if (marker_.has_value()) {
    // All the frame's data in one place from the start: growing by
    // doubling moved what had arrived at every step, about a large
    // write's size again, into fresh pages each time. Reserved memory is
    // address space until written, and the bytes are still put in place
    // (and zeroed) only as far as they arrive, so a frame that announces
    // more than it sends gets no more than before.
    data_.reserve(std::max<size_t>(want, marker_->data_length));
    reserved_ = true;
  }
}

bool FrameReader::TakeSpareFor(size_t want) {
  if (spare_.capacity() < want || spare_.capacity() <= data_.capacity()) {
    return false;
  }
  // The bytes in place move along; the spare keeps its old ones behind
  // them (its size), which the frame's overwrite as they arrive.
  if (data_filled_ > 0) {
    if (spare_.size() < data_filled_) {
      spare_.resize(data_filled_);
    }
    std::memcpy(spare_.data(), data_.data(), data_filled_);
  }
  data_.swap(spare_);
  reserved_ = false;
  return true;
}

void FrameReader::PutData(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  const size_t want = data_filled_ + bytes.size();
  Reserve(want);
  if (data_.size() >= want) {
    std::memcpy(data_.data() + data_filled_, bytes.data(), bytes.size());
  } else {
    // Appended rather than grown and copied over: growing zeroes every
    // byte first, as much again as the copy (a small write's whole data,
    // a large one's first read).
    data_.resize(data_filled_);
    data_.append(bytes);
  }
  data_filled_ = want;
}

void FrameReader::AskForChunkLayout() {
  layout_asked_ = true;
  chunks_ = ChunkCrcs();
  if (!layout_for_ || marker_->data_length == 0) {
    return;
  }
  // Unchecked bytes: the marker only promises that the header is longer
  // than its checksum record and that a message has one.
  const std::string_view checked(pending_);
  const std::string_view header = checked.substr(
      kChecksumRecordSize, marker_->header_length - kChecksumRecordSize);
  const std::string_view message =
      marker_->message_length == 0
          ? std::string_view()
          : checked.substr(marker_->header_length + kChecksumRecordSize);
  ChunkLayout layout = layout_for_(header, message);
  if (layout.size < kMinChunkSize || layout.size > marker_->data_length ||
      layout.method == pbrpc::OnDiskFormat::NO_CRC ||
      !IsKnownCrcMethod(layout.method)) {
    return;
  }
  chunks_.layout = layout;
  chunks_.crcs.reserve(marker_->data_length / layout.size);
}

void FrameReader::PrepareMessageMemory() {
  if (marker_->data_length == 0 ||
      marker_->message_length <= kChecksumRecordSize) {
    return;
  }
  message_memory_.resize(marker_->message_length - kChecksumRecordSize);
}

void FrameReader::TakeChunkCrcs() {
  const size_t size = chunks_.layout.size;
  if (size == 0) {
    return;
  }
  for (size_t at = chunks_.crcs.size() * size; at + size <= data_filled_;
       at += size) {
    const std::string_view chunk(data_.data() + at, size);
    chunks_.crcs.push_back(BlockCrc(chunks_.layout.method, chunk));
  }
}

void FrameReader::MaybeFinishFrame(std::vector<Frame>* frames) {
  const size_t checked_size =
      size_t{marker_->header_length} + marker_->message_length;
  if (pending_.size() < checked_size || data_filled_ < marker_->data_length) {
    return;
  }
  data_.resize(data_filled_);
  // Decoded in its place in the list: a frame is not moved there after.
  Frame& frame = frames->emplace_back();
  // Decoding copies the message into the memory it already has.
  frame.message = std::exchange(message_memory_, std::string());
  status_ = DecodeFrameBody(*marker_, pending_, std::move(data_), &frame);
  frame.chunk_crcs = std::move(chunks_);
  chunks_ = ChunkCrcs();
  layout_asked_ = false;
  marker_.reset();
  pending_.clear();
  data_.clear();
  data_filled_ = 0;
  reserved_ = false;
  if (status_ != FrameStatus::kOk) {
    frames->pop_back();
  }
}

FrameStatus FrameReader::Feed(std::string_view bytes,
                              std::vector<Frame>* frames) {
  while (status_ == FrameStatus::kOk) {
    if (!marker_) {
      if (bytes.empty()) {
        break;
      }
      status_ = TakeMarker(&bytes);
      if (!marker_) {
        continue;
      }
    }
    // Grows with what arrives rather than with what the marker promises.
    const size_t checked_size =
        size_t{marker_->header_length} + marker_->message_length;
    size_t take = std::min(checked_size - pending_.size(), bytes.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() == checked_size && !layout_asked_) {
      AskForChunkLayout();
      PrepareMessageMemory();
    }
    take = std::min(size_t{marker_->data_length} - data_filled_, bytes.size());
    PutData(bytes.substr(0, take));
    bytes.remove_prefix(take);
    TakeChunkCrcs();
    if (pending_.size() < checked_size || data_filled_ < marker_->data_length) {
      break;
    }
    MaybeFinishFrame(frames);
  }
  return status_;
}

std::pair<char*, size_t> FrameReader::DirectWindow() {
  if (status_ != FrameStatus::kOk || !marker_ ||
      pending_.size() <
          size_t{marker_->header_length} + marker_->message_length) {
    return {nullptr, 0};
  }
  const size_t missing = marker_->data_length - data_filled_;
  if (missing < kMinDirectRead) {
    return {nullptr, 0};
  }
  // At least double what is there, as appending would grow it; a
  // recycled string's room is taken at once (one read for the rest of
  // the frame), room reserved for this frame only as the data reaches it.
  const size_t grow = std::max(data_filled_, kMinDirectRead);
  const size_t want = data_filled_ + std::min(missing, grow);
  if (data_.size() < want) {
    Grow(reserved_ ? want
                   : std::max(want, std::min<size_t>(data_.capacity(),
                                                     marker_->data_length)));
  }
  // Never past the frame's data: what follows it belongs to the next frame.
  const size_t room =
      std::min(data_.size(), size_t{marker_->data_length}) - data_filled_;
  return {data_.data() + data_filled_, room};
}

FrameStatus FrameReader::CommitDirect(size_t n, std::vector<Frame>* frames) {
  data_filled_ += n;
  TakeChunkCrcs();
  MaybeFinishFrame(frames);
  return status_;
}

void FrameReader::RecycleMessage(std::string spare) {
  // One prepared for the frame being read stays: it is the right size.
  if (message_memory_.empty() &&
      spare.capacity() > message_memory_.capacity() &&
      spare.capacity() <= kMaxKeptMessageMemory) {
    message_memory_ = std::move(spare);
  }
}

std::string FrameReader::TakeSpare() {
  return std::exchange(spare_, std::string());
}

void FrameReader::Recycle(std::string spare) {
  // Kept aside, never put in place of data_ here: a window into data_ may
  // be being filled. The read path takes it up when data_ must grow.
  if (spare.capacity() > spare_.capacity()) {
    spare_ = std::move(spare);
  }
}

FrameStatus DecodeSingleFrame(std::string_view bytes, const FrameLimits& limits,
                              Frame* frame) {
  if (bytes.size() < kRecordMarkerSize) {
    return FrameStatus::kTruncated;
  }
  const RecordMarker marker = ParseRecordMarker(Bytes(bytes));
  FrameStatus status = CheckRecordMarker(marker, limits);
  if (status != FrameStatus::kOk) {
    return status;
  }
  bytes.remove_prefix(kRecordMarkerSize);
  if (bytes.size() < marker.BodySize()) {
    return FrameStatus::kTruncated;
  }
  if (bytes.size() > marker.BodySize()) {
    return FrameStatus::kTrailingBytes;
  }
  const size_t checked = marker.header_length + marker.message_length;
  return DecodeFrameBody(marker, bytes.substr(0, checked),
                         std::string(bytes.substr(checked)), frame);
}

}  // namespace varnelo::cluster
