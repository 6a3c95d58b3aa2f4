// Copyright the libvarnelo authors.

#include "volume/inode_operations.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "time/sync/time_sync.h"
#include "volume/inode_operations_fixture_for_testing.h"

namespace varnelo {
namespace inode_operations_test {
namespace {

using testing_inode::InodeClient;
using testing_inode::InodeCluster;
using testing_inode::InodeClusterTest;
using testing_inode::kNobodyUid;
using testing_inode::kRoot;
using testing_inode::RecordingVolume;
using testing_inode::RpcCounts;

constexpr int32_t kRdwr = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr int32_t kCreat = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr int32_t kExcl = pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
constexpr int32_t kTrunc = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;

// The errno of what `step` throws; 0 when it throws nothing.
template <typename Step>
int ErrnoOf(Step step) {
  try {
    step();
  } catch (const PosixErrorException& e) {
    return e.posix_errno();
  }
  return 0;
}

using InodeOperationsTest = InodeClusterTest;

// --- Attributes, access and volume statistics
// --------------------------------------

TEST_F(InodeOperationsTest, GetAttrAsksOnceThenAnswersFromTheCache) {
  const file_id_t file = client_->Create(dir_, "f");
  ops().InvalidateCachedStat(file);
  RpcCounts before = RpcCounts::Now();
  pbrpc::Stat stat;
  int32_t attribute_timeout = -1;
  int32_t entry_timeout = -1;
  bool done = false;
  ops().GetAttr(0, file, &stat, &attribute_timeout, &entry_timeout, &done);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 1);
  EXPECT_EQ(file_id_t(stat.file_id()), file);
  EXPECT_EQ(stat.posix_attrs().mode() & 07777, 0644u);
  EXPECT_EQ(attribute_timeout, 10);
  EXPECT_EQ(entry_timeout, 10);
  EXPECT_TRUE(done);

  before = RpcCounts::Now();
  pbrpc::Stat cached = client_->GetAttr(file);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);
  EXPECT_EQ(RpcCounts::Now().cached - before.cached, 1);
  EXPECT_EQ(cached.posix_attrs().mode(), stat.posix_attrs().mode());
}

TEST_F(InodeOperationsTest,
       GetAttrOfAFileOpenHereReportsItsOwnSizeAndNoTimeout) {
  const file_id_t file = client_->Create(dir_, "open");
  client_->volume().MarkOpen(file, 12345, 1, int64_t{1800000000} * 1000000000);
  for (int round = 0; round < 2; ++round) {  // from the service, then the cache
    pbrpc::Stat stat;
    int32_t attribute_timeout = -1;
    ops().GetAttr(0, file, &stat, &attribute_timeout, nullptr, nullptr);
    EXPECT_EQ(stat.posix_attrs().size(), 12345u) << round;
    EXPECT_EQ(stat.posix_attrs().mtime_s(), 1800000000) << round;
    EXPECT_EQ(attribute_timeout, 0) << round;
  }
}

TEST_F(InodeOperationsTest, SetAttrChangesTheServiceAndTheCachedStat) {
  const file_id_t file = client_->Create(dir_, "f");
  pbrpc::Stat change;
  change.mutable_posix_attrs()->set_mode(0600);
  int32_t timeout = -1;
  ops().SetAttr(0, file, &change, pbrpc::SETATTR_MODE, false, &timeout);
  EXPECT_EQ(change.posix_attrs().mode() & 07777, 0600u);
  EXPECT_EQ(timeout, 10);
  EXPECT_EQ(client_->GetAttr(file).posix_attrs().mode() & 07777, 0600u);
  // Another client sees the service's value.
  InodeClient other(*cluster_);
  EXPECT_EQ(other.GetAttr(file).posix_attrs().mode() & 07777, 0600u);
}

TEST_F(InodeOperationsTest,
       AccessIsGrantedOrRefusedByTheServiceAndGrantsAreCached) {
  const file_id_t file = client_->Create(dir_, "private", 0600);
  RpcCounts before = RpcCounts::Now();
  ops().Access(0, file, pbrpc::ACCESS_FLAGS_R_OK | pbrpc::ACCESS_FLAGS_W_OK);
  ops().Access(0, file, pbrpc::ACCESS_FLAGS_R_OK | pbrpc::ACCESS_FLAGS_W_OK);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 1);

