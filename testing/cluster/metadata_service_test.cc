// Copyright the libvarnelo authors.
//
// The test metadata service through its wire: requests framed by the raw
// client with the credentials of test users, answers compared with what a
// local POSIX file system answers.

#include "metadata_service.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file_capability.h"
#include "gtest/gtest.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "metadata_calls_for_testing.h"
#include "scoped_temp_dir.h"

namespace varnelo::cluster {
namespace {

using MetadataServiceTest = MetadataServiceFixture;

TEST_F(MetadataServiceTest, OpenAnswersTheWholeStorageDescriptor) {
  const auto created = Open(kRootId, "f", kCreat | kRdwr, 0640);
  ASSERT_EQ(created.Outcome(), "ok") << created.error.error_message();
  const pbrpc::openResponse& open = created.response;
  EXPECT_TRUE(open.file_was_created());
  EXPECT_EQ(open.parent_id(), kRootId);
  EXPECT_EQ(open.file_name(), "f");
  EXPECT_TRUE(open.has_effective_io_policy());
  const pbrpc::PosixAttributes& attrs = open.stat().posix_attrs();
  EXPECT_EQ(attrs.owner(), "alice");
  EXPECT_EQ(attrs.group(), "staff");
  EXPECT_EQ(attrs.mode(), 0100640);
  EXPECT_EQ(attrs.nlinks(), 1);
  EXPECT_EQ(attrs.mtime_s(), now_ms_ / 1000);
  const int64_t id = open.stat().file_id();
  EXPECT_GT(id, kRootId);

  const pbrpc::FileStorageDescriptor& fsd = open.file_storage_descriptor();
  const pbrpc::FileAccessCapability& cap = fsd.access_capability();
  EXPECT_EQ(cap.global_file_id(),
            std::string(kVolume) + ":" + std::to_string(id));
  EXPECT_EQ(cap.access_mode(), pbrpc::FileAccessCapability::READ_WRITE);
  EXPECT_GT(cap.global_expiration_timestamp_ms(), now_ms_);
  EXPECT_TRUE(SignatureHolds(kKey, cap));
  EXPECT_FALSE(SignatureHolds("another key", cap));
  EXPECT_EQ(fsd.replication_factor(), 3);
  EXPECT_EQ(fsd.on_disk_format().block_size_bytes(), 4096);
  ASSERT_EQ(fsd.file_layout().segment_size(), 1);
  const pbrpc::Segment& segment = fsd.file_layout().segment(0);
  EXPECT_EQ(segment.start_offset(), 0);
  EXPECT_GT(segment.length(), 0);
  ASSERT_EQ(segment.stripe_size(), 1);
  EXPECT_EQ(std::vector<int64_t>(segment.stripe(0).device_id().begin(),
                                 segment.stripe(0).device_id().end()),
            (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(cap.file_layout_version(), fsd.file_layout().version());

  // Opened again: not created, read-only capability, same layout.
  const auto again = OpenById(id, kRdonly);
  ASSERT_EQ(again.Outcome(), "ok");
  EXPECT_FALSE(again.response.file_was_created());
  EXPECT_EQ(again.response.file_storage_descriptor()
                .access_capability()
                .access_mode(),
            pbrpc::FileAccessCapability::READ_ONLY);
  ASSERT_EQ(again.response.links_size(), 1);
  EXPECT_EQ(again.response.links(0).file_name(), "f");
  EXPECT_EQ(Open(kRootId, "f", kCreat | kExcl | kRdwr).Outcome(),
            "POSIX_ERROR_EEXIST");
}

TEST_F(MetadataServiceTest, CodedVolumeOpensWithOneDevicePerStripe) {
  const auto created =
      Open(kRootId, "coded", kCreat | kRdwr, 0644, kAlice, kCodedVolume);
  ASSERT_EQ(created.Outcome(), "ok") << created.error.error_message();
  const pbrpc::FileStorageDescriptor& fsd =
      created.response.file_storage_descriptor();
  EXPECT_EQ(fsd.distribution().coding_method(),
            pbrpc::DistributionSchema::REED_SOLOMON);
  EXPECT_EQ(fsd.distribution().data_stripe_count(), 4);
  EXPECT_EQ(fsd.distribution().code_stripe_count(), 2);
  ASSERT_EQ(fsd.file_layout().segment_size(), 1);
  const pbrpc::Segment& segment = fsd.file_layout().segment(0);
  ASSERT_EQ(segment.stripe_size(), 6);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(segment.stripe(i).device_id_size(), 1);
    EXPECT_EQ(segment.stripe(i).device_id(0), i + 1);
  }
  EXPECT_EQ(segment.length() % (4 * (64 << 10)), 0);
  EXPECT_EQ(fsd.access_capability().global_file_id().rfind(kCodedVolume, 0),
            0u);
}

TEST_F(MetadataServiceTest, PermissionsFollowTheCaller) {
  const int64_t shared = Directory(kRootId, "shared", 0775);
  const int64_t file = Create(shared, "f", 0640);
  const int64_t sticky = Directory(kRootId, "sticky", 01777);
  Create(sticky, "alices", 0666);
  Directory(shared, "alices-dir", 0755);
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"group member reads",
       [&] { return OpenById(file, kRdonly, kBob).Outcome(); }, "ok"},
      {"group member may not write",
       [&] { return OpenById(file, kWronly, kBob).Outcome(); },
       "POSIX_ERROR_EACCES"},
      {"other may not read",
       [&] { return OpenById(file, kRdonly, kCarol).Outcome(); },
       "POSIX_ERROR_EACCES"},
      {"root reads anything",
       [&] { return OpenById(file, kRdwr, kRoot).Outcome(); }, "ok"},
      {"group member creates in a group-writable directory",
       [&] {
         return Open(shared, "bobs", kCreat | kRdwr, 0600, kBob).Outcome();
       },
       "ok"},
      {"other may not create there",
       [&] {
         return Open(shared, "carols", kCreat | kRdwr, 0600, kCarol).Outcome();
       },
       "POSIX_ERROR_EACCES"},
      {"other may not remove there",
       [&] { return Unlink(shared, "f", kCarol).Outcome(); },
       "POSIX_ERROR_EACCES"},
      {"sticky directory keeps alice's file from bob",
       [&] { return Unlink(sticky, "alices", kBob).Outcome(); },
       "POSIX_ERROR_EPERM"},
      {"a directory of alice is not moved by bob to another parent",
       [&] {
         return Rename(shared, "alices-dir", kRootId, "x", kBob).Outcome();
       },
       "POSIX_ERROR_EACCES"},
      {"sticky directory keeps it from a rename by bob",
       [&] { return Rename(sticky, "alices", sticky, "x", kBob).Outcome(); },
       "POSIX_ERROR_EPERM"},
      {"alice removes her own file",
       [&] { return Unlink(sticky, "alices", kAlice).Outcome(); }, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.outcome) << c.what;
  }
}

TEST_F(MetadataServiceTest, SetAttrChecksOwnershipAndUpdatesTimes) {
  const int64_t file = Create(kRootId, "f", 0644);
  auto set = [&](uint32_t to_set, const pbrpc::Stat& stat,
                 const TestUser& user) {
    pbrpc::SetAttrRequest request;
    request.set_volume_uuid(kVolume);
    request.set_file_or_directory_id(file);
    *request.mutable_stbuf() = stat;
    request.set_to_set(to_set);
    return client_->Posix<pbrpc::SetAttrResponse>(kSetAttrProc, request, user);
  };
  pbrpc::Stat stat;
  stat.mutable_posix_attrs()->set_mode(0600);
  stat.mutable_posix_attrs()->set_owner("bob");
  stat.mutable_posix_attrs()->set_group("guests");
  stat.mutable_posix_attrs()->set_mtime_s(1234);
  EXPECT_EQ(set(pbrpc::SETATTR_MODE, stat, kBob).Outcome(),
            "POSIX_ERROR_EPERM");
  EXPECT_EQ(set(pbrpc::SETATTR_UID, stat, kAlice).Outcome(),
            "POSIX_ERROR_EPERM");
  EXPECT_EQ(set(pbrpc::SETATTR_GID, stat, kAlice).Outcome(),
            "POSIX_ERROR_EPERM");
  now_ms_ += 5000;
  const auto chmod =
      set(pbrpc::SETATTR_MODE | pbrpc::SETATTR_MTIME, stat, kAlice);
  ASSERT_EQ(chmod.Outcome(), "ok");
  EXPECT_EQ(chmod.response.stbuf().posix_attrs().mode(), 0100600);
  EXPECT_EQ(chmod.response.stbuf().posix_attrs().mtime_s(), 1234);
  EXPECT_EQ(chmod.response.stbuf().posix_attrs().ctime_s(), now_ms_ / 1000);
  EXPECT_TRUE(chmod.response.permissions_have_narrowed_for_user());
  EXPECT_EQ(set(pbrpc::SETATTR_UID | pbrpc::SETATTR_GID, stat, kRoot).Outcome(),
            "ok");
  EXPECT_EQ(Attrs(file).owner(), "bob");
  EXPECT_EQ(Attrs(file).group(), "guests");
}

TEST_F(MetadataServiceTest, ErrorsOfALocalFileSystem) {
  const int64_t dir = Directory(kRootId, "d");
  const int64_t sub = Directory(dir, "sub");
  Create(sub, "inner");
  const int64_t file = Create(kRootId, "f");
  Directory(kRootId, "empty");
  auto rmdir = [&](int64_t parent, const std::string& name) {
    pbrpc::RmdirRequest request;
    request.set_volume_uuid(kVolume);
    request.set_parent_id(parent);
    request.set_name(name);
    return client_->Posix<pbrpc::RmdirResponse>(kRmdirProc, request).Outcome();
  };
  auto readlink = [&](int64_t id) {
    pbrpc::ReadlinkRequest request;
    request.set_volume_uuid(kVolume);
    request.set_file_or_directory_id(id);
    return client_->Posix<pbrpc::ReadlinkResponse>(kReadlinkProc, request)
        .Outcome();
  };
  auto link = [&](int64_t id, int64_t parent, const std::string& name) {
    pbrpc::LinkRequest request;
    request.set_volume_uuid(kVolume);
    request.set_file_or_directory_id(id);
    request.set_new_parent_id(parent);
    request.set_new_name(name);
    return client_->Posix<pbrpc::LinkResponse>(kLinkProc, request).Outcome();
  };
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"open of a missing name",
       [&] { return Open(kRootId, "no", kRdwr).Outcome(); },
       "POSIX_ERROR_ENOENT"},
      {"open of a directory",
       [&] { return Open(kRootId, "d", kRdonly).Outcome(); },
       "POSIX_ERROR_EISDIR"},
      {"create below a file",
       [&] { return Open(file, "x", kCreat | kRdwr).Outcome(); },
       "POSIX_ERROR_ENOTDIR"},
      {"create with a slash",
       [&] { return Open(kRootId, "a/b", kCreat | kRdwr).Outcome(); },
       "POSIX_ERROR_EINVAL"},
      {"mkdir of a name that exists",
       [&] { return Mkdir(kRootId, "f").Outcome(); }, "POSIX_ERROR_EEXIST"},
      {"rmdir of a directory with entries", [&] { return rmdir(dir, "sub"); },
       "POSIX_ERROR_ENOTEMPTY"},
      {"rmdir of a file", [&] { return rmdir(kRootId, "f"); },
       "POSIX_ERROR_ENOTDIR"},
      {"rmdir of a missing name", [&] { return rmdir(kRootId, "no"); },
       "POSIX_ERROR_ENOENT"},
      {"unlink of a directory", [&] { return Unlink(kRootId, "d").Outcome(); },
       "POSIX_ERROR_EISDIR"},
      {"readlink of a file", [&] { return readlink(file); },
       "POSIX_ERROR_EINVAL"},
      {"link of a directory", [&] { return link(dir, kRootId, "d2"); },
       "POSIX_ERROR_EPERM"},
      {"link onto a name that exists", [&] { return link(file, kRootId, "d"); },
       "POSIX_ERROR_EEXIST"},
      {"rename of a directory over a file",
       [&] { return Rename(kRootId, "empty", kRootId, "f").Outcome(); },
       "POSIX_ERROR_ENOTDIR"},
      {"rename of a file over a directory",
       [&] { return Rename(kRootId, "f", kRootId, "empty").Outcome(); },
       "POSIX_ERROR_EISDIR"},
      {"rename of a directory over one with entries",
       [&] { return Rename(kRootId, "empty", kRootId, "d").Outcome(); },
       "POSIX_ERROR_ENOTEMPTY"},
      {"rename of a directory into itself",
       [&] { return Rename(kRootId, "d", sub, "d").Outcome(); },
       "POSIX_ERROR_EINVAL"},
      {"rename of a missing name",
       [&] { return Rename(kRootId, "no", kRootId, "x").Outcome(); },
       "POSIX_ERROR_ENOENT"},
      {"getAttr of an unknown id", [&] { return GetAttr(987654).Outcome(); },
       "POSIX_ERROR_ENOENT"},
      {"a volume nobody made",
       [&] {
         return Open(kRootId, "f", kRdonly, 0, kAlice, "uuid-none").Outcome();
       },
       "ENTITY_NOT_FOUND"},
      {"rmdir of the last directory level", [&] { return rmdir(sub, "inner"); },
       "POSIX_ERROR_ENOTDIR"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.outcome) << c.what;
  }
  // None of the refused calls changed anything.
  EXPECT_EQ(Names(kRootId), (std::vector<std::string>{".", "d", "empty", "f"}));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"..", ".", "sub"}));
}

