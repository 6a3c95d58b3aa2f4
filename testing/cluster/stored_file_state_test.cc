// Copyright the libvarnelo authors.
//
// The state file and its log: what a file wrote is what it reads back
// after a restart, however the updates went out.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data_store.h"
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
    // The header's version, behind the object's data.
    const int table = open(file_.ObjectPath(1).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(table, 0);
    ASSERT_EQ(
        pwrite(table, &later, sizeof(later), file_.format->object_size + 8),
        static_cast<ssize_t>(sizeof(later)));
    close(table);
  }
  const std::unique_ptr<StoredFile> reloaded = Reloaded();
  EXPECT_EQ(reloaded->objects.at(1).version, later);
  EXPECT_EQ(reloaded->last_version, later);
}

// What an object's file holds, data and block table, as a read sees it:
// from the tables kept in memory since the write-out that made or changed
// them, and from the disk alone after a restart.
class StoredObjectTest : public StoredFileStateTest {
 protected:
  static constexpr int32_t kBs = 1024;
  static constexpr int64_t kOs = 4 * kBs;

  void SetUp() override {
    StoredFileStateTest::SetUp();
    file_.format = StoredFile::Format{kBs, kOs};
    file_.spare = &spare_;
  }

  // Puts whole blocks of `fill` (or, with `valid` below kBs, that many
  // bytes of it) and deallocations into the object's pending blocks.
  void Put(int64_t object, const std::vector<int32_t>& blocks, char fill,
           int64_t valid = kBs, const std::vector<int32_t>& deallocated = {}) {
    bytes_.emplace_back(static_cast<size_t>(valid), fill);
    std::vector<WriteEntry> entries;
    std::vector<int32_t> all = blocks;
    all.insert(all.end(), deallocated.begin(), deallocated.end());
    std::sort(all.begin(), all.end());
    for (const int32_t block : all) {
      WriteEntry entry;
      entry.block = block;
      entry.deallocate =
          std::count(deallocated.begin(), deallocated.end(), block) > 0;
      if (!entry.deallocate) {
        entry.slot = bytes_.back();
        entry.valid_end = valid;
        entry.whole = valid == kBs;
      }
      entries.push_back(entry);
    }
    file_.PutBlocks(object, entries, BlockPut{});
  }

  // The blocks of the first `objects` objects as `file` reads them:
  // flags, checksum, length and version of each, and its data.
  static std::vector<std::string> Blocks(StoredFile* file, int64_t objects) {
    std::vector<std::string> out;
    for (int64_t object = 0; object < objects; ++object) {
      std::string span;
      for (const StoredFile::StoredBlock& block :
           file->ViewBlocks(object, 0, kOs / kBs, &span)) {
        const BlockRecord& r = block.record;
        out.push_back(std::to_string(r.flags) + "/" + std::to_string(r.crc) +
                      "/" + std::to_string(r.length) + "/" +
                      std::to_string(r.version) + "/" +
                      std::string(block.data));
      }
    }
    return out;
  }

  void ExpectReloadedReadsTheSame(const std::string& when) {
    const std::vector<std::string> kept = Blocks(&file_, 4);
    std::unique_ptr<StoredFile> reloaded = Reloaded();
    reloaded->spare = &spare_;
    EXPECT_EQ(Blocks(reloaded.get(), 4), kept) << when;
  }

  SpareBlocks spare_{1 << 20};
  std::deque<std::string> bytes_;
};

TEST_F(StoredObjectTest, TablesKeptSinceAWriteOutReadAsTheDiskHoldsThem) {
  // A whole object (data and table in one write), a run in the middle, a
  // deallocation and a short block, an object never written.
  Put(0, {0, 1, 2, 3}, 'a');
  Put(1, {1, 2}, 'b');
  Put(2, {0}, 'c');
  Put(2, {2}, 'd', 100, {1});
  file_.WriteOut();
  const std::vector<std::string> first = Blocks(&file_, 4);
  EXPECT_EQ(first[0].substr(first[0].size() - kBs), std::string(kBs, 'a'));
  EXPECT_EQ(first[4].substr(0, 2), "0/");  // object 1, block 0: never
  EXPECT_EQ(first[9].substr(0, 2), "2/");  // object 2, block 1: deallocated
  ExpectReloadedReadsTheSame("first write-out");

  // Written out again over what the tables hold: the kept ones take it.
  Put(1, {0, 3}, 'e');
  Put(0, {3}, 'f', 10);
  Put(3, {3}, 'g');
  file_.WriteOut();
  EXPECT_NE(Blocks(&file_, 4), first);
  ExpectReloadedReadsTheSame("second write-out");

  // Cut inside object 1's second block: its table and data end there,
  // the objects behind are gone, block 1 keeps its first 100 bytes.
  file_.Cut(kOs + kBs + 100);
  const std::vector<std::string> cut = Blocks(&file_, 4);
  for (const size_t gone : {6, 7, 8, 12, 15}) {
    EXPECT_EQ(cut[gone].substr(0, 2), "0/") << gone;
  }
  ExpectReloadedReadsTheSame("cut");
}

