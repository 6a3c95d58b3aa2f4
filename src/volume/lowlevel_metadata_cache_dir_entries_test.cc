// Copyright the libvarnelo authors.

#include "volume/lowlevel_metadata_cache_dir_entries.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "volume/iteration_cursor.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Listing = LowlevelMetadataCacheDirEntries;

constexpr int64_t kDirectory = 7;

// A readdir answer with the names in the given order; each name's file id
// is its position + 100. `cursor` is the cursor part ("" ends the listing).
pbrpc::ReaddirResponse Response(const std::vector<std::string>& names,
                                const std::string& cursor = "") {
  pbrpc::ReaddirResponse response;
  int64_t id = 100;
  for (const std::string& name : names) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(name);
    entry->mutable_stbuf()->set_file_id(id++);
  }
  response.set_iteration_cursor(
      ToNetworkIterationCursor(IterationCursor(kDirectory, cursor)));
  response.set_entry_order(pbrpc::ORDER_UNSIGNED);
  return response;
}

// Every cached name, chunk by chunk, as the listing hands them out.
std::vector<std::string> AllNames(const Listing& listing,
                                  std::string name = "") {
  std::vector<std::string> names;
  for (;;) {
    std::string next;
    Listing::EntryPointer pointer = listing.GetDirEntries(name, &next);
    if (pointer.empty()) break;
    for (size_t i = pointer.index_in_chunk; i < pointer.chunk->entries.size();
         ++i) {
      names.push_back(pointer.chunk->entries[i].name);
    }
    if (next.empty() || next == listing.next_cursor()) break;
    name = next;
  }
  return names;
}

TEST(DirNameOrderTest, OrdersOfTheWorkedExamples) {
  const std::string e_acute("\xC3\xA9");
  struct Case {
    bool signed_order;
    std::string less;
    std::string greater;
  };
  const Case cases[] = {
      {false, "a", "b"},   {false, "b", e_acute}, {true, e_acute, "a"},
      {false, "", ".."},   {true, "", ".."},      {false, "..", "."},
      {true, "..", "."},   {false, ".", "-"},     {true, ".", "-"},
      {false, "-", "a"},   {true, "-", "a"},      {false, "ab", "abc"},
      {true, "ab", "abc"}, {false, "", "a"},
  };
  for (const Case& c : cases) {
    DirNameOrder less = DirNameLess(c.signed_order);
    EXPECT_TRUE(less(c.less, c.greater)) << c.less << " < " << c.greater;
    EXPECT_FALSE(less(c.greater, c.less)) << c.greater << " < " << c.less;
    EXPECT_FALSE(less(c.less, c.less));
    EXPECT_TRUE(DirNameLessOrEqual(c.signed_order)(c.less, c.less));
  }
}

TEST(LowlevelMetadataCacheDirEntriesTest, FindModesOnAnOrderedRun) {
  Listing listing(false);
  listing.UpdateDirEntries("", Response({"..", ".", "b", "d"}, "d"));
  listing.UpdateDirEntries("d", Response({"f", "h"}, ""));
  ASSERT_EQ(2u, listing.chunk_count());
  ASSERT_TRUE(listing.IsComplete());
  struct Case {
    std::string name;
    Listing::FindMode mode;
    std::string expected;  // empty: not found
  };
  const Case cases[] = {
      {"b", Listing::kExact, "b"},
      {"c", Listing::kExact, ""},
      {"f", Listing::kExact, "f"},
      {"c", Listing::kExactOrPrevious, "b"},
      {"d", Listing::kExactOrPrevious, "d"},
      {"e", Listing::kPrevious, "d"},
      {"f", Listing::kPrevious, "d"},
      {"..", Listing::kPrevious, ""},
      {"c", Listing::kExactOrNext, "d"},
      {"e", Listing::kExactOrNext, "f"},
      {"", Listing::kExactOrNext, ".."},
      {"z", Listing::kExactOrNext, ""},
      {std::string("\0b", 2), Listing::kExactOrNext, ""},
      {std::string("\0b", 2), Listing::kExact, ""},
  };
  for (const Case& c : cases) {
    Listing::EntryPointer found = listing.Find(c.name, c.mode);
    if (c.expected.empty()) {
      EXPECT_TRUE(found.empty()) << c.name << " mode " << c.mode;
    } else {
      ASSERT_FALSE(found.empty()) << c.name << " mode " << c.mode;
      EXPECT_EQ(c.expected, found.entry().name) << c.name << " mode " << c.mode;
    }
  }
}

TEST(LowlevelMetadataCacheDirEntriesTest,
     GetDirEntriesNamesWhereTheListingContinues) {
  Listing listing(false);
  listing.UpdateDirEntries("", Response({"..", ".", "b"}, "c"));
  listing.UpdateDirEntries("c", Response({"c", "d"}, "e"));
  std::string next;
  Listing::EntryPointer first = listing.GetDirEntries("", &next);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ("c", next);  // the first name of the next chunk
  Listing::EntryPointer second = listing.GetDirEntries("c", &next);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ("e", next);  // the service's cursor after the run
  EXPECT_FALSE(listing.IsComplete());
}

