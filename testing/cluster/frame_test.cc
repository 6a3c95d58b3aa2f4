// Copyright the libvarnelo authors.

#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "block_crc.h"
#include "crc32c.h"
#include "gtest/gtest.h"

// Its own namespace: the tests of a folder compile in batches.
namespace varnelo::cluster::frame_test {
namespace {

using pbrpc::OnDiskFormat;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

const unsigned char* Raw(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// RFC 3720 appendix B.4 and the common check value.
TEST(PeerCrc32cTest, KnownAnswers) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(std::string(32, '\xFF')), 0x62A8AB43u);
  std::string ascending;
  for (int i = 0; i < 32; ++i) ascending.push_back(static_cast<char>(i));
  EXPECT_EQ(Crc32c(ascending), 0x46DD794Eu);
  EXPECT_EQ(Crc32c(""), 0u);
}

TEST(RecordMarkerTest, ParsesTheKnownBytes) {
  const std::string bytes = Bytes(
      {0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x10, 0x00});
  const RecordMarker marker = ParseRecordMarker(Raw(bytes));
  EXPECT_EQ(marker.version, 0);
  EXPECT_EQ(marker.header_length, 36u);
  EXPECT_EQ(marker.message_length, 16u);
  EXPECT_EQ(marker.data_length, 4096u);

  std::string written(kRecordMarkerSize, '\0');
  WriteRecordMarker(marker, reinterpret_cast<unsigned char*>(written.data()));
  EXPECT_EQ(written, bytes);
}

TEST(RecordMarkerTest, VersionIsTheTopByteAndIsRejected) {
  const std::string bytes =
      Bytes({0x01, 0x00, 0x00, 0x24, 0, 0, 0, 0x10, 0, 0, 0, 0});
  const RecordMarker marker = ParseRecordMarker(Raw(bytes));
  EXPECT_EQ(marker.version, 1);
  EXPECT_EQ(marker.header_length, 36u);
  EXPECT_EQ(CheckRecordMarker(marker, FrameLimits()), FrameStatus::kBadVersion);
}

TEST(ChecksumRecordTest, IsTheFieldKeyAndLittleEndianCrc) {
  std::string record(kChecksumRecordSize, '\0');
  WriteChecksumRecord(0xE3069283u,
                      reinterpret_cast<unsigned char*>(record.data()));
  EXPECT_EQ(record, Bytes({0xD5, 0x29, 0x83, 0x92, 0x06, 0xE3}));
  EXPECT_EQ(ReadChecksumRecord(Raw(record)), 0xE3069283u);
  record[0] = 0x0D;
  EXPECT_EQ(ReadChecksumRecord(Raw(record)), std::nullopt);

  // The record is what the schema's own class makes of the field.
  pbrpc::RPCHeaderChecksum checksum;
  checksum.set_crc_iscsi(0xE3069283u);
  EXPECT_EQ(checksum.SerializeAsString(),
            Bytes({0xD5, 0x29, 0x83, 0x92, 0x06, 0xE3}));
}

// A request header of exactly 30 bytes: call id, type, and a request
// header with both ids and a 9-byte target.
pbrpc::RPCHeader ThirtyByteHeader() {
  pbrpc::RPCHeader header;
  header.set_call_id(7);
  header.set_message_type(pbrpc::RPC_REQUEST);
  auto* request = header.mutable_request_header();
  request->set_interface_id(20001);
  request->set_proc_id(3);
  request->set_rpc_target("volume-01");
  return header;
}

TEST(EncodeFrameTest, ThirtyByteHeaderAndTenByteMessage) {
  const pbrpc::RPCHeader header = ThirtyByteHeader();
  const std::string header_bytes = header.SerializeAsString();
  ASSERT_EQ(header_bytes.size(), 30u);
  const std::string message = "0123456789";

  const std::string frame = EncodeFrame(header, message);
  ASSERT_EQ(frame.size(), 64u);
  EXPECT_EQ(frame.substr(0, 12),
            Bytes({0, 0, 0, 0x24, 0, 0, 0, 0x10, 0, 0, 0, 0}));
  std::string record(6, '\0');
  WriteChecksumRecord(Crc32c(header_bytes),
                      reinterpret_cast<unsigned char*>(record.data()));
  EXPECT_EQ(frame.substr(12, 6), record);
  EXPECT_EQ(frame.substr(18, 30), header_bytes);
  WriteChecksumRecord(Crc32c(message),
                      reinterpret_cast<unsigned char*>(record.data()));
  EXPECT_EQ(frame.substr(48, 6), record);
  EXPECT_EQ(frame.substr(54), message);

  // Record and header parse as one header that carries the checksum.
  pbrpc::RPCHeader whole;
  ASSERT_TRUE(whole.ParseFromString(frame.substr(12, 36)));
  EXPECT_EQ(whole.crc_iscsi(), Crc32c(header_bytes));
  EXPECT_EQ(whole.call_id(), 7u);
}

TEST(EncodeFrameTest, EmptyMessageStillHasItsChecksumRecord) {
  const std::string frame = EncodeFrame(ThirtyByteHeader(), "");
  ASSERT_EQ(frame.size(), 12u + 36u + 6u);
  EXPECT_EQ(frame.substr(4, 8), Bytes({0, 0, 0, 6, 0, 0, 0, 0}));
  // The CRC-32C of no bytes is 0.
  EXPECT_EQ(frame.substr(48), Bytes({0xD5, 0x29, 0, 0, 0, 0}));

  Frame decoded;
  ASSERT_EQ(DecodeSingleFrame(frame, FrameLimits(), &decoded),
            FrameStatus::kOk);
  EXPECT_EQ(decoded.message, "");
}

TEST(EncodeFrameTest, DataFollowsWithoutChecksum) {
  const std::string data(4096, 'd');
  const std::string frame = EncodeFrame(ThirtyByteHeader(), "0123456789", data);
  ASSERT_EQ(frame.size(), 64u + 4096u);
  EXPECT_EQ(frame.substr(8, 4), Bytes({0, 0, 0x10, 0}));
  EXPECT_EQ(frame.substr(64), data);
}

// A success answer's head, written without the serializer, is the one
// the serializer's header gives, whatever the call id, message and data
// length.
TEST(EncodeFrameTest, SuccessHeadIsTheSerializedHeadersHead) {
  const uint32_t call_ids[] = {0, 1, 0x7f, 0x80, 0x1234567, 0xffffffffu};
  const std::string messages[] = {"", "m", std::string(300, 'q')};
  const uint32_t data_lengths[] = {0, 1, 4096, 0xffffffffu};
  for (const uint32_t call_id : call_ids) {
    pbrpc::RPCHeader header;
    header.set_call_id(call_id);
    header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    for (const std::string& message : messages) {
      for (const uint32_t data_length : data_lengths) {
        const std::string expected =
            EncodeFrameHead(header, message, data_length);
        EXPECT_EQ(EncodeSuccessFrameHead(call_id, message, data_length),
                  expected)
            << call_id << " " << message.size() << " " << data_length;
        // Written into an earlier head's memory, longer or shorter than
        // this one: none of its bytes remain.
        for (const size_t old_size : {size_t{1}, size_t{100}, size_t{1000}}) {
          std::string memory(old_size, '\xee');
          EXPECT_EQ(EncodeSuccessFrameHead(call_id, message, data_length,
                                           std::move(memory)),
                    expected)
              << call_id << " " << message.size() << " " << old_size;
        }
      }
    }
  }
}

std::string ValidFrame(uint32_t call_id, size_t message_size,
                       size_t data_size) {
  pbrpc::RPCHeader header = ThirtyByteHeader();
  header.set_call_id(call_id);
  return EncodeFrame(header, std::string(message_size, 'm'),
                     std::string(data_size, 'x'));
}

// Split at every position and in random pieces, the stream gives the same
// frames as when it arrives whole.
TEST(FrameReaderTest, SplitAnywhereGivesTheSameFrames) {
  std::string stream = ValidFrame(1, 10, 0) + EncodeKeepAlive() +
                       ValidFrame(2, 0, 100) + ValidFrame(3, 300, 7);
  // A frame with message length 0 has neither message nor record.
  pbrpc::RPCHeader header = ThirtyByteHeader();
  std::string bare = EncodeFrame(header, "", "");
  bare.resize(12 + 36);
  bare[7] = 0;
  stream += bare;

  auto check = [](const std::vector<Frame>& frames) {
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].header.call_id(), 1u);
    EXPECT_EQ(frames[0].message, std::string(10, 'm'));
    EXPECT_TRUE(frames[1].marker.IsKeepAlive());
    EXPECT_EQ(frames[2].data, std::string(100, 'x'));
    EXPECT_EQ(frames[3].message.size(), 300u);
    EXPECT_EQ(frames[3].data, std::string(7, 'x'));
    EXPECT_EQ(frames[4].marker.message_length, 0u);
    EXPECT_EQ(frames[4].message, "");
  };
  for (size_t split = 0; split <= stream.size(); ++split) {
    FrameReader reader{FrameLimits()};
    std::vector<Frame> frames;
    ASSERT_EQ(reader.Feed(std::string_view(stream).substr(0, split), &frames),
              FrameStatus::kOk);
    ASSERT_EQ(reader.Feed(std::string_view(stream).substr(split), &frames),
              FrameStatus::kOk);
    check(frames);
    EXPECT_FALSE(reader.InFrame());
  }
  std::mt19937 random(42);
  for (int round = 0; round < 200; ++round) {
    FrameReader reader{FrameLimits()};
    std::vector<Frame> frames;
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n = std::uniform_int_distribution<size_t>(1, 40)(random);
      ASSERT_EQ(reader.Feed(std::string_view(stream).substr(at, n), &frames),
                FrameStatus::kOk);
      at += n;
    }
    check(frames);
  }
}