  InodeClient nobody(*cluster_, kNobodyUid);
  EXPECT_EQ(
      ErrnoOf([&] { nobody.ops().Access(0, file, pbrpc::ACCESS_FLAGS_R_OK); }),
      EACCES);
}

TEST_F(InodeOperationsTest, RightsAreCachedPerCallerIdentity) {
  const file_id_t file = client_->Create(dir_, "private", 0600);
  // The owner's cached stat is no answer for another caller of this client.
  EXPECT_EQ(client_->GetAttr(file).posix_attrs().mode() & 07777, 0600u);
  ops().Access(0, file, pbrpc::ACCESS_FLAGS_R_OK);
  {
    OperationContext nobody;
    nobody.SetCaller(kNobodyUid, kNobodyUid, 1, "other", 022);
    ScopedOperationContext scope(&nobody);
    EXPECT_EQ(ErrnoOf([&] { ops().Access(0, file, pbrpc::ACCESS_FLAGS_R_OK); }),
              EACCES);
  }
  {
    // Same uid, but signing with an access key of its own: another identity.
    OperationContext keyed;
    keyed.SetCaller(0, 0, 1, "keyed", 022);
    keyed.set_access_key_id("key-1");
    ScopedOperationContext scope(&keyed);
    const RpcCounts before = RpcCounts::Now();
    client_->GetAttr(file);
    EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 1);
  }
}

TEST_F(InodeOperationsTest, StatFsAsksTheRegistryOnceThenTheCache) {
  const RpcCounts before = RpcCounts::Now();
  const dir::StatVolumeResponse_StatRecord first = ops().StatFS();
  const dir::StatVolumeResponse_StatRecord second = ops().StatFS();
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 1);
  EXPECT_GT(first.blocks(), 0);
  EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
}

TEST_F(InodeOperationsTest, SnapshotDirectoryIdIsKept) {
  EXPECT_EQ(ops().GetSnapshotDirectoryId(), file_id_t{0});
  ops().SetSnapshotDirectoryId(file_id_t{7});
  ops().SetSnapshotDirectoryId(file_id_t{7});
  EXPECT_EQ(ops().GetSnapshotDirectoryId(), file_id_t{7});
  ops().SetSnapshotDirectoryId(file_id_t{9});
  EXPECT_EQ(ops().GetSnapshotDirectoryId(), file_id_t{9});
}

// --- Opens
// -----------------------------------------------------------------------

TEST_F(InodeOperationsTest, OpenByNameCreatesAndFillsTheCache) {
  pbrpc::Stat stat;
  int32_t decision = -1;
  bool created = false;
  OpenFileArguments arguments;
  arguments.parent = dir_;
  arguments.name = "new";
  arguments.flags = kCreat | kExcl | kRdwr;
  arguments.mode = 0640;
  arguments.umask = 0;
  arguments.estimated_file_size = 4096;
  ops().OpenFileWithTruncateSize(
      arguments,
      {.stat = &stat, .page_cache_decision = &decision, .created = &created});
  EXPECT_GT(stat.file_id(), 0);
  EXPECT_EQ(stat.posix_attrs().mode() & 07777, 0640u);
  EXPECT_TRUE(created);
  EXPECT_EQ(decision, kPageCacheFlush);
  ASSERT_EQ(client_->volume().registrations().size(), 1u);
  EXPECT_EQ(client_->volume().registrations()[0].parent, dir_);
  EXPECT_EQ(client_->volume().validation_modes(), std::vector<int32_t>{0});

  // The new name and its attributes are cached.
  const RpcCounts before = RpcCounts::Now();
  EXPECT_EQ(client_->LookupOrNone(dir_, "new").file_id(), stat.file_id());
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);
}

TEST_F(InodeOperationsTest, ExclusiveCreateOfANameTheCacheThoughtAbsent) {
  InodeClient other(*cluster_);
  EXPECT_EQ(client_->LookupOrNone(dir_, "late").file_id(),
            0);  // cached as absent
  other.Create(dir_, "late");
  EXPECT_EQ(ErrnoOf([&] { client_->Create(dir_, "late"); }), EEXIST);
  // The failed create dropped the negative answer.
  EXPECT_GT(client_->LookupOrNone(dir_, "late").file_id(), 0);
}

