// Copyright the libvarnelo authors.
//
// The multi-volume root of a client core with hierarchical volumes, fed by
// the test cluster's registry on loopback: the tree of tenants and volumes
// it lists, hand-overs to volumes, refusals, names the registry should not
// send, and the aggregated statistics.

#include "volume/multi_volume_operations.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/log_capture_for_testing.h"
#include "base/scoped_tunable_for_testing.h"
#include "metadata_faults.h"
#include "metrics/scalar_metrics.h"
#include "volume/client_core_fixture_for_testing.h"
#include "volume/client_core_settings.h"
#include "volume/effective_volume_access_factory.h"

namespace varnelo {
namespace multi_volume_operations_test {
namespace {

using test_support::LoggedBy;
using test_support::ScopedTunable;
using test_support::WaitFor;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

const file_id_t kRoot(kRootDirectoryId);

// Enables a feature flag for the scope.
class ScopedFeature {
 public:
  explicit ScopedFeature(std::string name) : name_(std::move(name)) {
    was_enabled_ = FeatureFlag::IsFeatureEnabled(name_);
    FeatureFlag::ApplyByName(name_);
  }
  ~ScopedFeature() {
    if (!was_enabled_) FeatureFlag::DisableByName(name_);
  }

 private:
  std::string name_;
  bool was_enabled_ = false;
};

struct Listing {
  std::vector<pbrpc::DirectoryEntry> entries;
  std::map<std::string, std::string> names;
  int64_t validity_ms = 0;

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name());
    return names;
  }
  const pbrpc::DirectoryEntry& Entry(const std::string& name) const {
    for (const auto& entry : entries) {
      if (entry.name() == name) return entry;
    }
    ADD_FAILURE() << "no entry " << name;
    return entries.front();
  }
};

class MultiVolumeOperationsTest : public test_support::ClientCoreFixture {
 protected:
  MultiVolumeOperationsTest() {
    // Polled lists: every refresh of an invalidated list is synchronous.
    services_.SetStreamingSupported(false);
  }

  MultiVolumeOperations* StartRoot() {
    StartClient();
    root_ = client_->multi_volume_operations().get();
    EXPECT_NE(root_, nullptr);
    return root_;
  }

  Listing Read(file_id_t directory) {
    Listing listing;
    root_->ReadDirFullDirectory(directory, &listing.entries,
                                &listing.validity_ms, &listing.names);
    return listing;
  }

  // A fresh list is fetched before the next operation.
  void Changed() { root_->Invalidate(); }

  int Errno(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const PosixErrorException& e) {
      return e.posix_errno();
    }
    return 0;
  }

  ScopedFeature hierarchical_{"hierarchical_volumes"};
  ScopedTunable keep_closed_{"keep_volumes_open", "false"};
  MultiVolumeOperations* root_ = nullptr;
};

TEST_F(MultiVolumeOperationsTest, ListsVolumesBelowTheRoot) {
  services_.SetVolume({"uuid-a", "a", "", ""});
  services_.SetVolume({"uuid-b", "b", "", ""});
  StartRoot();
  const Listing root = Read(kRoot);
  ASSERT_EQ(root.entries.size(), 4u);
  EXPECT_EQ(root.entries[0].name(), ".");
  EXPECT_EQ(root.entries[1].name(), "..");
  EXPECT_EQ(root.entries[0].stbuf().file_id(), 1);
  EXPECT_EQ(root.entries[1].stbuf().file_id(), 1);
  EXPECT_EQ(root.entries[0].stbuf().posix_attrs().mode(), 040777u);
  EXPECT_THAT(root.Names(), UnorderedElementsAre(".", "..", "a", "b"));
  EXPECT_EQ(root.validity_ms, 10000);
  // Volumes are listed without attributes unless they are kept open, and
  // the name map leads from each listed name to its volume.
  EXPECT_FALSE(root.Entry("a").has_stbuf());
  EXPECT_EQ(root.names, (std::map<std::string, std::string>{{"a", "uuid-a"},
                                                            {"b", "uuid-b"}}));
  EXPECT_TRUE(client_->GetOpenVolumeUuids().empty());

  const LookupResult a = root_->Lookup(0, kRoot, "a");
  EXPECT_EQ(a.type, LookupResult::VOLUME);
  EXPECT_EQ(a.volume, "uuid-a");
  EXPECT_EQ(a.volume_root, kRoot);
  EXPECT_EQ(Errno([&] { root_->Lookup(0, kRoot, "c"); }), ENOENT);
  try {
    root_->Lookup(0, kRoot, "c");
  } catch (const PosixErrorException& e) {
    EXPECT_STREQ(e.what(), "No such volume path 1:c");
  }

  // The client hands the root out for its inode 1.
  EffectiveVolumeAccess access;
  client_->GetEffectiveVolumeAccessForInode(1, false, false, &access);
  EXPECT_EQ(access.inode_operations.get(), root_);
  EXPECT_EQ(access.inode_operations->GetVolumeUuid(), "::MULTI-VOLUME::");
}

