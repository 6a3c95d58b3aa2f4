// Copyright the libvarnelo authors.

#include "file_model.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

// Byte 0 was written as 'a' and synced, then as 'b' without a sync.
FileModel OldAndNew() {
  FileModel model(16);
  model.Write(0, "a", /*synced=*/false);
  model.Sync();
  model.Write(0, "b", /*synced=*/false);
  return model;
}

// Which values of byte 0 the model takes after each history: the oracle
// must neither let a lost synced write through nor fault a crash for
// losing what was never synced.
TEST(FileModelTest, WhatACrashMayTakeAway) {
  struct Case {
    const char* what;
    void (*history)(FileModel*);
    // Of 'a' (synced), 'b' (written since) and 'c'.
    std::string allowed;
  };
  for (const Case& c : {
           Case{"no crash: the last write", [](FileModel*) {}, "b"},
           Case{"crash before the sync: either",
                [](FileModel* m) { m->Crash(); }, "ab"},
           Case{"crash after the sync: the new",
                [](FileModel* m) {
                  m->Sync();
                  m->Crash();
                },
                "b"},
           Case{"a sync that succeeds after the crash vouches for the write",
                [](FileModel* m) {
                  m->Crash();
                  m->Sync();
                  m->Crash();
                },
                "b"},
           Case{"a sync that fails after the crash leaves it to chance",
                [](FileModel* m) {
                  m->Crash();
                  m->SyncFailed();
                  m->Sync();
                  m->Crash();
                },
                "ab"},
           Case{"a failed sync without a crash leaves it to chance too",
                [](FileModel* m) {
                  m->SyncFailed();
                  m->Sync();
                  m->Crash();
                },
                "ab"},
           Case{"unsynced after the vouching sync, then lost",
                [](FileModel* m) {
                  m->Crash();
                  m->Sync();
                  m->Write(0, "c", false);
                  m->Crash();
                },
                "bc"},
           Case{"written again after the crash: the newest",
                [](FileModel* m) {
                  m->Crash();
                  m->Write(0, "c", false);
                },
                "c"},
           Case{"the first sync after a reopen covers the last open's write",
                [](FileModel* m) {
                  m->Reopen();
                  m->Sync();
                  m->Crash();
                },
                "b"},
           Case{"a crash after a reopen: the new open cannot vouch for it",
                [](FileModel* m) {
                  m->Reopen();
                  m->Crash();
                  m->Sync();
                  m->Crash();
                },
                "ab"},
           Case{"a crash before a reopen: neither can it",
                [](FileModel* m) {
                  m->Crash();
                  m->Reopen();
                  m->Sync();
                  m->Crash();
                },
                "ab"},
           Case{"two unsynced writes, crash: any that was written",
                [](FileModel* m) {
                  m->Write(0, "c", false);
                  m->Crash();
                },
                "abc"},
           Case{"two unsynced writes, synced: the newest",
                [](FileModel* m) {
                  m->Write(0, "c", false);
                  m->Sync();
                  m->Crash();
                },
                "c"},
           Case{"a synced write is kept",
                [](FileModel* m) {
                  m->Write(0, "b", /*synced=*/true);
                  m->Crash();
                },
                "b"},
           // Two writers (0 wrote 'b'; each flushes before the other's turn):
           // only the sync of the one that lost a write-back can tell.
           Case{"another writer's sync after the crash cannot vouch for it",
                [](FileModel* m) {
                  m->Crash();
                  m->Sync(/*writer=*/1);
                  m->Crash();
                },
                "ab"},
           Case{"the writer's own sync still can after the other's",
                [](FileModel* m) {
                  m->Crash();
                  m->Sync(/*writer=*/1);
                  m->Sync(/*writer=*/0);
                  m->Crash();
                },
                "b"},
           Case{"nor can the first writer's for the other's write over it",
                [](FileModel* m) {
                  m->Write(0, "c", false, /*writer=*/1);
                  m->Crash();
                  m->Sync(/*writer=*/0);
                  m->Crash();
                },
                "abc"},
           Case{"another writer's failed sync leaves the writer's to it",
                [](FileModel* m) {
                  m->Crash();
                  m->SyncFailed(/*writer=*/1);
                  m->Reopen(/*writer=*/1);
                  m->Sync(/*writer=*/0);
                  m->Crash();
                },
                "b"},
           Case{
               "another writer's sync without a crash covers the flushed write",
               [](FileModel* m) {
                 m->Sync(/*writer=*/1);
                 m->Crash();
               },
               "b"},
       }) {
    SCOPED_TRACE(c.what);
    FileModel model = OldAndNew();
    c.history(&model);
    std::string allowed;
    for (char value : {'a', 'b', 'c'}) {
      if (model.Allows(0, value)) allowed += value;
    }
    EXPECT_EQ(allowed, c.allowed);
  }
}

// A crash may take the unsynced tail: reads and a reopened file's size
// may end anywhere from the synced size to the written one, and a size
// the model takes cuts what lay beyond it.
TEST(FileModelTest, SizesAfterACrash) {
  FileModel model(16);
  model.Write(0, "abcd", /*synced=*/false);
  model.Sync();
  model.Write(4, "efgh", /*synced=*/false);
  EXPECT_EQ(model.ReadCountBounds(2, 10), (std::pair<int64_t, int64_t>(6, 6)));
  model.Crash();
  EXPECT_EQ(model.ReadCountBounds(2, 10), (std::pair<int64_t, int64_t>(2, 6)));
  EXPECT_FALSE(model.AdoptSize(3)) << "below the synced size";
  EXPECT_FALSE(model.AdoptSize(9)) << "beyond anything written";
  EXPECT_TRUE(model.AdoptSize(6));
  EXPECT_EQ(model.ReadCountBounds(0, 16), (std::pair<int64_t, int64_t>(6, 6)));
  EXPECT_TRUE(model.Allows(5, 'f'));
  EXPECT_TRUE(model.Allows(5, '\0'));
  EXPECT_TRUE(model.Allows(6, '\0'));
  EXPECT_FALSE(model.Allows(6, 'g')) << "cut by the size the file took";

  // The first sync after a reopen covers what the earlier open left too:
  // its tail stays.
  model.Write(8, "ij", /*synced=*/false);
  model.Reopen();
  model.Write(1, "x", /*synced=*/false);
  model.Sync();
  model.Crash();
  EXPECT_EQ(model.ReadCountBounds(0, 16),
            (std::pair<int64_t, int64_t>(10, 10)));
  EXPECT_FALSE(model.AdoptSize(6));

  // A truncate reaches the data service at once and is never lost.
  model.Truncate(2);
  model.Crash();
  EXPECT_EQ(model.ReadCountBounds(0, 16), (std::pair<int64_t, int64_t>(2, 2)));
  EXPECT_FALSE(model.Allows(3, 'd'));
  model.Truncate(8);
  EXPECT_TRUE(model.Allows(3, '\0'));
  EXPECT_FALSE(model.Allows(3, 'd'));
}

}  // namespace
}  // namespace varnelo