TEST_F(InodeOperationsTest, TruncatingOpensReachTheDataServicesOnlyWhenNeeded) {
  // A new file with issued truncate epoch 0 needs no truncation.
  OpenFileArguments create;
  create.parent = dir_;
  create.name = "t";
  create.flags = kCreat | kTrunc | kRdwr;
  create.mode = 0644;
  pbrpc::Stat stat;
  ops().OpenFileWithTruncateSize(create, {.stat = &stat});
  EXPECT_TRUE(client_->volume().truncations().empty());

  // An existing file is truncated under the epoch the service issued.
  ops().Truncate(file_id_t(stat.file_id()), 100, false);
  ASSERT_EQ(client_->volume().truncations().size(), 1u);
  EXPECT_EQ(client_->volume().truncations()[0].second, 100);
  EXPECT_GT(client_->volume().truncations()[0].first, 0);
}

TEST_F(InodeOperationsTest, NegativeTruncateSizesAreRefusedBeforeAnyRpc) {
  const file_id_t file = client_->Create(dir_, "f");
  const RpcCounts before = RpcCounts::Now();
  EXPECT_EQ(ErrnoOf([&] { ops().Truncate(file, -1, false); }), EINVAL);
  OpenFileArguments arguments;
  arguments.open_file_id = file;
  arguments.flags = kTrunc | kRdwr;
  arguments.truncate_size = -5;
  pbrpc::Stat stat;
  EXPECT_EQ(ErrnoOf([&] {
              ops().OpenFileWithTruncateSize(arguments, {.stat = &stat});
            }),
            EINVAL);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);
}

TEST_F(InodeOperationsTest, OpenOfAMissingFileFails) {
  EXPECT_EQ(ErrnoOf([&] {
              pbrpc::Stat stat;
              ops().OpenByName(0, dir_, "absent", kRdwr, false, 0, 0, {}, &stat,
                               nullptr);
            }),
            ENOENT);
}

TEST_F(InodeOperationsTest, AConcurrentModificationAtOpenIsRetriedOnce) {
  const file_id_t file = client_->Create(dir_, "f");
  struct Case {
    int failures;
    bool fails;
    int64_t rpcs;
  };
  for (const Case& c : {Case{1, false, 2}, Case{2, true, 2}}) {
    client_->volume().FailHandleCreations(c.failures);
    const RpcCounts before = RpcCounts::Now();
    bool failed = false;
    try {
      ops().OpenById(0, file, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, false, 0, false,
                     nullptr, nullptr, false);
    } catch (const ErrorResponseException& e) {
      EXPECT_EQ(e.error_type(), pbrpc::CONCURRENT_MODIFICATION);
      failed = true;
    }
    EXPECT_EQ(failed, c.fails) << c.failures;
    EXPECT_EQ(RpcCounts::Now().RpcsSince(before), c.rpcs) << c.failures;
  }
}

TEST_F(InodeOperationsTest,
       ClientAnsweredAttributesOpenTheFileAndReportFailures) {
  const file_id_t file = client_->Create(dir_, "f");
  struct Case {
    const char* name;
    int32_t flags;
  };
  for (const Case& c :
       {Case{"varnelo.ec_catchup", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR},
        Case{"varnelo.changed_objects_since", pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY},
        Case{"varnelo.health", pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY}}) {
    std::string value;
    // No file layer here: the query fails, and the failure is the answer.
    EXPECT_TRUE(ops().GetXAttr(0, file, c.name, &value)) << c.name;
    EXPECT_TRUE(value.starts_with("Failed to retrieve xattr from open file: "))
        << value;
    ASSERT_FALSE(client_->volume().creation_flags().empty());
    EXPECT_EQ(client_->volume().creation_flags().back(), c.flags) << c.name;
  }
}

TEST_F(InodeOperationsTest,
       PreOpensSkipNamesKnownAbsentAndFinishBeforeDestruction) {
  client_->Create(dir_, "predicted");
  EXPECT_EQ(client_->LookupOrNone(dir_, "absent").file_id(),
            0);  // cached as absent
  const size_t registered = client_->volume().registrations().size();
  const RpcCounts before = RpcCounts::Now();
  ops().SchedulePreOpenFileName(
      0, dir_, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY | kCreat, false, 0644, 0, 0,
      &client_->context(), {{0, "absent"}, {1, "predicted"}, {2, "unknown"}});
  EXPECT_TRUE(ops().HasPendingOperations() ||
              RpcCounts::Now().RpcsSince(before) > 0);
  RecordingVolume* volume = &client_->volume();
  client_->DestroyOperations();  // waits for the pre-open
  // "absent" sent nothing; "unknown" was asked once and does not exist.
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 2);
  const std::vector<OpenFileRegistration> registrations =
      volume->registrations();
  ASSERT_EQ(registrations.size(), registered + 1);
  EXPECT_TRUE(registrations.back().pre_open);
  EXPECT_EQ(registrations.back().file_name, "predicted");
}

