// Copyright the libvarnelo authors.

#include "volume/system_user_mapping_unix.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "threads/operation_context.h"
#include "volume/credentials_cache.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace internal = user_mapping_internal;

std::string MetricText(const std::string& name) {
  MetricRegistry::ReadScope scope;
  const auto snapshot = MetricRegistry::Get()->Snapshot();
  const auto found = snapshot.find(name);
  if (found == snapshot.end()) return "<no metric>";
  std::string text;
  for (const auto& [key, value] : found->second->ToKeyValue())
    text += value + ";";
  return text;
}

// A counter that nothing has counted yet may not be registered: it reads 0.
int64_t CounterValue(const std::string& name) {
  const std::string text = MetricText(name);
  if (text == "<no metric>") return 0;
  return std::stoll(text.substr(0, text.find(';')));
}

// --- Guarded calls against a scripted stand-in of getpwuid_r -------------

using Behaviour =
    std::function<int(uid_t, struct passwd*, char*, size_t, struct passwd**)>;
Behaviour* g_behaviour = nullptr;
std::vector<int64_t>* g_sleeps = nullptr;

int ScriptedGetpwuid(uid_t uid, struct passwd* entry, char* buffer,
                     size_t length, struct passwd** result) {
  return (*g_behaviour)(uid, entry, buffer, length, result);
}

void RecordSleep(int64_t milliseconds) { g_sleeps->push_back(milliseconds); }

int Found(struct passwd* entry, char* buffer, struct passwd** result) {
  std::strcpy(buffer, "alice");
  entry->pw_name = buffer;
  entry->pw_uid = 1000;
  entry->pw_gid = 100;
  *result = entry;
  return 0;
}

class GuardedResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetSharedBufferSizesForTesting();
    g_behaviour = &behaviour_;
    g_sleeps = &sleeps_;
    internal::SetRetrySleepForTesting(RecordSleep);
  }
  void TearDown() override {
    internal::SetRetrySleepForTesting(nullptr);
    internal::ResetSharedBufferSizesForTesting();
    SetGlobalConstantFromString("user-translation-initial-buffer-size", "-1");
    g_behaviour = nullptr;
  }
  bool Resolve(bool fail_fast = false) {
    return internal::GuardedResolve<uid_t, struct passwd>(
        ScriptedGetpwuid, "getpwuid_r", 1000, &entry_, &buffer_, &length_,
        fail_fast);
  }
  std::string ResolveError(bool fail_fast = false) {
    try {
      Resolve(fail_fast);
    } catch (const VarneloException& e) {
      return e.what();
    }
    return "no exception";
  }
  // Fails with `errors` in turn, then finds the entry.
  void FailThenFind(std::vector<int> errors, bool set_result = false) {
    behaviour_ = [this, errors, set_result](uid_t, struct passwd* entry,
                                            char* buffer, size_t length,
                                            struct passwd** result) {
      lengths_.push_back(length);
      const size_t call = calls_++;
      if (call < errors.size()) {
        if (set_result) *result = entry;
        return errors[call];
      }
      return Found(entry, buffer, result);
    };
  }

  Behaviour behaviour_;
  std::vector<int64_t> sleeps_;
  std::vector<size_t> lengths_;
  size_t calls_ = 0;
  struct passwd entry_ = {};
  std::unique_ptr<char[]> buffer_;
  size_t length_ = 0;
};

TEST_F(GuardedResolveTest, RangeErrorGrowsTheFamilySize) {
  SetGlobalConstantFromString("user-translation-initial-buffer-size", "1024");
  FailThenFind({ERANGE});
  ASSERT_TRUE(Resolve());
  EXPECT_THAT(lengths_, ElementsAre(1014u, 2038u));
  EXPECT_STREQ(entry_.pw_name, "alice");
  EXPECT_EQ(entry_.pw_name, buffer_.get());
  EXPECT_THAT(
      MetricText("/client/user_translation_buffer_size_increment_triggers"),
      HasSubstr("getpwuid_r 1000->2048 "));
  // Later calls of the family start where the growth left off; the group
  // family keeps its own size.
  lengths_.clear();
  FailThenFind({});
  calls_ = 0;
  ASSERT_TRUE(Resolve());
  EXPECT_THAT(lengths_, ElementsAre(2038u));
  EXPECT_EQ(internal::SharedBufferSize(/*group_family=*/true)->load(), 1024);
}

