// Copyright the libvarnelo authors.

#include "rpc/access_key_repository.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/log_capture_for_testing.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace {

using test_support::LoggedBy;

constexpr char kKeyId[] = "AKIAIOSFODNN7EXAMPLE";
// A secret that no log line, page or exception may show; its MD5 (the
// signing key) computed independently with Python's hashlib.
constexpr char kSecret[] = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY/+";
constexpr char kSecretMd5Hex[] = "7cd1e305eea29f2212889fdde2144840";
constexpr char kOtherKeyId[] = "0123456789abcdefghij";
constexpr char kOtherSecret[] = "0123456789abcdefghijABCDEFGHIJ+/+/+/+/+/";

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The secret must not show in `text`, neither whole nor as a long piece.
void ExpectNoSecretIn(const std::string& text, const std::string& where) {
  const std::string secret = kSecret;
  EXPECT_EQ(std::string::npos, text.find(secret.substr(0, 16))) << where;
  EXPECT_EQ(std::string::npos, text.find(secret.substr(20))) << where;
  EXPECT_EQ(std::string::npos, text.find(kSecretMd5Hex)) << where;
}

class AccessKeyRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = log_internal::g_log_level.load();
    SetLogLevelThreshold(kLogInfo);  // the Info lines must be checked too
  }
  void TearDown() override { SetLogLevelThreshold(saved_level_); }

 private:
  int saved_level_ = kLogWarning;
};

TEST_F(AccessKeyRepositoryTest, KeyIdAndSecretFormats) {
  struct Case {
    std::string text;
    bool valid_id;
    bool valid_secret;
  };
  const std::string forty_alnum(40, 'a');
  const Case cases[] = {
      {kKeyId, true, false},
      {"AKIAIOSFODNN7EXAMPL", false, false},    // 19
      {"AKIAIOSFODNN7EXAMPLEX", false, false},  // 21
      {"AKIAIOSFODNN7-XAMPLE", false, false},   // 20 with "-"
      {"AKIAIOSFODNN7+XAMPLE", false, false},   // "+" only in secrets
      {"AKIAIOSFODNN7 XAMPLE", false, false},
      {"", false, false},
      {kSecret, false, true},
      {kOtherSecret, false, true},
      {forty_alnum, false, true},
      {forty_alnum.substr(1), false, false},        // 39
      {forty_alnum + "a", false, false},            // 41
      {forty_alnum.substr(1) + "=", false, false},  // Base64 padding
      {forty_alnum.substr(1) + "-", false, false},
      {forty_alnum.substr(1) + "\xc3", false, false},
      {std::string("AKIAIOSFODNN7EXAMPL\0", 20), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid_id, IsValidAccessKeyId(c.text)) << c.text;
    EXPECT_EQ(c.valid_secret, IsValidAccessKeySecret(c.text)) << c.text;
  }
  EXPECT_TRUE(IsAccessContext("@mount1"));
  EXPECT_TRUE(IsAccessContext("@"));
  EXPECT_FALSE(IsAccessContext(""));
  EXPECT_FALSE(IsAccessContext("mount1@"));
}

