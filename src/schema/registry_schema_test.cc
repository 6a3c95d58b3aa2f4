// Holds the compiled descriptors of the configuration, registry,
// user-management, metadata-database, metadata-management and binding
// schemas against their tables (registry_schema_tables.inc): declaration
// order, numbers, labels, types, explicit defaults, secrecy and
// deprecation of every field, the values of every enum, the nesting and
// reserved numbers of every message, and the ids of every service method.
// A renumbered or retyped field changes the wire and breaks peers silently,
// so each difference is reported by name.

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "metadata/MRCDATAMODEL.pb.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "registry/AUTOMATION.pb.h"
#include "registry/CONFIGURATION.pb.h"
#include "registry/DIRDATAMODEL.pb.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/GLOBALCONFIGURATION.pb.h"
#include "registry/LABEL.pb.h"
#include "registry/QUOTADATAMODEL.pb.h"
#include "registry/REMOTECONFIGURATION.pb.h"
#include "registry/TENANTDATAMODEL.pb.h"
#include "registry/USERDATAMODEL.pb.h"
#include "registry/USERMGMT.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace varnelo {
namespace {

namespace gpb = google::protobuf;

struct SchemaFileSpec {
  const char* path;
  const char* package;
  const char* imports;
  const char* messages;
  const char* enums;
};

struct MessageSpec {
  const char* name;
  std::vector<std::string> fields;
  const char* nested_messages;
  const char* nested_enums;
  const char* reserved;
};

struct EnumSpec {
  const char* name;
  const char* values;
  const char* reserved;
};

struct ServiceSpec {
  const char* name;
  uint32_t interface_id;
  std::vector<std::string> methods;
};

#include "schema/registry_schema_tables.inc"

// One message of every file, named in code so that the linker keeps the
// file's generated source and with it the registration of its descriptor.
const gpb::Descriptor* const kAnchors[] = {
    pbrpc::db::UserSource::descriptor(),
    pbrpc::db::GroupsToAttributesMapping::descriptor(),
    pbrpc::VolumeConfiguration::descriptor(),
    dir::db::SecondaryIndexValue::descriptor(),
    dir::DatabaseSequenceNumber::descriptor(),
    dir::RemoteClientConfiguration::descriptor(),
    registry::Label::descriptor(),
    dir::CreateVolumeRequest::descriptor(),
    pbrpc::db::ConsumingEntity::descriptor(),
    pbrpc::db::TenantDomainConfiguration::descriptor(),
    pbrpc::db::NotifyConfiguration::descriptor(),
    pbrpc::SetGlobalConfigurationRequest::descriptor(),
    dir::SetupServiceRequest::descriptor(),
    dir::AuthenticateRequest::descriptor(),
    roriririzuduv::mrc::db::FileMetadata::descriptor(),
    mrc::GetEffectiveVolumeConfigurationRequest::descriptor(),
    jni::EcRebuildState::descriptor(),
};

const gpb::DescriptorPool& Pool() {
  return *gpb::DescriptorPool::generated_pool();
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::string Label(const gpb::FieldDescriptor& field) {
  switch (field.label()) {
    case gpb::FieldDescriptor::LABEL_OPTIONAL:
      return "optional";
    case gpb::FieldDescriptor::LABEL_REQUIRED:
      return "required";
    case gpb::FieldDescriptor::LABEL_REPEATED:
      return "repeated";
  }
  return "?";
}

// The field in the format of the tables.
std::string Describe(const gpb::FieldDescriptor& field) {
  std::string type = field.type_name();
  if (field.message_type() != nullptr) type = field.message_type()->full_name();
  if (field.enum_type() != nullptr) type = field.enum_type()->full_name();
  std::string out = std::to_string(field.number()) + " " + field.name() + " " +
                    Label(field) + " " + type;
  if (field.has_default_value()) {
    // Every explicit default of these schemas is an enum value.
    out += " =" + (field.enum_type() != nullptr
                       ? field.default_value_enum()->name()
                       : std::string("<non-enum default>"));
  }
  if (field.options().GetExtension(pbrpc::is_secret)) out += " secret";
  if (field.options().deprecated()) out += " deprecated";
  return out;
}

template <typename Descriptor>
std::string ReservedNumbers(const Descriptor& descriptor) {
  std::vector<std::string> numbers;
  for (int i = 0; i < descriptor.reserved_range_count(); ++i) {
    const auto* range = descriptor.reserved_range(i);
    // Message ranges are half-open, enum ranges closed.
    int end = range->end;
    if constexpr (std::is_same_v<Descriptor, gpb::Descriptor>) --end;
    for (int number = range->start; number <= end; ++number) {
      numbers.push_back(std::to_string(number));
    }
  }
  return Join(numbers);
}

TEST(RegistrySchemaConformance, FilesHavePackageImportsAndTopLevelOrder) {
  ASSERT_EQ(std::size(kAnchors), std::size(kSchemaFiles));
  for (const SchemaFileSpec& spec : kSchemaFiles) {
    SCOPED_TRACE(spec.path);
    const gpb::FileDescriptor* file = Pool().FindFileByName(spec.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), gpb::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->package(), spec.package);
    std::vector<std::string> imports, messages, enums;
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages.push_back(file->message_type(i)->name());
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      enums.push_back(file->enum_type(i)->name());
    }
    EXPECT_EQ(Join(imports), spec.imports);
    EXPECT_EQ(Join(messages), spec.messages);
    EXPECT_EQ(Join(enums), spec.enums);
    EXPECT_EQ(file->extension_count(), 0);
    // Only three schema files of the system set the arena option, none of
    // these.
    EXPECT_FALSE(file->options().has_cc_enable_arenas());
  }
}

