// Secrets of the configuration, registry and user-management records never
// reach a text rendering: neither the fields their schemas mark secret nor
// the two that hold secrets without the mark (the Keystone administrator's
// password and a registry shared secret), which the printer redacts by name.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/DIRDATAMODEL.pb.h"
#include "registry/GLOBALCONFIGURATION.pb.h"
#include "registry/USERDATAMODEL.pb.h"
#include "registry/USERMGMT.pb.h"
#include "rpc/common/secret_replace_printer.h"

namespace varnelo {
namespace {

namespace gpb = google::protobuf;

constexpr char kSecret[] = "hunter2-secret";
constexpr char kVisible[] = "plain-value";

struct SecretCase {
  const char* what;
  std::function<std::unique_ptr<gpb::Message>()> build;
};

template <typename T>
std::unique_ptr<gpb::Message> Make(const std::function<void(T*)>& fill) {
  auto message = std::make_unique<T>();
  fill(message.get());
  return message;
}

const std::vector<SecretCase>& Cases() {
  static const auto* cases = new std::vector<SecretCase>{
      {"unmarked Keystone administrator password",
       [] {
         return Make<pbrpc::db::SystemConfiguration>([](auto* m) {
           m->mutable_keystone()->set_admin_password(kSecret);
           m->mutable_keystone()->set_admin_user_id(kVisible);
         });
       }},
      {"unmarked registry shared secret (bytes)",
       [] {
         return Make<dir::db::SharedSecrets>([](auto* m) {
           auto* secret = m->add_shared_secret();
           secret->set_shared_secret(kSecret);
           secret->set_created_global_timestamp_ms(12345);
         });
       }},
      {"marked LDAP bind password inside the system configuration",
       [] {
         return Make<pbrpc::db::SystemConfiguration>([](auto* m) {
           auto* ldap = m->add_ldap();
           ldap->set_bind_password(kSecret);
           ldap->set_name(kVisible);
         });
       }},
      {"marked S3 access key secret",
       [] {
         return Make<pbrpc::db::ExternalStorageLocation>([](auto* m) {
           m->mutable_s3()->set_access_key_secret(kSecret);
           m->mutable_s3()->set_access_key_id(kVisible);
         });
       }},
      {"marked password hash of a user",
       [] {
         return Make<pbrpc::db::UserConfiguration>([](auto* m) {
           m->set_password_hash(kSecret);
           m->set_id(kVisible);
         });
       }},
      {"access key secret inside a user-management response",
       [] {
         return Make<dir::CreateAccessKeyCredentialsResponse>([](auto* m) {
           auto* key = m->mutable_access_key_credentials();
           key->set_secret_access_key(kSecret);
           key->set_access_key_id(kVisible);
         });
       }},
      {"marked authentication secret",
       [] {
         return Make<dir::AuthenticateRequest>([](auto* m) {
           m->set_auth_secret(kSecret);
           m->set_auth_id(kVisible);
         });
       }},
  };
  return *cases;
}

TEST(RegistrySecretText, SecretsAreReplacedAndOtherFieldsShown) {
  for (const SecretCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<gpb::Message> message = c.build();
    for (const std::string& text :
         {rpc::ToTextRedacted(*message), rpc::ToShortTextRedacted(*message)}) {
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_NE(text.find(rpc::kSecretPlaceholder), std::string::npos) << text;
      EXPECT_TRUE(text.find(kVisible) != std::string::npos ||
                  text.find("12345") != std::string::npos)
          << text;
    }
  }
}

TEST(RegistrySecretText, UnmarkedSecretsAreKnownByTheirFullNames) {
  const auto* keystone =
      pbrpc::db::SystemConfiguration_KeystoneConfig::descriptor();
  const auto* shared = dir::db::SharedSecrets_SharedSecret::descriptor();
  EXPECT_TRUE(rpc::IsSecretField(*keystone->FindFieldByName("admin_password")));
  EXPECT_TRUE(rpc::IsSecretField(*shared->FindFieldByName("shared_secret")));
  EXPECT_FALSE(rpc::IsSecretField(*keystone->FindFieldByName("admin_user_id")));
}

}  // namespace
}  // namespace varnelo