TEST_F(MetadataServiceTest, LinkCountsTimesAndDirectorySizes) {
  const int64_t dir = Directory(kRootId, "d");
  EXPECT_EQ(Attrs(kRootId).nlinks(), 3);
  EXPECT_EQ(Attrs(dir).nlinks(), 2);
  Directory(dir, "sub");
  EXPECT_EQ(Attrs(dir).nlinks(), 3);
  now_ms_ += 7000;
  const int64_t file = Create(dir, "f");
  EXPECT_EQ(Attrs(dir).size(), 2);
  EXPECT_EQ(Attrs(dir).mtime_s(), now_ms_ / 1000);
  pbrpc::LinkRequest link;
  link.set_volume_uuid(kVolume);
  link.set_file_or_directory_id(file);
  link.set_new_parent_id(kRootId);
  link.set_new_name("g");
  const auto linked = client_->Posix<pbrpc::LinkResponse>(kLinkProc, link);
  ASSERT_EQ(linked.Outcome(), "ok");
  EXPECT_EQ(linked.response.stat().posix_attrs().nlinks(), 2);
  const auto unlinked = Unlink(dir, "f");
  ASSERT_EQ(unlinked.Outcome(), "ok");
  EXPECT_EQ(unlinked.response.stat().posix_attrs().nlinks(), 1);
  EXPECT_EQ(unlinked.response.timestamp_unlink_s(), now_ms_ / 1000);
  EXPECT_EQ(Attrs(file).nlinks(), 1);
  EXPECT_EQ(Attrs(dir).size(), 1);

  // A symlink and a special file.
  pbrpc::SymlinkRequest symlink;
  symlink.set_volume_uuid(kVolume);
  symlink.set_parent_id(dir);
  symlink.set_name("link");
  symlink.set_link("../g");
  const auto made =
      client_->Posix<pbrpc::SymlinkResponse>(kSymlinkProc, symlink);
  ASSERT_EQ(made.Outcome(), "ok");
  EXPECT_EQ(made.response.stat().posix_attrs().mode(), 0120777);
  EXPECT_EQ(made.response.stat().posix_attrs().size(), 4);
  pbrpc::ReadlinkRequest readlink;
  readlink.set_volume_uuid(kVolume);
  readlink.set_file_or_directory_id(made.response.stat().file_id());
  EXPECT_EQ(client_->Posix<pbrpc::ReadlinkResponse>(kReadlinkProc, readlink)
                .response.link_target_path(),
            "../g");
  pbrpc::CreateSpecialFileRequest fifo;
  fifo.set_volume_uuid(kVolume);
  fifo.set_parent_id(dir);
  fifo.set_name("fifo");
  fifo.set_mode(0010644);
  fifo.set_umask(022);
  const auto special = client_->Posix<pbrpc::CreateSpecialFileResponse>(
      kCreateSpecialFileProc, fifo);
  ASSERT_EQ(special.Outcome(), "ok");
  EXPECT_EQ(special.response.stat().posix_attrs().mode(), 0010644);
  fifo.set_name("device");
  fifo.set_mode(0020600);
  EXPECT_EQ(client_
                ->Posix<pbrpc::CreateSpecialFileResponse>(
                    kCreateSpecialFileProc, fifo)
                .Outcome(),
            "POSIX_ERROR_EPERM");
}