// The page-cache decision of opens by file id, without mount time and with
// the default policy: kept only for a second open in a later second of the
// global clock, of a file unchanged since the first.
TEST_F(InodeOperationsTest,
       PageCacheIsKeptOnlyForUnchangedReopensInALaterSecond) {
  const file_id_t file = client_->Create(dir_, "f");
  struct Case {
    const char* what;
    bool direct;
    int32_t expected;
  };
  const Case cases[] = {
      {"first open", false, kPageCacheFlush},
      {"direct I/O", true, kPageCacheFlush},
  };
  for (const Case& c : cases) {
    int32_t decision = -1;
    ops().OpenById(0, file, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, c.direct, 0,
                   false, &decision, nullptr, false);
    EXPECT_EQ(decision, c.expected) << c.what;
  }
  // Wait for the next second of the global clock; the file was made
  // (ctime) before the first open.
  const int64_t first_second = TimeSync::Get()->GetGlobalTimeMs() / 1000;
  while (TimeSync::Get()->GetGlobalTimeMs() / 1000 == first_second) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int32_t decision = -1;
  ops().OpenById(0, file, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, false, 0, false,
                 &decision, nullptr, false);
  EXPECT_EQ(decision, kPageCacheKeep);
  // A mount time after the file's ctime keeps it as well.
  ops().OpenById(0, file, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, false,
                 TimeSync::Get()->GetGlobalTimeMs() + 5000, false, &decision,
                 nullptr, false);
  EXPECT_EQ(decision, kPageCacheKeep);
}

// --- Links, names and removal
// ------------------------------------------------------

TEST_F(InodeOperationsTest, SymlinkAndReadLink) {
  pbrpc::Stat stat;
  ops().Symlink(0, dir_, "s", "../target/of/link", &stat);
  EXPECT_GT(stat.file_id(), 0);
  std::string target;
  const RpcCounts before = RpcCounts::Now();
  ops().ReadLink(0, file_id_t(stat.file_id()), &target);
  EXPECT_EQ(target, "../target/of/link");
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);
  // Another client asks the service.
  InodeClient other(*cluster_);
  std::string other_target;
  other.ops().ReadLink(0, file_id_t(stat.file_id()), &other_target);
  EXPECT_EQ(other_target, "../target/of/link");
  EXPECT_EQ(ErrnoOf([&] { ops().Symlink(0, dir_, "s", "x", &stat); }), EEXIST);
}

TEST_F(InodeOperationsTest, SpecialFilesAreCreatedWithTheGivenMode) {
  pbrpc::Stat stat;
  ops().CreateSpecialFile(0, dir_, "fifo", S_IFIFO | 0640, 0, 0, &stat);
  EXPECT_GT(stat.file_id(), 0);
  EXPECT_EQ(stat.posix_attrs().mode() & S_IFMT, static_cast<uint32_t>(S_IFIFO));
  EXPECT_EQ(client_->LookupOrNone(dir_, "fifo").file_id(), stat.file_id());
}

TEST_F(InodeOperationsTest, LinkAddsANameAndExistingNamesFail) {
  const file_id_t file = client_->Create(dir_, "a");
  pbrpc::Stat stat;
  ops().Link(0, file, "b", dir_, &stat);
  EXPECT_EQ(stat.posix_attrs().nlinks(), 2u);
  EXPECT_EQ(client_->LookupOrNone(dir_, "b").file_id(),
            static_cast<int64_t>(file.value()));

  InodeClient other(*cluster_);
  EXPECT_EQ(client_->LookupOrNone(dir_, "c").file_id(), 0);  // cached as absent
  other.Create(dir_, "c");
  EXPECT_EQ(ErrnoOf([&] { ops().Link(0, file, "c", dir_, &stat); }), EEXIST);
  EXPECT_GT(client_->LookupOrNone(dir_, "c").file_id(), 0);
}