TEST_F(MultiVolumeOperationsTest, TenantsAreDirectoriesOfTheirVolumes) {
  ScopedFeature tenants("tenant_hierarchy");
  services_.SetVolume({"uuid-v", "v", "tid-t", "t"});
  services_.SetVolume({"uuid-w", "w", "tid-t", "t"});
  services_.SetVolume({"uuid-x", "x", "tid-u", "u"});
  StartRoot();
  EXPECT_THAT(Read(kRoot).Names(), UnorderedElementsAre(".", "..", "t", "u"));
  const LookupResult t = root_->Lookup(0, kRoot, "t");
  ASSERT_EQ(t.type, LookupResult::STAT);
  ASSERT_TRUE(t.stat.has_value());
  const file_id_t t_id(static_cast<uint64_t>(t.stat->stat.file_id()));
  EXPECT_GE(t_id.value(), 2u);
  EXPECT_EQ(t.stat->attr_validity_s, 10u);
  EXPECT_EQ(t.stat->entry_validity_s, 10u);
  EXPECT_EQ(t.stat->stat.posix_attrs().owner(), "varnelo");
  EXPECT_EQ(t.stat->stat.posix_attrs().group(), "nobody");

  const Listing in_t = Read(t_id);
  EXPECT_THAT(in_t.Names(), UnorderedElementsAre(".", "..", "v", "w"));
  EXPECT_EQ(in_t.entries[0].stbuf().file_id(),
            static_cast<int64_t>(t_id.value()));
  EXPECT_EQ(in_t.entries[1].stbuf().file_id(), 1);
  const LookupResult v = root_->Lookup(0, t_id, "v");
  EXPECT_EQ(v.type, LookupResult::VOLUME);
  EXPECT_EQ(v.volume, "uuid-v");
  // Volumes are no children of the root, tenants no children of tenants.
  EXPECT_EQ(Errno([&] { root_->Lookup(0, kRoot, "v"); }), ENOENT);
  EXPECT_EQ(Errno([&] { root_->Lookup(0, t_id, "t"); }), ENOENT);

  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  bool done = true;
  root_->GetAttr(0, t_id, &stat, &attribute_timeout, &entry_timeout, &done);
  EXPECT_EQ(stat.file_id(), static_cast<int64_t>(t_id.value()));
  EXPECT_EQ(attribute_timeout, 10);
  EXPECT_EQ(entry_timeout, 10);
  EXPECT_FALSE(done);
  EXPECT_EQ(Errno([&] { root_->GetAttrs(0, file_id_t(999), &stat, {}); }),
            ENOENT);
}

