// The compiled schemas as the services see them: files, packages, imports,
// file options, and every service's interface and procedure ids.

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "data/STORAGESERVICE.pb.h"
#include "foundation/RESOLVER.pb.h"
#include "foundation/SERVICEPING.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.pb.h"
#include "registry/TIMESOURCE.pb.h"

namespace varnelo {
namespace {

namespace gpb = google::protobuf;

// Referencing one class of every file keeps its generated unit in the test
// binary, so the pool checks below see what the library links.
std::vector<const gpb::FileDescriptor*> LinkedFiles() {
  return {
      gpb::DescriptorPool::generated_pool()
          ->FindExtensionByName("varnelo.pbrpc.is_secret")
          ->file(),
      pbrpc::RPCHeader::descriptor()->file(),
      pbrpc::XAttr::descriptor()->file(),
      pbrpc::ServicePingRequest::descriptor()->file(),
      dir::GetGlobalTimeRequest::descriptor()->file(),
      metrics::MetricDescription::descriptor()->file(),
      metrics::PushRequest::descriptor()->file(),
      pbrpc::QueuePairAddress::descriptor()->file(),
      resolver::NetworkEndpoint::descriptor()->file(),
      pbrpc::FileLayout::descriptor()->file(),
      pbrpc::Stat::descriptor()->file(),
      pbrpc::FTruncateRequest::descriptor()->file(),
      osd::StorageServiceRequest::descriptor()->file(),
  };
}

int CountMessages(const gpb::Descriptor* message) {
  int count = 1;
  for (int i = 0; i < message->nested_type_count(); ++i) {
    count += CountMessages(message->nested_type(i));
  }
  return count;
}

int CountEnums(const gpb::Descriptor* message) {
  int count = message->enum_type_count();
  for (int i = 0; i < message->nested_type_count(); ++i) {
    count += CountEnums(message->nested_type(i));
  }
  return count;
}

struct FileRow {
  const char* name;
  const char* package;
  std::vector<std::string> imports;
  int messages;  // nested ones included
  int enums;     // nested ones included
  bool arenas;
};

const FileRow kFiles[] = {
    {"pbrpc/PBRPC.proto",
     "varnelo.pbrpc",
     {"google/protobuf/descriptor.proto"},
     0,
     0,
     false},
    {"pbrpc/RPC.proto", "varnelo.pbrpc", {}, 6, 4, false},
    {"metadata/GlobalTypes.proto", "varnelo.pbrpc", {}, 4, 5, true},
    {"foundation/SERVICEPING.proto",
     "varnelo.pbrpc",
     {"pbrpc/PBRPC.proto"},
     2,
     0,
     false},
    {"registry/TIMESOURCE.proto",
     "varnelo.dir",
     {"pbrpc/PBRPC.proto"},
     2,
     0,
     false},
    {"base/Metrics.proto", "varnelo.metrics", {}, 8, 2, false},
    {"monitoring/MetricsDataSink.proto",
     "varnelo.metrics",
     {"pbrpc/PBRPC.proto", "base/Metrics.proto"},
     2,
     0,
     false},
    {"pbrpc/VERBS.proto", "varnelo.pbrpc", {"pbrpc/PBRPC.proto"}, 4, 0, false},
    {"foundation/RESOLVER.proto", "varnelo.resolver", {}, 7, 2, false},
    {"metadata/FILEDATAMODEL.proto",
     "varnelo.pbrpc",
     {"pbrpc/PBRPC.proto"},
     12,
     18,
     true},
    {"metadata/MRCLOWLEVEL.proto",
     "varnelo.pbrpc",
     {"pbrpc/PBRPC.proto", "metadata/GlobalTypes.proto",
      "metadata/FILEDATAMODEL.proto"},
     58,
     7,
     false},
    {"metadata/MRCHIGHLEVEL.proto",
     "varnelo.pbrpc",
     {"pbrpc/PBRPC.proto", "metadata/GlobalTypes.proto",
      "metadata/FILEDATAMODEL.proto", "metadata/MRCLOWLEVEL.proto"},
     30,
     1,
     false},
    {"data/STORAGESERVICE.proto",
     "osd",
     {"pbrpc/PBRPC.proto", "metadata/GlobalTypes.proto",
      "metadata/FILEDATAMODEL.proto"},
     46,
     2,
     true},
};

TEST(SchemaFiles, EveryFileIsInTheGeneratedPoolAsDeclared) {
  ASSERT_EQ(LinkedFiles().size(), std::size(kFiles));
  const gpb::DescriptorPool* pool = gpb::DescriptorPool::generated_pool();
  for (const FileRow& row : kFiles) {
    SCOPED_TRACE(row.name);
    const gpb::FileDescriptor* file = pool->FindFileByName(row.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), gpb::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->package(), row.package);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    EXPECT_EQ(imports, row.imports);
    int messages = 0;
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages += CountMessages(file->message_type(i));
      enums += CountEnums(file->message_type(i));
    }
    EXPECT_EQ(messages, row.messages);
    EXPECT_EQ(enums, row.enums);
    // Arenas are always on in the runtime; what the schema states is
    // whether it sets the option.
    EXPECT_EQ(file->options().has_cc_enable_arenas(), row.arenas);
    EXPECT_TRUE(file->options().cc_enable_arenas());
    EXPECT_FALSE(file->options().cc_generic_services());
    // Only the option file extends anything.
    EXPECT_EQ(file->extension_count(), row.messages == 0 ? 7 : 0);
  }
}