// The socket may put a large frame's data straight into the reader's
// window: reads that go there, mixed with fed ones at random and with a
// recycled string of any size, give the same frames as feeding alone.
TEST(FrameReaderTest, DirectReadsIntoTheDataWindowGiveTheSameFrames) {
  std::string large_data(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < large_data.size(); ++i) {
    large_data[i] = static_cast<char>(i * 7 + i / 251);
  }
  const std::string stream =
      EncodeFrame(ThirtyByteHeader(), "head", large_data) +
      ValidFrame(2, 10, 3) +
      EncodeFrame(ThirtyByteHeader(), "", large_data.substr(0, 70000)) +
      EncodeKeepAlive();

  {
    // A window handed out before any data arrived, then an offer.
    const std::string frame = EncodeFrame(ThirtyByteHeader(), "", large_data);
    const size_t head = frame.size() - large_data.size();
    FrameReader reader{FrameLimits()};
    std::vector<Frame> frames;
    ASSERT_EQ(reader.Feed(std::string_view(frame).substr(0, head), &frames),
              FrameStatus::kOk);
    size_t at = head;
    while (at < frame.size()) {
      const auto [direct, room] = reader.DirectWindow();
      ASSERT_NE(direct, nullptr);
      reader.Recycle(std::string(4 << 20, 'z'));
      const size_t put = std::min(room, frame.size() - at);
      std::memcpy(direct, frame.data() + at, put);
      ASSERT_EQ(reader.CommitDirect(put, &frames), FrameStatus::kOk);
      at += put;
      if (frame.size() - at < FrameReader::kMinDirectRead) {
        ASSERT_EQ(reader.Feed(std::string_view(frame).substr(at), &frames),
                  FrameStatus::kOk);
        at = frame.size();
      }
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, large_data);
  }

  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    FrameReader reader{FrameLimits()};
    if (round % 2 == 1) {
      reader.Recycle(std::string(round * 5000, 'r'));
    }
    std::vector<Frame> frames;
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n =
          std::min(std::uniform_int_distribution<size_t>(1, 90000)(random),
                   stream.size() - at);
      const auto [direct, room] = reader.DirectWindow();
      if (direct != nullptr && random() % 4 != 0) {
        // An answer finishing while the socket fills the window must not
        // move the window's memory.
        if (random() % 5 == 0) {
          reader.Recycle(std::string(1 << 20, 'z'));
        }
        const size_t put = std::min(n, room);
        std::memcpy(direct, stream.data() + at, put);
        ASSERT_EQ(reader.CommitDirect(put, &frames), FrameStatus::kOk);
        at += put;
      } else {
        ASSERT_EQ(reader.Feed(std::string_view(stream).substr(at, n), &frames),
                  FrameStatus::kOk);
        at += n;
      }
      if (!frames.empty() && random() % 3 == 0) {
        reader.Recycle(std::move(frames.back().data));
        frames.back().data = "recycled";
      }
    }
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].message, "head");
    if (frames[0].data != "recycled") {
      EXPECT_EQ(frames[0].data, large_data);
    }
    EXPECT_EQ(frames[1].header.call_id(), 2u);
    if (frames[2].data != "recycled") {
      EXPECT_EQ(frames[2].data, large_data.substr(0, 70000));
    }
    EXPECT_TRUE(frames[3].marker.IsKeepAlive());
    EXPECT_FALSE(reader.InFrame());
  }
}