TEST_F(MetadataServiceTest, RenameOverAFileHandsItsIdToForget) {
  const int64_t source = Create(kRootId, "a");
  const int64_t target = Create(kRootId, "b");
  const auto renamed = Rename(kRootId, "a", kRootId, "b");
  ASSERT_EQ(renamed.Outcome(), "ok");
  EXPECT_EQ(renamed.response.stat().file_id(), source);
  EXPECT_EQ(renamed.response.target_file_id_to_forget(), target);
  EXPECT_FALSE(renamed.response.has_target_stat_after_rename());
  EXPECT_EQ(Names(kRootId), (std::vector<std::string>{".", "b"}));
  // The replaced file stays until it is forgotten: an open file can
  // still renew its capability.
  EXPECT_EQ(GetAttr(target).Outcome(), "ok");
  pbrpc::ForgetRequest forget;
  forget.set_volume_uuid(kVolume);
  forget.add_file_or_directory_id(target);
  forget.add_parent_id(kRootId);
  forget.add_name("b");
  const auto forgotten =
      client_->Posix<pbrpc::ForgetResponse>(kForgetEntryProc, forget);
  ASSERT_EQ(forgotten.Outcome(), "ok");
  ASSERT_EQ(forgotten.response.file_storage_descriptor_size(), 1);
  const auto& cap =
      forgotten.response.file_storage_descriptor(0).access_capability();
  EXPECT_TRUE(cap.file_deleted());
  EXPECT_TRUE(SignatureHolds(kKey, cap));
  EXPECT_EQ(GetAttr(target).Outcome(), "POSIX_ERROR_ENOENT");
  // Forgetting again, or a file that still has a name, hands nothing.
  forget.add_file_or_directory_id(source);
  EXPECT_EQ(client_->Posix<pbrpc::ForgetResponse>(kForgetEntryProc, forget)
                .response.file_storage_descriptor_size(),
            0);
}