TEST_F(MultiVolumeOperationsTest,
       VanishedVolumesAndEmptiedTenantsLeaveTheTree) {
  ScopedFeature tenants("tenant_hierarchy");
  services_.SetVolume({"uuid-v", "v", "tid-t", "t"});
  services_.SetVolume({"uuid-x", "x", "tid-u", "u"});
  StartRoot();
  const uint64_t t_id =
      static_cast<uint64_t>(root_->Lookup(0, kRoot, "t").stat->stat.file_id());
  services_.RemoveVolume("uuid-v");
  Changed();
  EXPECT_THAT(Read(kRoot).Names(), UnorderedElementsAre(".", "..", "u"));
  EXPECT_TRUE(Read(file_id_t(t_id)).entries.empty());
  pbrpc::Stat stat;
  EXPECT_EQ(Errno([&] {
              root_->GetAttr(0, file_id_t(t_id), &stat, nullptr, nullptr,
                             nullptr);
            }),
            ENOENT);
  // The tenant comes back under a new id.
  services_.SetVolume({"uuid-v2", "v", "tid-t", "t"});
  Changed();
  const uint64_t new_t_id =
      static_cast<uint64_t>(root_->Lookup(0, kRoot, "t").stat->stat.file_id());
  EXPECT_NE(new_t_id, t_id);
  EXPECT_EQ(root_->Lookup(0, file_id_t(new_t_id), "v").volume, "uuid-v2");

  // No volume at all: not even the root is left to list, but its
  // attributes stay.
  services_.RemoveVolume("uuid-v2");
  services_.RemoveVolume("uuid-x");
  Changed();
  EXPECT_TRUE(Read(kRoot).entries.empty());
  root_->GetAttr(0, kRoot, &stat, nullptr, nullptr, nullptr);
  EXPECT_EQ(stat.file_id(), 1);
  EXPECT_EQ(stat.posix_attrs().mode(), 040777u);
}

TEST_F(MultiVolumeOperationsTest, AStreamedListFeedsTheTree) {
  services_.SetStreamingSupported(true);
  services_.SetVolume({"uuid-a", "a", "", ""});
  StartRoot();
  ASSERT_TRUE(WaitFor([&] { return Read(kRoot).Names().size() == 3; }));
  services_.SetVolume({"uuid-b", "b", "", ""});
  services_.RemoveVolume("uuid-a");
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> names = Read(kRoot).Names();
    return std::set<std::string>(names.begin(), names.end()) ==
           std::set<std::string>{".", "..", "b"};
  }));
}

TEST_F(MultiVolumeOperationsTest, ModificationsAreRefused) {
  services_.SetVolume({"uuid-a", "a", "", ""});
  StartRoot();
  pbrpc::Stat stat;
  std::string text;
  int32_t size = 0;
  int32_t decision = 0;
  struct Case {
    const char* what;
    std::function<void()> operation;
    int error;
  };
  const std::vector<Case> cases = {
      {"readlink", [&] { root_->ReadLink(0, kRoot, &text); }, EPERM},
      {"symlink", [&] { root_->Symlink(0, kRoot, "l", "a", &stat); }, EPERM},
      {"mknod",
       [&] { root_->CreateSpecialFile(0, kRoot, "n", 010644, 0, 0, &stat); },
       EPERM},
      {"link", [&] { root_->Link(0, kRoot, "l", kRoot, &stat); }, EPERM},
      {"open by id",
       [&] {
         root_->OpenById(0, kRoot, 0, false, 0, false, &decision, nullptr,
                         false);
       },
       EPERM},
      {"open by name",
       [&] {
         root_->OpenByName(0, kRoot, "f", 0, false, 0644, 0, {}, &stat,
                           &decision);
       },
       EPERM},
      {"open with arguments",
       [&] {
         OpenFileArguments arguments;
         arguments.parent = kRoot;
         arguments.name = "f";
         root_->OpenFileWithTruncateSize(arguments,
                                         OpenFileResults{.stat = &stat});
       },
       EPERM},
      {"open with callback",
       [&] {
         root_->OpenByIdWithCallback(0, kRoot, 0, false, 0, &stat, nullptr,
                                     nullptr, {}, nullptr, false, false, false,
                                     false, {});
       },
       EPERM},
      {"truncate", [&] { root_->Truncate(kRoot, 0, false); }, EPERM},
      {"setattr", [&] { root_->SetAttr(0, kRoot, &stat, 1, false, nullptr); },
       EPERM},
      {"unlink", [&] { root_->Unlink(0, kRoot, "a", 0, 0, false); }, EPERM},
      {"rename", [&] { root_->Rename(0, kRoot, "a", kRoot, "b", {}); }, EPERM},
      {"rmdir", [&] { root_->DeleteDirectory(0, kRoot, "a"); }, EPERM},
      {"setxattr", [&] { root_->SetXAttrs(0, kRoot, {}); }, EPERM},
      {"getxattr", [&] { root_->GetXAttr(0, kRoot, "user.x", &text); },
       ENODATA},
      {"xattr size", [&] { root_->GetXAttrSize(0, kRoot, "user.x", &size); },
       ENODATA},
      {"removexattr", [&] { root_->RemoveXAttr(0, kRoot, "user.x"); }, EPERM},
      {"setacl", [&] { root_->SetAcl(0, kRoot, pbrpc::AccessControlList()); },
       EPERM},
      {"mkdir of a volume's name",
       [&] { root_->MakeDirectory(0, kRoot, "a", 0755, 0, &stat); }, EEXIST},
      {"mkdir of another name",
       [&] { root_->MakeDirectory(0, kRoot, "z", 0755, 0, &stat); }, EPERM},
      {"incremental listing",
       [&] {
         root_->ReadDirIncremental(0, kRoot, {}, false, "", 0,
                                   [](auto&&...) { return true; });
       },
       ENOTSUP},
  };
  for (const Case& c : cases) EXPECT_EQ(Errno(c.operation), c.error) << c.what;
  EXPECT_EQ(Errno([&] { root_->ReadLink(0, kRoot, &text); }), EPERM);
  try {
    root_->Unlink(0, kRoot, "a", 0, 0, false);
  } catch (const PosixErrorException& e) {
    EXPECT_STREQ(e.what(), "Operation is not available in multi-volume root");
  }

  // What is allowed: access checks, empty attribute and ACL lists.
  EXPECT_NO_THROW(root_->Access(0, kRoot, 7));
  pbrpc::XAttrs xattrs;
  root_->ListXattrs(0, kRoot, &xattrs);
  EXPECT_EQ(xattrs.xattrs_size(), 0);
  pbrpc::AccessControlList acl;
  acl.add_entries();
  root_->GetAcl(0, kRoot, &acl);
  EXPECT_EQ(acl.entries_size(), 0);
  EXPECT_FALSE(root_->uses_incremental_readdir());
}

