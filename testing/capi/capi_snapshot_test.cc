// Copyright the libvarnelo authors.
//
// Snapshots through the C interface on the test cluster: a file written,
// the volume's snapshot taken, the file changed; then the live file reads
// back as changed and its older versions, through
// "/VOLUME/.snapshots/NAME/...", as they were when each snapshot was
// taken, and nothing through a snapshot path changes anything. The test
// sees the public header and links the library only; the cluster runs as
// a child process, taking each snapshot on its control input.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <varnelo/varnelo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "capi_layouts_for_testing.h"
#include "cluster_process.h"
#include "gtest/gtest.h"
#include "scoped_temp_dir.h"

namespace {

using varnelo::cluster::ClusterProcess;
using varnelo::cluster::ScopedTempDir;

constexpr int64_t kBlock = 4096;

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + seed * 7 + i / 4096) & 0xff);
  }
  return bytes;
}

using capi_testing::Same;

class SnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    metadata_dir_ = new ScopedTempDir();
    data_dir_ = new ScopedTempDir();
    cluster_ = new ClusterProcess(
        {"--registry", "--metadata-service=" + metadata_dir_->path(),
         "--data-service=1:" + data_dir_->path(), "--volume=snap:replicated=1",
         "--control-stdin"});
    ASSERT_EQ(CreateAdapter(), 0);
  }

  static int CreateAdapter() {
    const std::string registry =
        "127.0.0.1:" + std::to_string(cluster_->tcp_port());
    char no_status_page[] = "--no-statuspage-server";
    char no_pushes[] = "--no-metric-pushes";
    char* options[] = {no_status_page, no_pushes};
    return varnelo_create_adapter_with_options(registry.c_str(), 2, options);
  }

  static void TearDownTestSuite() {
    varnelo_destroy_adapter();
    delete cluster_;
    delete data_dir_;
    delete metadata_dir_;
  }

  static void Snapshot(const std::string& name) {
    cluster_->Control("metadata-snapshot snap " + name);
  }

  // Writes the pieces (offset, bytes) to the file and syncs it; creates it
  // when asked.
  static void Write(const std::string& path,
                    const std::vector<std::pair<int64_t, std::string>>& pieces,
                    bool create = false) {
    varnelo_fh* fh = create ? varnelo_create(path.c_str(), 0644)
                            : varnelo_open(path.c_str(), O_RDWR, 0);
    ASSERT_NE(fh, nullptr) << path << ": " << strerror(errno);
    for (const auto& [offset, bytes] : pieces) {
      EXPECT_EQ(varnelo_write(fh, bytes.data(), offset, bytes.size(), false),
                static_cast<ssize_t>(bytes.size()))
          << path << " at " << offset << ": " << strerror(errno);
    }
    EXPECT_EQ(varnelo_fsync(fh), 0) << strerror(errno);
    EXPECT_EQ(varnelo_close(fh), 0) << strerror(errno);
  }

  // The whole file as stat and a read through a new handle find it.
  static std::string Read(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(varnelo_getattr(path.c_str(), &st), 0)
        << path << ": " << strerror(errno);
    varnelo_fh* fh = varnelo_open(path.c_str(), O_RDONLY, 0);
    EXPECT_NE(fh, nullptr) << path << ": " << strerror(errno);
    if (fh == nullptr) {
      return "";
    }
    // One block more than stat says: a read must end at the size.
    std::string bytes(static_cast<size_t>(st.st_size + kBlock), '\0');
    const ssize_t n = varnelo_read(fh, bytes.data(), 0, bytes.size());
    EXPECT_EQ(n, st.st_size) << path << ": " << strerror(errno);
    EXPECT_EQ(varnelo_close(fh), 0);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }

  static ScopedTempDir* metadata_dir_;
  static ScopedTempDir* data_dir_;
  static ClusterProcess* cluster_;
};

ScopedTempDir* SnapshotTest::metadata_dir_ = nullptr;
ScopedTempDir* SnapshotTest::data_dir_ = nullptr;
ClusterProcess* SnapshotTest::cluster_ = nullptr;

