// Copyright the libvarnelo authors.

#include "rpc/access_key_repository.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "base/system_info.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace {

constexpr size_t kAccessKeyIdLength = 20;
constexpr size_t kAccessKeySecretLength = 40;

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// The signing key: the MD5 of the secret text, so that the text itself
// need not be kept.
std::string SigningKeyOf(const std::string& secret) {
  unsigned char digest[kMd5DigestBytes];
  ComputeMd5(secret.data(), static_cast<uint32_t>(secret.size()), digest);
  return std::string(reinterpret_cast<const char*>(digest), kMd5DigestBytes);
}

std::vector<std::string> SplitKeepingEmpty(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find(sep, begin);
    if (end == std::string::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

// A rejected attribute value: the caller sees EINVAL and nothing else.
[[noreturn]] void ThrowInvalid() { throw PosixErrorException(EINVAL, ""); }

// The text of `member` in the parsed attribute, or false when it is
// missing. A member of another JSON type is rejected here rather than
// left to the JSON library, whose type error the adapters would not know.
bool GetStringMember(const nlohmann::json& object, const char* member,
                     std::string* out) {
  if (!object.is_object()) return false;
  const auto it = object.find(member);
  if (it == object.end()) return false;
  if (!it->is_string()) {
    VN_LOG(kLogError) << "Access key set failed: " << member
                      << " should be a string, but is " << it->type_name();
    ThrowInvalid();
  }
  *out = it->get<std::string>();
  return true;
}

}  // namespace

bool IsValidAccessKeyId(const std::string& key_id) {
  if (key_id.size() != kAccessKeyIdLength) return false;
  for (char c : key_id) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

bool IsValidAccessKeySecret(const std::string& secret) {
  if (secret.size() != kAccessKeySecretLength) return false;
  for (char c : secret) {
    if (!IsAsciiAlnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

bool IsAccessContext(const std::string& key_text) {
  return !key_text.empty() && key_text[0] == '@';
}

AccessKeyRepository& AccessKeyRepository::Get() {
  // Never destroyed: signing threads may still look keys up while the
  // process exits.
  static NoDestructor<AccessKeyRepository> repository(
      std::getenv(kAccessKeyVariable));
  return *repository;
}

AccessKeyRepository::AccessKeyRepository(const char* variable_value) {
  LoadFromVariable(variable_value);
}

void AccessKeyRepository::LoadFromVariable(const char* variable_value) {
  if (variable_value == nullptr) return;
  const std::vector<std::string> parts = SplitKeepingEmpty(variable_value, ':');
  if (parts.size() != 2) {
    VN_LOG(kLogWarning) << "Ignoring malformed access key in "
                        << kAccessKeyVariable
                        << ", expecting id:secret, ignoring";
    return;
  }
  if (!IsValidAccessKeyId(parts[0])) {
    VN_LOG(kLogError) << "Wrong access key id format in " << kAccessKeyVariable
                      << ", ignoring";
    return;
  }
  if (!IsValidAccessKeySecret(parts[1])) {
    VN_LOG(kLogError) << "Wrong access key secret format in "
                      << kAccessKeyVariable << ", ignoring";
    return;
  }
  const uid_t uid = geteuid();
  VN_LOG(kLogInfo) << "Enabling access key authentication with key from "
                   << kAccessKeyVariable << " for local user " << GetUserName()
                   << " (uid " << uid << ")";
  RegisterAccessKeyForUser(uid, parts[0], parts[1]);
}

std::string AccessKeyRepository::GetAccessKeyIdForUid(uint64_t uid) {
  if (!enabled_.load(std::memory_order_acquire)) return std::string();
  ReaderLock lock(mutex_);
  const auto it = user_keys_.find(uid);
  if (it != user_keys_.end()) return it->second.key_id;
  return client_key_id_;
}

std::string AccessKeyRepository::GetSecretForAccessKeyId(
    const std::string& key_id) {
  ReaderLock lock(mutex_);
  const auto it = secrets_.find(key_id);
  return it == secrets_.end() ? std::string() : it->second;
}

AccessKey AccessKeyRepository::GetAccessKeyForContext(
    const std::string& context) {
  VN_CHECK(IsAccessContext(context));
  if (!enabled_.load(std::memory_order_acquire)) return AccessKey();
  ReaderLock lock(mutex_);
  const auto it = context_keys_.find(context);
  return it == context_keys_.end() ? AccessKey() : it->second;
}

void AccessKeyRepository::RegisterAccessKeyForUser(uint64_t uid,
                                                   const std::string& key_id,
                                                   const std::string& secret) {
  VN_CHECK(IsValidAccessKeyId(key_id));
  VN_CHECK(IsValidAccessKeySecret(secret));
  const std::string signing_key = SigningKeyOf(secret);
  enabled_.store(true, std::memory_order_release);
  WriterLock lock(mutex_);
  user_keys_[uid] = AccessKey{key_id, signing_key};
  secrets_[key_id] = signing_key;
}

void AccessKeyRepository::RegisterAccessKeyForContext(
    const std::string& handle, const std::string& key_id,
    const std::string& secret) {
  VN_CHECK(IsValidAccessKeyId(key_id));
  VN_CHECK(IsValidAccessKeySecret(secret));
  VN_CHECK(!IsAccessContext(handle));
  const std::string signing_key = SigningKeyOf(secret);
  enabled_.store(true, std::memory_order_release);
  WriterLock lock(mutex_);
  context_keys_["@" + handle] = AccessKey{key_id, signing_key};
  secrets_[key_id] = signing_key;
}

void AccessKeyRepository::RegisterAccessKey(const std::string& key_id,
                                            const std::string& secret) {
  VN_CHECK(IsValidAccessKeyId(key_id));
  VN_CHECK(IsValidAccessKeySecret(secret));
  const std::string signing_key = SigningKeyOf(secret);
  enabled_.store(true, std::memory_order_release);
  WriterLock lock(mutex_);
  secrets_[key_id] = signing_key;
}

void AccessKeyRepository::SetClientAccessKeyId(const std::string& key_id) {
  WriterLock lock(mutex_);
  client_key_id_ = key_id;
}

std::string AccessKeyRepository::GetClientAccessKeyId() {
  ReaderLock lock(mutex_);
  return client_key_id_;
}

void AccessKeyRepository::DeregisterAccessKeyForUser(
    uint64_t uid, const std::string& key_id) {
  VN_CHECK(IsValidAccessKeyId(key_id));
  WriterLock lock(mutex_);
  user_keys_.erase(uid);
  secrets_.erase(key_id);
}

std::map<uint64_t, AccessKey> AccessKeyRepository::GetUserAccessKeys() {
  ReaderLock lock(mutex_);
  return user_keys_;
}

std::map<std::string, AccessKey> AccessKeyRepository::GetContextAccessKeys() {
  ReaderLock lock(mutex_);
  return context_keys_;
}

AccessKeyAttribute ParseAccessKeyXattr(const std::string& value) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(value);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's message quotes the text it last read, which may be the
    // secret: only the position is fit for the log.
    VN_LOG(kLogInfo) << "Could not parse access key attribute value: "
                     << "JSON syntax error at byte " << e.byte;
    ThrowInvalid();
  } catch (const nlohmann::json::exception& e) {
    // A number out of range, quoted in the message like the above.
    VN_LOG(kLogInfo) << "Could not parse access key attribute value: "
                     << "JSON error " << e.id;
    ThrowInvalid();
  }

  AccessKeyAttribute attribute;
  if (!GetStringMember(parsed, "access_key_id", &attribute.key_id)) {
    VN_LOG(kLogError)
        << "Access key set failed: access_key_id should not be empty";
    ThrowInvalid();
  }
  // An id of the wrong form is not logged: it may be a misplaced secret.
  if (!IsValidAccessKeyId(attribute.key_id)) ThrowInvalid();

  if (!GetStringMember(parsed, "access_key_secret", &attribute.secret)) {
    VN_LOG(kLogError) << "Access key set failed: access_key_secret should "
                         "not be empty (key_id: "
                      << attribute.key_id << ")";
    ThrowInvalid();
  }
  if (!IsValidAccessKeySecret(attribute.secret)) {
    VN_LOG(kLogError) << "Invalid access key secret for id "
                      << attribute.key_id;
    ThrowInvalid();
  }

  if (!GetStringMember(parsed, "access_key_scope", &attribute.scope)) {
    VN_LOG(kLogError) << "Access key set failed: access_key_scope should not "
                         "be empty (key_id: "
                      << attribute.key_id << ")";
    ThrowInvalid();
  }

  if (!GetStringMember(parsed, "access_context", &attribute.context) &&
      attribute.scope == "context") {
    VN_LOG(kLogError) << "Access key set failed: access_context should not "
                         "be empty (key_id: "
                      << attribute.key_id << ")";
    ThrowInvalid();
  }
  return attribute;
}

void RegisterAccessKeyFromXattr(const std::string& name,
                                const std::string& value,
                                bool default_permissions,
                                AccessKeyRepository* repository) {
  const AccessKeyAttribute key = ParseAccessKeyXattr(value);
  if (key.scope != "user" && default_permissions) {
    VN_LOG(kLogError) << "Can't register access key since default_permissions "
                      << "are enabled. Mount with --no-default-permissions";
    ThrowInvalid();
  }
  if (key.scope == "user") {
    OperationContext* operation = OperationContext::Current();
    VN_THROW_UNLESS(operation != nullptr,
                    "no operation context to take the uid from");
    repository->RegisterAccessKeyForUser(operation->uid(), key.key_id,
                                         key.secret);
    VN_LOG(kLogInfo) << "Registered access key for user with uid "
                     << operation->uid();
  } else if (key.scope == "client") {
    repository->RegisterAccessKey(key.key_id, key.secret);
    repository->SetClientAccessKeyId(key.key_id);
    VN_LOG(kLogInfo) << "Registered client access key " << key.key_id;
  } else if (key.scope == "context") {
    // The handle is stored behind an "@" of our own; one that brings its
    // own, or none at all, names no mount handle.
    if (key.context.empty() || IsAccessContext(key.context)) {
      VN_LOG(kLogError) << "Access key set failed: access_context should be "
                           "a mount handle without a leading @ (key_id: "
                        << key.key_id << ")";
      ThrowInvalid();
    }
    repository->RegisterAccessKeyForContext(key.context, key.key_id,
                                            key.secret);
    VN_LOG(kLogInfo) << "Registered access key for access context "
                     << EscapeForMessage(key.context);
  } else {
    VN_LOG(kLogError) << "Access key registration with unknown scope "
                      << EscapeForMessage(key.scope)
                      << ". Supported scopes: user, client, context.";
    ThrowInvalid();
  }
}

void DeregisterAccessKeyForUserFromXattr(uint64_t uid, const std::string& value,
                                         AccessKeyRepository* repository) {
  const AccessKeyAttribute access_key = ParseAccessKeyXattr(value);
  VN_CHECK(access_key.scope == "user");
  repository->DeregisterAccessKeyForUser(uid, access_key.key_id);
}

}  // namespace varnelo