TEST_F(MetadataServiceTest, RenameOverALinkedFileAndOverDirectories) {
  const int64_t source = Create(kRootId, "a");
  const int64_t target = Create(kRootId, "b");
  pbrpc::LinkRequest link;
  link.set_volume_uuid(kVolume);
  link.set_file_or_directory_id(target);
  link.set_new_parent_id(kRootId);
  link.set_new_name("c");
  ASSERT_EQ(client_->Posix<pbrpc::LinkResponse>(kLinkProc, link).Outcome(),
            "ok");
  const auto renamed = Rename(kRootId, "a", kRootId, "b");
  ASSERT_EQ(renamed.Outcome(), "ok");
  EXPECT_EQ(renamed.response.target_file_id_to_forget(), 0);
  EXPECT_EQ(renamed.response.target_stat_after_rename().posix_attrs().nlinks(),
            1);
  // Two names of one file: nothing changes.
  EXPECT_EQ(Rename(kRootId, "c", kRootId, "c").Outcome(), "ok");
  // A directory over an empty directory, into another parent.
  const int64_t d1 = Directory(kRootId, "d1");
  const int64_t d2 = Directory(kRootId, "d2");
  const int64_t moved = Directory(d1, "moved");
  Directory(d2, "empty");
  EXPECT_EQ(Attrs(d1).nlinks(), 3);
  const auto over = Rename(d1, "moved", d2, "empty");
  ASSERT_EQ(over.Outcome(), "ok");
  EXPECT_EQ(over.response.stat().file_id(), moved);
  EXPECT_EQ(Attrs(d1).nlinks(), 2);
  EXPECT_EQ(Attrs(d2).nlinks(), 3);
  EXPECT_EQ(Names(d2), (std::vector<std::string>{"..", ".", "empty"}));
  pbrpc::LookupRequest lookup;
  lookup.set_volume_uuid(kVolume);
  lookup.set_parent_id(moved);
  lookup.set_name("..");
  EXPECT_EQ(client_->Posix<pbrpc::LookupResponse>(kLookupEntryProc, lookup)
                .response.stat()
                .file_id(),
            d2);
  EXPECT_EQ(source, renamed.response.stat().file_id());
}

