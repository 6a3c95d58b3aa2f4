// Copyright the libvarnelo authors.
//
// The state file and its log: what a file wrote is what it reads back
// after a restart, however the updates went out.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "descriptor_cache.h"
#include "pending_blocks.h"
#include "gtest/gtest.h"
#include "scoped_temp_dir.h"
#include "stored_file.h"

namespace varnelo::cluster {
namespace stored_file_state_test {
namespace {

class StoredFileStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_.descriptors = &cache_;
    file_.path = dir_.File("f");
    file_.format = StoredFile::Format{4096, 4096};
  }

  // The coded state of object `object` becomes `id`, durably.
  void Commit(int64_t object, int64_t id) {
    file_.ec.present = true;
    file_.ec.dirty = (id % 2) != 0;
    file_.ec.commit_id = id;
    file_.ec.SetObjectCommitId(object, id);
    file_.PersistEc();
    file_.WriteState();
  }

  // The file as a restarted service reads it.
  std::unique_ptr<StoredFile> Reloaded() {
    auto reloaded = std::make_unique<StoredFile>();
    reloaded->descriptors = &cache_;
    reloaded->path = file_.path;
    reloaded->Load();
    return reloaded;
  }

  void ExpectSameAsReloaded(const std::string& when) {
    const std::unique_ptr<StoredFile> owned = Reloaded();
    const StoredFile& reloaded = *owned;
    EXPECT_EQ(reloaded.persisted_ec.object_commit_ids,
              file_.persisted_ec.object_commit_ids)
        << when;
    EXPECT_EQ(reloaded.persisted_ec.commit_id, file_.persisted_ec.commit_id)
        << when;
    EXPECT_EQ(reloaded.persisted_ec.dirty, file_.persisted_ec.dirty) << when;
    EXPECT_EQ(reloaded.persisted_size, file_.persisted_size) << when;
    EXPECT_EQ(reloaded.last_version, file_.last_version) << when;
    EXPECT_TRUE(reloaded.format == file_.format) << when;
  }

  int64_t LogLines() const {
    std::ifstream log(file_.path + "/state.log");
    int64_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }

  ScopedTempDir dir_;
  DescriptorCache cache_{16};
  StoredFile file_;
};

TEST_F(StoredFileStateTest, UpdatesAppendAndTheLogIsFoldedInOnceLong) {
  file_.persisted_size = 1000 * 4096;
  for (int64_t object = 0; object < 1000; ++object) {
    file_.ec.SetObjectCommitId(object, object + 1);
  }
  file_.PersistEc();
  file_.WriteState();
  ExpectSameAsReloaded("written whole");
  EXPECT_EQ(LogLines(), 0);

  // One commit appends its own lines, not the thousand objects'.
  Commit(7, 5000);
  EXPECT_GT(LogLines(), 0);
  EXPECT_LE(LogLines(), 5);
  ExpectSameAsReloaded("one commit");

  // Many commits: the log never outgrows the state file by much, and an
  // object dropped by a cut reads as gone.
  for (int64_t i = 0; i < 3000; ++i) {
    file_.NextVersion();
    Commit(i % 1000, 6000 + i);
  }
  EXPECT_LE(LogLines(), 1100);
  file_.DropEcObjectsFrom(500 * 4096);
  file_.WriteState();
  ExpectSameAsReloaded("many commits and a cut");
  EXPECT_EQ(Reloaded()->persisted_ec.object_commit_ids.size(), 500u);
}

TEST_F(StoredFileStateTest, ALogOfAnotherGenerationDoesNotCount) {
  Commit(0, 1);
  Commit(1, 2);
  const std::string log = file_.path + "/state.log";
  const std::string kept = dir_.File("old.log");
  std::filesystem::copy_file(log, kept);
  // Folded in: the state file names a new generation, and the log goes.
  // Should a crash keep the old log from going, it is not read.
  int64_t id = 3;
  do {
    Commit(2, id++);
  } while (std::filesystem::exists(log));
  std::filesystem::copy_file(kept, log);
  ExpectSameAsReloaded("a stale log");
  // The restarted file writes the state whole before it appends again.
  std::unique_ptr<StoredFile> restarted = Reloaded();
  for (int64_t object = 5; object < 8; ++object) {
    restarted->ec.SetObjectCommitId(object, object);
    restarted->PersistEc();
    restarted->WriteState();
    file_.ec.SetObjectCommitId(object, object);
    file_.PersistEc();
  }
  ExpectSameAsReloaded("updates after the restart");
}

TEST_F(StoredFileStateTest, AnUnfinishedLineDoesNotCountAndIsNotAppendedTo) {
  Commit(0, 1);
  Commit(3, 500);
  {
    std::ofstream append(file_.path + "/state.log", std::ios::app);
    append << "oci.3=9";
  }
  // The lines before it count, it does not.
  EXPECT_EQ(Reloaded()->persisted_ec.ObjectCommitId(3), 500);
  // The restarted file writes the state whole, so nothing joins the
  // unfinished line.
  std::unique_ptr<StoredFile> restarted = Reloaded();
  restarted->ec.SetObjectCommitId(4, 77);
  restarted->PersistEc();
  restarted->WriteState();
  file_.ec.SetObjectCommitId(4, 77);
  file_.PersistEc();
  ExpectSameAsReloaded("after an unfinished line");
}

// An object's data goes out before the state that names the version it
// carries: a process killed in between leaves a header newer than the
// state's last version, and the restarted file hands out no version
// again that it already gave.
TEST_F(StoredFileStateTest, AReloadTakesTheNewestOfStateAndObjectVersions) {
  SpareBlocks spare(1 << 20);
  file_.spare = &spare;
  const std::string data(4096, 'x');
  WriteEntry entry;
  entry.slot = data;
  entry.valid_end = 4096;
  entry.whole = true;
  for (const int64_t object : {0, 1}) {
    file_.PutBlocks(object, {entry}, BlockPut{});
  }
  file_.WriteOut();
  ExpectSameAsReloaded("written out");

  // Object 1 went out again at a later version, the state did not.
  const int64_t later = file_.last_version + 1000;
  {
    const int table = open(file_.TablePath(1).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(table, 0);
    ASSERT_EQ(pwrite(table, &later, sizeof(later), 8),
              static_cast<ssize_t>(sizeof(later)));
    close(table);
  }
  const std::unique_ptr<StoredFile> reloaded = Reloaded();
  EXPECT_EQ(reloaded->objects.at(1).version, later);
  EXPECT_EQ(reloaded->last_version, later);
}

}  // namespace
}  // namespace stored_file_state_test
}  // namespace varnelo::cluster
