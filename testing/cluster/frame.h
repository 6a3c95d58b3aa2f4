// Copyright the libvarnelo authors.
//
// The RPC frame as the test peer reads and writes it, on TCP, on TLS and in
// a ping datagram:
//
//   12-byte record marker: three big-endian words, the first holding the
//     version (top 8 bits, always 0) and the header length (low 24 bits),
//     then the message length and the data length;
//   header checksum record (6 bytes: D5 29, CRC-32C little-endian) followed
//     by the serialized pbrpc::RPCHeader; the header length counts both;
//   message checksum record followed by the message; the message length
//     counts both, and a message length of 0 means neither is there;
//   the data bytes, without a checksum.
//
// A marker with all three lengths 0 is a keep-alive. The reader bounds every
// length by FrameLimits before it holds a byte of the frame's body, so a
// hostile length costs the peer nothing.
//
// Thread-safety: functions are pure; a FrameReader belongs to one
// connection and is not locked.

#ifndef VARNELO_TESTING_CLUSTER_FRAME_H_
#define VARNELO_TESTING_CLUSTER_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "chunk_crcs.h"

namespace varnelo::cluster {

inline constexpr size_t kRecordMarkerSize = 12;
inline constexpr size_t kChecksumRecordSize = 6;
inline constexpr uint32_t kMaxHeaderLength = 0xFFFFFF;

struct RecordMarker {
  uint8_t version = 0;
  uint32_t header_length = 0;   // checksum record plus RPC header
  uint32_t message_length = 0;  // checksum record plus message, or 0
  uint32_t data_length = 0;

  bool IsKeepAlive() const {
    return header_length == 0 && message_length == 0 && data_length == 0;
  }
  uint64_t BodySize() const {
    return uint64_t{header_length} + message_length + data_length;
  }
  bool operator==(const RecordMarker&) const = default;
};

RecordMarker ParseRecordMarker(const unsigned char bytes[kRecordMarkerSize]);
// Only the low 24 bits of header_length fit; callers keep it within them.
void WriteRecordMarker(const RecordMarker& marker,
                       unsigned char out[kRecordMarkerSize]);

void WriteChecksumRecord(uint32_t crc, unsigned char out[kChecksumRecordSize]);
// The checksum a record holds; nothing when the bytes are not a record.
std::optional<uint32_t> ReadChecksumRecord(
    const unsigned char in[kChecksumRecordSize]);

// Marker, both checksummed parts and the data, ready to write; required
// fields are not checked, so tests can send incomplete headers. A header
// whose serialized form would overflow the 24-bit length gives "".
std::string EncodeFrame(const pbrpc::RPCHeader& header,
                        std::string_view message, std::string_view data = {});
// Everything of a frame but its data, which follows it unchanged: large
// data is written from where it lies instead of being copied behind the
// head.
std::string EncodeFrameHead(const pbrpc::RPCHeader& header,
                            std::string_view message, uint32_t data_length);
// The same for the header of a success answer, which holds the call id
// and the message type RPC_RESPONSE_SUCCESS alone: the bytes the
// serializer gives that header, written without it, as every answer
// has one. Written into `memory`'s room (its bytes replaced), when it
// has enough: the head of an answer already sent serves the next one.
std::string EncodeSuccessFrameHead(uint32_t call_id, std::string_view message,
                                   uint32_t data_length,
                                   std::string memory = {});
// Same, with the message's serialized form.
std::string EncodeFrame(const pbrpc::RPCHeader& header,
                        const google::protobuf::MessageLite& message,
                        std::string_view data = {});
std::string EncodeKeepAlive();

struct FrameLimits {
  uint32_t max_header_length = 1u << 20;
  uint32_t max_message_length = 64u << 20;
  uint32_t max_data_length = 64u << 20;
};

enum class FrameStatus {
  kOk,
  kBadVersion,
  kTooLarge,
  kHeaderTooShort,
  kHeaderChecksumMissing,
  kHeaderChecksumMismatch,
  kHeaderUnparsable,
  kMessageTooShort,
  kMessageChecksumMissing,
  kMessageChecksumMismatch,
  kTruncated,
  kTrailingBytes,
};
const char* FrameStatusName(FrameStatus status);

struct Frame {
  RecordMarker marker;
  // Parsed from the header bytes after the checksum record; its crc_iscsi
  // is set from that record.
  pbrpc::RPCHeader header;
  std::string message;  // without its checksum record
  std::string data;
  // Taken as the data arrived, when the reader's ChunkLayoutFor asked
  // for them.
  ChunkCrcs chunk_crcs;
};

// Checks the marker alone: version and the limits.
FrameStatus CheckRecordMarker(const RecordMarker& marker,
                              const FrameLimits& limits);

// Checks and parses header and message; `body` holds the header_length plus
// message_length bytes behind the marker, data is taken as it is.
FrameStatus DecodeFrameBody(const RecordMarker& marker, std::string_view body,
                            std::string data, Frame* frame);

// Cuts frames out of a byte stream however it is split.
class FrameReader {
 public:
  // With `layout_for`, the data of each frame is checksummed chunk by
  // chunk as it arrives (see chunk_crcs.h), whichever way it comes in.
  explicit FrameReader(const FrameLimits& limits,
                       ChunkLayoutFor layout_for = {})
      : limits_(limits), layout_for_(std::move(layout_for)) {}