// Partial blocks below the old size copy the old block up; whole blocks
// and bytes beyond it go straight to the new version; the snapshot keeps
// every old byte.
TEST_F(SnapshotTest, ChangesAfterASnapshotLeaveItsVersionAlone) {
  const std::string original = Pattern(3 * kBlock + 100, 1);
  Write("/snap/a", {{0, original}}, /*create=*/true);
  Snapshot("s1");

  const std::string inside = Pattern(100, 2);    // in block 1
  const std::string whole = Pattern(kBlock, 3);  // block 2
  const std::string tail = Pattern(50, 4);       // across the old end
  Write("/snap/a",
        {{5000, inside}, {2 * kBlock, whole}, {3 * kBlock + 80, tail}});
  std::string changed = original;
  changed.replace(5000, inside.size(), inside);
  changed.replace(2 * kBlock, whole.size(), whole);
  changed.resize(3 * kBlock + 130);
  changed.replace(3 * kBlock + 80, tail.size(), tail);

  EXPECT_TRUE(Same(Read("/snap/a"), changed));
  EXPECT_TRUE(Same(Read("/snap/.snapshots/s1/a"), original));

  // A second snapshot freezes the changed file over the first version.
  Snapshot("s2");
  const std::string again = Pattern(10, 5);
  Write("/snap/a", {{10, again}});
  std::string newest = changed;
  newest.replace(10, again.size(), again);
  EXPECT_TRUE(Same(Read("/snap/a"), newest));
  EXPECT_TRUE(Same(Read("/snap/.snapshots/s2/a"), changed));
  EXPECT_TRUE(Same(Read("/snap/.snapshots/s1/a"), original));

  std::set<std::string> names;
  varnelo_dh* dh = varnelo_opendir("/snap/.snapshots");
  ASSERT_NE(dh, nullptr) << strerror(errno);
  while (struct dirent* entry = varnelo_readdir(dh)) {
    names.insert(entry->d_name);
  }
  EXPECT_EQ(varnelo_closedir(dh), 0);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "s1", "s2"}));
}

// A truncation of the new version hides the older bytes beyond the cut,
// also when the file grows again, and keeps those below it; the snapshot
// keeps them all.
TEST_F(SnapshotTest, TruncationHidesTheOlderVersionBeyondTheCut) {
  const std::string original = Pattern(2 * kBlock, 6);
  Write("/snap/t", {{0, original}}, /*create=*/true);
  Snapshot("t1");
  varnelo_fh* fh = varnelo_open("/snap/t", O_RDWR, 0);
  ASSERT_NE(fh, nullptr) << strerror(errno);
  EXPECT_EQ(varnelo_ftruncate(fh, 3000), 0) << strerror(errno);
  EXPECT_EQ(varnelo_close(fh), 0);
  const std::string end = Pattern(10, 7);
  Write("/snap/t", {{2 * kBlock - 10, end}});
  std::string want = original.substr(0, 3000);
  want.resize(2 * kBlock - 10, '\0');
  want += end;
  EXPECT_TRUE(Same(Read("/snap/t"), want));
  EXPECT_TRUE(Same(Read("/snap/.snapshots/t1/t"), original));
}

// A handle that is open for writing when the snapshot is taken: what it
// writes afterwards goes to the file's new version, never into the
// snapshot, whether it is cached (the write-back finds the old version
// frozen) or direct (the write itself does), and whether the later write
// replaces part of an old block, a whole one or grows the file.
//
// A cluster of its own.
class SnapshotWriterTest : public SnapshotTest {};

