// Copyright the libvarnelo authors.
//
// Snapshots of the test metadata service through its wire: the
// ".snapshots" directory, a snapshot's read-only namespace, and the new
// version (an overlay over the frozen one) that a live file gets.

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "metadata_calls_for_testing.h"
#include "metadata_service.h"

namespace varnelo::cluster {
namespace {

using pbrpc::FileAccessCapability;

class MetadataSnapshotsTest : public MetadataServiceFixture {
 protected:
  Answer<pbrpc::LookupResponse> Lookup(int64_t parent, const std::string& name,
                                       int64_t snapshot = 0) {
    pbrpc::LookupRequest request;
    request.set_volume_uuid(kVolume);
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_snapshot_version(snapshot);
    return client_->Posix<pbrpc::LookupResponse>(kLookupEntryProc, request);
  }

  Answer<pbrpc::openResponse> OpenIn(int64_t snapshot, int64_t parent,
                                     const std::string& name, uint32_t flags) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(kVolume);
    request.set_parent_id(parent);
    request.set_file_name(name);
    request.set_flags(flags);
    request.set_mode(0644);
    request.set_snapshot_version(snapshot);
    return client_->Posix<pbrpc::openResponse>(kCreateOrOpenProc, request);
  }

  Answer<pbrpc::openResponse> ConfirmFreeze(int64_t id) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(kVolume);
    request.set_open_file_id(id);
    request.set_confirm_freeze_and_create_overlay(true);
    return client_->Posix<pbrpc::openResponse>(kCreateOrOpenProc, request);
  }

  Answer<pbrpc::UpdateFileSizeResponse> ReportSize(
      const pbrpc::FileAccessCapability& cap, int64_t size, int64_t epoch) {
    pbrpc::UpdateFileSizeRequest request;
    *request.mutable_access_capability() = cap;
    request.mutable_file_size_record()->set_logical_size_in_bytes(size);
    request.mutable_file_size_record()->set_truncate_epoch(epoch);
    return client_->Mrc<pbrpc::UpdateFileSizeResponse>(kUpdateFileSizeProc,
                                                       request);
  }

  void SetSize(const pbrpc::FileAccessCapability& cap, int64_t size) {
    ASSERT_EQ(ReportSize(cap, size, 0).Outcome(), "ok");
  }

  // The file "f" in the root with `size` bytes; its id.
  int64_t SizedFile(int64_t size) {
    const auto created = Open(kRootId, "f", kCreat | kExcl | kRdwr);
    EXPECT_EQ(created.Outcome(), "ok");
    SetSize(created.response.file_storage_descriptor().access_capability(),
            size);
    return created.response.stat().file_id();
  }
};