TEST_F(GuardedResolveTest, BufferSizesFromTheTunableAreClamped) {
  struct Case {
    const char* tunable;
    size_t usable;
  };
  for (const Case& c :
       {Case{"100", 90u}, Case{"5", internal::kMinBufferSize - 10},
        Case{"0", internal::kMinBufferSize - 10},
        Case{"-7", internal::kMinBufferSize - 10},
        Case{"2147483647", internal::kMaxBufferSize - 10}}) {
    SCOPED_TRACE(c.tunable);
    internal::ResetSharedBufferSizesForTesting();
    SetGlobalConstantFromString("user-translation-initial-buffer-size",
                                c.tunable);
    lengths_.clear();
    calls_ = 0;
    FailThenFind({});
    ASSERT_TRUE(Resolve());
    EXPECT_THAT(lengths_, ElementsAre(c.usable));
  }
  // Growth stops at the maximum: a library that always answers ERANGE
  // fails the lookup instead of asking for ever more memory.
  internal::ResetSharedBufferSizesForTesting();
  SetGlobalConstantFromString("user-translation-initial-buffer-size",
                              "8388608");
  lengths_.clear();
  calls_ = 0;
  FailThenFind({ERANGE, ERANGE, ERANGE});
  ASSERT_TRUE(Resolve());
  EXPECT_THAT(lengths_, ElementsAre(8388598u, internal::kMaxBufferSize - 10,
                                    internal::kMaxBufferSize - 10,
                                    internal::kMaxBufferSize - 10));
}

TEST_F(GuardedResolveTest, WritingPastTheBufferFailsTheLookup) {
  const int64_t before =
      CounterValue("/client/user_translation_glibc_buffer_overflow");
  behaviour_ = [](uid_t, struct passwd* entry, char* buffer, size_t length,
                  struct passwd** result) {
    buffer[length] = 'x';
    return Found(entry, buffer, result);
  };
  EXPECT_THAT(
      ResolveError(),
      StartsWith("getpwuid_r wrote outside the provided buffer of size "));
  EXPECT_EQ(CounterValue("/client/user_translation_glibc_buffer_overflow"),
            before + 1);
}

TEST_F(GuardedResolveTest, ResultPointerElsewhereIsAnIoError) {
  behaviour_ = [this](uid_t, struct passwd* entry, char* buffer, size_t,
                      struct passwd** result) {
    Found(entry, buffer, result);
    if (calls_++ == 0) *result = reinterpret_cast<struct passwd*>(buffer);
    return 0;
  };
  const int64_t before =
      CounterValue("/client/user_translation_invalid_result_pointer");
  EXPECT_TRUE(Resolve());
  EXPECT_THAT(sleeps_, ElementsAre(1000));
  calls_ = 0;
  EXPECT_EQ(
      ResolveError(/*fail_fast=*/true),
      "getpwuid_r failed to resolve 1000 with an EIO, aborting immediately");
  EXPECT_EQ(CounterValue("/client/user_translation_invalid_result_pointer"),
            before + 2);
}

TEST_F(GuardedResolveTest, ErrorWithAResultIsHandledAsTheError) {
  FailThenFind({ENOENT}, /*set_result=*/true);
  const int64_t before =
      CounterValue("/client/user_translation_wrong_result_pointer");
  EXPECT_FALSE(Resolve());
  EXPECT_EQ(CounterValue("/client/user_translation_wrong_result_pointer"),
            before + 1);
}