TEST_F(MultiVolumeOperationsTest,
       NamesWithEmptyOrReservedComponentsAreLeftOut) {
  ScopedFeature tenants("tenant_hierarchy");
  services_.SetVolume({"uuid-ok", "ok", "tid-t", "t"});
  services_.SetVolume({"uuid-1", "", "tid-t", "t"});
  services_.SetVolume({"uuid-2", "v", "tid-e", ""});
  services_.SetVolume({"uuid-3", "a//b", "tid-t", "t"});
  services_.SetVolume({"uuid-4", "..", "tid-t", "t"});
  services_.SetVolume({"uuid-5", "x/", "tid-t", "t"});
  services_.SetVolume({"uuid-6", "v", "tid-d", "."});
  std::string log;
  log = LoggedBy([&] {
    StartRoot();
    EXPECT_THAT(Read(kRoot).Names(), UnorderedElementsAre(".", "..", "t"));
  });
  EXPECT_THAT(log, HasSubstr("has an empty or reserved component"));
  const uint64_t t_id =
      static_cast<uint64_t>(root_->Lookup(0, kRoot, "t").stat->stat.file_id());
  EXPECT_THAT(Read(file_id_t(t_id)).Names(),
              UnorderedElementsAre(".", "..", "ok"));
}

TEST_F(MultiVolumeOperationsTest, AListWithoutTenantNamesKeepsTheTree) {
  ScopedFeature tenants("tenant_hierarchy");
  services_.SetVolume({"uuid-v", "v", "tid-t", "t"});
  StartRoot();
  EXPECT_THAT(Read(kRoot).Names(), UnorderedElementsAre(".", "..", "t"));
  // A list without tenant names stops the pass: nothing is removed.
  VolumeListSubscription::VolumeMap old_registry;
  dir::VolumeNameMapping mapping;
  mapping.set_uuid("uuid-w");
  mapping.set_name("w");
  old_registry["uuid-w"] = mapping;
  const std::string log =
      LoggedBy([&] { root_->UpdateVolumeTree(old_registry); });
  EXPECT_THAT(log, HasSubstr("does not contain a proper tenant name"));
  EXPECT_EQ(root_->Lookup(0, kRoot, "t").type, LookupResult::STAT);
}

