#include "rpc/common/secret_replace_printer.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "base/Metrics.pb.h"
#include "data/STORAGESERVICE.pb.h"
#include "foundation/RESOLVER.pb.h"
#include "foundation/SERVICEPING.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.pb.h"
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
#include "registry/TIMESOURCE.pb.h"
#include "registry/USERDATAMODEL.pb.h"
#include "registry/USERMGMT.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace varnelo::rpc {
namespace {

namespace gpb = google::protobuf;

constexpr char kSecretValue[] = "hunter2-do-not-show";

std::string QuotedPlaceholderLine(const std::string& field_name) {
  return field_name + ": \"" + std::string(kSecretPlaceholder) + "\"";
}

void CollectSecretFields(const gpb::Descriptor* message,
                         std::set<std::string>* names) {
  for (int i = 0; i < message->field_count(); ++i) {
    if (message->field(i)->options().GetExtension(pbrpc::is_secret)) {
      names->insert(message->field(i)->full_name());
    }
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CollectSecretFields(message->nested_type(i), names);
  }
}

// One class of every schema file of the system; referencing it links the
// file into this test.
std::vector<const gpb::FileDescriptor*> AllSchemaFiles() {
  return {
      jni::JniEcError::descriptor()->file(),
      metrics::MetricDescription::descriptor()->file(),
      osd::StorageServiceRequest::descriptor()->file(),
      resolver::QosSettings::descriptor()->file(),
      pbrpc::ServicePingRequest::descriptor()->file(),
      pbrpc::ReplicaSet::descriptor()->file(),
      pbrpc::XAttr::descriptor()->file(),
      roriririzuduv::mrc::db::FileMetadata::descriptor()->file(),
      pbrpc::getattrRequest::descriptor()->file(),
      pbrpc::PosixAttributes::descriptor()->file(),
      mrc::CreateVolumeRequest::descriptor()->file(),
      metrics::PushRequest::descriptor()->file(),
      pbrpc::UserCredentials::descriptor()->file(),
      pbrpc::QueuePairAddress::descriptor()->file(),
      pbrpc::db::NotifyConfiguration::descriptor()->file(),
      pbrpc::SetGlobalConfigurationRequest::descriptor()->file(),
      dir::db::SecondaryIndexValue::descriptor()->file(),
      dir::SetupServiceRequest::descriptor()->file(),
      dir::DatabaseSequenceNumber::descriptor()->file(),
      dir::CreateVolumeRequest::descriptor()->file(),
      pbrpc::db::GroupsToAttributesMapping::descriptor()->file(),
      registry::Label::descriptor()->file(),
      pbrpc::db::ConsumingEntity::descriptor()->file(),
      dir::RemoteClientConfiguration::descriptor()->file(),
      pbrpc::db::TenantDomainConfiguration::descriptor()->file(),
      dir::GetGlobalTimeRequest::descriptor()->file(),
      pbrpc::db::UserSource::descriptor()->file(),
      dir::AuthenticateRequest::descriptor()->file(),
      pbrpc::VolumeConfiguration::descriptor()->file(),
  };
}

// Every field that a schema marks secret, and every field the printer
// redacts by name, across all schema files.
std::vector<const gpb::FieldDescriptor*> AllRedactedFields() {
  std::set<std::string> names;
  for (const gpb::FileDescriptor* file : AllSchemaFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      CollectSecretFields(file->message_type(i), &names);
    }
  }
  for (std::string_view extra : kExtraSecretFieldNames) {
    names.insert(std::string(extra));
  }
  std::vector<const gpb::FieldDescriptor*> fields;
  for (const std::string& name : names) {
    const gpb::FieldDescriptor* field =
        gpb::DescriptorPool::generated_pool()->FindFieldByName(name);
    EXPECT_NE(field, nullptr) << name << " names no field";
    if (field != nullptr) fields.push_back(field);
  }
  return fields;
}