TEST_F(GuardedResolveTest, RetriesShareOneBudget) {
  FailThenFind(std::vector<int>(29, EINTR));
  EXPECT_TRUE(Resolve());
  calls_ = 0;
  FailThenFind(std::vector<int>(30, EINTR));
  EXPECT_EQ(ResolveError(),
            "getpwuid_r failed to resolve 1000, tried 30 times, last "
            "error was 4: Interrupted system call(4)");
  calls_ = 0;
  FailThenFind({EIO, EINTR, EIO, ERANGE, EIO});
  EXPECT_TRUE(Resolve());
  EXPECT_THAT(sleeps_, ElementsAre(1000, 1500, 2250));
  sleeps_.clear();
  calls_ = 0;
  FailThenFind(std::vector<int>(30, EIO));
  EXPECT_THAT(ResolveError(), HasSubstr("tried 30 times"));
  ASSERT_EQ(sleeps_.size(), 30u);
  EXPECT_EQ(sleeps_[10], 57665);
  EXPECT_EQ(sleeps_[11], 60000);
  EXPECT_EQ(sleeps_[29], 60000);
}

TEST_F(GuardedResolveTest, ResourceShortagesAreErrorsForTheCaller) {
  struct Case {
    int error;
    int expected_errno;
  };
  for (const Case& c :
       {Case{ENOMEM, ENOMEM}, Case{EMFILE, EAGAIN}, Case{ENFILE, EAGAIN}}) {
    calls_ = 0;
    FailThenFind({c.error});
    try {
      Resolve();
      ADD_FAILURE() << "no exception for " << c.error;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), c.expected_errno);
    }
  }
  calls_ = 0;
  FailThenFind({ENOENT});
  EXPECT_FALSE(Resolve());
}

TEST_F(GuardedResolveTest, ResolvedNameChecks) {
  char buffer[32] = "bob";
  char outside[8] = "x";
  EXPECT_NO_THROW(
      internal::CheckResolvedName("UID", 7, buffer, buffer, sizeof(buffer)));
  try {
    internal::CheckResolvedName("UID", 7, nullptr, buffer, sizeof(buffer));
    ADD_FAILURE();
  } catch (const VarneloException& e) {
    EXPECT_STREQ(e.what(),
                 "UID 7 was resolved into a nullptr by the system library");
  }
  try {
    internal::CheckResolvedName("GID", 8, outside, buffer, sizeof(buffer));
    ADD_FAILURE();
  } catch (const VarneloException& e) {
    EXPECT_THAT(e.what(),
                StartsWith("GID 8 was resolved but was put outside of the "
                           "available buffer by the system library: "));
  }
  EXPECT_THROW(internal::CheckResolvedName("UID", 7, buffer + 32, buffer, 32),
               VarneloException);
  // An unterminated name is counted and used up to the buffer limit.
  const int64_t before =
      CounterValue("/client/user_translation_unterminated_result_field");
  std::memset(buffer, 'a', sizeof(buffer));
  EXPECT_NO_THROW(
      internal::CheckResolvedName("UID", 7, buffer, buffer, sizeof(buffer)));
  EXPECT_EQ(CounterValue("/client/user_translation_unterminated_result_field"),
            before + 1);
}

TEST(ParseNumericIdTest, Cases) {
  struct Case {
    std::string text;
    uint32_t id;
  };
  for (const Case& c :
       {Case{"1234", 1234}, Case{"0", 0}, Case{"4294967295", 4294967295u},
        Case{"4294967296", 65534}, Case{"12a", 65534}, Case{"+5", 65534},
        Case{"", 65534}, Case{"-1", 65534}, Case{" 5", 65534},
        Case{std::string(100000, '9'), 65534},
        Case{"00000000000000000001", 65534}}) {
    EXPECT_EQ(internal::ParseNumericId(c.text), c.id) << c.text.substr(0, 30);
  }
}

TEST(MappingWithoutLookupTest, SpecialIdsAndImpersonation) {
  EXPECT_EQ(UidToUsername(kNoId, true), "-1");
  EXPECT_EQ(GidToGroupname(kNoId, true), "-1");
  EXPECT_EQ(GroupnameToGID("-1"), kUnmappedId);
  EXPECT_THAT(MetricText("/client/unmappable_groups"), Not(HasSubstr("-1")));

  OperationContext context;
  context.SetCaller(4000, 5000, 1, nullptr, 022);
  context.SetImpersonation("u", "g");
  OperationContext::SetCurrent(&context);
  EXPECT_EQ(UidToUsername(0, true), "u");
  EXPECT_EQ(UidToUsername(kNoId, true), "u");
  EXPECT_EQ(GidToGroupname(0, true), "g");
  EXPECT_EQ(UsernameToUID("u"), 4000u);
  EXPECT_EQ(UsernameToUID("v"), kUnmappedId);
  EXPECT_EQ(GroupnameToGID("g"), 5000u);
  EXPECT_EQ(GroupnameToGID("h"), kUnmappedId);
  OperationContext::ClearCurrent();
  EXPECT_THAT(MetricText("/client/unmappable_users"), Not(HasSubstr("v")));
}