TEST_F(MultiVolumeOperationsTest, StatisticsAggregateTheListedVolumes) {
  ScopedTunable ttl("mount_statfs_ttl_s", "30");
  services_.SetVolume({"uuid-a", "a", "", "", 1000, 400, 10});
  services_.SetVolume({"uuid-b", "b", "", "", 3000, 1000, 20});
  StartRoot();
  const int64_t calls =
      GetClientIdentityMetrics().volume_list_stat_volume_calls.Get();
  const dir::StatVolumeResponse_StatRecord stat = root_->StatFS();
  // used = (1000 - 400 + 3000 - 1000) blocks; available = 1400 blocks.
  EXPECT_EQ(stat.bsize(), 4096);
  EXPECT_EQ(stat.bavail(), 1400);
  EXPECT_EQ(stat.blocks(), 1400 + 2600);
  EXPECT_EQ(stat.inodes(), 30);
  EXPECT_EQ(stat.namemax(), 255);
  // Within the TTL the cached record answers.
  EXPECT_EQ(root_->StatFS().blocks(), stat.blocks());
  EXPECT_EQ(GetClientIdentityMetrics().volume_list_stat_volume_calls.Get(),
            calls + 1);
}

TEST_F(MultiVolumeOperationsTest,
       StatisticsRefuseBlockSizeZeroAndRetryBounded) {
  ScopedTunable ttl("mount_statfs_ttl_s", "0");
  services_.SetVolume({"uuid-a", "a", "", "", 1000, 400, 10, 0});
  StartRoot();
  EXPECT_THROW(root_->StatFS(), VarneloException);
  services_.SetVolume({"uuid-a", "a", "", "", 1000, 400, 10, 4096});
  EXPECT_EQ(root_->StatFS().bavail(), 400);

  // A volume deleted between the list and the request: a fresh list, and
  // the remaining volumes answer.
  services_.SetVolume({"uuid-b", "b", "", ""});
  Changed();
  Read(kRoot);
  services_.AddFault({.method = "statVolume",
                      .count = 1,
                      .error = pbrpc::ENTITY_NOT_FOUND,
                      .posix_errno = pbrpc::POSIX_ERROR_ENOENT});
  const int64_t calls =
      GetClientIdentityMetrics().volume_list_stat_volume_calls.Get();
  EXPECT_EQ(root_->StatFS().bavail(), 400 + (int64_t{1} << 29));
  EXPECT_EQ(GetClientIdentityMetrics().volume_list_stat_volume_calls.Get(),
            calls + 2);
  // A registry that never stops answering ENTITY_NOT_FOUND: bounded.
  services_.AddFault({.method = "statVolume",
                      .error = pbrpc::ENTITY_NOT_FOUND,
                      .posix_errno = pbrpc::POSIX_ERROR_ENOENT});
  EXPECT_ANY_THROW(root_->StatFS());
  EXPECT_EQ(GetClientIdentityMetrics().volume_list_stat_volume_calls.Get(),
            calls + 2 + MultiVolumeOperations::kStatMaxAttempts);
  services_.ClearFaults();
}

TEST_F(MultiVolumeOperationsTest, MultiTenantPathsStartAtTheRoot) {
  ScopedFeature tenants("tenant_hierarchy");
  services_.SetVolume({"uuid-v", "v", "tid-t", "t"});
  StartRoot();
  std::shared_ptr<ClientImplementation> shared(client_.get(),
                                               [](ClientImplementation*) {});
  EffectiveVolumeAccessFactory factory(shared, /*multi_volume=*/true,
                                       /*multi_tenant=*/true);
  const EffectiveVolumeAccess tenant = factory.Create("/t", false, false);
  EXPECT_EQ(tenant.inode_operations.get(), root_);
  EXPECT_GE(tenant.file_or_directory_id.value(), 2u);
  EXPECT_ANY_THROW(factory.Create("/nothing", false, false));
}

}  // namespace
}  // namespace multi_volume_operations_test
}  // namespace varnelo