TEST(SchemaFiles, OptionsAreDeclaredWithTheirNumbersTypesAndOrder) {
  const gpb::FileDescriptor* file =
      gpb::DescriptorPool::generated_pool()->FindFileByName(
          "pbrpc/PBRPC.proto");
  ASSERT_NE(file, nullptr);
  struct Row {
    const char* name;
    int number;
    gpb::FieldDescriptor::Type type;
    const char* extendee;
  };
  const Row kOptions[] = {
      {"proc_id", 50001, gpb::FieldDescriptor::TYPE_FIXED32,
       "google.protobuf.MethodOptions"},
      {"data_in", 50004, gpb::FieldDescriptor::TYPE_BOOL,
       "google.protobuf.MethodOptions"},
      {"data_out", 50003, gpb::FieldDescriptor::TYPE_BOOL,
       "google.protobuf.MethodOptions"},
      {"fifo", 50005, gpb::FieldDescriptor::TYPE_BOOL,
       "google.protobuf.MethodOptions"},
      {"high_priority", 50006, gpb::FieldDescriptor::TYPE_BOOL,
       "google.protobuf.MethodOptions"},
      {"interface_id", 50002, gpb::FieldDescriptor::TYPE_FIXED32,
       "google.protobuf.ServiceOptions"},
      {"is_secret", 50007, gpb::FieldDescriptor::TYPE_BOOL,
       "google.protobuf.FieldOptions"},
  };
  ASSERT_EQ(file->extension_count(), static_cast<int>(std::size(kOptions)));
  for (int i = 0; i < file->extension_count(); ++i) {
    const gpb::FieldDescriptor* option = file->extension(i);
    SCOPED_TRACE(option->name());
    EXPECT_EQ(option->name(), kOptions[i].name);
    EXPECT_EQ(option->number(), kOptions[i].number);
    EXPECT_EQ(option->type(), kOptions[i].type);
    EXPECT_EQ(option->containing_type()->full_name(), kOptions[i].extendee);
    EXPECT_EQ(option->label(), gpb::FieldDescriptor::LABEL_OPTIONAL);
    EXPECT_FALSE(option->has_default_value());
  }
}

struct MethodRow {
  const char* name;
  uint32_t proc_id;
  const char* request;
  const char* response;
  bool data_in;
  bool data_out;
};

struct ServiceRow {
  const char* full_name;
  const char* file;
  uint32_t interface_id;
  std::vector<MethodRow> methods;  // in schema order
};