TEST(MappingStrictnessTest, FollowsTheVolumePolicy) {
  pbrpc::VolumeSecurityConfiguration configuration;
  EXPECT_TRUE(IsStrictMapping(configuration));
  configuration.set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::DENY_UNKNOWN);
  EXPECT_TRUE(IsStrictMapping(configuration));
  configuration.set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  EXPECT_FALSE(IsStrictMapping(configuration));
}

TEST(AclPrincipalTest, LengthLimit) {
  EXPECT_TRUE(checks::IsValidAclPrincipal(std::string(10000, 'a')));
  SetGlobalConstantFromString("check-acl-principal-max-length", "3");
  EXPECT_TRUE(checks::IsValidAclPrincipal("abc"));
  EXPECT_FALSE(checks::IsValidAclPrincipal("abcd"));
  SetGlobalConstantFromString("check-acl-principal-max-length", "0");
}

// --- /proc status files --------------------------------------------------

class ProcStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/proc_status_test.XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/proc/42/task/42");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::vector<gid_t> Read(const std::string& content) {
    std::ofstream(root_ + "/proc/42/task/42/status", std::ios::binary)
        << content;
    std::vector<gid_t> groups = {24};
    internal::ReadGroupsFromProcStatus(24, 42, &groups, root_);
    return groups;
  }
  std::string root_;
};

TEST_F(ProcStatusTest, GroupsLine) {
  EXPECT_THAT(Read("Name:\tx\nGroups:\t4 24 27 \nUid:\t1\n"),
              ElementsAre(24, 4, 27));
  EXPECT_THAT(Read("Groups:\t \n"), ElementsAre(24));
  EXPECT_THAT(Read("Groups:\t\n"), ElementsAre(24));
  EXPECT_THAT(Read("Groups:\t4\nGroups:\t5 \n"),
              ElementsAre(24));  // first line only
  EXPECT_THAT(Read("Short\nGroups:\tx 7 \n"), ElementsAre(24, 65534, 7));
  // Hostile: a huge line and binary bytes are read without harm.
  EXPECT_THAT(Read("Groups:\t" + std::string(1 << 20, '9') + " \n"),
              ElementsAre(24, 65534));
  EXPECT_THAT(Read(std::string("Groups:\t\x01\xff\x00 1 \n", 15)),
              ElementsAre(24, 65534, 1));
  std::filesystem::remove(root_ + "/proc/42/task/42/status");
  std::vector<gid_t> groups = {24};
  internal::ReadGroupsFromProcStatus(24, 42, &groups, root_);
  EXPECT_THAT(groups, ElementsAre(24));
}

// --- getent --------------------------------------------------------------

class GetentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/getent_test.XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    internal::SetGetentPathForTesting("/usr/bin/getent");
    std::filesystem::remove_all(dir_);
  }
  // A stand-in for getent that records its arguments and answers `script`.
  void FakeGetent(const std::string& script) {
    const std::string path = dir_ + "/getent";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << dir_ << "/args\n"
                        << script;
    ::chmod(path.c_str(), 0755);
    internal::SetGetentPathForTesting(path);
  }
  std::string Arguments() {
    std::ifstream file(dir_ + "/args");
    std::string line;
    std::getline(file, line);
    return line;
  }
  std::string dir_;
};

TEST_F(GetentTest, RealGetentChild) {
  const internal::GetentGroupResult root = internal::GetentGroup("root");
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.gid, 0u);
  EXPECT_EQ(root.error, 0);
  const internal::GetentGroupResult by_id = internal::GetentGroup("0");
  EXPECT_EQ(by_id.name, "root");
  // Unknown to the database: exit status 2, counted.
  const internal::GetentGroupResult missing =
      internal::GetentGroup("no-such-group-x");
  EXPECT_EQ(missing.error, 2);
  EXPECT_EQ(missing.gid, 65534u);
  EXPECT_EQ(missing.name, "");
  EXPECT_THAT(MetricText("/client/external_getent_errorno"),
              Not(HasSubstr("<no metric>")));
  // A query that looks like an option stays a query.
  EXPECT_EQ(internal::GetentGroup("--help").error, 2);
}