// A handled frame's message memory offered back, with its old bytes, is
// where a later frame's message goes; none of those bytes show in it,
// whether the frame arrives whole or its message memory was prepared
// while its data still arrived.
TEST(FrameReaderTest, RecycledMessageMemoryKeepsNoOldBytes) {
  const std::string old_message(300, 'o');
  const std::string first = EncodeFrame(ThirtyByteHeader(), old_message);
  const std::string shorter = EncodeFrame(ThirtyByteHeader(), "new");
  const std::string none = EncodeFrame(ThirtyByteHeader(), "");
  const std::string with_data =
      EncodeFrame(ThirtyByteHeader(), "with data", std::string(5000, 'd'));
  FrameReader reader{FrameLimits()};
  std::vector<Frame> frames;
  ASSERT_EQ(reader.Feed(first, &frames), FrameStatus::kOk);
  ASSERT_EQ(frames.size(), 1u);
  const char* const kept = frames[0].message.data();
  reader.RecycleMessage(std::move(frames[0].message));
  ASSERT_EQ(reader.Feed(shorter, &frames), FrameStatus::kOk);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].message, "new");
  EXPECT_EQ(frames[1].message.data(), kept) << "the offer was not used";
  reader.RecycleMessage(std::move(frames[1].message));
  ASSERT_EQ(reader.Feed(none, &frames), FrameStatus::kOk);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].message, "");
  // Offered while a frame's message memory is prepared: that stays.
  const size_t cut = with_data.size() - 1000;
  ASSERT_EQ(reader.Feed(std::string_view(with_data).substr(0, cut), &frames),
            FrameStatus::kOk);
  reader.RecycleMessage(std::string(200, 'p'));
  ASSERT_EQ(reader.Feed(std::string_view(with_data).substr(cut), &frames),
            FrameStatus::kOk);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].message, "with data");
  EXPECT_EQ(frames[3].data, std::string(5000, 'd'));
}