TEST_F(MetadataSnapshotsTest, SnapshotIsANamespaceOfItsOwnUnderDotSnapshots) {
  EXPECT_EQ(Lookup(kRootId, ".snapshots").Outcome(), "POSIX_ERROR_ENOENT");
  const int64_t d = Directory(kRootId, "d");
  const int64_t f = Create(d, "f");
  const int64_t version = service_->TakeSnapshot("v", "s1");
  // Taken from the file ids: it names no file.
  EXPECT_GT(version, f);
  ASSERT_EQ(Unlink(d, "f").Outcome(), "ok");

  const auto directory = Lookup(kRootId, ".snapshots");
  ASSERT_EQ(directory.Outcome(), "ok");
  const int64_t directory_id = directory.response.stat().file_id();
  EXPECT_EQ(directory.response.stat().posix_attrs().mode() & 0170000, 0040000);
  const auto entry = Lookup(directory_id, "s1");
  ASSERT_EQ(entry.Outcome(), "ok");
  EXPECT_EQ(entry.response.stat().file_id(), version);
  EXPECT_EQ(entry.response.stat().snapshot_version(), version);
  EXPECT_EQ(Lookup(directory_id, "s2").Outcome(), "POSIX_ERROR_ENOENT");
  EXPECT_EQ(Names(directory_id), (std::vector<std::string>{"..", ".", "s1"}));

  // The snapshot's root answers to its version and to the root's id.
  for (const int64_t root : {version, kRootId}) {
    const auto in_snapshot = Lookup(root, "d", version);
    ASSERT_EQ(in_snapshot.Outcome(), "ok") << root;
    EXPECT_EQ(in_snapshot.response.stat().file_id(), d);
    EXPECT_EQ(in_snapshot.response.stat().snapshot_version(), version);
  }
  const auto kept = Lookup(d, "f", version);
  ASSERT_EQ(kept.Outcome(), "ok");
  EXPECT_EQ(kept.response.stat().file_id(), f);
  EXPECT_TRUE(kept.response.stat().system_attrs().frozen());
  EXPECT_EQ(Lookup(d, "f").Outcome(), "POSIX_ERROR_ENOENT");
  EXPECT_EQ(Lookup(kRootId, "d", version + 1000).Outcome(),
            "POSIX_ERROR_ENOENT");

  EXPECT_THROW(service_->TakeSnapshot("v", "s1"), MetadataError);
  EXPECT_THROW(service_->TakeSnapshot("v", "a/b"), MetadataError);
  EXPECT_THROW(service_->TakeSnapshot("none", "s2"), MetadataError);
  // The same name in another volume is another snapshot.
  EXPECT_NE(service_->TakeSnapshot("ec", "s1"), 0);
}

// The snapshot directory lists in chunks as any directory does: a cursor
// resumes at the entry after the chunk or at a name, and one of another
// directory is refused.
TEST_F(MetadataSnapshotsTest, SnapshotDirectoryListsInChunks) {
  for (const char* name : {"b", "a", "c"}) {
    service_->TakeSnapshot("v", name);
  }
  const auto directory = Lookup(kRootId, ".snapshots");
  ASSERT_EQ(directory.Outcome(), "ok");
  const int64_t id = directory.response.stat().file_id();

  std::vector<std::string> names;
  std::string cursor;
  for (int chunk = 0; chunk < 10; ++chunk) {
    const auto page = Readdir(id, 2, cursor);
    ASSERT_EQ(page.Outcome(), "ok");
    EXPECT_LE(page.response.entries_size(), 2);
    for (const auto& entry : page.response.entries()) {
      names.push_back(entry.name());
    }
    cursor = page.response.iteration_cursor();
    if (cursor.empty()) break;
  }
  EXPECT_TRUE(cursor.empty());
  EXPECT_EQ(names, (std::vector<std::string>{"..", ".", "a", "b", "c"}));

  // A cursor that names an entry resumes at it.
  const std::string at_b =
      Readdir(id, 2).response.iteration_cursor().substr(0, 8) + "b";
  const auto from_b = Readdir(id, 0, at_b);
  ASSERT_EQ(from_b.Outcome(), "ok");
  ASSERT_EQ(from_b.response.entries_size(), 2);
  EXPECT_EQ(from_b.response.entries(0).name(), "b");
  EXPECT_EQ(from_b.response.entries(1).name(), "c");
  EXPECT_TRUE(from_b.response.iteration_cursor().empty());

  Create(kRootId, "x");
  const std::string of_root = Readdir(kRootId, 1).response.iteration_cursor();
  ASSERT_FALSE(of_root.empty());
  EXPECT_EQ(Readdir(id, 2, of_root).Outcome(), "POSIX_ERROR_EINVAL");
}