TEST(SecretReplacePrinter, SchemasMarkExactlyTheKnownSecrets) {
  // The files of the RPC envelope, the data model and the two services.
  const std::set<std::string> kFiles = {"pbrpc/RPC.proto",
                                        "metadata/GlobalTypes.proto",
                                        "foundation/SERVICEPING.proto",
                                        "registry/TIMESOURCE.proto",
                                        "base/Metrics.proto",
                                        "monitoring/MetricsDataSink.proto",
                                        "pbrpc/VERBS.proto",
                                        "foundation/RESOLVER.proto",
                                        "metadata/FILEDATAMODEL.proto",
                                        "metadata/MRCLOWLEVEL.proto",
                                        "metadata/MRCHIGHLEVEL.proto",
                                        "data/STORAGESERVICE.proto"};
  std::set<std::string> marked;
  for (const gpb::FieldDescriptor* field : AllRedactedFields()) {
    if (kFiles.count(field->file()->name()) > 0 &&
        field->options().GetExtension(pbrpc::is_secret)) {
      marked.insert(field->full_name());
    }
  }
  EXPECT_EQ(marked,
            (std::set<std::string>{
                "varnelo.pbrpc.FileAccessCapability.signature",
                "varnelo.pbrpc.SegmentEncryptionKey.segment_key",
                "varnelo.pbrpc.RenewedExternalUrl.url",
                "varnelo.pbrpc.openResponse.ExternalLocation.object_url",
            }));
}

TEST(SecretReplacePrinter, EverySecretFieldIsReplacedEvenWhenEmpty) {
  const std::vector<const gpb::FieldDescriptor*> fields = AllRedactedFields();
  // 17 marked by the schemas and 3 redacted by name.
  ASSERT_GE(fields.size(), 20u);
  for (const gpb::FieldDescriptor* field : fields) {
    SCOPED_TRACE(field->full_name());
    ASSERT_EQ(field->cpp_type(), gpb::FieldDescriptor::CPPTYPE_STRING);
    EXPECT_TRUE(IsSecretField(*field));
    for (const char* value : {kSecretValue, ""}) {
      std::unique_ptr<gpb::Message> message(
          gpb::MessageFactory::generated_factory()
              ->GetPrototype(field->containing_type())
              ->New());
      const gpb::Reflection* reflection = message->GetReflection();
      if (field->is_repeated()) {
        reflection->AddString(message.get(), field, value);
      } else {
        reflection->SetString(message.get(), field, value);
      }
      const std::string text = ToTextRedacted(*message);
      EXPECT_EQ(text, QuotedPlaceholderLine(field->name()) + "\n");
      EXPECT_EQ(ToShortTextRedacted(*message),
                QuotedPlaceholderLine(field->name()));
      EXPECT_EQ(SecretReplacedDebugString(*message, true),
                QuotedPlaceholderLine(field->name()) + " ");
    }
  }
}

TEST(SecretReplacePrinter, PresignedUrlOfARenewalRequestIsRedacted) {
  pbrpc::RenewMultipleExternalUrlsRequest request;
  pbrpc::CurrentExternalUrl* current = request.add_current_external_url();
  current->set_global_file_id("vol:12");
  current->set_url(std::string("https://store/obj?sig=") + kSecretValue);
  const std::string text = ToShortTextRedacted(request);
  EXPECT_EQ(text, "current_external_url { global_file_id: \"vol:12\" " +
                      QuotedPlaceholderLine("url") + " }");
}

TEST(SecretReplacePrinter, NestedSecretsAreReplacedAndTheirNeighboursShown) {
  pbrpc::openResponse open;
  open.set_parent_id(3);
  pbrpc::openResponse_ExternalLocation* location =
      open.mutable_external_location();
  location->set_object_url(kSecretValue);
  location->set_bucket_url("https://store/bucket");
  pbrpc::FileAccessCapability* capability =
      open.mutable_file_storage_descriptor()->mutable_access_capability();
  capability->set_global_file_id("vol:12");
  capability->set_signature(std::string("\x01\xff\x00sig", 6));
  capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
  open.set_file_name("name");

  const std::string text = ToShortTextRedacted(open);
  EXPECT_EQ(text.find(kSecretValue), std::string::npos);
  EXPECT_EQ(text.find("sig\""), std::string::npos);
  EXPECT_EQ(text,
            "file_storage_descriptor { access_capability { "
            "global_file_id: \"vol:12\" " +
                QuotedPlaceholderLine("signature") +
                " access_mode: READ_WRITE } } parent_id: 3 "
                "file_name: \"name\" external_location { " +
                QuotedPlaceholderLine("object_url") +
                " bucket_url: \"https://store/bucket\" }");
}