TEST_F(MetadataServiceTest, ReaddirPagesStablyUnderCreatesAndUnlinks) {
  constexpr int kNames = 10000;
  auto name_of = [](int i) {
    char name[16];
    snprintf(name, sizeof(name), "n%05d", i);
    return std::string(name);
  };
  const int64_t dir = Directory(kRootId, "big");
  pbrpc::CreateSpecialFileRequest make;
  make.set_volume_uuid(kVolume);
  make.set_parent_id(dir);
  make.set_mode(0100644);
  for (int i = 0; i < kNames; i += 2) {
    make.set_name(name_of(i));
    ASSERT_EQ(client_
                  ->Posix<pbrpc::CreateSpecialFileResponse>(
                      kCreateSpecialFileProc, make)
                  .Outcome(),
              "ok");
  }
  // Page by page; between pages an odd name is created before and after
  // the cursor and an even name is unlinked before and after it.
  std::map<std::string, int> seen;
  std::set<std::string> created_later;
  std::set<std::string> unlinked;
  std::string cursor;
  int pages = 0;
  int next_odd = 1;
  do {
    const auto page = Readdir(dir, 700, cursor);
    ASSERT_EQ(page.Outcome(), "ok") << page.error.error_message();
    ASSERT_LE(page.response.entries_size(), 700);
    for (const auto& entry : page.response.entries()) {
      ++seen[entry.name()];
    }
    cursor = page.response.iteration_cursor();
    ++pages;
    if (cursor.empty() || page.response.entries_size() == 0) {
      break;
    }
    const std::string last = page.response.entries().rbegin()->name();
    for (const int i : {next_odd, kNames - next_odd}) {
      make.set_name(name_of(i));
      ASSERT_EQ(client_
                    ->Posix<pbrpc::CreateSpecialFileResponse>(
                        kCreateSpecialFileProc, make)
                    .Outcome(),
                "ok");
      created_later.insert(name_of(i));
    }
    for (const int i : {next_odd - 1, kNames - next_odd - 1}) {
      if (i >= 0 && Unlink(dir, name_of(i)).Outcome() == "ok") {
        unlinked.insert(name_of(i));
      }
    }
    next_odd += 50;
  } while (pages < 100);
  EXPECT_TRUE(cursor.empty());
  EXPECT_GT(pages, kNames / 2 / 700);
  auto times_seen = [&](const std::string& name) {
    const auto it = seen.find(name);
    return it == seen.end() ? 0 : it->second;
  };
  EXPECT_EQ(times_seen(".."), 1);
  EXPECT_EQ(times_seen("."), 1);
  for (int i = 0; i < kNames; ++i) {
    const std::string name = name_of(i);
    // Names there all along are seen once.
    if (i % 2 == 0 && unlinked.count(name) == 0) {
      EXPECT_EQ(times_seen(name), 1) << name;
    }
  }
  for (const auto& [name, count] : seen) {
    EXPECT_EQ(count, 1) << name;
  }
  // A name unlinked ahead of the cursor is not listed; a name created
  // behind the cursor is not listed, one created ahead of it is.
  EXPECT_EQ(times_seen(name_of(kNames - 2)), 0);
  EXPECT_EQ(times_seen(name_of(0)), 1);
  EXPECT_EQ(times_seen(name_of(1)), 0);
  EXPECT_EQ(times_seen(name_of(kNames - 1)), 1);
  EXPECT_FALSE(created_later.empty());
}