TEST(RegistrySchemaConformance, MessagesMatchTheirTables) {
  for (const MessageSpec& spec : kMessages) {
    SCOPED_TRACE(spec.name);
    const gpb::Descriptor* message = Pool().FindMessageTypeByName(spec.name);
    ASSERT_NE(message, nullptr);
    std::vector<std::string> fields;
    for (int i = 0; i < message->field_count(); ++i) {
      fields.push_back(Describe(*message->field(i)));
    }
    EXPECT_EQ(fields, spec.fields);
    std::vector<std::string> nested_messages, nested_enums;
    for (int i = 0; i < message->nested_type_count(); ++i) {
      nested_messages.push_back(message->nested_type(i)->name());
    }
    for (int i = 0; i < message->enum_type_count(); ++i) {
      nested_enums.push_back(message->enum_type(i)->name());
    }
    EXPECT_EQ(Join(nested_messages), spec.nested_messages);
    EXPECT_EQ(Join(nested_enums), spec.nested_enums);
    EXPECT_EQ(ReservedNumbers(*message), spec.reserved);
    EXPECT_EQ(message->reserved_name_count(), 0);
    EXPECT_EQ(message->oneof_decl_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
  }
}

TEST(RegistrySchemaConformance, EveryMessageOfTheFilesIsInTheTables) {
  // Guards against a message that the schema declares but no table lists.
  std::vector<std::string> listed;
  for (const MessageSpec& spec : kMessages) listed.push_back(spec.name);
  for (const SchemaFileSpec& spec : kSchemaFiles) {
    const gpb::FileDescriptor* file = Pool().FindFileByName(spec.path);
    ASSERT_NE(file, nullptr) << spec.path;
    std::vector<const gpb::Descriptor*> pending;
    for (int i = 0; i < file->message_type_count(); ++i) {
      pending.push_back(file->message_type(i));
    }
    while (!pending.empty()) {
      const gpb::Descriptor* message = pending.back();
      pending.pop_back();
      EXPECT_NE(std::find(listed.begin(), listed.end(), message->full_name()),
                listed.end())
          << message->full_name();
      for (int i = 0; i < message->nested_type_count(); ++i) {
        pending.push_back(message->nested_type(i));
      }
    }
  }
}

TEST(RegistrySchemaConformance, EnumsMatchTheirTables) {
  for (const EnumSpec& spec : kEnums) {
    SCOPED_TRACE(spec.name);
    const gpb::EnumDescriptor* enumeration =
        Pool().FindEnumTypeByName(spec.name);
    ASSERT_NE(enumeration, nullptr);
    std::vector<std::string> values;
    for (int i = 0; i < enumeration->value_count(); ++i) {
      const gpb::EnumValueDescriptor* value = enumeration->value(i);
      values.push_back(value->name() + "=" + std::to_string(value->number()));
    }
    EXPECT_EQ(Join(values), spec.values);
    EXPECT_EQ(ReservedNumbers(*enumeration), spec.reserved);
  }
}

TEST(RegistrySchemaConformance, ServicesCarryInterfaceAndProcedureIds) {
  for (const ServiceSpec& spec : kServices) {
    SCOPED_TRACE(spec.name);
    const gpb::ServiceDescriptor* service = Pool().FindServiceByName(spec.name);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id),
              spec.interface_id);
    const std::string package = service->file()->package() + ".";
    std::vector<std::string> methods;
    for (int i = 0; i < service->method_count(); ++i) {
      const gpb::MethodDescriptor* method = service->method(i);
      const gpb::MethodOptions& options = method->options();
      ASSERT_TRUE(options.HasExtension(pbrpc::proc_id)) << method->name();
      // No method of these services moves bulk data or streams.
      EXPECT_FALSE(options.GetExtension(pbrpc::data_in)) << method->name();
      EXPECT_FALSE(options.GetExtension(pbrpc::data_out)) << method->name();
      EXPECT_FALSE(options.GetExtension(pbrpc::fifo)) << method->name();
      EXPECT_FALSE(options.GetExtension(pbrpc::high_priority))
          << method->name();
      EXPECT_FALSE(method->client_streaming() || method->server_streaming())
          << method->name();
      std::string input = method->input_type()->full_name();
      std::string output = method->output_type()->full_name();
      EXPECT_EQ(input.rfind(package, 0), 0u) << input;
      EXPECT_EQ(output.rfind(package, 0), 0u) << output;
      methods.push_back(method->name() + "=" +
                        std::to_string(options.GetExtension(pbrpc::proc_id)) +
                        " " + input.substr(package.size()) + " " +
                        output.substr(package.size()));
    }
    EXPECT_EQ(methods, spec.methods);
  }
}

TEST(RegistrySchemaConformance, LookAlikeTypesOfOtherPackagesStayApart) {
  EXPECT_NE(Pool().FindEnumTypeByName("varnelo.pbrpc.DeviceClass"),
            Pool().FindEnumTypeByName("roriririzuduv.mrc.db.DeviceClass"));
  EXPECT_NE(
      Pool().FindMessageTypeByName("varnelo.dir.AsyncReplicationSource"),
      Pool().FindMessageTypeByName("varnelo.dir.db.AsyncReplicationSource"));
  EXPECT_NE(Pool().FindMessageTypeByName("varnelo.pbrpc.db.RestrictTime"),
            Pool().FindMessageTypeByName(
                "varnelo.pbrpc.db.SystemConfiguration.RestrictTime"));
  // The volume configuration embeds the file data model's I/O policy, not a
  // copy of it.
  EXPECT_EQ(pbrpc::VolumeConfiguration::descriptor()
                ->FindFieldByName("io_policy")
                ->message_type(),
            pbrpc::IoPolicy::descriptor());
}

}  // namespace
}  // namespace varnelo