TEST_F(MetadataSnapshotsTest, SnapshotIsReadOnlyAndOpensTheFrozenVersion) {
  const int64_t f = SizedFile(5000);
  const int64_t version = service_->TakeSnapshot("v", "s1");

  struct Case {
    const char* name;
    uint32_t flags;
    const char* outcome;
  };
  for (const Case& c : std::vector<Case>{
           {"read-only", kRdonly, "ok"},
           {"read-write", kRdwr, "POSIX_ERROR_EROFS"},
           {"write-only", pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY,
            "POSIX_ERROR_EROFS"},
           {"truncate", kRdonly | kTrunc, "POSIX_ERROR_EROFS"},
           {"create", kRdonly | kCreat, "POSIX_ERROR_EROFS"},
       }) {
    const auto open = OpenIn(version, kRootId, "f", c.flags);
    EXPECT_EQ(open.Outcome(), c.outcome) << c.name;
  }
  const auto open = OpenIn(version, kRootId, "f", kRdonly);
  ASSERT_EQ(open.Outcome(), "ok");
  const auto& cap = open.response.file_storage_descriptor().access_capability();
  EXPECT_EQ(cap.global_file_id(),
            std::string(kVolume) + ":" + std::to_string(f));
  EXPECT_EQ(cap.access_mode(), FileAccessCapability::READ_ONLY_FROZEN);
  EXPECT_TRUE(service_->CapabilityHolds(cap));
  EXPECT_EQ(open.response.stat().posix_attrs().size(), 5000);
  EXPECT_EQ(open.response.stat().snapshot_version(), version);
  EXPECT_EQ(open.response.underlay_file_storage_descriptor_size(), 0);

  pbrpc::MkdirRequest mkdir;
  mkdir.set_volume_uuid(kVolume);
  mkdir.set_parent_id(kRootId);
  mkdir.set_name("d");
  mkdir.set_mode(0755);
  mkdir.set_snapshot_version(version);
  EXPECT_EQ(client_->Posix<pbrpc::MkdirResponse>(kMkdirProc, mkdir).Outcome(),
            "POSIX_ERROR_EROFS");
  pbrpc::UnlinkRequest unlink;
  unlink.set_volume_uuid(kVolume);
  unlink.set_parent_id(kRootId);
  unlink.set_name("f");
  unlink.set_snapshot_version(version);
  EXPECT_EQ(
      client_->Posix<pbrpc::UnlinkResponse>(kUnlinkProc, unlink).Outcome(),
      "POSIX_ERROR_EROFS");
  pbrpc::AccessRequest access;
  access.set_volume_uuid(kVolume);
  access.set_file_or_directory_id(f);
  access.set_snapshot_version(version);
  access.set_flags(pbrpc::ACCESS_FLAGS_R_OK);
  EXPECT_EQ(
      client_->Posix<pbrpc::AccessResponse>(kAccessProc, access).Outcome(),
      "ok");
  access.set_flags(pbrpc::ACCESS_FLAGS_W_OK);
  EXPECT_EQ(
      client_->Posix<pbrpc::AccessResponse>(kAccessProc, access).Outcome(),
      "POSIX_ERROR_EROFS");
}