TEST(LowlevelMetadataCacheDirEntriesTest,
     AnswerFromTheBeginningReplacesAPartialRun) {
  Listing listing(false);
  listing.UpdateDirEntries("m", Response({"m", "n"}, "o"));
  EXPECT_TRUE(
      listing.Find("a", Listing::kExactOrNext).empty());  // before the run
  listing.UpdateDirEntries("", Response({"..", ".", "a"}, ""));
  EXPECT_THAT(AllNames(listing), ElementsAre("..", ".", "a"));
  EXPECT_TRUE(listing.IsComplete());
  // An answer that does not continue at the run's cursor replaces it too.
  listing.UpdateDirEntries("x", Response({"x"}, "y"));
  EXPECT_THAT(AllNames(listing, "x"), ElementsAre("x"));
  EXPECT_FALSE(listing.IsComplete());
}

TEST(LowlevelMetadataCacheDirEntriesTest,
     AddReplacesInPlaceAndIgnoresNamesOutsideTheRun) {
  Listing listing(false);
  listing.UpdateDirEntries("", Response({"..", ".", "b", "d"}, "m"));
  listing.AddDirEntry(CachedDirEntry{555, 0, "b"}, 1024);
  Listing::EntryPointer b = listing.Find("b", Listing::kExact);
  EXPECT_EQ(555, b.entry().file_id);
  EXPECT_EQ(2, b.index_in_chunk);
  listing.AddDirEntry(CachedDirEntry{556, 0, "c"}, 1024);
  listing.AddDirEntry(CachedDirEntry{557, 0, "z"}, 1024);  // after the cursor
  EXPECT_THAT(AllNames(listing), ElementsAre("..", ".", "b", "c", "d"));
}

TEST(LowlevelMetadataCacheDirEntriesTest, FullChunkSplitsInHalves) {
  Listing listing(false);
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) {
    char name[16];
    snprintf(name, sizeof name, "n%04d", 2 * i);
    names.push_back(name);
  }
  listing.UpdateDirEntries("a", Response(names, ""));
  listing.AddDirEntry(CachedDirEntry{1, 0, "n0001"}, 1024);
  ASSERT_EQ(2u, listing.chunk_count());
  std::string next;
  Listing::EntryPointer first = listing.GetDirEntries("n0000", &next);
  EXPECT_EQ(512u, first.chunk->entries.size());
  Listing::EntryPointer second = listing.GetDirEntries(next, &next);
  EXPECT_EQ(513u, second.chunk->entries.size());
  EXPECT_EQ(1025u, AllNames(listing, "n0000").size());
}

TEST(LowlevelMetadataCacheDirEntriesTest,
     RemovingTheOnlyEntryOfAChunkRemovesTheChunk) {
  Listing listing(false);
  listing.UpdateDirEntries("", Response({"..", ".", "a"}, "b"));
  listing.UpdateDirEntries("b", Response({"b"}, "c"));
  listing.UpdateDirEntries("c", Response({"c"}, ""));
  listing.RemoveDirEntry("b");
  EXPECT_EQ(2u, listing.chunk_count());
  listing.RemoveDirEntry("a");
  EXPECT_THAT(AllNames(listing), ElementsAre("..", ".", "c"));
}

TEST(LowlevelMetadataCacheDirEntriesTest,
     LastNameOfAnEmptiedDirectoryLeavesTheDots) {
  Listing listing(true);
  pbrpc::Stat parent;
  parent.set_file_id(1);
  pbrpc::Stat own;
  own.set_file_id(9);
  listing.InitializeEmpty(parent, own);
  EXPECT_TRUE(listing.IsComplete());
  listing.AddDirEntry(CachedDirEntry{10, 0, "x"}, 1024);
  listing.RemoveDirEntry("x");
  EXPECT_THAT(AllNames(listing), ElementsAre("..", "."));
  EXPECT_EQ(1, listing.Find("..", Listing::kExact).entry().file_id);
  EXPECT_EQ(9, listing.Find(".", Listing::kExact).entry().file_id);
}

TEST(LowlevelMetadataCacheDirEntriesTest, HeldChunkKeepsItsOldEntries) {
  Listing listing(false);
  listing.UpdateDirEntries("", Response({"..", ".", "b"}, ""));
  std::string next;
  Listing::EntryPointer held = listing.GetDirEntries("", &next);
  listing.AddDirEntry(CachedDirEntry{1, 0, "c"}, 1024);
  listing.RemoveDirEntry("b");
  listing.AddDirEntry(CachedDirEntry{2, 0, ".."}, 1024);
  std::vector<std::string> seen;
  for (const CachedDirEntry& entry : held.chunk->entries)
    seen.push_back(entry.name);
  EXPECT_THAT(seen, ElementsAre("..", ".", "b"));
  EXPECT_EQ(100, held.chunk->entries[0].file_id);
  EXPECT_THAT(AllNames(listing), ElementsAre("..", ".", "c"));
}