// A large frame read straight into the reader's window stays where its
// first bytes went (no move of what arrived, however large the frame),
// while each window offers at most about what has arrived so far: a peer
// that announces a frame of the limit's size and sends a little of it
// gets no more memory filled in than it sent.
TEST(FrameReaderTest, LargeFrameArrivesInOnePlaceAndGrowsWithWhatArrives) {
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 13 + i / 4099);
  }
  const std::string frame = EncodeFrame(ThirtyByteHeader(), "head", data);
  const size_t head = frame.size() - data.size();
  FrameReader reader{FrameLimits()};
  std::vector<Frame> frames;
  // The head and a little of the data come through the socket's buffer.
  size_t at = head + 100;
  ASSERT_EQ(reader.Feed(std::string_view(frame).substr(0, at), &frames),
            FrameStatus::kOk);
  const char* next = nullptr;
  while (frame.size() - at >= FrameReader::kMinDirectRead) {
    const auto [direct, room] = reader.DirectWindow();
    ASSERT_NE(direct, nullptr);
    const size_t arrived = at - head;
    EXPECT_LE(room, std::max(arrived, FrameReader::kMinDirectRead));
    if (next != nullptr) {
      EXPECT_EQ(direct, next) << "moved after " << arrived << " bytes";
    }
    std::memcpy(direct, frame.data() + at, room);
    ASSERT_EQ(reader.CommitDirect(room, &frames), FrameStatus::kOk);
    at += room;
    next = direct + room;
  }
  ASSERT_EQ(reader.Feed(std::string_view(frame).substr(at), &frames),
            FrameStatus::kOk);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].message, "head");
  EXPECT_TRUE(frames[0].data == data);
}