  // Appends every frame completed by `bytes` to `frames`, keep-alives
  // included. The first error is final: the stream cannot be resynchronised
  // and later calls return it again.
  FrameStatus Feed(std::string_view bytes, std::vector<Frame>* frames);

  // True while part of a frame has been read.
  bool InFrame() const { return !pending_.empty() || marker_.has_value(); }

  // Where the socket may put the next bytes itself: the rest of the data
  // of the frame being read, once its header and message are in and at
  // least kMinDirectRead bytes of data are missing. Empty otherwise.
  // Bytes put there are made known with CommitDirect before the next Feed.
  // The window grows with what arrives, as the data itself does.
  static constexpr size_t kMinDirectRead = 64 * 1024;
  std::pair<char*, size_t> DirectWindow();
  FrameStatus CommitDirect(size_t n, std::vector<Frame>* frames);

  // Offers the memory of a string no longer needed (an answer's written
  // data) for the data of a later frame, so that large frames do not each
  // take fresh (and zeroed) pages. The largest offer is kept until a frame's
  // data needs the room; a window already handed out never moves.
  void Recycle(std::string spare);
  // The kept offer, for an answer's data; empty when there is none.
  std::string TakeSpare();
  // Offers the memory of a handled frame's message for the next frame's,
  // which then allocates nothing; kept only while the reader holds none
  // (nor memory prepared for the frame being read), up to
  // kMaxKeptMessageMemory.
  static constexpr size_t kMaxKeptMessageMemory = 64 * 1024;
  void RecycleMessage(std::string spare);

 private:
  FrameStatus TakeMarker(std::string_view* bytes);
  // Makes data_ at least `want` bytes long, from the spare when it is
  // large enough; the data_filled_ bytes in place move along.
  void Grow(size_t want);
  // The same for the room only (data_'s capacity), its size left alone
  // unless the spare comes in.
  void Reserve(size_t want);
  // Puts the spare in place of data_ when it holds `want` bytes and more
  // than data_ can; the data_filled_ bytes in place move along.
  bool TakeSpareFor(size_t want);
  void PutData(std::string_view bytes);
  // Hands the frame on once its header, message and data are all in.
  void MaybeFinishFrame(std::vector<Frame>* frames);
  // Once header and message are in: how the frame's data is taken apart.
  void AskForChunkLayout();
  // Checksums the whole chunks that arrived since the last call.
  void TakeChunkCrcs();
  // Once header and message are in, with data to follow: the memory the
  // frame's message will be copied into, taken (and its pages touched)
  // while the data is still arriving. A handler that keeps messages grows
  // the thread's heap by one per large frame; found fresh at the end of
  // the frame, those pages were faulted in between the last byte and the
  // answer.
  void PrepareMessageMemory();

  const FrameLimits limits_;
  const ChunkLayoutFor layout_for_;
  FrameStatus status_ = FrameStatus::kOk;
  std::optional<RecordMarker> marker_;
  // The marker's bytes until it is whole, then header and message.
  std::string pending_;
  // The data of the frame being read, kept apart so that it is copied once
  // (or not at all, when read into directly). Sized to the whole data once
  // reading into it directly, with data_filled_ bytes in place.
  // Its size may exceed data_filled_: a recycled string keeps its old
  // bytes beyond what has arrived.
  std::string data_;
  size_t data_filled_ = 0;
  // Whether data_'s capacity was reserved for the frame being read, at its
  // announced length: that capacity is filled in only as data arrives,
  // while a recycled string's is taken at once.
  bool reserved_ = false;
  // The memory of an answer already written, for the next large frame.
  std::string spare_;
  // The chunks of the frame being read; asked for at most once a frame.
  ChunkCrcs chunks_;
  bool layout_asked_ = false;
  std::string message_memory_;
};

// A ping datagram or another single frame that must fill `bytes` exactly.
FrameStatus DecodeSingleFrame(std::string_view bytes, const FrameLimits& limits,
                              Frame* frame);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_FRAME_H_