TEST_F(AccessKeyRepositoryTest, EnvironmentVariableFormat) {
  const std::string valid = std::string(kKeyId) + ":" + kSecret;
  struct Case {
    std::optional<std::string> value;  // nullopt: the variable is unset
    bool registers;
    std::string log;  // expected in the log, empty: no line
  };
  const std::string malformed =
      "Ignoring malformed access key in VARNELO_ACCESS_KEY, expecting "
      "id:secret, ignoring";
  const Case cases[] = {
      {std::nullopt, false, ""},
      {valid, true,
       "Enabling access key authentication with key from VARNELO_ACCESS_KEY "
       "for local user "},
      {"", false, malformed},
      {std::string(kKeyId) + kSecret, false, malformed},
      {valid + ":", false, malformed},
      {":" + valid, false, malformed},
      {std::string(kKeyId) + "::" + kSecret, false, malformed},
      {std::string("AKIAIOSFODNN7EXAMPL:") + kSecret, false,
       "Wrong access key id format in VARNELO_ACCESS_KEY, ignoring"},
      {std::string(kKeyId) + ":" + std::string(kSecret).substr(1) + "=", false,
       "Wrong access key secret format in VARNELO_ACCESS_KEY, ignoring"},
      {std::string(kKeyId) + ":", false,
       "Wrong access key secret format in VARNELO_ACCESS_KEY, ignoring"},
      // The secret where the id belongs, and the id where the secret does.
      {std::string(kSecret) + ":" + kKeyId, false,
       "Wrong access key id format in VARNELO_ACCESS_KEY, ignoring"},
  };
  const uid_t uid = geteuid();
  for (const Case& c : cases) {
    const std::string where = c.value ? "'" + *c.value + "'" : "unset";
    std::optional<AccessKeyRepository> repository;
    const std::string logged = LoggedBy(
        [&] { repository.emplace(c.value ? c.value->c_str() : nullptr); });
    if (c.log.empty()) {
      EXPECT_EQ("", logged) << where;
    } else {
      EXPECT_NE(std::string::npos, logged.find(c.log))
          << where << ": " << logged;
    }
    ExpectNoSecretIn(logged, where);
    if (c.registers) {
      EXPECT_NE(std::string::npos,
                logged.find(" (uid " + std::to_string(uid) + ")"))
          << logged;
      EXPECT_EQ(kKeyId, repository->GetAccessKeyIdForUid(uid)) << where;
      EXPECT_EQ("", repository->GetAccessKeyIdForUid(uid + 1)) << where;
      EXPECT_EQ(kSecretMd5Hex,
                Hex(repository->GetSecretForAccessKeyId(kKeyId)));
    } else {
      EXPECT_EQ("", repository->GetAccessKeyIdForUid(uid)) << where;
      EXPECT_TRUE(repository->GetUserAccessKeys().empty()) << where;
      EXPECT_EQ("", repository->GetSecretForAccessKeyId(kKeyId)) << where;
    }
  }
}