const ServiceRow& PosixFileServiceRow() {
  static const ServiceRow row = {
      "varnelo.pbrpc.PosixFileService",
      "metadata/MRCLOWLEVEL.proto",
      22001,
      {
          {"setAttr", 1, "SetAttrRequest", "SetAttrResponse", false, false},
          {"getAttr", 2, "GetAttrRequest", "GetAttrResponse", false, false},
          {"readlink", 3, "ReadlinkRequest", "ReadlinkResponse", false, false},
          {"mkdir", 4, "MkdirRequest", "MkdirResponse", false, false},
          {"unlink", 5, "UnlinkRequest", "UnlinkResponse", false, false},
          {"rmdir", 6, "RmdirRequest", "RmdirResponse", false, false},
          {"symlink", 7, "SymlinkRequest", "SymlinkResponse", false, false},
          {"rename", 8, "RenameRequest", "RenameResponse", false, false},
          {"link", 9, "LinkRequest", "LinkResponse", false, false},
          {"createOrOpen", 10, "CreateOrOpenRequest", "openResponse", false,
           false},
          {"readdir", 11, "ReaddirRequest", "ReaddirResponse", false, false},
          {"setXattr", 13, "SetXattrRequest", "SetXattrResponse", false, false},
          {"setXattrs", 25, "SetXattrsRequest", "SetXattrResponse", false,
           false},
          {"getXattr", 14, "GetXattrRequest", "GetXattrResponse", false, false},
          {"listXattr", 15, "ListXattrRequest", "ListXattrResponse", false,
           false},
          {"removeXattr", 16, "RemoveXattrRequest", "RemoveXattrResponse",
           false, false},
          {"lookupEntry", 17, "LookupRequest", "LookupResponse", false, false},
          {"forgetEntry", 18, "ForgetRequest", "ForgetResponse", false, false},
          {"access", 19, "AccessRequest", "AccessResponse", false, false},
          {"setAcl", 20, "SetAclRequest", "SetAclResponse", false, false},
          {"getAcl", 23, "GetAclRequest", "GetAclResponse", false, false},
          {"queryVolume", 24, "QueryVolumeRequest", "QueryVolumeResponse",
           false, false},
          {"whoAmI", 26, "WhoAmIRequest", "WhoAmIResponse", false, false},
          {"createSpecialFile", 27, "CreateSpecialFileRequest",
           "CreateSpecialFileResponse", false, false},
      }};
  return row;
}

const ServiceRow& StorageServiceRow() {
  constexpr const char* kIn = "StorageServiceRequest";
  constexpr const char* kOut = "StorageServiceResponse";
  static const ServiceRow row = {
      "osd.StorageService",
      "data/STORAGESERVICE.proto",
      30004,
      {
          {"read", 1, kIn, kOut, false, true},
          {"write", 2, kIn, kOut, true, false},
          {"truncate", 3, kIn, kOut, false, false},
          {"deleteFile", 4, kIn, kOut, false, false},
          {"getFileSize", 5, kIn, kOut, false, false},
          {"setLock", 6, kIn, kOut, false, false},
          {"checkLock", 7, kIn, kOut, false, false},
          {"unlock", 8, kIn, kOut, false, false},
          {"resetFile", 9, kIn, kOut, false, false},
          {"syncFile", 10, kIn, kOut, false, false},
          {"getEcState", 12, kIn, kOut, false, false},
          {"commitEcState", 13, kIn, kOut, false, false},
          {"resetFileForEcRebuild", 18, kIn, kOut, false, false},
          {"updateEcObjectCommitId", 19, kIn, kOut, false, false},
          {"notifyClose", 14, kIn, kOut, false, false},
          {"inconsistentRead", 15, kIn, kOut, false, true},
          {"getObjectVersions", 16, kIn, kOut, false, false},
          {"freezeFile", 20, kIn, kOut, false, false},
      }};
  return row;
}