TEST_F(GetentTest, OutputForms) {
  FakeGetent("printf 'staff:x:50:alice,bob\\n'\n");
  internal::GetentGroupResult result = internal::GetentGroup("-x");
  EXPECT_EQ(Arguments(), "group -- -x");
  EXPECT_EQ(result.name, "staff");
  EXPECT_EQ(result.gid, 50u);

  FakeGetent("printf 'staff:x:50\\n'\n");
  result = internal::GetentGroup("staff");
  EXPECT_EQ(result.name, "");
  EXPECT_EQ(result.gid, 65534u);
  EXPECT_EQ(result.error, 0);

  FakeGetent("printf 'staff:x:5x0:\\n'; echo warn >&2\n");
  result = internal::GetentGroup("staff");
  EXPECT_EQ(result.name, "staff");
  EXPECT_EQ(result.gid, 65534u);

  FakeGetent("exit 2\n");
  result = internal::GetentGroup("staff");
  EXPECT_EQ(result.error, 2);

  // Hostile output: huge and binary.
  FakeGetent("head -c 300000 /dev/zero | tr '\\0' ':'\n");
  result = internal::GetentGroup("staff");
  EXPECT_EQ(result.gid, 65534u);
}

TEST_F(GetentTest, ForkedGetentMapsGroups) {
  FakeGetent(
      "if [ \"$3\" = staff ] || [ \"$3\" = 50 ]; then printf 'staff:x:50:\\n'; "
      "else exit 2; fi\n");
  SetGlobalConstantFromString("enable-forked-getent", "true");
  EXPECT_EQ(GroupnameToGID("staff"), 50u);
  EXPECT_EQ(GidToGroupname(50, true), "staff");
  EXPECT_EQ(GroupnameToGID("1234"), 1234u);
  EXPECT_THAT(MetricText("/client/unmappable_groups"), HasSubstr("1234"));
  EXPECT_EQ(GidToGroupname(51, false), "51");
  EXPECT_THROW(GidToGroupname(51, true), PosixErrorException);
  SetGlobalConstantFromString("enable-forked-getent", "false");
}

// --- The real database through nss_wrapper --------------------------------

constexpr char kFixturePasswd[] =
    "alice:x:1000:100:Alice:/home/alice:/bin/sh\n"
    "bob:x:1001:200::/home/bob:/bin/sh\n"
    "crowd:x:1002:100::/:/bin/sh\n";

std::string FixtureGroups() {
  std::string groups =
      "users:x:100:\n"
      "adm:x:4:alice\n"
      "staff:x:200:\n"
      "sudo:x:27:alice\n";
  for (int i = 0; i < 1500; ++i) {
    groups += 'g';
    groups += std::to_string(i);
    groups += ":x:";
    groups += std::to_string(5000 + i);
    groups += ":crowd\n";
  }
  return groups;
}

bool UnderNssWrapper() { return std::getenv("NSS_WRAPPER_PASSWD") != nullptr; }

// Runs the NssFixture tests of this binary again, in a child whose user and
// group database are the fixture files.
TEST(SystemUserMappingTest, AgainstFixtureDatabase) {
  if (UnderNssWrapper()) GTEST_SKIP() << "inside the fixture run";
  const char* library = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
  if (!std::filesystem::exists(library))
    GTEST_SKIP() << "libnss-wrapper is missing";
  char pattern[] = "/tmp/nss_fixture.XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::ofstream(dir + "/passwd") << kFixturePasswd;
  std::ofstream(dir + "/group") << FixtureGroups();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  const std::string command = "LD_PRELOAD=" + std::string(library) +
                              " NSS_WRAPPER_PASSWD=" + dir + "/passwd" +
                              " NSS_WRAPPER_GROUP=" + dir +
                              "/group ASAN_OPTIONS=" + asan_options;
  const ExecResult run = ExecAndGetOutput(
      {"/usr/bin/env", "LD_PRELOAD=" + std::string(library),
       "NSS_WRAPPER_PASSWD=" + dir + "/passwd",
       "NSS_WRAPPER_GROUP=" + dir + "/group", "ASAN_OPTIONS=" + asan_options,
       self, "--gtest_filter=NssFixtureTest.*"},
      300);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.code, 0) << command << "\n" << run.output << run.error_output;
  EXPECT_THAT(run.output, HasSubstr("[  PASSED  ]"));
  EXPECT_THAT(run.output, Not(HasSubstr("SKIPPED")));
}

class NssFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UnderNssWrapper()) GTEST_SKIP() << "runs in the fixture child only";
  }
};

TEST_F(NssFixtureTest, UserNames) {
  gid_t passwd_gid = 0;
  EXPECT_EQ(UidToUsername(1000, true, &passwd_gid), "alice");
  EXPECT_EQ(passwd_gid, 100u);
  EXPECT_EQ(UsernameToUID("bob"), 1001u);
  try {
    UidToUsername(4711, true);
    ADD_FAILURE();
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EPERM);
    EXPECT_STREQ(e.what(), "no mapping for uid 4711");
  }
  EXPECT_EQ(UidToUsername(4711, false), "4711");
  pbrpc::VolumeSecurityConfiguration numeric;
  numeric.set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  EXPECT_EQ(UidToUsername(4711, numeric), "4711");
  EXPECT_EQ(UsernameToUID("1234"), 1234u);
  EXPECT_EQ(UsernameToUID("12a"), 65534u);
  EXPECT_EQ(UsernameToUID(""), 65534u);
  EXPECT_EQ(UsernameToUID("-1"), 65534u);
  const std::string unmappable = MetricText("/client/unmappable_users");
  EXPECT_THAT(unmappable, HasSubstr("1234"));
  EXPECT_THAT(unmappable, HasSubstr("-1"));
}

TEST_F(NssFixtureTest, GroupNames) {
  EXPECT_EQ(GidToGroupname(27, true), "sudo");
  EXPECT_EQ(GroupnameToGID("staff"), 200u);
  EXPECT_EQ(GroupnameToGID("nosuchgroup"), 65534u);
  EXPECT_THAT(MetricText("/client/unmappable_groups"),
              HasSubstr("nosuchgroup"));
  EXPECT_THROW(GidToGroupname(4712, true), PosixErrorException);
  EXPECT_EQ(GidToGroupname(4712, false), "4712");
}

TEST_F(NssFixtureTest, GroupLists) {
  std::vector<gid_t> groups;
  GetGroups(1000, 100, ::getpid(), &groups);
  EXPECT_THAT(groups, ElementsAre(100, 4, 27));

  groups.clear();
  GetGroups(1002, 100, ::getpid(), &groups);
  ASSERT_EQ(groups.size(), 1501u);  // the primary group and all 1500 others
  EXPECT_EQ(groups[0], 100u);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), 100u), 1);

  // A uid without an entry, and a primary group other than the entry's,
  // take the process's groups.
  groups.clear();
  GetGroups(4711, 24, ::getpid(), &groups);
  EXPECT_EQ(groups.front(), 24u);
  groups.clear();
  GetGroups(1000, 200, ::getpid(), &groups);
  EXPECT_EQ(groups.front(), 200u);
}

TEST_F(NssFixtureTest, CredentialsOfARequest) {
  std::unique_ptr<CredentialsCache> cache = CredentialsCache::Create(true);
  const pbrpc::UserCredentials credentials =
      cache->Lookup({1000, 100, [](std::vector<gid_t>* groups) {
                       GetGroups(1000, 100, ::getpid(), groups);
                     }});
  EXPECT_EQ(credentials.username(), "alice");
  EXPECT_THAT(credentials.groups(),
              ElementsAre("users", "users", "adm", "sudo"));
  EXPECT_EQ(cache->UsernameToUID("bob"), 1001u);
  EXPECT_EQ(cache->GroupnameToGID("adm"), 4u);
  EXPECT_THROW(cache->Lookup({4711, 100, nullptr}), PosixErrorException);
}

}  // namespace
}  // namespace varnelo
