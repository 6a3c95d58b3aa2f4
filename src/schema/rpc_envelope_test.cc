// The RPC envelope on the wire: checksum records, header, required fields,
// and the error types and numbers that other layers print by name.

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/crc32c.h"
#include "foundation/SERVICEPING.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/TIMESOURCE.pb.h"
#include "schema/wire_testing.h"

namespace varnelo {
namespace {

using schema_test::Bytes;

pbrpc::RPCHeader SampleRequestHeader() {
  pbrpc::RPCHeader header;
  header.set_call_id(7);
  header.set_message_type(pbrpc::RPC_REQUEST);
  pbrpc::RPCHeader_RequestHeader* request = header.mutable_request_header();
  request->set_interface_id(30004);
  request->set_proc_id(1);
  request->set_priority(0);
  request->set_request_id(-5);
  request->set_rpc_target("storage_device:12");
  pbrpc::UserCredentials* credentials =
      request->mutable_delegation_credentials();
  credentials->set_username("alice");
  credentials->add_groups("staff");
  return header;
}

TEST(RpcHeaderChecksum, IsD529AndTheCrcInLittleEndianOrder) {
  struct Case {
    uint32_t crc;
    std::string wire;
  };
  const Case kCases[] = {
      {0x12345678u, Bytes({0xD5, 0x29, 0x78, 0x56, 0x34, 0x12})},
      {0u, Bytes({0xD5, 0x29, 0x00, 0x00, 0x00, 0x00})},
      {0xFFFFFFFFu, Bytes({0xD5, 0x29, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : kCases) {
    pbrpc::RPCHeaderChecksum record;
    record.set_crc_iscsi(c.crc);
    EXPECT_EQ(record.SerializeAsString(), c.wire) << c.crc;
    EXPECT_EQ(record.ByteSizeLong(), 6u);

    pbrpc::RPCHeaderChecksum parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.wire));
    EXPECT_TRUE(parsed.has_crc_iscsi());
    EXPECT_EQ(parsed.crc_iscsi(), c.crc);
  }
  EXPECT_EQ(pbrpc::RPCHeaderChecksum().SerializeAsString(), "");
}

TEST(RpcHeaderChecksum, RecordAndHeaderParseAsOneHeader) {
  const pbrpc::RPCHeader header = SampleRequestHeader();
  ASSERT_FALSE(header.has_crc_iscsi());
  const std::string header_bytes = header.SerializeAsString();

  pbrpc::RPCHeaderChecksum record;
  record.set_crc_iscsi(0xCAFEBABEu);
  pbrpc::RPCHeader combined;
  ASSERT_TRUE(
      combined.ParseFromString(record.SerializeAsString() + header_bytes));
  EXPECT_EQ(combined.crc_iscsi(), 0xCAFEBABEu);
  combined.clear_crc_iscsi();
  EXPECT_EQ(combined.SerializeAsString(), header_bytes);
}

TEST(RpcHeaderChecksum, GoldenFrameOfASuccessHeader) {
  pbrpc::RPCHeader header;
  header.set_call_id(1);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  const std::string header_bytes = header.SerializeAsString();
  ASSERT_EQ(header_bytes, Bytes({0x0D, 0x01, 0x00, 0x00, 0x00, 0x10, 0x01}));

  pbrpc::RPCHeaderChecksum record;
  record.set_crc_iscsi(Crc32c(header_bytes.data(), header_bytes.size()));
  // CRC-32C of the seven header bytes is 0x1A6E67BC.
  const std::string frame = record.SerializeAsString() + header_bytes;
  EXPECT_EQ(frame, Bytes({0xD5, 0x29, 0xBC, 0x67, 0x6E, 0x1A, 0x0D, 0x01, 0x00,
                          0x00, 0x00, 0x10, 0x01}));

  // The receiver's view: one header whose crc_iscsi checks the bytes
  // behind the six-byte record.
  pbrpc::RPCHeader received;
  ASSERT_TRUE(received.ParseFromString(frame));
  EXPECT_EQ(received.crc_iscsi(), Crc32c(frame.data() + 6, frame.size() - 6));
  EXPECT_EQ(received.call_id(), 1u);
  EXPECT_EQ(received.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
}

TEST(RpcHeader, SerializesInFieldNumberOrderWhateverTheSettingOrder) {
  pbrpc::RPCHeader header;
  header.set_crc_iscsi(1);
  header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
  header.set_call_id(0x01020304u);
  EXPECT_EQ(header.SerializeAsString(),
            Bytes({0x0D, 0x04, 0x03, 0x02, 0x01,  // call_id, fixed32
                   0x10, 0x02,                    // message_type
                   0xD5, 0x29, 0x01, 0x00, 0x00, 0x00}));
}

TEST(RpcHeader, RequiredFieldsAreEnforcedWhenParsing) {
  const std::string complete = SampleRequestHeader().SerializeAsString();
  pbrpc::RPCHeader parsed;
  EXPECT_TRUE(parsed.ParseFromString(complete));

  struct Case {
    const char* what;
    void (*strip)(pbrpc::RPCHeader*);
  };
  const Case kCases[] = {
      {"call_id", [](pbrpc::RPCHeader* h) { h->clear_call_id(); }},
      {"message_type", [](pbrpc::RPCHeader* h) { h->clear_message_type(); }},
      {"interface_id",
       [](pbrpc::RPCHeader* h) {
         h->mutable_request_header()->clear_interface_id();
       }},
      {"proc_id",
       [](pbrpc::RPCHeader* h) {
         h->mutable_request_header()->clear_proc_id();
       }},
      {"error_type",
       [](pbrpc::RPCHeader* h) {
         h->mutable_error_response()->set_error_message("no type");
       }},
  };
  for (const Case& c : kCases) {
    pbrpc::RPCHeader header = SampleRequestHeader();
    c.strip(&header);
    std::string bytes;
    ASSERT_TRUE(header.SerializePartialToString(&bytes));
    EXPECT_FALSE(parsed.ParseFromString(bytes)) << c.what;
    EXPECT_TRUE(parsed.ParsePartialFromString(bytes)) << c.what;
  }
}

TEST(RpcErrorResponse, UndeclaredErrorTypeFailsTheRequiredCheck) {
  struct Case {
    uint8_t error_type;
    bool parses;
  };
  const Case kCases[] = {{56, true},  {57, false}, {99, false},
                         {100, true}, {0, false},  {6, true}};
  for (const Case& c : kCases) {
    // call_id 1, RPC_RESPONSE_ERROR, error_response { error_type }.
    const std::string header = Bytes({0x0D, 0x01, 0x00, 0x00, 0x00, 0x10, 0x02,
                                      0x22, 0x02, 0x08, c.error_type});
    pbrpc::RPCHeader parsed;
    EXPECT_EQ(parsed.ParseFromString(header), c.parses) << int(c.error_type);
    if (!c.parses) {
      // The number is kept, not lost: it travels on with the header.
      ASSERT_TRUE(parsed.ParsePartialFromString(header));
      EXPECT_FALSE(parsed.error_response().has_error_type());
      EXPECT_EQ(parsed.SerializePartialAsString(), header);
    }
  }
}

TEST(RpcErrorResponse, DefaultsReadAsDeclared) {
  pbrpc::RPCHeader_ErrorResponse error;
  EXPECT_FALSE(error.has_error_type());
  EXPECT_EQ(error.error_type(), pbrpc::INTERNAL_SERVER_ERROR);
  EXPECT_FALSE(error.has_posix_errno());
  EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_NONE);
  EXPECT_EQ(static_cast<int>(error.posix_errno()), 9999);
}

TEST(RpcEnums, AcceptExactlyTheDeclaredNumbers) {
  for (int value = -1; value <= 130; ++value) {
    const bool error_type = (value >= 1 && value <= 56) || value == 100;
    EXPECT_EQ(pbrpc::ErrorType_IsValid(value), error_type) << value;
    EXPECT_EQ(pbrpc::MessageType_IsValid(value), value >= 0 && value <= 2)
        << value;
  }
  EXPECT_EQ(pbrpc::ErrorType_descriptor()->value_count(), 57);

  const int kErrnos[] = {1,  2,  4,  5,  6,  11, 13, 17,  18,  19,  20,
                         21, 22, 28, 30, 39, 61, 95, 116, 122, 9999};
  EXPECT_EQ(pbrpc::POSIXErrno_descriptor()->value_count(),
            static_cast<int>(std::size(kErrnos)));
  for (int value : kErrnos) {
    EXPECT_TRUE(pbrpc::POSIXErrno_IsValid(value)) << value;
  }
  EXPECT_FALSE(pbrpc::POSIXErrno_IsValid(0));
  EXPECT_FALSE(pbrpc::POSIXErrno_IsValid(3));
}

TEST(RpcEnums, NamesAreTheDeclaredOnesAndErrnosAreLinuxNumbers) {
  EXPECT_EQ(pbrpc::ErrorType_Name(pbrpc::ErrorType(6)), "ERRNO");
  EXPECT_EQ(pbrpc::ErrorType_Name(pbrpc::ErrorType(57)), "");
  EXPECT_EQ(pbrpc::POSIXErrno_Name(pbrpc::POSIXErrno(122)),
            "POSIX_ERROR_EDQUOT");
  // The first declared value is the default of an unset error_type.
  EXPECT_EQ(pbrpc::ErrorType_descriptor()->value(0)->name(),
            "INTERNAL_SERVER_ERROR");

  struct Case {
    pbrpc::POSIXErrno value;
    int linux_errno;
  };
  const Case kCases[] = {
      {pbrpc::POSIX_ERROR_EPERM, EPERM},
      {pbrpc::POSIX_ERROR_ENOENT, ENOENT},
      {pbrpc::POSIX_ERROR_EINTR, EINTR},
      {pbrpc::POSIX_ERROR_EIO, EIO},
      {pbrpc::POSIX_ERROR_ENXIO, ENXIO},
      {pbrpc::POSIX_ERROR_EAGAIN, EAGAIN},
      {pbrpc::POSIX_ERROR_EACCES, EACCES},
      {pbrpc::POSIX_ERROR_EEXIST, EEXIST},
      {pbrpc::POSIX_ERROR_EXDEV, EXDEV},
      {pbrpc::POSIX_ERROR_ENODEV, ENODEV},
      {pbrpc::POSIX_ERROR_ENOTDIR, ENOTDIR},
      {pbrpc::POSIX_ERROR_EISDIR, EISDIR},
      {pbrpc::POSIX_ERROR_EINVAL, EINVAL},
      {pbrpc::POSIX_ERROR_ENOSPC, ENOSPC},
      {pbrpc::POSIX_ERROR_EROFS, EROFS},
      {pbrpc::POSIX_ERROR_ENOTEMPTY, ENOTEMPTY},
      {pbrpc::POSIX_ERROR_ENODATA, ENODATA},
      {pbrpc::POSIX_ERROR_EOPNOTSUPP, EOPNOTSUPP},
      {pbrpc::POSIX_ERROR_ESTALE, ESTALE},
      {pbrpc::POSIX_ERROR_EDQUOT, EDQUOT},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(static_cast<int>(c.value), c.linux_errno)
        << pbrpc::POSIXErrno_Name(c.value);
  }
}

TEST(ServicePing, RequestCarriesTimestampZeroAndTokenOnly) {
  pbrpc::ServicePingRequest request;
  request.set_local_timestamp_ms(0);
  request.set_token("h-1;5");
  EXPECT_EQ(request.SerializeAsString(),
            Bytes({0x08, 0x00, 0x12, 0x05}) + "h-1;5");

  dir::GetGlobalTimeResponse time;
  EXPECT_EQ(dir::GetGlobalTimeRequest().SerializeAsString(), "");
  ASSERT_TRUE(time.ParseFromString(""));
  EXPECT_FALSE(time.has_time_in_milliseconds());
  EXPECT_EQ(time.time_in_milliseconds(), 0);
}

}  // namespace
}  // namespace varnelo