TEST_F(InodeOperationsTest, UnlinkForgetsAFileOnlyWithItsLastName) {
  const file_id_t file = client_->Create(dir_, "a");
  pbrpc::Stat stat;
  ops().Link(0, file, "b", dir_, &stat);
  ops().Unlink(0, dir_, "a", 0, 0, false);
  EXPECT_TRUE(client_->volume().deleter_ids().empty());
  EXPECT_EQ(client_->LookupOrNone(dir_, "a").file_id(), 0);

  // The last name of an empty file: forgotten, no data to delete.
  ops().Unlink(0, dir_, "b", 0, 0, false);
  EXPECT_EQ(client_->volume().deleter_ids(),
            std::vector<uint64_t>{file.value()});
  EXPECT_EQ(client_->volume().deleted_data_count(), 0u);
  EXPECT_EQ(ErrnoOf([&] { ops().Unlink(0, dir_, "b", 0, 0, false); }), ENOENT);
}

TEST_F(InodeOperationsTest, UnlinkOfAFileOpenHereForgetsItWhenClosed) {
  const file_id_t file = client_->Create(dir_, "open");
  ops().Truncate(file, 4096, false);  // has data: its truncate epoch is above 0
  client_->volume().MarkOpen(file, 4096, 1, 0);
  ops().Unlink(0, dir_, "open", 0, 0, false);
  EXPECT_EQ(client_->volume().deleted_data_count(), 0u);
  client_->volume().Close(file);
  EXPECT_EQ(client_->volume().deleted_data_count(), 1u);
}

TEST_F(InodeOperationsTest, RenameMovesTheNameInTheCaches) {
  const file_id_t file = client_->Create(dir_, "old");
  const file_id_t sub = client_->Mkdir(dir_, "sub");
  EXPECT_EQ(client_->List(sub), (std::vector<std::string>{"..", "."}));

  // Onto itself: nothing is sent.
  RpcCounts before = RpcCounts::Now();
  ops().Rename(0, dir_, "old", dir_, "old", {});
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);

  ops().Rename(0, dir_, "old", sub, "new", {});
  // Without a replaced target nothing is forgotten (no forget of id 0).
  EXPECT_TRUE(client_->volume().deleter_ids().empty());
  before = RpcCounts::Now();
  EXPECT_EQ(client_->LookupOrNone(sub, "new").file_id(),
            static_cast<int64_t>(file.value()));
  EXPECT_EQ(client_->List(sub), (std::vector<std::string>{"..", ".", "new"}));
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);
  EXPECT_EQ(client_->LookupOrNone(dir_, "old").file_id(), 0);
}

TEST_F(InodeOperationsTest, RenameOntoAnExistingFileForgetsTheTarget) {
  client_->Create(dir_, "source");
  const file_id_t target = client_->Create(dir_, "target");
  ops().Rename(0, dir_, "source", dir_, "target", {});
  EXPECT_EQ(client_->volume().deleter_ids(),
            std::vector<uint64_t>{target.value()});

  client_->Create(dir_, "again");
  RenameOptions options;
  options.fail_if_target_exists = true;
  EXPECT_EQ(
      ErrnoOf([&] { ops().Rename(0, dir_, "again", dir_, "target", options); }),
      EEXIST);
}

// --- Directories
// -----------------------------------------------------------------

TEST_F(InodeOperationsTest, NewDirectoriesAreListedFromTheCache) {
  pbrpc::Stat stat;
  ops().MakeDirectory(0, dir_, "d", 0750, -1, &stat);
  EXPECT_EQ(stat.posix_attrs().mode() & 07777, 0750u & ~022u);
  const RpcCounts before = RpcCounts::Now();
  EXPECT_EQ(client_->List(file_id_t(stat.file_id())),
            (std::vector<std::string>{"..", "."}));
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);
  EXPECT_EQ(
      ErrnoOf([&] { ops().MakeDirectory(0, dir_, "d", 0750, -1, &stat); }),
      EEXIST);
}

TEST_F(InodeOperationsTest, MkdirWithoutAnyUmaskSendsNone) {
  OperationContext without_umask;
  without_umask.SetCaller(0, 0, 1, "no umask", OperationContext::kNoUmask);
  ScopedOperationContext scope(&without_umask);
  pbrpc::Stat stat;
  ops().MakeDirectory(0, dir_, "d", 0777, -1, &stat);
  // The service applies no umask of its own.
  EXPECT_EQ(stat.posix_attrs().mode() & 07777, 0777u);
}