TEST_F(SnapshotWriterTest, AWriterHeldOpenAcrossTheSnapshotLeavesItAlone) {
  struct Case {
    const char* name;
    int flags;
  };
  const Case cases[] = {{"cached", O_RDWR}, {"direct", O_RDWR | O_DIRECT}};
  unsigned seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/snap/held-") + c.name;
    const std::string snapshot = std::string("h-") + c.name;
    const std::string original = Pattern(2 * kBlock + 300, ++seed);
    Write(path, {}, /*create=*/true);
    varnelo_fh* fh = varnelo_open(path.c_str(), c.flags, 0);
    ASSERT_NE(fh, nullptr) << strerror(errno);
    ASSERT_EQ(varnelo_write(fh, original.data(), 0, original.size(), false),
              static_cast<ssize_t>(original.size()))
        << strerror(errno);
    ASSERT_EQ(varnelo_fsync(fh), 0) << strerror(errno);
    Snapshot(snapshot);

    const std::string inside = Pattern(100, ++seed);    // in block 0
    const std::string whole = Pattern(kBlock, ++seed);  // block 1
    const std::string tail = Pattern(500, ++seed);      // across the old end
    std::string changed = original;
    for (const auto& [offset, bytes] :
         std::vector<std::pair<int64_t, std::string>>{
             {1000, inside}, {kBlock, whole}, {2 * kBlock + 100, tail}}) {
      EXPECT_EQ(varnelo_write(fh, bytes.data(), offset, bytes.size(), false),
                static_cast<ssize_t>(bytes.size()))
          << "at " << offset << ": " << strerror(errno);
      changed.resize(std::max(changed.size(), offset + bytes.size()));
      changed.replace(offset, bytes.size(), bytes);
    }
    EXPECT_EQ(varnelo_fsync(fh), 0) << strerror(errno);
    EXPECT_EQ(varnelo_close(fh), 0) << strerror(errno);

    EXPECT_TRUE(Same(Read(path), changed));
    EXPECT_TRUE(Same(Read("/snap/.snapshots/" + snapshot + "/held-" + c.name),
                     original));
  }
}

// The same cut by path, without an open handle: the bytes below the cut
// stay those of the new version, read through the older one. A truncation
// by path is an open with O_TRUNC, whose request carries no size, and then
// a cut at the data services to the wanted size; the open leaves the
// frozen file on its version, the cut is refused as frozen, and the
// library's own truncation asks for the new version with the size.
TEST_F(SnapshotTest, TruncationByPathKeepsTheBytesBelowTheCut) {
  const std::string original = Pattern(2 * kBlock, 9);
  Write("/snap/p", {{0, original}}, /*create=*/true);
  Snapshot("p1");
  ASSERT_EQ(varnelo_truncate("/snap/p", 3000), 0) << strerror(errno);
  EXPECT_TRUE(Same(Read("/snap/p"), original.substr(0, 3000)));
  ASSERT_EQ(varnelo_truncate("/snap/p", kBlock + 100), 0) << strerror(errno);
  std::string want = original.substr(0, 3000);
  want.resize(kBlock + 100, '\0');
  EXPECT_TRUE(Same(Read("/snap/p"), want));
  EXPECT_TRUE(Same(Read("/snap/.snapshots/p1/p"), original));
}

// A cut by path of a version that is no longer frozen but still reads
// through to the older one (the file was opened for writing once after
// the snapshot): the open with O_TRUNC cannot tell the size, so the
// bytes below the cut still come from the older version, and a write
// beyond the cut in the same block keeps them.
TEST_F(SnapshotTest, TruncationByPathOfANewerVersionKeepsTheOlderBytes) {
  const std::string original = Pattern(2 * kBlock, 10);
  Write("/snap/n", {{0, original}}, /*create=*/true);
  Snapshot("n1");
  Write("/snap/n", {});
  ASSERT_EQ(varnelo_truncate("/snap/n", 3000), 0) << strerror(errno);
  EXPECT_TRUE(Same(Read("/snap/n"), original.substr(0, 3000)));
  const std::string beyond = Pattern(100, 13);
  Write("/snap/n", {{3500, beyond}});
  std::string want = original.substr(0, 3000);
  want.resize(3500, '\0');
  want += beyond;
  EXPECT_TRUE(Same(Read("/snap/n"), want));
  EXPECT_TRUE(Same(Read("/snap/.snapshots/n1/n"), original));
}