// The process's repository reads the real variable on first use; a fresh
// process (the death test re-runs the binary) makes sure it is the first.
TEST_F(AccessKeyRepositoryTest, ProcessRepositoryReadsTheVariable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv(kAccessKeyVariable,
               (std::string(kKeyId) + ":" + kSecret).c_str(), 1);
        AccessKeyRepository& repository = AccessKeyRepository::Get();
        const bool same = &repository == &AccessKeyRepository::Get();
        const bool found =
            repository.GetAccessKeyIdForUid(geteuid()) == kKeyId &&
            Hex(repository.GetSecretForAccessKeyId(kKeyId)) == kSecretMd5Hex;
        std::_Exit(same && found ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AccessKeyRepositoryTest, UserKeyBeatsClientKey) {
  AccessKeyRepository repository(nullptr);
  EXPECT_EQ("", repository.GetAccessKeyIdForUid(1000));
  EXPECT_EQ("", repository.GetAccessKeyIdForUid(0));
  EXPECT_EQ("", repository.GetAccessKeyForContext("@h").key_id);

  repository.RegisterAccessKeyForUser(1000, kKeyId, kSecret);
  EXPECT_EQ("", repository.GetAccessKeyIdForUid(1001));
  repository.RegisterAccessKey(kOtherKeyId, kOtherSecret);
  // Known but not yet the client's key.
  EXPECT_EQ("", repository.GetAccessKeyIdForUid(1001));
  repository.SetClientAccessKeyId(kOtherKeyId);

  EXPECT_EQ(kKeyId, repository.GetAccessKeyIdForUid(1000));
  EXPECT_EQ(kOtherKeyId, repository.GetAccessKeyIdForUid(1001));
  EXPECT_EQ(kOtherKeyId, repository.GetAccessKeyIdForUid(0));
  EXPECT_EQ(kOtherKeyId, repository.GetClientAccessKeyId());
  EXPECT_EQ(kSecretMd5Hex, Hex(repository.GetSecretForAccessKeyId(kKeyId)));
  EXPECT_EQ(16u, repository.GetSecretForAccessKeyId(kOtherKeyId).size());
  EXPECT_EQ("", repository.GetSecretForAccessKeyId("AKIAIOSFODNN7EXAMPLF"));

  // A later registration of the uid replaces the earlier one.
  repository.RegisterAccessKeyForUser(1000, kOtherKeyId, kOtherSecret);
  EXPECT_EQ(kOtherKeyId, repository.GetAccessKeyIdForUid(1000));
  EXPECT_EQ(1u, repository.GetUserAccessKeys().size());
}

TEST_F(AccessKeyRepositoryTest, ContextKeysAreStoredBehindAnAtSign) {
  AccessKeyRepository repository(nullptr);
  repository.RegisterAccessKeyForContext("h", kKeyId, kSecret);
  const AccessKey key = repository.GetAccessKeyForContext("@h");
  EXPECT_EQ(kKeyId, key.key_id);
  EXPECT_EQ(kSecretMd5Hex, Hex(key.secret));
  EXPECT_EQ("", repository.GetAccessKeyForContext("@hh").key_id);
  const auto contexts = repository.GetContextAccessKeys();
  ASSERT_EQ(1u, contexts.size());
  EXPECT_EQ("@h", contexts.begin()->first);
  // A context key binds no uid.
  EXPECT_EQ("", repository.GetAccessKeyIdForUid(geteuid()));
  EXPECT_EQ(kSecretMd5Hex, Hex(repository.GetSecretForAccessKeyId(kKeyId)));
}

TEST_F(AccessKeyRepositoryTest, DeregisteringOneUidDropsTheSharedSecret) {
  AccessKeyRepository repository(nullptr);
  repository.RegisterAccessKeyForUser(1000, kKeyId, kSecret);
  repository.RegisterAccessKeyForUser(1001, kKeyId, kSecret);
  repository.DeregisterAccessKeyForUser(1000, kKeyId);
  EXPECT_EQ("", repository.GetAccessKeyIdForUid(1000));
  EXPECT_EQ(kKeyId, repository.GetAccessKeyIdForUid(1001));
  // Requests of 1001 now go unsigned until the key comes again.
  EXPECT_EQ("", repository.GetSecretForAccessKeyId(kKeyId));
  repository.RegisterAccessKeyForUser(1001, kKeyId, kSecret);
  EXPECT_EQ(kSecretMd5Hex, Hex(repository.GetSecretForAccessKeyId(kKeyId)));
}

std::string Attribute(const std::string& scope,
                      const std::string& context_member = "") {
  return std::string("{\"access_key_id\": \"") + kKeyId +
         "\", \"access_key_secret\": \"" + kSecret +
         "\", \"access_key_scope\": \"" + scope + "\"" + context_member + "}";
}

// What ParseAccessKeyXattr does with one value: the errno it throws (0
// when it returns), what it logs, and the text of the exception.
struct ParseOutcome {
  int error = 0;
  std::string what;
  std::string log;
  AccessKeyAttribute attribute;
};

ParseOutcome Parse(const std::string& value) {
  ParseOutcome outcome;
  outcome.log = LoggedBy([&] {
    try {
      outcome.attribute = ParseAccessKeyXattr(value);
    } catch (const PosixErrorException& e) {
      outcome.error = e.posix_errno();
      outcome.what = e.what();
      EXPECT_EQ(-1, e.backtrace().count);
    } catch (const std::exception& e) {
      outcome.error = -1;
      outcome.what = e.what();
    }
  });
  return outcome;
}

TEST_F(AccessKeyRepositoryTest, AttributeValues) {
  const std::string id = std::string("\"access_key_id\": \"") + kKeyId + "\"";
  const std::string secret =
      std::string("\"access_key_secret\": \"") + kSecret + "\"";
  struct Case {
    std::string value;
    int error;        // 0: parses
    std::string log;  // expected in the log; empty: no line
  };
  const Case cases[] = {
      {Attribute("user"), 0, ""},
      {Attribute("client"), 0, ""},
      {Attribute("context", ", \"access_context\": \"h\""), 0, ""},
      {Attribute("", ""), 0, ""},  // any scope text parses
      {Attribute("context"), EINVAL,
       "Access key set failed: access_context should not be empty (key_id: "
       "AKIAIOSFODNN7EXAMPLE)"},
      {"[1, 2]", EINVAL,
       "Access key set failed: access_key_id should not be empty"},
      {"\"" + std::string(kSecret) + "\"", EINVAL,
       "Access key set failed: access_key_id should not be empty"},
      {"{}", EINVAL,
       "Access key set failed: access_key_id should not be empty"},
      {"{\"access_key_id\": 12345678901234567890}", EINVAL,
       "Access key set failed: access_key_id should be a string, but is "
       "number"},
      {"{" + id + ", \"access_key_secret\": [\"" + kSecret + "\"]}", EINVAL,
       "Access key set failed: access_key_secret should be a string, but is "
       "array"},
      {"{" + id + ", " + secret + ", \"access_key_scope\": null}", EINVAL,
       "access_key_scope should be a string, but is null"},
      {"{\"access_key_id\": \"AKIAIOSFODNN7EXAMPL\", " + secret + "}", EINVAL,
       ""},
      // The secret given as the id is refused without a word.
      {"{\"access_key_id\": \"" + std::string(kSecret) + "\"}", EINVAL, ""},
      {"{" + id + "}", EINVAL,
       "Access key set failed: access_key_secret should not be empty (key_id: "
       "AKIAIOSFODNN7EXAMPLE)"},
      {"{" + id + ", \"access_key_secret\": \"" +
           std::string(kSecret).substr(1) + "=\"}",
       EINVAL, "Invalid access key secret for id AKIAIOSFODNN7EXAMPLE"},
      {"{" + id + ", " + secret + "}", EINVAL,
       "Access key set failed: access_key_scope should not be empty (key_id: "
       "AKIAIOSFODNN7EXAMPLE)"},
      // Broken JSON right after the secret: the parser's own message would
      // quote it.
      {"{" + id + ", " + secret + ",", EINVAL,
       "Could not parse access key attribute value: JSON syntax error at "
       "byte "},
      {"{" + id + ", \"access_key_secret\": \"" + kSecret, EINVAL,
       "Could not parse access key attribute value: JSON syntax error"},
      {"{\"access_key_secret\": " + std::string(kSecret) + "}", EINVAL,
       "Could not parse access key attribute value: JSON syntax error"},
      {"{\"access_key_secret\": 1" + std::string(400, '0') + "}", EINVAL,
       "Could not parse access key attribute value: JSON error"},
      {"", EINVAL, "Could not parse access key attribute value"},
      {std::string("{\"access_key_id\"\0: 1}", 21), EINVAL,
       "Could not parse access key attribute value"},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = Parse(c.value);
    EXPECT_EQ(c.error, outcome.error) << c.value << ": " << outcome.what;
    if (c.log.empty()) {
      EXPECT_EQ("", outcome.log) << c.value;
    } else {
      EXPECT_NE(std::string::npos, outcome.log.find(c.log))
          << c.value << ": " << outcome.log;
    }
    if (c.error != 0) {
      EXPECT_EQ("", outcome.what) << c.value;
    }
    ExpectNoSecretIn(outcome.log, c.value);
    ExpectNoSecretIn(outcome.what, c.value);
  }

  const ParseOutcome context =
      Parse(Attribute("context", ", \"access_context\": \"mnt\""));
  EXPECT_EQ(kKeyId, context.attribute.key_id);
  EXPECT_EQ(kSecret, context.attribute.secret);
  EXPECT_EQ("context", context.attribute.scope);
  EXPECT_EQ("mnt", context.attribute.context);
  EXPECT_EQ("", Parse(Attribute("client")).attribute.context);
}

// Values as large or as deep as an attribute write can make them end as
// EINVAL, not as a crash or an exhausted stack.
TEST_F(AccessKeyRepositoryTest, HostileAttributeValues) {
  const std::string values[] = {
      std::string(200000, '['),
      std::string(100000, '[') + std::string(100000, ']'),
      "{\"access_key_id\": \"" + std::string(1 << 20, 'A') + "\"}",
      std::string(64, '{'),
      "{\"access_key_id\": \"\\ud800\"}",
      "\xff\xfe{}",
  };
  for (const std::string& value : values) {
    EXPECT_EQ(EINVAL, Parse(value).error) << value.substr(0, 40);
  }
}

TEST_F(AccessKeyRepositoryTest, RegistrationFromAttributeInEachScope) {
  AccessKeyRepository repository(nullptr);
  OperationContext operation;
  operation.SetCaller(4242, 100, 1, "test", 022);
  ScopedOperationContext scope(&operation);

  std::string log = LoggedBy([&] {
    RegisterAccessKeyFromXattr("varnelo.access_key", Attribute("user"),
                               /*default_permissions=*/true, &repository);
  });
  EXPECT_NE(std::string::npos,
            log.find("Registered access key for user with uid 4242"));
  EXPECT_EQ(kKeyId, repository.GetAccessKeyIdForUid(4242));
  EXPECT_EQ("", repository.GetAccessKeyIdForUid(4243));
  ExpectNoSecretIn(log, "user");

  const std::string client = std::string("{\"access_key_id\": \"") +
                             kOtherKeyId + "\", \"access_key_secret\": \"" +
                             kOtherSecret +
                             "\", \"access_key_scope\": \"client\"}";
  log = LoggedBy([&] {
    RegisterAccessKeyFromXattr("varnelo.access_key", client, false,
                               &repository);
  });
  EXPECT_NE(std::string::npos,
            log.find("Registered client access key 0123456789abcdefghij"));
  EXPECT_EQ(kOtherKeyId, repository.GetAccessKeyIdForUid(4243));
  EXPECT_EQ(kKeyId, repository.GetAccessKeyIdForUid(4242));

  log = LoggedBy([&] {
    RegisterAccessKeyFromXattr(
        "varnelo.access_key",
        Attribute("context", ", \"access_context\": \"job7\""), false,
        &repository);
  });
  EXPECT_NE(std::string::npos,
            log.find("Registered access key for access context job7"));
  EXPECT_EQ(kKeyId, repository.GetAccessKeyForContext("@job7").key_id);
  ExpectNoSecretIn(log, "context");

  // Undoing the user registration leaves the client key in place.
  DeregisterAccessKeyForUserFromXattr(4242, Attribute("user"), &repository);
  EXPECT_EQ(kOtherKeyId, repository.GetAccessKeyIdForUid(4242));
}

TEST_F(AccessKeyRepositoryTest, RefusedRegistrationsRegisterNothing) {
  struct Case {
    std::string value;
    bool default_permissions;
    std::string log;
  };
  const std::string refused =
      "Can't register access key since default_permissions are enabled. "
      "Mount with --no-default-permissions";
  const Case cases[] = {
      {Attribute("client"), true, refused},
      {Attribute("context", ", \"access_context\": \"h\""), true, refused},
      {Attribute("group"), false,
       "Access key registration with unknown scope group. Supported scopes: "
       "user, client, context."},
      {Attribute(""), false, "Access key registration with unknown scope . "},
      {Attribute("User"), false, "unknown scope User."},
      // A handle that brings its own "@", or none: no mount handle.
      {Attribute("context", ", \"access_context\": \"@h\""), false,
       "access_context should be a mount handle without a leading @"},
      {Attribute("context", ", \"access_context\": \"\""), false,
       "access_context should be a mount handle without a leading @"},
      {Attribute("user", ", \"access_key_id\": 1"), false,
       "should be a string"},
  };
  OperationContext operation;
  operation.SetCaller(4242, 100, 1, "test", 022);
  ScopedOperationContext scope(&operation);
  for (const Case& c : cases) {
    AccessKeyRepository repository(nullptr);
    int error = 0;
    std::string what;
    const std::string log = LoggedBy([&] {
      try {
        RegisterAccessKeyFromXattr("varnelo.access_key", c.value,
                                   c.default_permissions, &repository);
      } catch (const PosixErrorException& e) {
        error = e.posix_errno();
        what = e.what();
      }
    });
    EXPECT_EQ(EINVAL, error) << c.value;
    EXPECT_NE(std::string::npos, log.find(c.log)) << c.value << ": " << log;
    ExpectNoSecretIn(log, c.value);
    ExpectNoSecretIn(what, c.value);
    EXPECT_EQ("", repository.GetSecretForAccessKeyId(kKeyId)) << c.value;
    EXPECT_EQ("", repository.GetAccessKeyIdForUid(4242)) << c.value;
    EXPECT_TRUE(repository.GetContextAccessKeys().empty()) << c.value;
  }
}

// Signing threads look keys up while attribute writers register and
// remove them.
TEST_F(AccessKeyRepositoryTest, ConcurrentLookupsAndRegistrations) {
  AccessKeyRepository repository(nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string id = repository.GetAccessKeyIdForUid(7);
        const std::string secret = repository.GetSecretForAccessKeyId(kKeyId);
        if (!id.empty() && id != kKeyId && id != kOtherKeyId) ++torn;
        if (!secret.empty() && secret.size() != 16) ++torn;
        repository.GetAccessKeyForContext("@c");
        repository.GetUserAccessKeys();
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    repository.RegisterAccessKeyForUser(7, kKeyId, kSecret);
    repository.RegisterAccessKeyForContext("c", kOtherKeyId, kOtherSecret);
    repository.SetClientAccessKeyId(i % 2 ? kOtherKeyId : "");
    repository.DeregisterAccessKeyForUser(7, kKeyId);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, torn.load());
}

}  // namespace
}  // namespace varnelo