TEST_F(MetadataServiceTest, ReaddirCursorsAndStats) {
  const int64_t dir = Directory(kRootId, "d");
  Create(dir, "b");
  Create(dir, "a");
  const auto first = Readdir(dir, 1, "", false);
  ASSERT_EQ(first.Outcome(), "ok");
  ASSERT_EQ(first.response.entries_size(), 1);
  EXPECT_EQ(first.response.entries(0).name(), "..");
  EXPECT_EQ(first.response.entries(0).stbuf().file_id(), kRootId);
  EXPECT_EQ(first.response.entry_order(), pbrpc::ORDER_UNSIGNED);
  // Eight big-endian bytes of the directory id, then where to resume.
  std::string expected(8, '\0');
  expected[7] = static_cast<char>(dir);
  EXPECT_EQ(first.response.iteration_cursor(), expected + ".");
  const auto rest = Readdir(dir, 10, first.response.iteration_cursor(), false);
  ASSERT_EQ(rest.Outcome(), "ok");
  ASSERT_EQ(rest.response.entries_size(), 3);
  EXPECT_EQ(rest.response.entries(0).name(), ".");
  EXPECT_EQ(rest.response.entries(0).stbuf().file_id(), dir);
  EXPECT_EQ(rest.response.entries(1).name(), "a");
  EXPECT_EQ(rest.response.entries(2).name(), "b");
  EXPECT_EQ(rest.response.entries(2).stbuf().posix_attrs().mode(), 0100644);
  EXPECT_TRUE(rest.response.iteration_cursor().empty());
  // The stat filter leaves parts of each entry's stat out.
  pbrpc::ReaddirRequest filtered;
  filtered.set_volume_uuid(kVolume);
  filtered.set_directory_id(dir);
  filtered.mutable_stat_filter()->set_exclude_posix_attrs(true);
  filtered.mutable_stat_filter()->set_exclude_xattrs(true);
  const auto bare =
      client_->Posix<pbrpc::ReaddirResponse>(kReaddirProc, filtered);
  ASSERT_EQ(bare.Outcome(), "ok");
  ASSERT_EQ(bare.response.entries_size(), 4);
  EXPECT_FALSE(bare.response.entries(2).stbuf().has_posix_attrs());
  EXPECT_FALSE(bare.response.entries(2).stbuf().has_xattrs());
  EXPECT_GT(bare.response.entries(2).stbuf().file_id(), 0);
  EXPECT_TRUE(bare.response.entries(2).stbuf().has_system_attrs());
  // Resuming at an entry's name lists it again, as the client's
  // continuation inside a chunk asks.
  const auto at_b = Readdir(dir, 10, expected + "b");
  ASSERT_EQ(at_b.response.entries_size(), 1);
  EXPECT_EQ(at_b.response.entries(0).name(), "b");
  // A cursor of another directory, or without a name, is refused.
  EXPECT_EQ(Readdir(kRootId, 10, expected + "b").Outcome(),
            "POSIX_ERROR_EINVAL");
  EXPECT_EQ(Readdir(dir, 10, expected).Outcome(), "POSIX_ERROR_EINVAL");
  EXPECT_EQ(Readdir(Create(kRootId, "file"), 10).Outcome(),
            "POSIX_ERROR_ENOTDIR");
}