TEST(SecretReplacePrinter, MessagesWithoutSecretsPrintAsProtobufPrintsThem) {
  pbrpc::RPCHeader header;
  header.set_call_id(4);
  header.set_message_type(pbrpc::RPC_REQUEST);
  auto* request = header.mutable_request_header();
  request->set_interface_id(22001);
  request->set_proc_id(10);
  request->set_rpc_target("volume:abc");
  auto* credentials = request->mutable_delegation_credentials();
  credentials->set_username("al\"ice");
  credentials->add_groups("g1");
  credentials->add_groups("");
  credentials->set_access_key_id(std::string("\x00\x7f\x80 key", 7));
  header.mutable_request_header_signature()->set_signature("\x01\x02");

  metrics::ValueSample sample;
  sample.add_qualifier("code=ERRNO");
  sample.set_double_value(0.1);
  sample.mutable_counter_map()->add_entry_label_definition(-4);

  pbrpc::Stat stat;
  stat.mutable_posix_attrs()->set_symlink_target("\xc3\xa9\n");
  stat.mutable_xattrs()->add_xattrs()->set_name("user.a");
  stat.mutable_acl()->add_entries()->set_type(pbrpc::AccessControlList::DENY);
  stat.mutable_unknown_fields()->AddVarint(99, 5);
  stat.mutable_unknown_fields()->AddLengthDelimited(98, "raw");

  const gpb::Message* messages[] = {&header, &sample, &stat,
                                    &pbrpc::Stat::default_instance()};
  for (const gpb::Message* message : messages) {
    SCOPED_TRACE(message->GetTypeName());
    EXPECT_EQ(ToTextRedacted(*message), message->DebugString());
    EXPECT_EQ(ToShortTextRedacted(*message), message->ShortDebugString());
  }
}

// A schema built at run time holds what the compiled ones lack: a repeated
// secret, a secret number and a secret followed by an ordinary string.
class DynamicSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpb::FileDescriptorProto file;
    file.set_name("secret_printer_test.proto");
    file.set_package("varnelo.secret_printer_test");
    file.add_dependency("pbrpc/PBRPC.proto");
    // Loads any.proto into the generated pool, which the file builds on.
    file.add_dependency(gpb::Any::descriptor()->file()->name());

    gpb::DescriptorProto* inner = file.add_message_type();
    inner->set_name("Inner");
    AddField(inner, "token", 1, gpb::FieldDescriptorProto::TYPE_STRING, true);
    AddField(inner, "note", 2, gpb::FieldDescriptorProto::TYPE_STRING, false);

    gpb::DescriptorProto* outer = file.add_message_type();
    outer->set_name("Outer");
    AddField(outer, "password", 1, gpb::FieldDescriptorProto::TYPE_STRING,
             true);
    AddField(outer, "user", 2, gpb::FieldDescriptorProto::TYPE_STRING, false);
    AddField(outer, "keys", 3, gpb::FieldDescriptorProto::TYPE_STRING, true)
        ->set_label(gpb::FieldDescriptorProto::LABEL_REPEATED);
    AddField(outer, "blob", 4, gpb::FieldDescriptorProto::TYPE_BYTES, true);
    AddField(outer, "inner", 5, gpb::FieldDescriptorProto::TYPE_MESSAGE, false)
        ->set_type_name(".varnelo.secret_printer_test.Inner");
    AddField(outer, "pin", 6, gpb::FieldDescriptorProto::TYPE_INT32, true);
    AddField(outer, "after", 7, gpb::FieldDescriptorProto::TYPE_STRING, false);
    AddField(outer, "payload", 8, gpb::FieldDescriptorProto::TYPE_MESSAGE,
             false)
        ->set_type_name(".google.protobuf.Any");

    ASSERT_NE(pool_.BuildFile(file), nullptr);
    descriptor_ =
        pool_.FindMessageTypeByName("varnelo.secret_printer_test.Outer");
    ASSERT_NE(descriptor_, nullptr);
    message_.reset(factory_.GetPrototype(descriptor_)->New());
  }

  static gpb::FieldDescriptorProto* AddField(
      gpb::DescriptorProto* message, const std::string& name, int number,
      gpb::FieldDescriptorProto::Type type, bool secret) {
    gpb::FieldDescriptorProto* field = message->add_field();
    field->set_name(name);
    field->set_number(number);
    field->set_type(type);
    field->set_label(gpb::FieldDescriptorProto::LABEL_OPTIONAL);
    if (secret) {
      field->mutable_options()->SetExtension(pbrpc::is_secret, true);
    }
    return field;
  }

  const gpb::FieldDescriptor* Field(const std::string& name) const {
    return descriptor_->FindFieldByName(name);
  }

  gpb::DescriptorPool pool_{gpb::DescriptorPool::generated_pool()};
  gpb::DynamicMessageFactory factory_{&pool_};
  const gpb::Descriptor* descriptor_ = nullptr;
  std::unique_ptr<gpb::Message> message_;
};

