// Copyright the libvarnelo authors.
//
// The process-wide table of access keys with which requests made for a
// local user are signed. A key is a 20-character key id that the services
// know and a 40-character secret; the table keeps only the 16-byte MD5 of
// the secret, which is the signing key, and no operation hands out the
// secret text.
//
// A key is bound in one of three scopes:
//   user     to one local uid: requests made for that uid carry it;
//   context  to an access context (a mount handle), stored under "@" and
//            the handle: requests made under that context carry it;
//   client   to the whole client: requests of every uid without a key of
//            its own carry it.
//
// Keys come from the environment variable VARNELO_ACCESS_KEY ("id:secret")
// when the repository is first used, and from writes of the extended
// attribute "varnelo.access_key", whose value is a JSON object:
//   {"access_key_id": "...", "access_key_secret": "...",
//    "access_key_scope": "user" | "client" | "context",
//    "access_context": "<handle>"}
//
// No log line and no exception text of this file carries a secret or the
// value it came in: a rejected value is reported by what is wrong with it.
//
// Thread-safety: every method may be called from any thread. One
// reader-writer lock guards the tables; lookups take it shared. The enabled
// flag is read without it, so a process without keys never touches the
// lock on its request path.

#ifndef VARNELO_RPC_ACCESS_KEY_REPOSITORY_H_
#define VARNELO_RPC_ACCESS_KEY_REPOSITORY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/thread_annotations.h"
#include "threads/reader_writer_mutex.h"

namespace varnelo {

// The environment variable read when the repository is made.
inline constexpr char kAccessKeyVariable[] = "VARNELO_ACCESS_KEY";

struct AccessKey {
  std::string key_id;
  // The 16-byte signing key (MD5 of the secret text); empty when the key
  // is unknown.
  std::string secret;
};

// Exactly 20 ASCII letters and digits.
bool IsValidAccessKeyId(const std::string& key_id);
// Exactly 40 ASCII letters, digits, "+" and "/".
bool IsValidAccessKeySecret(const std::string& secret);
// Begins with "@".
bool IsAccessContext(const std::string& key_text);

class AccessKeyRepository {
 public:
  // The one repository of the process, made on first use from the
  // environment.
  static AccessKeyRepository& Get();

  // A repository filled from `variable_value`, the value of
  // VARNELO_ACCESS_KEY (null when the variable is unset). Faults in the
  // value are logged without echoing it and leave the repository empty.
  explicit AccessKeyRepository(const char* variable_value);

  AccessKeyRepository(const AccessKeyRepository&) = delete;
  AccessKeyRepository& operator=(const AccessKeyRepository&) = delete;

  // The uid's user-scope key id, else the client key id; empty when there
  // is neither (at once, without locking, while nothing was registered).
  std::string GetAccessKeyIdForUid(uint64_t uid);
  // The signing key of a key id of any scope; empty when it is unknown.
  std::string GetSecretForAccessKeyId(const std::string& key_id);
  // The key bound to `context` ("@" and the handle); both fields empty
  // when none is.
  AccessKey GetAccessKeyForContext(const std::string& context);

  // The registrations require a valid key id and secret (the callers check
  // what they get from outside); they replace earlier entries.
  void RegisterAccessKeyForUser(uint64_t uid, const std::string& key_id,
                                const std::string& secret);
  // `handle` is the mount handle without the "@".
  void RegisterAccessKeyForContext(const std::string& handle,
                                   const std::string& key_id,
                                   const std::string& secret);
  // Makes the key id's signing key known without binding it to anything.
  void RegisterAccessKey(const std::string& key_id, const std::string& secret);
  void SetClientAccessKeyId(const std::string& key_id);
  std::string GetClientAccessKeyId();

  // Removes the uid's entry and the key id's signing key, also when the
  // key id is still bound elsewhere: requests under it then go unsigned
  // until it is registered again.
  void DeregisterAccessKeyForUser(uint64_t uid, const std::string& key_id);

  // Copies for the users page.
  std::map<uint64_t, AccessKey> GetUserAccessKeys();
  std::map<std::string, AccessKey> GetContextAccessKeys();

 private:
  void LoadFromVariable(const char* variable_value);

  // Set by the first registration, never cleared.
  std::atomic<bool> enabled_{false};
  ReaderWriterMutex mutex_;
  std::map<uint64_t, AccessKey> user_keys_ GUARDED_BY(mutex_);
  std::map<std::string, AccessKey> context_keys_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> secrets_ GUARDED_BY(mutex_);
  std::string client_key_id_ GUARDED_BY(mutex_);
};

// The parsed value of a "varnelo.access_key" attribute write.
struct AccessKeyAttribute {
  std::string key_id;
  std::string secret;  // the 40-character text
  std::string scope;
  std::string context;  // empty when not given
};

// Parses an attribute value. Throws PosixErrorException(EINVAL) with an
// empty message for anything it rejects (bad JSON, a missing, mistyped or
// malformed member), after a log line that names the fault but never the
// secret or the value.
AccessKeyAttribute ParseAccessKeyXattr(const std::string& value);

// Registers the key that an attribute write carries, for the uid of the
// thread's current operation when the scope is "user". Client and context
// scopes are refused while the kernel checks permissions
// (`default_permissions`), since every local user would then act under
// the key. Throws PosixErrorException(EINVAL) for a rejected value.
void RegisterAccessKeyFromXattr(
    const std::string& name, const std::string& value, bool default_permissions,
    AccessKeyRepository* repository = &AccessKeyRepository::Get());

// Undoes a user-scope registration made from `value`.
void DeregisterAccessKeyForUserFromXattr(
    uint64_t uid, const std::string& value,
    AccessKeyRepository* repository = &AccessKeyRepository::Get());

}  // namespace varnelo

#endif  // VARNELO_RPC_ACCESS_KEY_REPOSITORY_H_