// A frame's message says here how its data is taken apart: "<size>
// <method>", anything else none. Every whole chunk has the checksum of its
// own bytes by the asked method, however the data came in (fed in bits,
// read into the window, or both), a short last chunk none, and the reader
// keeps nothing of one frame's chunks for the next. Sizes the reader must
// not take (too small, larger than the data, no method, an unknown one)
// give no chunks at all.
TEST(FrameReaderTest, ChunksAreChecksummedAsTheDataArrives) {
  struct ChunkCase {
    std::string message;
    size_t data_size;
    size_t expected_size;  // 0: no chunks
    OnDiskFormat::CrcMethod method;
  };
  const std::vector<ChunkCase> cases = {
      {"4096 1", 300 * 1024 + 17, 4096, OnDiskFormat::CRC_32C},
      {"1024 3", 70000, 1024, OnDiskFormat::CRC_32_ISCSI},
      {"512 1", 512, 512, OnDiskFormat::CRC_32C},
      {"", 0, 0, OnDiskFormat::NO_CRC},
      {"511 1", 5000, 0, OnDiskFormat::CRC_32C},
      {"8192 1", 8191, 0, OnDiskFormat::CRC_32C},
      {"4096 2", 9000, 0, OnDiskFormat::NO_CRC},
      {"4096 0", 9000, 0, OnDiskFormat::NO_CRC},
      {"4096 77", 9000, 0, OnDiskFormat::CRC_32C},
      {"65536 1", 200 * 1024, 65536, OnDiskFormat::CRC_32C},
  };
  std::string stream;
  std::vector<std::string> data;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string bytes(cases[i].data_size, '\0');
    for (size_t j = 0; j < bytes.size(); ++j) {
      bytes[j] = static_cast<char>(j * 13 + j / 509 + i);
    }
    pbrpc::RPCHeader header = ThirtyByteHeader();
    header.set_call_id(static_cast<uint32_t>(i));
    stream += EncodeFrame(header, cases[i].message, bytes);
    data.push_back(std::move(bytes));
  }
  stream += EncodeKeepAlive();

  std::mt19937 random(11);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> asked;
    FrameReader reader(FrameLimits(), [&asked](std::string_view header,
                                               std::string_view message) {
      pbrpc::RPCHeader parsed;
      EXPECT_TRUE(parsed.ParseFromArray(header.data(),
                                        static_cast<int>(header.size())));
      asked.push_back(std::to_string(parsed.call_id()) + ":" +
                      std::string(message));
      size_t size = 0;
      int method = 0;
      if (std::sscanf(std::string(message).c_str(), "%zu %d", &size, &method) !=
          2) {
        return ChunkLayout();
      }
      return ChunkLayout{size, static_cast<OnDiskFormat::CrcMethod>(method)};
    });
    std::vector<Frame> frames;
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n =
          std::min(std::uniform_int_distribution<size_t>(1, 50000)(random),
                   stream.size() - at);
      const auto [direct, room] = reader.DirectWindow();
      if (direct != nullptr && random() % 3 != 0) {
        const size_t put = std::min(n, room);
        std::memcpy(direct, stream.data() + at, put);
        ASSERT_EQ(reader.CommitDirect(put, &frames), FrameStatus::kOk);
        at += put;
      } else {
        ASSERT_EQ(reader.Feed(std::string_view(stream).substr(at, n), &frames),
                  FrameStatus::kOk);
        at += n;
      }
    }
    ASSERT_EQ(frames.size(), cases.size() + 1);
    std::vector<std::string> expected_asked;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i) + " round " +
                   std::to_string(round));
      const ChunkCase& c = cases[i];
      if (c.data_size > 0) {
        expected_asked.push_back(std::to_string(i) + ":" + c.message);
      }
      const ChunkCrcs& chunks = frames[i].chunk_crcs;
      EXPECT_EQ(chunks.layout.size, c.expected_size);
      std::vector<uint32_t> expected;
      for (size_t p = 0;
           c.expected_size > 0 && p + c.expected_size <= c.data_size;
           p += c.expected_size) {
        expected.push_back(BlockCrc(
            c.method, std::string_view(data[i]).substr(p, c.expected_size)));
      }
      EXPECT_EQ(chunks.crcs, expected);
      EXPECT_EQ(frames[i].data, data[i]);
    }
    EXPECT_TRUE(frames.back().chunk_crcs.crcs.empty());
    // Asked once per frame with data, with its header and message.
    EXPECT_EQ(asked, expected_asked);
  }
}

// A checksum is found only for exactly one chunk taken by the same method.
TEST(ChunkCrcsTest, FindsOnlyWholeChunksByTheirMethod) {
  ChunkCrcs chunks;
  chunks.layout = {4096, OnDiskFormat::CRC_32C};
  chunks.crcs = {11, 22, 33};
  EXPECT_EQ(chunks.Find(0, 4096, OnDiskFormat::CRC_32C), 11u);
  EXPECT_EQ(chunks.Find(8192, 4096, OnDiskFormat::CRC_32C), 33u);
  EXPECT_EQ(chunks.Find(12288, 4096, OnDiskFormat::CRC_32C), std::nullopt);
  EXPECT_EQ(chunks.Find(100, 4096, OnDiskFormat::CRC_32C), std::nullopt);
  EXPECT_EQ(chunks.Find(4096, 4000, OnDiskFormat::CRC_32C), std::nullopt);
  EXPECT_EQ(chunks.Find(4096, 8192, OnDiskFormat::CRC_32C), std::nullopt);
  EXPECT_EQ(chunks.Find(4096, 4096, OnDiskFormat::CRC_32_ISCSI), std::nullopt);
  EXPECT_EQ(ChunkCrcs().Find(0, 0, OnDiskFormat::NO_CRC), std::nullopt);
}