TEST_F(DynamicSchemaTest, RepeatedBytesNestedAndFollowingFields) {
  const gpb::Reflection* reflection = message_->GetReflection();
  reflection->SetString(message_.get(), Field("password"), kSecretValue);
  reflection->SetString(message_.get(), Field("user"), "bob");
  reflection->AddString(message_.get(), Field("keys"), "k1");
  reflection->AddString(message_.get(), Field("keys"), "");
  reflection->SetString(message_.get(), Field("blob"),
                        std::string("\0\xfe", 2));
  gpb::Message* inner =
      reflection->MutableMessage(message_.get(), Field("inner"));
  inner->GetReflection()->SetString(
      inner, inner->GetDescriptor()->FindFieldByName("token"), "tok");
  inner->GetReflection()->SetString(
      inner, inner->GetDescriptor()->FindFieldByName("note"), "visible");
  reflection->SetInt32(message_.get(), Field("pin"), 1234);
  reflection->SetString(message_.get(), Field("after"), "shown");

  const std::string placeholder = "\"" + std::string(kSecretPlaceholder) + "\"";
  EXPECT_EQ(ToTextRedacted(*message_),
            "password: " + placeholder + "\n" +
                "user: \"bob\"\n"
                "keys: " +
                placeholder + "\n" + "keys: " + placeholder + "\n" +
                "blob: " + placeholder + "\n" +
                "inner {\n"
                "  token: " +
                placeholder + "\n" +
                "  note: \"visible\"\n"
                "}\n"
                // The option is honoured on string and bytes values only.
                "pin: 1234\n"
                "after: \"shown\"\n");
}

// An Any is printed expanded, as the message it holds: the secrets of that
// message are replaced like any other.
TEST_F(DynamicSchemaTest, SecretsInsideAnExpandedAnyAreReplaced) {
  dir::CreateUserRequest create;
  create.set_user_name("carol");
  create.set_password(kSecretValue);
  const gpb::Reflection* reflection = message_->GetReflection();
  gpb::Message* payload =
      reflection->MutableMessage(message_.get(), Field("payload"));
  const gpb::Descriptor* any = payload->GetDescriptor();
  payload->GetReflection()->SetString(
      payload, any->FindFieldByName("type_url"),
      "type.googleapis.com/varnelo.dir.CreateUserRequest");
  payload->GetReflection()->SetString(payload, any->FindFieldByName("value"),
                                      create.SerializeAsString());

  const std::string text = ToShortTextRedacted(*message_);
  EXPECT_EQ(text.find(kSecretValue), std::string::npos) << text;
  EXPECT_EQ(text,
            "payload { [type.googleapis.com/varnelo.dir.CreateUserRequest] { "
            "user_name: \"carol\" " +
                QuotedPlaceholderLine("password") + " } }");
}

TEST_F(DynamicSchemaTest, UnsetSecretsPrintNothing) {
  const gpb::Reflection* reflection = message_->GetReflection();
  reflection->SetString(message_.get(), Field("user"), "bob");
  EXPECT_EQ(ToShortTextRedacted(*message_), "user: \"bob\"");
  EXPECT_EQ(ToTextRedacted(*message_), message_->DebugString());
}

}  // namespace
}  // namespace varnelo::rpc