TEST_F(MetadataSnapshotsTest, LiveOpenOfAFrozenFileMakesOneOverlay) {
  const int64_t f = SizedFile(5000);
  const int64_t version = service_->TakeSnapshot("v", "s1");

  const auto overlay = Open(kRootId, "f", kRdwr);
  ASSERT_EQ(overlay.Outcome(), "ok");
  const pbrpc::openResponse& r = overlay.response;
  const int64_t g = r.stat().file_id();
  EXPECT_NE(g, f);
  EXPECT_EQ(r.stat().posix_attrs().size(), 5000);
  EXPECT_EQ(r.stat().system_attrs().read_through_limit(), 5000);
  EXPECT_FALSE(r.stat().system_attrs().frozen());
  EXPECT_EQ(r.file_storage_descriptor().access_capability().access_mode(),
            FileAccessCapability::READ_WRITE);
  ASSERT_EQ(r.underlay_file_storage_descriptor_size(), 1);
  ASSERT_EQ(r.underlay_stat_size(), 1);
  EXPECT_EQ(r.underlay_encryption_context_size(), 0);
  const auto& under = r.underlay_file_storage_descriptor(0).access_capability();
  EXPECT_EQ(under.global_file_id(),
            std::string(kVolume) + ":" + std::to_string(f));
  EXPECT_EQ(under.access_mode(), FileAccessCapability::READ_ONLY_FROZEN);
  EXPECT_EQ(r.underlay_stat(0).file_id(), f);
  EXPECT_TRUE(r.underlay_stat(0).system_attrs().frozen());
  // The overlay has storage of its own.
  EXPECT_NE(r.file_storage_descriptor().file_layout().SerializeAsString(), "");
  ASSERT_EQ(r.links_size(), 1);
  EXPECT_EQ(r.links(0).file_name(), "f");

  // The name leads to the overlay now, the snapshot's to the frozen file;
  // a holder of the frozen file that confirms the freeze finds the overlay.
  EXPECT_EQ(Lookup(kRootId, "f").response.stat().file_id(), g);
  EXPECT_EQ(Open(kRootId, "f", kRdonly).response.stat().file_id(), g);
  EXPECT_EQ(Lookup(kRootId, "f", version).response.stat().file_id(), f);
  const auto confirmed = ConfirmFreeze(f);
  ASSERT_EQ(confirmed.Outcome(), "ok");
  EXPECT_EQ(confirmed.response.stat().file_id(), g);
  EXPECT_EQ(confirmed.response.file_storage_descriptor()
                .access_capability()
                .access_mode(),
            FileAccessCapability::READ_WRITE);
  EXPECT_EQ(ConfirmFreeze(g).Outcome(), "POSIX_ERROR_EINVAL");

  // A second snapshot stacks the versions, the nearest first.
  service_->TakeSnapshot("v", "s2");
  const auto second = Open(kRootId, "f", kRdwr);
  ASSERT_EQ(second.Outcome(), "ok");
  ASSERT_EQ(second.response.underlay_stat_size(), 2);
  EXPECT_EQ(second.response.underlay_stat(0).file_id(), g);
  EXPECT_EQ(second.response.underlay_stat(1).file_id(), f);
  EXPECT_EQ(second.response.stat().system_attrs().read_through_limit(), 5000);

  // The frozen versions keep their data: forgetting hands none out.
  pbrpc::ForgetRequest forget;
  forget.set_volume_uuid(kVolume);
  forget.add_file_or_directory_id(f);
  forget.add_file_or_directory_id(g);
  const auto forgotten =
      client_->Posix<pbrpc::ForgetResponse>(kForgetEntryProc, forget);
  ASSERT_EQ(forgotten.Outcome(), "ok");
  EXPECT_EQ(forgotten.response.file_storage_descriptor_size(), 0);
  EXPECT_EQ(OpenIn(version, kRootId, "f", kRdonly).Outcome(), "ok");
}

TEST_F(MetadataSnapshotsTest, TruncationLowersTheReadThroughLimit) {
  SizedFile(8192);
  service_->TakeSnapshot("v", "s1");
  const auto overlay = Open(kRootId, "f", kRdwr);
  ASSERT_EQ(overlay.Outcome(), "ok");
  pbrpc::FTruncateRequest truncate;
  *truncate.mutable_access_capability() =
      overlay.response.file_storage_descriptor().access_capability();
  for (const auto& [size, limit] :
       std::vector<std::pair<int64_t, int64_t>>{{3000, 3000}, {9000, 3000}}) {
    truncate.set_new_file_size(size);
    ASSERT_EQ(client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, truncate)
                  .Outcome(),
              "ok");
    EXPECT_EQ(GetAttr(overlay.response.stat().file_id())
                  .response.stat()
                  .system_attrs()
                  .read_through_limit(),
              limit)
        << size;
  }
}