TEST_F(InodeOperationsTest,
       RmdirRemovesTheDirectoryAndForgetsItInTheBackground) {
  const file_id_t sub = client_->Mkdir(dir_, "sub");
  client_->Create(sub, "f");
  EXPECT_EQ(ErrnoOf([&] { ops().DeleteDirectory(0, dir_, "sub"); }), ENOTEMPTY);
  ops().Unlink(0, sub, "f", 0, 0, false);
  EXPECT_EQ(ops().DeleteDirectory(0, dir_, "sub"), sub);
  EXPECT_EQ(client_->LookupOrNone(dir_, "sub").file_id(), 0);
  EXPECT_EQ(ErrnoOf([&] { client_->GetAttr(sub); }), ENOENT);
  // Destruction waits for the forget.
  client_.reset();
}

// A directory's link count is 2 and one for each subdirectory. What
// mkdir, rmdir and renames of directories change is answered at once,
// also by the cache that held the counts from before.
TEST_F(InodeOperationsTest, DirectoryLinkCountsFollowTheSubdirectories) {
  auto nlinks = [&](file_id_t id) {
    return client_->GetAttr(id).posix_attrs().nlinks();
  };
  ASSERT_EQ(nlinks(dir_), 2);
  const file_id_t a = client_->Mkdir(dir_, "a");
  const file_id_t b = client_->Mkdir(dir_, "b");
  EXPECT_EQ(nlinks(dir_), 4);
  EXPECT_EQ(nlinks(b), 2);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<file_id_t, int32_t>> counts;
  };
  const Step steps[] = {
      {"a directory into another",
       [&] { ops().Rename(0, dir_, "a", b, "a", {}); },
       {{dir_, 3}, {b, 3}, {a, 2}}},
      {"a file beside it", [&] { client_->Create(b, "f"); }, {{b, 3}}},
      {"a file into another directory",
       [&] { ops().Rename(0, b, "f", dir_, "f", {}); },
       {{dir_, 3}, {b, 3}}},
      {"onto an empty directory elsewhere",
       [&] {
         client_->Mkdir(dir_, "c");
         ops().Rename(0, b, "a", dir_, "c", {});
       },
       {{dir_, 4}, {b, 2}, {a, 2}}},
      {"onto an empty directory beside it",
       [&] { ops().Rename(0, dir_, "c", dir_, "b", {}); },
       {{dir_, 3}, {a, 2}}},
      {"a new name beside it",
       [&] { ops().Rename(0, dir_, "b", dir_, "d", {}); },
       {{dir_, 3}}},
      {"rmdir", [&] { ops().DeleteDirectory(0, dir_, "d"); }, {{dir_, 2}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    InodeClient fresh(*cluster_);
    for (const auto& [id, count] : step.counts) {
      EXPECT_EQ(fresh.GetAttr(id).posix_attrs().nlinks(), count) << id;
      EXPECT_EQ(nlinks(id), count) << id;
    }
  }
}

// --- Extended attributes and ACLs
// ---------------------------------------------------

TEST_F(InodeOperationsTest, ExtendedAttributesRoundTripAndAreCached) {
  const file_id_t file = client_->Create(dir_, "f");
  const std::string value = "some value";
  ops().SetXAttrs(0, file,
                  {XAttrSetItem{"user.comment", value.data(), value.size(), 0},
                   XAttrSetItem{"user.empty", "", 0, 0}});
  std::string read;
  EXPECT_TRUE(ops().GetXAttr(0, file, "user.comment", &read));
  EXPECT_EQ(read, value);
  RpcCounts before = RpcCounts::Now();
  int32_t size = -1;
  EXPECT_TRUE(ops().GetXAttrSize(0, file, "user.comment", &size));
  EXPECT_EQ(size, static_cast<int32_t>(value.size()));
  EXPECT_TRUE(ops().GetXAttr(0, file, "user.empty", &read));
  EXPECT_EQ(read, "");
  size = -1;
  EXPECT_FALSE(ops().GetXAttrSize(0, file, "user.absent", &size));
  EXPECT_EQ(size, -1);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);

  ops().RemoveXAttr(0, file, "user.comment");
  EXPECT_FALSE(ops().GetXAttr(0, file, "user.comment", &read));
  InodeClient other(*cluster_);
  pbrpc::XAttrs listed;
  other.ops().ListXattrs(0, file, &listed);
  std::vector<std::string> names;
  for (const pbrpc::XAttr& xattr : listed.xattrs())
    names.push_back(xattr.name());
  EXPECT_EQ(std::count(names.begin(), names.end(), "user.empty"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "user.comment"), 0);
}