struct BadFrame {
  const char* name;
  std::function<void(std::string*)> damage;
  FrameStatus expected;
};

TEST(FrameReaderTest, RejectsDamagedFrames) {
  const std::vector<BadFrame> cases = {
      {"version 1", [](std::string* f) { (*f)[0] = 1; },
       FrameStatus::kBadVersion},
      {"header crc", [](std::string* f) { (*f)[14] ^= 1; },
       FrameStatus::kHeaderChecksumMismatch},
      {"header record key", [](std::string* f) { (*f)[12] = 0x08; },
       FrameStatus::kHeaderChecksumMissing},
      {"header bytes", [](std::string* f) { (*f)[20] ^= 0x40; },
       FrameStatus::kHeaderChecksumMismatch},
      {"message crc", [](std::string* f) { (*f)[50] ^= 1; },
       FrameStatus::kMessageChecksumMismatch},
      {"message record key", [](std::string* f) { (*f)[49] = 0; },
       FrameStatus::kMessageChecksumMissing},
      {"message byte", [](std::string* f) { (*f)[60] ^= 1; },
       FrameStatus::kMessageChecksumMismatch},
      {"header length 6",
       [](std::string* f) {
         *f = Bytes({0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0});
       },
       FrameStatus::kHeaderTooShort},
      {"message length 5", [](std::string* f) { (*f)[7] = 5; },
       FrameStatus::kMessageTooShort},
      {"header length beyond the limit", [](std::string* f) { (*f)[1] = 0x7F; },
       FrameStatus::kTooLarge},
      {"message length 4 GiB",
       [](std::string* f) {
         (*f)[4] = (*f)[5] = (*f)[6] = (*f)[7] = static_cast<char>(0xFF);
       },
       FrameStatus::kTooLarge},
      {"data length 4 GiB",
       [](std::string* f) {
         (*f)[8] = (*f)[9] = (*f)[10] = (*f)[11] = static_cast<char>(0xFF);
       },
       FrameStatus::kTooLarge},
  };
  for (const BadFrame& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame = ValidFrame(9, 10, 0);
    c.damage(&frame);
    FrameReader reader{FrameLimits()};
    std::vector<Frame> frames;
    EXPECT_EQ(reader.Feed(frame, &frames), c.expected);
    EXPECT_TRUE(frames.empty());
    // The error sticks: nothing after it is trusted.
    EXPECT_EQ(reader.Feed(ValidFrame(10, 1, 0), &frames), c.expected);
    EXPECT_TRUE(frames.empty());
  }
}

TEST(FrameReaderTest, UnparsableHeaderWithGoodChecksum) {
  pbrpc::RPCHeader header;  // call_id and message_type missing
  header.mutable_request_header()->set_interface_id(1);
  const std::string frame = EncodeFrame(header, "m");
  FrameReader reader{FrameLimits()};
  std::vector<Frame> frames;
  EXPECT_EQ(reader.Feed(frame, &frames), FrameStatus::kHeaderUnparsable);
}

TEST(DecodeSingleFrameTest, DatagramMustHoldExactlyOneFrame) {
  const std::string frame = ValidFrame(4, 10, 3);
  Frame decoded;
  EXPECT_EQ(DecodeSingleFrame(frame, FrameLimits(), &decoded),
            FrameStatus::kOk);
  EXPECT_EQ(DecodeSingleFrame(frame.substr(0, frame.size() - 1), FrameLimits(),
                              &decoded),
            FrameStatus::kTruncated);
  EXPECT_EQ(DecodeSingleFrame(frame + "x", FrameLimits(), &decoded),
            FrameStatus::kTrailingBytes);
  EXPECT_EQ(DecodeSingleFrame(frame.substr(0, 11), FrameLimits(), &decoded),
            FrameStatus::kTruncated);
}

}  // namespace
}  // namespace varnelo::cluster::frame_test