// The storage files a snapshot freezes are those of the versions it froze
// first: every stripe replica of every segment, named as the client names
// them.
TEST_F(MetadataSnapshotsTest, SnapshotNamesTheStorageFilesItFreezes) {
  const int64_t f = SizedFile(100);
  std::vector<FrozenStorageFile> frozen;
  auto keep = [&frozen](const std::vector<FrozenStorageFile>& files) {
    frozen = files;
  };
  service_->TakeSnapshot("v", "s1", keep);
  std::vector<std::pair<int64_t, std::string>> named;
  for (const FrozenStorageFile& file : frozen) {
    named.emplace_back(file.device, file.storage_file_id);
    EXPECT_GT(file.on_disk_format.block_size_bytes(), 0);
  }
  const std::string id =
      std::string(kVolume) + ":" + std::to_string(f) + "#0,0";
  EXPECT_EQ(named, (std::vector<std::pair<int64_t, std::string>>{
                       {1, id}, {2, id}, {3, id}}));
  service_->TakeSnapshot("v", "s2", keep);
  EXPECT_TRUE(frozen.empty());
}

// The freeze and the record are one step to the service's clients: while
// the data services freeze the files nobody finds the snapshot (a writer
// refused there as frozen and confirming the freeze at once would find
// its version not frozen, and one that wrote on would write into the
// snapshot), and a freeze that fails leaves no snapshot behind.
TEST_F(MetadataSnapshotsTest, SnapshotIsRecordedOnlyOnceItsFilesAreFrozen) {
  const int64_t f = SizedFile(100);
  auto find = [this] {
    MetadataClient other(port_);
    pbrpc::LookupRequest request;
    request.set_volume_uuid(kVolume);
    request.set_parent_id(kRootId);
    request.set_name(".snapshots");
    return other.Posix<pbrpc::LookupResponse>(kLookupEntryProc, request)
        .Outcome();
  };
  EXPECT_THROW(service_->TakeSnapshot(
                   "v", "s1",
                   [](const std::vector<FrozenStorageFile>&) {
                     throw std::runtime_error("a data service is away");
                   }),
               std::runtime_error);
  EXPECT_EQ(find(), "POSIX_ERROR_ENOENT");
  EXPECT_EQ(Open(kRootId, "f", kRdwr).response.stat().file_id(), f);
  EXPECT_EQ(ConfirmFreeze(f).Outcome(), "POSIX_ERROR_EINVAL");

  std::future<std::string> found_meanwhile;
  service_->TakeSnapshot("v", "s1", [&](const std::vector<FrozenStorageFile>&) {
    found_meanwhile = std::async(std::launch::async, find);
    // Answered only once the snapshot is recorded: a wait here that saw
    // the answer would be a look at the volume between freeze and record.
    EXPECT_EQ(found_meanwhile.wait_for(std::chrono::milliseconds(300)),
              std::future_status::timeout);
  });
  EXPECT_EQ(found_meanwhile.get(), "ok");
  EXPECT_NE(ConfirmFreeze(f).response.stat().file_id(), f);
}

