// Copyright the libvarnelo authors.
//
// The texts of the client-computed attributes, line by line as the tools
// that read them expect them.

#include "file/client_xattrs.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"

namespace varnelo {
namespace client_xattrs_test {
namespace {

TEST(ClientXattrsTest, EcStateNamesTheGeometryAndEverySegment) {
  pbrpc::FileStorageDescriptor descriptor;
  descriptor.mutable_on_disk_format()->set_object_size_bytes(131072);
  descriptor.mutable_on_disk_format()->set_block_size_bytes(4096);
  descriptor.mutable_distribution()->set_data_stripe_count(4);
  descriptor.mutable_distribution()->set_code_stripe_count(2);
  EXPECT_EQ(
      FormatEcStateXattr("v:7", descriptor,
                         {{0, "{\"state\": \"HHHHHH\"}"}, {1048576, "N/A"}}),
      "{\n"
      "\"global_file_id\" : \"v:7\",\n"
      "\"global_object_size\" : 131072,\n"
      "\"global_block_size\" : 4096,\n"
      "\"global_data_stripes\" : 4,\n"
      "\"global_parity_stripes\" : 2,\n"
      "\"segments\": {\n"
      "\"0\": {\"state\": \"HHHHHH\"},\n"
      "\"1048576\": \"N/A\"}\n"
      "}\n");
  // Without format or distribution the global values are not known.
  descriptor.clear_distribution();
  EXPECT_EQ(FormatEcStateXattr("v:7", descriptor, {{0, "N/A"}}),
            "{\n"
            "\"global_file_id\" : \"v:7\",\n"
            "\"global_object_size\" : \"N/A\",\n"
            "\"global_block_size\" : \"N/A\",\n"
            "\"global_data_stripes\" : \"N/A\",\n"
            "\"global_parity_stripes\" : \"N/A\",\n"
            "\"segments\": {\n"
            "\"0\": \"N/A\"}\n"
            "}\n");
}

TEST(ClientXattrsTest, ChangedObjectsCountAndDocument) {
  struct Case {
    int64_t size;
    int64_t object_size;
    int64_t objects;
  };
  for (const Case& c :
       {Case{0, 131072, 1}, Case{1, 131072, 1}, Case{131072, 131072, 1},
        Case{131073, 131072, 2}, Case{10 * 131072, 131072, 10}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(ChangedObjectsCount(c.size, c.object_size), c.objects);
  }
  // A descriptor without an object size is refused, not divided by.
  EXPECT_THROW(ChangedObjectsCount(100, 0), VarneloException);
  EXPECT_THROW(ChangedObjectsCount(100, -1), VarneloException);

  EXPECT_EQ(FormatChangedObjectsXattr({3, 4}, {1, 0}, 10, {0x05, 0x02}),
            "{\n"
            "\"file_version\" : \"3\", \"4\", \n"
            "\"base_version\" : \"1\", \"0\", \n"
            "\"number_of_objects\" : 10,\n"
            "\"changed_objects\" : [0,2,9]\n"
            "}\n");
  // No versions, no bits; a bitmap shorter than the objects ends the list.
  EXPECT_EQ(FormatChangedObjectsXattr({}, {}, 1, {}),
            "{\n"
            "\"file_version\" : \n"
            "\"base_version\" : \n"
            "\"number_of_objects\" : 1,\n"
            "\"changed_objects\" : []\n"
            "}\n");
  EXPECT_NE(FormatChangedObjectsXattr({}, {}, 100, {0x80}).find("[7]"),
            std::string::npos);
}

TEST(ClientXattrsTest, LocksAreListedWithTheirOwnersShown) {
  EXPECT_EQ(FormatLocksXattr({}), "[\n]\n");
  osd::Lock posix;
  posix.set_owner_id("client-1/4711:3");
  posix.set_offset(0);
  posix.set_length(-1);
  posix.set_exclusive(true);
  osd::Lock lease = posix;
  lease.set_lock_namespace(osd::Lock::EC_LEASE);
  lease.set_offset(4096);
  lease.set_length(100);
  lease.set_exclusive(false);
  EXPECT_EQ(
      FormatLocksXattr({posix, lease}),
      "[\n"
      "  {\n"
      "    \"namespace\" : \"POSIX\",\n"
      "    \"owner\" : \"lock: {client: client-1, owner: 3, pid: 4711}\",\n"
      "    \"offset\" : 0,\n"
      "    \"length\" : -1,\n"
      "    \"exclusive\" : true\n"
      "  },\n"
      "  {\n"
      "    \"namespace\" : \"EC_LEASE\",\n"
      "    \"owner\" : \"lock: {client: client-1, owner: 3, pid: 4711}\",\n"
      "    \"offset\" : 4096,\n"
      "    \"length\" : 100,\n"
      "    \"exclusive\" : false\n"
      "  }\n"
      "]\n");
}

TEST(ClientXattrsTest, TheWorstHealthStatusWins) {
  EXPECT_EQ(WorstHealthStatus({}), "OK");
  EXPECT_EQ(WorstHealthStatus({"OK", "DEGRADED", "OK"}), "DEGRADED");
  EXPECT_EQ(WorstHealthStatus({"UNAVAILABLE", "ERROR", "DEGRADED"}), "ERROR");
  EXPECT_THROW(WorstHealthStatus({"OK", "BROKEN"}), VarneloException);
}

TEST(ClientXattrsTest, MaintenanceCommandsReportTheirOutcome) {
  EXPECT_EQ(RunEcCatchUpXattr([] {}), "SUCCESS");
  EXPECT_EQ(RunEcCatchUpXattr([] { throw VarneloException("no lease"); }),
            "FAILED: no lease");

  int64_t asked = -1;
  const auto query = [&](int64_t offset, jni::EcRebuildState* state) {
    asked = offset;
    state->add_healthy_stripes(0);
    state->set_required_number_of_stripes(2);
  };
  EXPECT_EQ(RunEcRebuildStateXattr("varnelo.ec_get_rebuild_state", query),
            "FAILED: segment offset expected");
  EXPECT_EQ(RunEcRebuildStateXattr("varnelo.ec_get_rebuild_state,abc", query),
            "FAILED: stoll");
  EXPECT_EQ(
      RunEcRebuildStateXattr("varnelo.ec_get_rebuild_state,1048576", query),
      "healthy_stripes: 0 required_number_of_stripes: 2");
  EXPECT_EQ(asked, 1048576);
  EXPECT_EQ(RunEcRebuildStateXattr(
                "varnelo.ec_get_rebuild_state,0",
                [](int64_t, jni::EcRebuildState*) {
                  throw EcErrorException(
                      EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                      "stripes down");
                }),
            "FAILED: [errno: 11] stripes down");
}

}  // namespace
}  // namespace client_xattrs_test
}  // namespace varnelo