// What a service sends is checked before anything changes; none of it may
// end the process.
TEST(LowlevelMetadataCacheDirEntriesTest, AnswersThatCannotBeMergedAreRefused) {
  struct Case {
    const char* what;
    std::string requested;
    pbrpc::ReaddirResponse response;
  };
  pbrpc::ReaddirResponse short_cursor = Response({"a"});
  short_cursor.set_iteration_cursor(std::string(8, '\x01'));
  pbrpc::ReaddirResponse empty_with_cursor = Response({}, "c");
  // Sorted for a signed directory, but this listing is unsigned.
  pbrpc::ReaddirResponse signed_unsorted = Response({"\xC3\xA9", "a"});
  signed_unsorted.set_entry_order(pbrpc::ORDER_SIGNED);
  const Case cases[] = {
      {"unsorted", "", Response({"b", "a"})},
      {"duplicate", "", Response({"a", "a"})},
      {"sorted only in another order", "", signed_unsorted},
      {"empty name", "", Response({"a", ""})},
      {"name starting with NUL", "", Response({std::string("\0a", 2)})},
      {"cursor without cursor bytes", "", short_cursor},
      {"empty answer naming a cursor", "x", empty_with_cursor},
      {"empty answer from the beginning", "", Response({})},
  };
  for (const Case& c : cases) {
    Listing listing(false);
    listing.UpdateDirEntries("", Response({"..", ".", "k"}, ""));
    EXPECT_THROW(listing.UpdateDirEntries(c.requested, c.response),
                 VarneloException)
        << c.what;
    EXPECT_THAT(AllNames(listing), ElementsAre("..", ".", "k")) << c.what;
  }
}

// Random answers, names and cursors from a hostile service: each answer
// is merged or refused, and every later operation stays within the
// listing's bounds (run under ASan).
TEST(LowlevelMetadataCacheDirEntriesTest, HostileAnswersNeverBreakTheListing) {
  std::mt19937 random(20261219);
  auto bytes = [&](size_t max_length) {
    std::string text(random() % (max_length + 1), '\0');
    for (char& c : text)
      c = static_cast<char>("\0\x01.a.b\xC3\xA9z"[random() % 9]);
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    Listing listing(random() % 2 == 0);
    for (int step = 0; step < 20; ++step) {
      pbrpc::ReaddirResponse response;
      std::vector<std::string> names(random() % 6);
      for (std::string& name : names) name = bytes(4);
      if (random() % 2 == 0) {  // mostly mergeable
        std::sort(names.begin(), names.end(),
                  DirNameLess(listing.signed_order()));
        names.erase(std::unique(names.begin(), names.end()), names.end());
      }
      for (const std::string& name : names) {
        pbrpc::DirectoryEntry* entry = response.add_entries();
        entry->set_name(name);
        if (random() % 2 == 0) entry->mutable_stbuf()->set_file_id(random());
      }
      response.set_iteration_cursor(random() % 2 == 0 ? std::string()
                                                      : bytes(12));
      response.set_entry_order(random() % 2 == 0 ? pbrpc::ORDER_SIGNED
                                                 : pbrpc::ORDER_UNSIGNED);
      if (random() % 5 == 0) response.clear_entry_order();
      try {
        listing.UpdateDirEntries(random() % 3 == 0 ? std::string() : bytes(3),
                                 response);
      } catch (const VarneloException&) {
      }
      std::string name = bytes(4);
      listing.AddDirEntry(CachedDirEntry{1, 0, name.empty() ? "n" : name}, 3);
      listing.RemoveDirEntry(bytes(4));
      for (Listing::FindMode mode :
           {Listing::kExact, Listing::kExactOrPrevious, Listing::kPrevious,
            Listing::kExactOrNext}) {
        Listing::EntryPointer found = listing.Find(bytes(4), mode);
        if (!found.empty()) {
          EXPECT_FALSE(found.entry().name.empty());
        }
      }
      std::string next;
      Listing::EntryPointer page = listing.GetDirEntries(bytes(4), &next);
      if (!page.empty()) {
        EXPECT_FALSE(page.entry().name.empty());
      }
    }
  }
}

TEST(LowlevelMetadataCacheDirEntriesTest, EmptyContinuationEmptiesTheListing) {
  Listing listing(false);
  listing.UpdateDirEntries("", Response({"..", "."}, "z"));
  listing.UpdateDirEntries("z", Response({}, ""));
  EXPECT_TRUE(listing.empty());
  EXPECT_FALSE(listing.IsComplete());
}

}  // namespace
}  // namespace varnelo