// An open with O_TRUNC of a version over older ones does not know the
// size of the cut that follows at the data services: it records none and
// keeps the read-through limit; the cut's report (a newer epoch) sets
// the size and lowers the limit to it, and every size report of such a
// version answers the limit.
TEST_F(MetadataSnapshotsTest, TruncatingOpenOfAnOverlayLowersTheLimitAtTheCut) {
  const int64_t f = SizedFile(8192);
  const auto before = Open(kRootId, "f", kRdwr);
  ASSERT_EQ(before.Outcome(), "ok");
  // Without underlays a report answers no limit.
  EXPECT_FALSE(
      ReportSize(before.response.file_storage_descriptor().access_capability(),
                 8192, 0)
          .response.has_read_through_limit());
  service_->TakeSnapshot("v", "s1");
  const auto overlay = Open(kRootId, "f", kRdwr);
  ASSERT_EQ(overlay.Outcome(), "ok");
  const int64_t g = overlay.response.stat().file_id();
  ASSERT_NE(g, f);
  const auto& cap =
      overlay.response.file_storage_descriptor().access_capability();
  const auto written = ReportSize(cap, 8192, 0);
  ASSERT_EQ(written.Outcome(), "ok");
  ASSERT_TRUE(written.response.has_read_through_limit());
  EXPECT_EQ(written.response.read_through_limit(), 8192);

  const auto opened = Open(kRootId, "f", kWronly | kTrunc);
  ASSERT_EQ(opened.Outcome(), "ok");
  const pbrpc::openResponse& o = opened.response;
  EXPECT_EQ(o.stat().file_id(), g);
  // Answered as cut to nothing, as a file without underlays is; recorded
  // as it was until the cut's report.
  EXPECT_EQ(o.stat().posix_attrs().size(), 0);
  EXPECT_EQ(o.stat().system_attrs().read_through_limit(), 0);
  ASSERT_EQ(o.underlay_stat_size(), 1);
  EXPECT_EQ(GetAttr(g).response.stat().system_attrs().read_through_limit(),
            8192);
  EXPECT_EQ(o.stat().system_attrs().truncate_epoch(), 0);
  EXPECT_EQ(o.issued_truncate_epoch(), 1);
  EXPECT_EQ(o.file_storage_descriptor().access_capability().access_mode(),
            FileAccessCapability::READ_WRITE);
  // A second truncating open before the cut gets an epoch of its own, and
  // so does an ftruncate (below).
  EXPECT_EQ(
      Open(kRootId, "f", kWronly | kTrunc).response.issued_truncate_epoch(), 2);

  struct Report {
    const char* what;
    bool truncating_open_first;
    int64_t size;
    int64_t epoch;
    int64_t limit;
  };
  for (const Report& r : std::vector<Report>{
           {"a late report of the old epoch", false, 8192, 0, 8192},
           {"the cut", false, 3000, 2, 3000},
           {"a write after it", false, 5000, 2, 3000},
           {"a cut that grows the file", true, 9000, 3, 3000},
       }) {
    if (r.truncating_open_first) {
      EXPECT_EQ(
          Open(kRootId, "f", kWronly | kTrunc).response.issued_truncate_epoch(),
          r.epoch)
          << r.what;
    }
    const auto answer = ReportSize(cap, r.size, r.epoch);
    ASSERT_EQ(answer.Outcome(), "ok") << r.what;
    EXPECT_EQ(answer.response.read_through_limit(), r.limit) << r.what;
    EXPECT_EQ(GetAttr(g).response.stat().system_attrs().read_through_limit(),
              r.limit)
        << r.what;
  }
  EXPECT_EQ(GetAttr(g).response.stat().posix_attrs().size(), 9000);

  pbrpc::FTruncateRequest truncate;
  *truncate.mutable_access_capability() = cap;
  truncate.set_new_file_size(100);
  Open(kRootId, "f", kWronly | kTrunc);  // issues epoch 4
  const auto cut =
      client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, truncate);
  ASSERT_EQ(cut.Outcome(), "ok");
  EXPECT_EQ(cut.response.truncate_epoch(), 5);
  EXPECT_EQ(ReportSize(cap, 100, 5).response.read_through_limit(), 100);
}