TEST_F(MetadataServiceTest, ExtendedAttributes) {
  const int64_t file = Create(kRootId, "f", 0644);
  auto set = [&](const std::string& name, const std::string& value,
                 uint32_t flags, const TestUser& user = kAlice) {
    pbrpc::SetXattrRequest request;
    request.set_volume_uuid(kVolume);
    request.set_file_or_directory_id(file);
    request.set_name(name);
    request.set_value(value);
    request.set_flags(flags);
    return client_->Posix<pbrpc::SetXattrResponse>(kSetXattrProc, request,
                                                   user);
  };
  auto get = [&](const std::string& name, const TestUser& user = kAlice) {
    pbrpc::GetXattrRequest request;
    request.set_volume_uuid(kVolume);
    request.set_file_or_directory_id(file);
    request.set_name(name);
    return client_->Posix<pbrpc::GetXattrResponse>(kGetXattrProc, request,
                                                   user);
  };
  auto remove = [&](const std::string& name) {
    pbrpc::RemoveXattrRequest request;
    request.set_volume_uuid(kVolume);
    request.set_file_or_directory_id(file);
    request.set_name(name);
    return client_->Posix<pbrpc::RemoveXattrResponse>(kRemoveXattrProc, request)
        .Outcome();
  };
  now_ms_ += 3000;
  const auto first = set("user.a", "1", 0);
  ASSERT_EQ(first.Outcome(), "ok");
  EXPECT_EQ(first.response.new_ctime_s(), now_ms_ / 1000);
  EXPECT_EQ(set("user.a", "2", pbrpc::XATTR_FLAGS_CREATE).Outcome(),
            "POSIX_ERROR_EEXIST");
  EXPECT_EQ(set("user.b", "2", pbrpc::XATTR_FLAGS_REPLACE).Outcome(),
            "POSIX_ERROR_ENODATA");
  EXPECT_EQ(set("user.a", "3", pbrpc::XATTR_FLAGS_REPLACE).Outcome(), "ok");
  EXPECT_EQ(set("user.c", "x", 0, kBob).Outcome(), "POSIX_ERROR_EACCES");
  EXPECT_EQ(get("user.a", kBob).response.value(), "3");
  EXPECT_EQ(get("user.none").Outcome(), "POSIX_ERROR_ENODATA");
  const auto product = get("varnelo.unknown");
  EXPECT_EQ(product.Outcome(), "ok");
  EXPECT_FALSE(product.response.has_value());
  pbrpc::SetXattrsRequest several;
  several.set_volume_uuid(kVolume);
  several.set_file_or_directory_id(file);
  for (const char* name : {"user.x", "user.y"}) {
    auto* item = several.add_key_value();
    item->set_name(name);
    item->set_value("");
  }
  ASSERT_EQ(client_->Posix<pbrpc::SetXattrResponse>(kSetXattrsProc, several)
                .Outcome(),
            "ok");
  // One item refused leaves the others unset too.
  several.mutable_key_value(0)->set_name("user.z");
  several.mutable_key_value(1)->set_flags(pbrpc::XATTR_FLAGS_CREATE);
  EXPECT_EQ(client_->Posix<pbrpc::SetXattrResponse>(kSetXattrsProc, several)
                .Outcome(),
            "POSIX_ERROR_EEXIST");
  pbrpc::ListXattrRequest list;
  list.set_volume_uuid(kVolume);
  list.set_file_or_directory_id(file);
  const auto listed =
      client_->Posix<pbrpc::ListXattrResponse>(kListXattrProc, list);
  ASSERT_EQ(listed.Outcome(), "ok");
  std::vector<std::string> names;
  for (const auto& xattr : listed.response.xattrs()) {
    names.push_back(xattr.name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"user.a", "user.x", "user.y"}));
  EXPECT_EQ(remove("user.x"), "ok");
  EXPECT_EQ(remove("user.x"), "POSIX_ERROR_ENODATA");
  // The stat carries them too, unless filtered out.
  EXPECT_EQ(GetAttr(file).response.stat().xattrs().xattrs_size(), 2);
}

TEST_F(MetadataServiceTest, AccessControlListsDecideAccess) {
  const int64_t file = Create(kRootId, "f", 0600);
  EXPECT_EQ(OpenById(file, kRdonly, kCarol).Outcome(), "POSIX_ERROR_EACCES");
  pbrpc::SetAclRequest set;
  set.set_volume_uuid(kVolume);
  set.set_file_or_directory_id(file);
  auto* deny = set.mutable_acl()->add_entries();
  deny->set_principal("bob");
  deny->set_type(pbrpc::AccessControlList::DENY);
  deny->set_permissions(pbrpc::AccessControlList::READ);
  auto* allow = set.mutable_acl()->add_entries();
  allow->set_principal("EVERYONE@");
  allow->set_type(pbrpc::AccessControlList::ALLOW);
  allow->set_permissions(pbrpc::AccessControlList::READ);
  EXPECT_EQ(
      client_->Posix<pbrpc::SetAclResponse>(kSetAclProc, set, kBob).Outcome(),
      "POSIX_ERROR_EPERM");
  ASSERT_EQ(client_->Posix<pbrpc::SetAclResponse>(kSetAclProc, set).Outcome(),
            "ok");
  EXPECT_EQ(OpenById(file, kRdonly, kCarol).Outcome(), "ok");
  EXPECT_EQ(OpenById(file, kRdonly, kBob).Outcome(), "POSIX_ERROR_EACCES");
  EXPECT_EQ(OpenById(file, kRdwr, kCarol).Outcome(), "POSIX_ERROR_EACCES");
  pbrpc::GetAclRequest get;
  get.set_volume_uuid(kVolume);
  get.set_file_or_directory_id(file);
  const auto acl = client_->Posix<pbrpc::GetAclResponse>(kGetAclProc, get);
  ASSERT_EQ(acl.Outcome(), "ok");
  ASSERT_EQ(acl.response.stat().acl().entries_size(), 2);
  EXPECT_EQ(acl.response.stat().acl().entries(0).principal(), "bob");
  pbrpc::AccessRequest access;
  access.set_volume_uuid(kVolume);
  access.set_file_or_directory_id(file);
  access.set_flags(pbrpc::ACCESS_FLAGS_R_OK);
  EXPECT_EQ(client_->Posix<pbrpc::AccessResponse>(kAccessProc, access, kCarol)
                .Outcome(),
            "ok");
  access.set_flags(pbrpc::ACCESS_FLAGS_W_OK);
  EXPECT_EQ(client_->Posix<pbrpc::AccessResponse>(kAccessProc, access, kCarol)
                .Outcome(),
            "POSIX_ERROR_EACCES");
}