TEST_F(InodeOperationsTest, ProductAttributesAreAskedFromTheService) {
  const file_id_t file = client_->Create(dir_, "f");
  std::string read;
  ops().GetXAttr(0, file, "user.comment", &read);  // warms the cache
  const RpcCounts before = RpcCounts::Now();
  ops().GetXAttr(0, file, "user.varnelo.health", &read);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 1);
}

TEST_F(InodeOperationsTest, AclsAreSetAndReadBack) {
  const file_id_t file = client_->Create(dir_, "f");
  pbrpc::AccessControlList acl;
  ops().GetAcl(0, file, &acl);
  pbrpc::AccessControlList changed = acl;
  pbrpc::AccessControlList::AccessControlEntry* entry = changed.add_entries();
  entry->set_type(pbrpc::AccessControlList::ALLOW);
  entry->set_principal("nobody@");
  entry->set_permissions(pbrpc::AccessControlList::READ);
  ops().SetAcl(0, file, changed);
  const RpcCounts before = RpcCounts::Now();
  pbrpc::AccessControlList read;
  ops().GetAcl(0, file, &read);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 1);
  EXPECT_EQ(read.entries_size(), changed.entries_size());
}

// --- Lookups
// ---------------------------------------------------------------------

TEST_F(InodeOperationsTest, LookupsAreCachedPositiveAndNegative) {
  const file_id_t file = client_->Create(dir_, "f");
  InodeClient other(*cluster_);
  RpcCounts before = RpcCounts::Now();
  const LookupResult found = other.ops().Lookup(0, dir_, "f");
  ASSERT_TRUE(found.stat.has_value());
  EXPECT_EQ(found.stat->stat.file_id(), static_cast<int64_t>(file.value()));
  EXPECT_EQ(found.stat->entry_validity_s, 10u);
  EXPECT_EQ(found.stat->attr_validity_s, 10u);
  EXPECT_EQ(other.LookupOrNone(dir_, "f").file_id(),
            static_cast<int64_t>(file.value()));
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 1);

  before = RpcCounts::Now();
  EXPECT_EQ(ErrnoOf([&] { other.ops().Lookup(0, dir_, "absent"); }), ENOENT);
  EXPECT_EQ(ErrnoOf([&] { other.ops().Lookup(0, dir_, "absent"); }), ENOENT);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 1);
}

TEST_F(InodeOperationsTest, LookupOfAFileOpenHereReportsItsOwnSize) {
  const file_id_t file = client_->Create(dir_, "f");
  client_->volume().MarkOpen(file, 777, 1, 0);
  for (bool skip_cache : {true, false}) {
    const LookupResult result = ops().LookupInternal(0, dir_, "f", skip_cache);
    EXPECT_EQ(result.stat->stat.posix_attrs().size(), 777u) << skip_cache;
    EXPECT_EQ(result.stat->attr_validity_s, 0u) << skip_cache;
  }
}

TEST_F(InodeOperationsTest, RevalidationFindsTheFileThatReplacedAName) {
  const file_id_t old_file = client_->Create(dir_, "f");
  pbrpc::Stat stat;
  CacheLink link;
  EXPECT_FALSE(
      ops().RevalidateInode(0, old_file, &stat, &link));  // still the same
  InodeClient other(*cluster_);
  other.ops().Unlink(0, dir_, "f", 0, 0, false);
  const file_id_t new_file = other.Create(dir_, "f");
  EXPECT_TRUE(ops().RevalidateInode(0, old_file, &stat, &link));
  EXPECT_EQ(file_id_t(stat.file_id()), new_file);
  EXPECT_EQ(link, CacheLink(dir_, "f"));
  EXPECT_FALSE(
      ops().RevalidateInode(0, file_id_t{999999}, &stat, &link));  // no links
}

}  // namespace
}  // namespace inode_operations_test
}  // namespace varnelo