// A truncating open's request has no size: it leaves the frozen file on
// its version, to be reopened for writing, and cuts nothing. Only a
// truncation that confirms the freeze cuts, in a new overlay whose
// read-through limit keeps the frozen bytes below the cut; one that does
// not confirm is refused as frozen, a later confirmation finds the overlay.
TEST_F(MetadataSnapshotsTest,
       TruncatingOpenOfAFrozenFileAwaitsTheConfirmedCut) {
  const int64_t f = SizedFile(8192);
  // A writer that holds the file open across the snapshot.
  const auto writer = Open(kRootId, "f", kRdwr);
  ASSERT_EQ(writer.Outcome(), "ok");
  service_->TakeSnapshot("v", "s1");
  const auto opened = Open(kRootId, "f", kWronly | kTrunc);
  ASSERT_EQ(opened.Outcome(), "ok");
  const pbrpc::openResponse& o = opened.response;
  EXPECT_EQ(o.stat().file_id(), f);
  EXPECT_EQ(o.stat().posix_attrs().size(), 8192);
  EXPECT_TRUE(o.stat().system_attrs().frozen());
  EXPECT_EQ(o.issued_truncate_epoch(), 1);
  EXPECT_EQ(o.file_storage_descriptor().access_capability().access_mode(),
            FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE);
  EXPECT_EQ(GetAttr(f).response.stat().system_attrs().truncate_epoch(), 0);

  struct Unconfirmed {
    const char* holder;
    pbrpc::FileAccessCapability cap;
    const char* outcome;
  };
  const Unconfirmed refused[] = {
      {"reopen on write", o.file_storage_descriptor().access_capability(),
       "POSIX_ERROR_EACCES"},
      {"writer", writer.response.file_storage_descriptor().access_capability(),
       "FILE_IS_FROZEN"},
  };
  pbrpc::FTruncateRequest truncate;
  truncate.set_new_file_size(3000);
  for (const Unconfirmed& c : refused) {
    *truncate.mutable_access_capability() = c.cap;
    EXPECT_EQ(client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, truncate)
                  .Outcome(),
              c.outcome)
        << c.holder;
  }
  EXPECT_EQ(GetAttr(f).response.stat().posix_attrs().size(), 8192);

  truncate.set_confirm_freeze_and_create_overlay(true);
  *truncate.mutable_access_capability() =
      o.file_storage_descriptor().access_capability();
  const auto cut =
      client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, truncate);
  ASSERT_EQ(cut.Outcome(), "ok") << cut.error.error_message();
  ASSERT_TRUE(cut.response.has_open_response());
  const pbrpc::openResponse& r = cut.response.open_response();
  const int64_t g = r.stat().file_id();
  EXPECT_NE(g, f);
  EXPECT_EQ(r.stat().posix_attrs().size(), 3000);
  EXPECT_EQ(r.stat().system_attrs().read_through_limit(), 3000);
  EXPECT_EQ(r.stat().system_attrs().truncate_epoch(),
            cut.response.truncate_epoch());
  EXPECT_EQ(r.file_storage_descriptor().access_capability().access_mode(),
            FileAccessCapability::READ_WRITE);
  ASSERT_EQ(r.underlay_stat_size(), 1);
  EXPECT_EQ(r.underlay_stat(0).file_id(), f);
  EXPECT_EQ(r.underlay_stat(0).posix_attrs().size(), 8192);
  ASSERT_EQ(r.links_size(), 1);
  EXPECT_EQ(r.links(0).file_name(), "f");
  EXPECT_EQ(Lookup(kRootId, "f").response.stat().file_id(), g);

  // The writer confirms too and cuts the same overlay further.
  *truncate.mutable_access_capability() =
      writer.response.file_storage_descriptor().access_capability();
  truncate.set_new_file_size(2000);
  const auto again =
      client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, truncate);
  ASSERT_EQ(again.Outcome(), "ok") << again.error.error_message();
  EXPECT_EQ(again.response.open_response().stat().file_id(), g);
  EXPECT_EQ(
      again.response.open_response().stat().system_attrs().read_through_limit(),
      2000);

  // Confirming the freeze of a version that is not frozen is refused.
  *truncate.mutable_access_capability() =
      r.file_storage_descriptor().access_capability();
  EXPECT_EQ(client_->Mrc<pbrpc::FTruncateResponse>(kFTruncateProc, truncate)
                .Outcome(),
            "POSIX_ERROR_EINVAL");
}

TEST_F(MetadataSnapshotsTest, SnapshotsSurviveARestart) {
  const int64_t f = SizedFile(100);
  const int64_t version = service_->TakeSnapshot("v", "s1");
  service_->Restart();
  client_->Reconnect();
  const auto directory = Lookup(kRootId, ".snapshots");
  ASSERT_EQ(directory.Outcome(), "ok");
  EXPECT_EQ(Lookup(directory.response.stat().file_id(), "s1")
                .response.stat()
                .snapshot_version(),
            version);
  EXPECT_EQ(Lookup(kRootId, "f", version).response.stat().file_id(), f);
  EXPECT_NE(Open(kRootId, "f", kRdwr).response.stat().file_id(), f);
}

}  // namespace
}  // namespace varnelo::cluster