TEST_F(MetadataServiceTest, LookupAndAccessAnswerForTheCaller) {
  const int64_t dir = Directory(kRootId, "d", 0750);
  const int64_t file = Create(dir, "f", 0640);
  Directory(kRootId, "sticky", 01777);
  const int64_t bobs =
      Create(Directory(kRootId, "open", 0777), "bobs", 0666, kBob);
  auto lookup = [&](int64_t parent, const std::string& name,
                    const TestUser& user) {
    pbrpc::LookupRequest request;
    request.set_volume_uuid(kVolume);
    request.set_parent_id(parent);
    request.set_name(name);
    const auto answer =
        client_->Posix<pbrpc::LookupResponse>(kLookupEntryProc, request, user);
    return answer.ok ? std::to_string(answer.response.stat().file_id())
                     : answer.Outcome();
  };
  auto access = [&](int64_t id, uint32_t flags, const TestUser& user) {
    pbrpc::AccessRequest request;
    request.set_volume_uuid(kVolume);
    request.set_file_or_directory_id(id);
    request.set_flags(flags);
    return client_->Posix<pbrpc::AccessResponse>(kAccessProc, request, user)
        .Outcome();
  };
  EXPECT_EQ(lookup(dir, "f", kAlice), std::to_string(file));
  EXPECT_EQ(lookup(dir, ".", kAlice), std::to_string(dir));
  EXPECT_EQ(lookup(dir, "..", kAlice), std::to_string(kRootId));
  EXPECT_EQ(lookup(dir, "f", kBob), std::to_string(file));
  EXPECT_EQ(lookup(dir, "f", kCarol), "POSIX_ERROR_EACCES");
  EXPECT_EQ(lookup(dir, "g", kAlice), "POSIX_ERROR_ENOENT");
  EXPECT_EQ(lookup(file, "x", kAlice), "POSIX_ERROR_ENOTDIR");
  struct Case {
    int64_t id;
    uint32_t flags;
    const TestUser& user;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {file, pbrpc::ACCESS_FLAGS_F_OK, kCarol, "ok"},
      {file, pbrpc::ACCESS_FLAGS_R_OK, kBob, "ok"},
      {file, pbrpc::ACCESS_FLAGS_R_OK | pbrpc::ACCESS_FLAGS_W_OK, kBob,
       "POSIX_ERROR_EACCES"},
      {file, pbrpc::ACCESS_FLAGS_X_OK, kRoot, "POSIX_ERROR_EACCES"},
      {dir, pbrpc::ACCESS_FLAGS_X_OK, kRoot, "ok"},
      {file, pbrpc::ACCESS_FLAGS_D_OK, kAlice, "ok"},
      {file, pbrpc::ACCESS_FLAGS_D_OK, kBob, "POSIX_ERROR_EACCES"},
      {bobs, pbrpc::ACCESS_FLAGS_D_OK, kCarol, "ok"},
      {kRootId, pbrpc::ACCESS_FLAGS_D_OK, kRoot, "POSIX_ERROR_EACCES"},
      {file, 0x40, kAlice, "POSIX_ERROR_EINVAL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(access(c.id, c.flags, c.user), c.outcome)
        << c.id << " " << c.flags << " " << c.user.name;
  }
}

TEST_F(MetadataServiceTest, NamespaceSurvivesARestart) {
  const int64_t dir = Directory(kRootId, "kept");
  const int64_t file = Create(dir, "f");
  pbrpc::SetXattrRequest xattr;
  xattr.set_volume_uuid(kVolume);
  xattr.set_file_or_directory_id(file);
  xattr.set_name("user.k");
  xattr.set_value("v");
  ASSERT_EQ(
      client_->Posix<pbrpc::SetXattrResponse>(kSetXattrProc, xattr).Outcome(),
      "ok");
  StopService();
  StartService();
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"..", ".", "f"}));
  pbrpc::GetXattrRequest get;
  get.set_volume_uuid(kVolume);
  get.set_file_or_directory_id(file);
  get.set_name("user.k");
  EXPECT_EQ(client_->Posix<pbrpc::GetXattrResponse>(kGetXattrProc, get)
                .response.value(),
            "v");
  // New ids do not reuse old ones.
  EXPECT_GT(Create(dir, "g"), file);
  service_->Restart();
  client_->Reconnect();
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"..", ".", "f", "g"}));
}

}  // namespace
}  // namespace varnelo::cluster