// Snapshots are found as soon as they are taken: neither a complete
// listing of the volume's root (which does not list ".snapshots") or of
// ".snapshots", nor a path of a snapshot that did not exist yet, leaves
// the library answering that they are absent.
TEST_F(SnapshotTest, ASnapshotTakenAfterAListingResolvesAtOnce) {
  const std::string original = Pattern(kBlock, 11);
  Write("/snap/l", {{0, original}}, /*create=*/true);
  Snapshot("l1");
  for (const char* directory : {"/snap/.snapshots", "/snap"}) {
    varnelo_dh* dh = varnelo_opendir(directory);
    ASSERT_NE(dh, nullptr) << directory << ": " << strerror(errno);
    while (varnelo_readdir(dh) != nullptr) {
    }
    EXPECT_EQ(varnelo_closedir(dh), 0);
  }
  struct stat st {};
  errno = 0;
  EXPECT_EQ(varnelo_getattr("/snap/.snapshots/l2/l", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  Snapshot("l2");
  Write("/snap/l", {{0, Pattern(10, 12)}});

  EXPECT_TRUE(Same(Read("/snap/.snapshots/l2/l"), original));
  EXPECT_TRUE(Same(Read("/snap/.snapshots/l1/l"), original));
}

// Nothing changes a snapshot: opens for writing and every change of the
// namespace are refused with EROFS, a read-only handle refuses writes.
TEST_F(SnapshotTest, SnapshotPathsAreReadOnly) {
  const std::string original = Pattern(kBlock, 8);
  Write("/snap/r", {{0, original}}, /*create=*/true);
  ASSERT_EQ(varnelo_mkdir("/snap/dir", 0755), 0);
  Snapshot("r1");
  const std::string s = "/snap/.snapshots/r1";

  struct Outcome {
    int result;
    int error;
  };
  auto outcome = [](int result) { return Outcome{result, errno}; };
  auto open_outcome = [](varnelo_fh* fh) {
    const int error = errno;
    if (fh != nullptr) {
      varnelo_close(fh);
    }
    return Outcome{fh == nullptr ? -1 : 0, error};
  };
  struct Case {
    const char* name;
    Outcome got;
  };
  errno = 0;
  const std::vector<Case> cases = {
      {"open read-write",
       open_outcome(varnelo_open((s + "/r").c_str(), O_RDWR, 0))},
      {"open write-only",
       open_outcome(varnelo_open((s + "/r").c_str(), O_WRONLY, 0))},
      {"open truncating",
       open_outcome(varnelo_open((s + "/r").c_str(), O_RDONLY | O_TRUNC, 0))},
      {"create", open_outcome(varnelo_create((s + "/new").c_str(), 0644))},
      {"truncate", outcome(varnelo_truncate((s + "/r").c_str(), 0))},
      {"unlink", outcome(varnelo_unlink((s + "/r").c_str()))},
      {"mkdir", outcome(varnelo_mkdir((s + "/d").c_str(), 0755))},
      {"rmdir", outcome(varnelo_rmdir((s + "/dir").c_str()))},
      {"chmod", outcome(varnelo_chmod((s + "/r").c_str(), 0600))},
      {"rename inside",
       outcome(varnelo_rename((s + "/r").c_str(), (s + "/q").c_str()))},
      {"setxattr",
       outcome(varnelo_setxattr((s + "/r").c_str(), "user.a", "b", 1, 0))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.result, -1) << c.name;
    EXPECT_EQ(c.got.error, EROFS) << c.name << ": " << strerror(c.got.error);
  }

  varnelo_fh* fh = varnelo_open((s + "/r").c_str(), O_RDONLY, 0);
  ASSERT_NE(fh, nullptr) << strerror(errno);
  errno = 0;
  EXPECT_EQ(varnelo_write(fh, "x", 0, 1, false), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(varnelo_ftruncate(fh, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(varnelo_close(fh), 0);

  EXPECT_TRUE(Same(Read(s + "/r"), original));
  EXPECT_TRUE(Same(Read("/snap/r"), original));
  struct stat st {};
  EXPECT_EQ(varnelo_getattr((s + "/dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  errno = 0;
  EXPECT_EQ(varnelo_getattr("/snap/.snapshots/none/r", &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Outcomes of calls, each with the errno it left.
struct Outcome {
  int result;
  int error;
};
Outcome OutcomeOf(int result) { return Outcome{result, errno}; }
Outcome OutcomeOfCreate(varnelo_fh* fh) {
  const int error = errno;
  if (fh != nullptr) {
    varnelo_close(fh);
  }
  return Outcome{fh == nullptr ? -1 : 0, error};
}

// Whether `path` exists, as getattr finds it.
bool Exists(const std::string& path) {
  struct stat st {};
  return varnelo_getattr(path.c_str(), &st) == 0;
}

// Nothing moves into or out of a snapshot, nor into, out of or over the
// snapshot directory: each is refused with EROFS and changes nothing,
// although the live directory and its snapshot share their id.
TEST_F(SnapshotTest, NothingMovesIntoOrOutOfTheSnapshotNamespace) {
  const std::string original = Pattern(kBlock + 10, 14);
  ASSERT_EQ(varnelo_mkdir("/snap/sr", 0755), 0) << strerror(errno);
  Write("/snap/sr/g", {{0, original}}, /*create=*/true);
  Snapshot("sr1");
  const std::string s = "/snap/.snapshots/sr1";

  struct Case {
    const char* name;
    Outcome got;
  };
  const std::vector<Case> cases = {
      {"rename into a snapshot",
       OutcomeOf(varnelo_rename("/snap/sr/g", (s + "/sr/g2").c_str()))},
      {"rename out of a snapshot",
       OutcomeOf(varnelo_rename((s + "/sr/g").c_str(), "/snap/sr/g3"))},
      {"rename into the snapshot directory",
       OutcomeOf(varnelo_rename("/snap/sr/g", "/snap/.snapshots/g4"))},
      {"rename over the snapshot directory",
       OutcomeOf(varnelo_rename("/snap/sr/g", "/snap/.snapshots"))},
      {"rename of the snapshot directory",
       OutcomeOf(varnelo_rename("/snap/.snapshots", "/snap/sr/moved"))},
      {"rename of a snapshot",
       OutcomeOf(varnelo_rename(s.c_str(), "/snap/.snapshots/sr2"))},
      {"rename of a snapshot out",
       OutcomeOf(varnelo_rename(s.c_str(), "/snap/sr/sr1"))},
      {"link into a snapshot",
       OutcomeOf(varnelo_link("/snap/sr/g", (s + "/sr/h").c_str()))},
      {"link out of a snapshot",
       OutcomeOf(varnelo_link((s + "/sr/g").c_str(), "/snap/sr/h2"))},
      {"link into the snapshot directory",
       OutcomeOf(varnelo_link("/snap/sr/g", "/snap/.snapshots/h3"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.result, -1) << c.name;
    EXPECT_EQ(c.got.error, EROFS) << c.name << ": " << strerror(c.got.error);
  }
  // Below the root a directory of that name is an ordinary one.
  ASSERT_EQ(varnelo_mkdir("/snap/sr/.snapshots", 0755), 0) << strerror(errno);
  EXPECT_EQ(varnelo_rename("/snap/sr/g", "/snap/sr/.snapshots/g"), 0)
      << strerror(errno);
  EXPECT_EQ(varnelo_rename("/snap/sr/.snapshots/g", "/snap/sr/g"), 0)
      << strerror(errno);

  for (const char* name : {"g2", "g3", "h", "h2", "moved", "sr1"}) {
    EXPECT_FALSE(Exists(std::string("/snap/sr/") + name)) << name;
  }
  EXPECT_TRUE(Same(Read("/snap/sr/g"), original));
  EXPECT_TRUE(Same(Read(s + "/sr/g"), original));
  struct stat st {};
  ASSERT_EQ(varnelo_getattr("/snap/sr/g", &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(varnelo_getattr("/snap/.snapshots", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::set<std::string> names;
  varnelo_dh* dh = varnelo_opendir("/snap/.snapshots");
  ASSERT_NE(dh, nullptr) << strerror(errno);
  while (struct dirent* entry = varnelo_readdir(dh)) {
    names.insert(entry->d_name);
  }
  EXPECT_EQ(varnelo_closedir(dh), 0);
  EXPECT_EQ(names.count("sr1"), 1u);
  for (const char* name : {"g4", "sr2", "h3"}) {
    EXPECT_EQ(names.count(name), 0u) << name;
  }
}

// The name ".snapshots" in a volume's root belongs to the snapshot
// directory, also before the first snapshot: nothing else may take it,
// or it would hide every snapshot; and no entry is made in the snapshot
// directory. A cluster of its own, whose volume has no snapshot yet.
class SnapshotDirectoryNameTest : public SnapshotTest {};

TEST_F(SnapshotDirectoryNameTest, NothingElseTakesTheName) {
  const std::string original = Pattern(100, 15);
  Write("/snap/f", {{0, original}}, /*create=*/true);
  ASSERT_EQ(varnelo_mkdir("/snap/sub", 0755), 0) << strerror(errno);

  struct Case {
    const char* name;
    std::function<Outcome()> call;
  };
  const std::vector<Case> cases = {
      {"create",
       [] {
         return OutcomeOfCreate(varnelo_create("/snap/.snapshots", 0644));
       }},
      {"open with O_CREAT",
       [] {
         return OutcomeOfCreate(
             varnelo_open("/snap/.snapshots", O_RDWR | O_CREAT, 0644));
       }},
      {"mkdir",
       [] { return OutcomeOf(varnelo_mkdir("/snap/.snapshots", 0755)); }},
      {"symlink",
       [] { return OutcomeOf(varnelo_symlink("f", "/snap/.snapshots")); }},
      {"link",
       [] { return OutcomeOf(varnelo_link("/snap/f", "/snap/.snapshots")); }},
      {"rename",
       [] {
         return OutcomeOf(varnelo_rename("/snap/sub", "/snap/.snapshots/"));
       }},
  };
  // Before the volume's first snapshot and after it.
  for (const bool snapshot_taken : {false, true}) {
    SCOPED_TRACE(snapshot_taken ? "after a snapshot" : "before any snapshot");
    for (const Case& c : cases) {
      errno = 0;
      const Outcome got = c.call();
      EXPECT_EQ(got.result, -1) << c.name;
      EXPECT_EQ(got.error, EROFS) << c.name << ": " << strerror(got.error);
      EXPECT_EQ(Exists("/snap/.snapshots"), snapshot_taken) << c.name;
    }
    if (!snapshot_taken) {
      Snapshot("n1");
    }
  }
  // Nor does anything new enter the snapshot directory.
  const std::vector<Case> entries = {
      {"mkdir",
       [] { return OutcomeOf(varnelo_mkdir("/snap/.snapshots/d", 0755)); }},
      {"symlink",
       [] { return OutcomeOf(varnelo_symlink("n1", "/snap/.snapshots/l")); }},
      {"create",
       [] {
         return OutcomeOfCreate(varnelo_create("/snap/.snapshots/c", 0644));
       }},
  };
  for (const Case& c : entries) {
    errno = 0;
    const Outcome got = c.call();
    EXPECT_EQ(got.result, -1) << c.name;
    EXPECT_EQ(got.error, EROFS) << c.name << ": " << strerror(got.error);
  }
  for (const char* name : {"d", "l", "c"}) {
    EXPECT_FALSE(Exists(std::string("/snap/.snapshots/") + name)) << name;
  }

  EXPECT_TRUE(Exists("/snap/sub"));
  EXPECT_TRUE(Same(Read("/snap/.snapshots/n1/f"), original));
  EXPECT_TRUE(Same(Read("/snap/f"), original));
  struct stat st {};
  ASSERT_EQ(varnelo_getattr("/snap/.snapshots/n1/sub", &st), 0)
      << strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The same file on every layout, written after a snapshot through a new
// handle: the live file reads back the new bytes where they were written
// and the old ones around them, through the cache and directly from the
// data services, and the snapshot keeps the old ones. The writes land
// inside an object, across two objects of one coded row and twice in the
// next row, each below the read-through limit, so the partial blocks at
// their ends are copied up from the frozen version first. A cluster of its own
// with a volume of each layout.
class SnapshotLayoutsTest : public SnapshotTest {
 protected:
  static void SetUpTestSuite() {
    metadata_dir_ = new ScopedTempDir();
    data_dir_ = new ScopedTempDir();
    std::vector<std::string> flags = {
        "--registry", "--metadata-service=" + metadata_dir_->path(),
        "--control-stdin"};
    for (int id = 1; id <= 3; ++id) {
      flags.push_back("--data-service=" + std::to_string(id) + ":" +
                      data_dir_->path());
    }
    for (const Layout& layout : kLayouts) {
      flags.push_back(std::string("--volume=") + layout.volume + ":" +
                      layout.layout);
    }
    cluster_ = new ClusterProcess(flags);
    ASSERT_EQ(CreateAdapter(), 0);
  }

  // The whole file, read at once through a new handle opened with `flags`.
  static std::string ReadWith(const std::string& path, int flags, size_t size) {
    varnelo_fh* fh = varnelo_open(path.c_str(), flags, 0);
    EXPECT_NE(fh, nullptr) << path << ": " << strerror(errno);
    if (fh == nullptr) {
      return "";
    }
    std::string bytes(size + kBlock, '\0');
    const ssize_t n = varnelo_read(fh, bytes.data(), 0, bytes.size());
    EXPECT_EQ(n, static_cast<ssize_t>(size)) << path << ": " << strerror(errno);
    EXPECT_EQ(varnelo_close(fh), 0);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }

  struct Layout {
    const char* volume;
    const char* layout;
  };
  static constexpr Layout kLayouts[] = {
      {"rep", "replicated=1"},
      {"str", "striped=3,object=65536"},
      {"ec", "rs=2+1,object=65536"},
      {"enc", "replicated=1,encrypted=1"},
  };
};

TEST_F(SnapshotLayoutsTest, WritesAfterTheSnapshotReadBackOnEveryLayout) {
  const std::vector<std::pair<int64_t, size_t>> writes = {
      {70000, 5000}, {60000, 10000}, {140000, 3000}, {146500, 3000}};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.layout);
    const std::string volume = std::string("/") + layout.volume;
    const std::string original = Pattern(150000, 30);
    Write(volume + "/f", {{0, original}}, /*create=*/true);
    cluster_->Control(std::string("metadata-snapshot ") + layout.volume +
                      " s1");
    EXPECT_TRUE(Same(Read(volume + "/f"), original));

    std::string live = original;
    unsigned seed = 31;
    for (const auto& [offset, size] : writes) {
      SCOPED_TRACE(offset);
      const std::string changed = Pattern(size, seed++);
      Write(volume + "/f", {{offset, changed}});
      live.resize(std::max(live.size(), offset + size));
      live.replace(offset, size, changed);
      EXPECT_TRUE(Same(Read(volume + "/f"), live));
    }
    EXPECT_TRUE(
        Same(ReadWith(volume + "/f", O_RDONLY | O_DIRECT, live.size()), live));
    EXPECT_TRUE(Same(Read(volume + "/.snapshots/s1/f"), original));
    EXPECT_TRUE(Same(ReadWith(volume + "/.snapshots/s1/f", O_RDONLY | O_DIRECT,
                              original.size()),
                     original));
  }
}

}  // namespace