// Tables keep their objects' files as last opened, for as long as the
// cache keeps them: through a cache smaller than the objects, every read
// and write-out still reaches its own object's file.
TEST_F(StoredObjectTest, ObjectsOutnumberingTheCacheReadAsWritten) {
  DescriptorCache small(2);
  file_.descriptors = &small;
  const std::string fills = "abcdef";
  for (int round = 0; round < 2; ++round) {
    for (int64_t object = 0; object < 6; ++object) {
      Put(object, {static_cast<int32_t>(round)},
          fills[static_cast<size_t>(object)]);
    }
    file_.WriteOut();
    for (int64_t object = 5; object >= 0; --object) {
      std::string span;
      const std::vector<StoredFile::StoredBlock> blocks =
          file_.ViewBlocks(object, 0, 2, &span);
      for (int32_t block = 0; block <= round; ++block) {
        EXPECT_EQ(blocks[static_cast<size_t>(block)].data,
                  std::string(kBs, fills[static_cast<size_t>(object)]))
            << round << " " << object << " " << block;
      }
    }
    EXPECT_LE(small.size(), 2u);
  }
}

// The object files are the store's own, but a crash or a broken disk may
// leave anything in them: a reload takes what it can and reads the rest
// as never written.
TEST_F(StoredObjectTest, DamagedObjectFilesReadAsHoles) {
  Put(0, {0, 1, 2, 3}, 'a');
  Put(1, {0, 1, 2, 3}, 'b');
  Put(2, {0, 1, 2, 3}, 'c');
  file_.WriteOut();
  const off_t table = kOs + kObjectHeaderSize;
  struct Damage {
    int64_t object;
    off_t keep;        // bytes kept, -1: all
    off_t garbage_at;  // where records of all ones go, -1: none
  };
  const Damage damages[] = {
      {0, table + 32 + 7, -1},  // cut inside the second record
      {1, 0, -1},               // empty
      {2, -1, table},           // every flag, length -1, version -1
  };
  for (const Damage& d : damages) {
    const std::string path = file_.ObjectPath(d.object);
    if (d.keep >= 0) {
      ASSERT_EQ(truncate(path.c_str(), d.keep), 0);
    }
    if (d.garbage_at >= 0) {
      const std::string garbage(4 * 32, '\xff');
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), d.garbage_at),
                static_cast<ssize_t>(garbage.size()));
      close(fd);
    }
  }
  // Names that are no object's.
  for (const char* name : {"x.o", "-3.o", "99999999999999999999.o", ".o"}) {
    close(open((file_.path + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  // A name of an object that is no file.
  ASSERT_TRUE(std::filesystem::create_directory(file_.path + "/5.o"));
  std::unique_ptr<StoredFile> reloaded = Reloaded();
  reloaded->spare = &spare_;
  const std::vector<std::string> blocks = Blocks(reloaded.get(), 3);
  EXPECT_EQ(blocks[0].substr(blocks[0].size() - kBs), std::string(kBs, 'a'));
  for (const size_t hole : {1, 2, 3, 4, 5, 6, 7}) {
    EXPECT_EQ(blocks[hole].substr(0, 2), "0/") << hole;
  }
  // Whatever the records say, reading them answers or refuses.
  google::protobuf::RepeatedPtrField<osd::BlockMetadata> metadata;
  std::string data;
  std::atomic<int64_t> checksum_errors{0};
  ReadRange range;
  range.object = 2;
  range.length = kOs;
  range.verify_crc = true;
  EXPECT_THROW(reloaded->ReadBlocks(range, &metadata, &data, &checksum_errors),
               DataServiceError);
  range.verify_crc = false;
  metadata.Clear();
  reloaded->ReadBlocks(range, &metadata, &data, &checksum_errors);
  EXPECT_EQ(metadata.size(), 4);
  EXPECT_EQ(data.size(), static_cast<size_t>(kOs));
  EXPECT_EQ(reloaded->objects.size(), 3u);
}

// Coded commits as the store makes them (a coded write, then the update of
// the object's commit id, which writes the file out).
class StoredCommitTest : public StoredObjectTest {
 protected:
  void SetUp() override {
    StoredObjectTest::SetUp();
    file_.ec.present = true;
  }

  // The object's data and its commit id `id`, written out together.
  void CodedCommit(int64_t object, int64_t id) {
    Put(object, {0}, static_cast<char>('a' + id % 26));
    file_.ec.dirty = true;
    file_.ec.SetObjectCommitId(object, id);
    file_.Persist();
  }

  // The commit id alone, of an object whose data is out.
  void UpdateOnly(int64_t object, int64_t id) {
    file_.ec.SetObjectCommitId(object, id);
    file_.Persist();
  }

  std::string StateFiles() const {
    std::string all;
    for (const char* name : {"/state", "/state.log"}) {
      std::ifstream in(file_.path + name);
      all.append(std::istreambuf_iterator<char>(in), {});
      all += '|';
    }
    return all;
  }
};

TEST_F(StoredCommitTest, CommitsWriteTheObjectsAloneAndReloadAsMade) {
  for (int64_t object = 0; object < 3; ++object) {
    CodedCommit(object, 1);
  }
  ExpectSameAsReloaded("objects made");

  // Commits of objects of a dirty stripe of unchanged size change nothing
  // of the state: its files stay as they are, the headers hold the ids.
  const std::string state = StateFiles();
  for (int64_t id = 2; id < 40; ++id) {
    CodedCommit(id % 3, id);
  }
  EXPECT_EQ(StateFiles(), state);
  ExpectSameAsReloaded("commits only");

  // A header older than the log: the update of a commit id alone goes to
  // the log, and the object's header keeps its earlier id.
  UpdateOnly(1, 100);
  EXPECT_NE(StateFiles(), state);
  ExpectSameAsReloaded("an update alone");

  // Commits, then another change of the state: that write takes the ids
  // the headers hold as well, so that no header is needed any more.
  CodedCommit(0, 101);
  CodedCommit(2, 102);
  file_.ec.commit_id = 102;
  file_.ec.dirty = false;
  file_.Persist();
  ExpectSameAsReloaded("commits, then a clean state");
  for (int64_t object = 0; object < 3; ++object) {
    ASSERT_EQ(truncate(file_.ObjectPath(object).c_str(), kOs), 0);
  }
  const std::unique_ptr<StoredFile> headless = Reloaded();
  EXPECT_EQ(headless->persisted_ec.object_commit_ids,
            (std::vector<int64_t>{101, 100, 102}));

  // A restarted file goes on where the disk left it: its headers and
  // state writes keep their order, through a fold of the log into the
  // state file too.
  std::unique_ptr<StoredFile> restarted = Reloaded();
  restarted->spare = &spare_;
  const std::string data(kBs, 'r');
  WriteEntry entry;
  entry.block = 1;
  entry.slot = data;
  entry.valid_end = kBs;
  entry.whole = true;
  for (int64_t id = 200; id < 200 + 1100; ++id) {
    const int64_t object = id % 3;
    if (id % 5 != 0) {
      restarted->PutBlocks(object, {entry}, BlockPut{});
    }
    restarted->ec.SetObjectCommitId(object, id);
    restarted->ec.dirty = id % 7 != 0;
    restarted->Persist();
    const std::unique_ptr<StoredFile> again = Reloaded();
    ASSERT_EQ(again->persisted_ec.object_commit_ids,
              restarted->persisted_ec.object_commit_ids)
        << id;
    ASSERT_EQ(again->persisted_ec.dirty, restarted->persisted_ec.dirty) << id;
  }
  EXPECT_LT(LogLines(), 1100);
}

// Headers are the store's own, but a crash or a broken disk may leave
// anything in them: one that is not whole and intact, or that names
// numbers out of bounds, tells no commit id, and the state's stands.
TEST_F(StoredCommitTest, DamagedHeadersTellNoCommitId) {
  for (int64_t object = 0; object < 6; ++object) {
    CodedCommit(object, 5);  // each one grows the file: in the state
  }
  for (int64_t object = 0; object < 6; ++object) {
    CodedCommit(object, 7);  // in the headers alone
  }
  struct Damage {
    int64_t object;
    off_t keep;        // bytes kept, -1: all
    off_t garbage_at;  // where 4 bytes of all ones go, -1: none
  };
  const Damage damages[] = {
      {0, kOs + kObjectHeaderSize - 1, -1},  // cut inside the header
      {1, kOs, -1},                          // no header
      {2, -1, kOs + 17},                     // the commit id damaged
      {3, -1, kOs},                          // the magic damaged
      {4, -1, kOs + kObjectHeaderSize - 8},  // the checksum damaged
  };
  for (const Damage& d : damages) {
    const std::string path = file_.ObjectPath(d.object);
    if (d.keep >= 0) {
      ASSERT_EQ(truncate(path.c_str(), d.keep), 0);
    }
    if (d.garbage_at >= 0) {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "\xff\xff\xff\xff", 4, d.garbage_at), 4);
      close(fd);
    }
  }
  EXPECT_EQ(Reloaded()->persisted_ec.object_commit_ids,
            (std::vector<int64_t>{5, 5, 5, 5, 5, 7}));

  // Intact headers with numbers no store of ours writes.
  file_.ec.SetObjectCommitId(5, -3);
  Put(5, {0}, 'n');
  file_.Persist();  // a negative commit id
  EXPECT_EQ(Reloaded()->persisted_ec.ObjectCommitId(5), 5);
  file_.state_seq = std::numeric_limits<int64_t>::max() - 1;
  CodedCommit(5, 9);  // a sequence number near the largest
  std::unique_ptr<StoredFile> reloaded = Reloaded();
  EXPECT_EQ(reloaded->persisted_ec.ObjectCommitId(5), 5);
  // The reloaded file writes on without overflow, its state ahead of
  // every header it took.
  reloaded->spare = &spare_;
  reloaded->ec.SetObjectCommitId(4, 11);
  reloaded->Persist();
  EXPECT_EQ(Reloaded()->persisted_ec.object_commit_ids,
            (std::vector<int64_t>{5, 5, 5, 5, 11, 5}));
}

}  // namespace
}  // namespace stored_file_state_test
}  // namespace varnelo::cluster