std::vector<ServiceRow> AllServices() {
  return {
      {"varnelo.pbrpc.ServicePing",
       "foundation/SERVICEPING.proto",
       10001,
       {{"servicePing", 1, "ServicePingRequest", "ServicePingResponse", false,
         false}}},
      {"varnelo.dir.TimeSource",
       "registry/TIMESOURCE.proto",
       11001,
       {{"getGlobalTime", 1, "GetGlobalTimeRequest", "GetGlobalTimeResponse",
         false, false}}},
      {"varnelo.metrics.MetricsDataSinkService",
       "monitoring/MetricsDataSink.proto",
       51001,
       {{"push", 1, "PushRequest", "PushResponse", false, false}}},
      {"varnelo.pbrpc.VerbsService",
       "pbrpc/VERBS.proto",
       2,
       {{"connectQueuePair", 1, "ConnectQueuePairRequest",
         "ConnectQueuePairResponse", false, false}}},
      PosixFileServiceRow(),
      {"varnelo.pbrpc.MRCService",
       "metadata/MRCHIGHLEVEL.proto",
       20001,
       {
           {"ftruncate", 3, "FTruncateRequest", "FTruncateResponse", false,
            false},
           {"update_file_size", 22, "UpdateFileSizeRequest",
            "UpdateFileSizeResponse", false, false},
           {"get_or_create_segment", 23, "GetOrCreateSegmentRequest",
            "GetOrCreateSegmentResponse", false, false},
           {"renew_multiple_credentials", 27, "RenewMultipleCredentialsRequest",
            "RenewMultipleCredentialsResponse", false, false},
           {"getFileSizeAndTruncateEpoch", 28,
            "GetFileSizeAndTruncateEpochRequest",
            "GetFileSizeAndTruncateEpochResponse", false, false},
           {"renew_multiple_external_urls", 29,
            "RenewMultipleExternalUrlsRequest",
            "RenewMultipleExternalUrlsResponse", false, false},
       }},
      StorageServiceRow(),
  };
}

TEST(SchemaServices, IdsAndDataDirectionsReadBackFromTheDescriptors) {
  const gpb::DescriptorPool* pool = gpb::DescriptorPool::generated_pool();
  for (const ServiceRow& row : AllServices()) {
    SCOPED_TRACE(row.full_name);
    const gpb::ServiceDescriptor* service =
        pool->FindServiceByName(row.full_name);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->file()->name(), row.file);
    EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id),
              row.interface_id);
    ASSERT_EQ(service->method_count(), static_cast<int>(row.methods.size()));
    const std::string package = service->file()->package() + ".";
    for (int i = 0; i < service->method_count(); ++i) {
      const gpb::MethodDescriptor* method = service->method(i);
      const MethodRow& expected = row.methods[i];
      SCOPED_TRACE(expected.name);
      EXPECT_EQ(method->name(), expected.name);
      const gpb::MethodOptions& options = method->options();
      EXPECT_TRUE(options.HasExtension(pbrpc::proc_id));
      EXPECT_EQ(options.GetExtension(pbrpc::proc_id), expected.proc_id);
      EXPECT_EQ(options.GetExtension(pbrpc::data_in), expected.data_in);
      EXPECT_EQ(options.GetExtension(pbrpc::data_out), expected.data_out);
      EXPECT_FALSE(options.HasExtension(pbrpc::fifo));
      EXPECT_FALSE(options.HasExtension(pbrpc::high_priority));
      EXPECT_EQ(method->input_type()->full_name(), package + expected.request);
      EXPECT_EQ(method->output_type()->full_name(),
                package + expected.response);
      EXPECT_FALSE(method->client_streaming());
      EXPECT_FALSE(method->server_streaming());
    }
  }
}

TEST(SchemaServices, EveryServiceOfTheseFilesIsInTheTable) {
  size_t declared = 0;
  for (const gpb::FileDescriptor* file : LinkedFiles()) {
    declared += file->service_count();
  }
  EXPECT_EQ(declared, AllServices().size());
  // The target resolver's interface 12001 is declared by no schema.
  EXPECT_EQ(
      resolver::ResolveTargetRequest::descriptor()->file()->service_count(), 0);
}

}  // namespace
}  // namespace varnelo
