// Copyright the libvarnelo authors.

#include "volume/multi_volume_address_translator.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "registry/DIRVOLUMES.pb.h"

namespace varnelo {
namespace multi_volume_address_translator_test {
namespace {

constexpr uint64_t kPartitionSize = 281474976710655ULL;  // 2^48 - 1

struct Decoded {
  std::string name;
  uint64_t snapshot = 0;
  uint64_t local = 0;
};

Decoded Decode(MultiVolumeAddressTranslator* translator, uint64_t address) {
  Decoded d;
  translator->GetPartitionedAddress(address, &d.name, &d.snapshot, &d.local);
  return d;
}

dir::VolumeNameMapping Mapping(const std::string& name,
                               const std::string& uuid) {
  dir::VolumeNameMapping mapping;
  mapping.set_name(name);
  mapping.set_uuid(uuid);
  return mapping;
}

TEST(MultiVolumeAddressTranslatorTest, BothOffsetsGiveTheSamePartitionSize) {
  for (int offset : {0, 1}) {
    MultiVolumeAddressTranslator translator(UINT64_MAX, 65536, offset);
    EXPECT_EQ(translator.partition_size(), kPartitionSize) << offset;
  }
}

TEST(MultiVolumeAddressTranslatorTest, ComposesAndDecodesAddresses) {
  struct Case {
    int offset;
    uint64_t expected_root;
  };
  for (const Case& c : {Case{1, 2}, Case{0, 1}}) {
    MultiVolumeAddressTranslator translator(UINT64_MAX, 65536, c.offset);
    translator.UpdateVolumeMapping("::MULTI-VOLUME::", "", 0);
    translator.UpdateVolumeMapping("a", "uuid-a", 0);
    EXPECT_EQ(translator.GetGlobalAddress("::MULTI-VOLUME::", 0, 1),
              c.expected_root);
    const uint64_t in_a = translator.GetGlobalAddress("a", 0, 77);
    EXPECT_EQ(in_a, 77 + c.offset + kPartitionSize);
    EXPECT_EQ(translator.GetGlobalAddress("uuid-a", 0, 77), in_a);
    const Decoded d = Decode(&translator, in_a);
    EXPECT_EQ(d.name, "a");
    EXPECT_EQ(d.snapshot, 0u);
    EXPECT_EQ(d.local, 77u);
    EXPECT_TRUE(translator.InSamePartition(
        in_a, translator.GetGlobalAddress("a", 0, 1)));
    EXPECT_FALSE(translator.InSamePartition(in_a, c.expected_root));
    EXPECT_EQ(translator.GetGlobalAddressInPartitionOf(in_a, 5),
              translator.GetGlobalAddress("a", 0, 5));
  }
}

TEST(MultiVolumeAddressTranslatorTest, AddressesAtTheEndOfAPartition) {
  MultiVolumeAddressTranslator translator(UINT64_MAX, 65536, 1);
  translator.UpdateVolumeMapping("a", "uuid-a", 0);
  auto metrics = MetricRegistry::Get()->Snapshot();
  auto* shortage = dynamic_cast<CounterMetric*>(
      metrics["/lowlevel/address_translation/address_shortage"]);
  auto* error = dynamic_cast<CounterMetric*>(
      metrics["/lowlevel/address_translation/translation_error"]);
  ASSERT_NE(shortage, nullptr);
  ASSERT_NE(error, nullptr);
  const int64_t shortage_before = shortage->Get();
  const int64_t error_before = error->Get();
  translator.GetGlobalAddress("a", 0, 100);
  EXPECT_EQ(shortage->Get(), shortage_before);
  EXPECT_EQ(translator.GetGlobalAddress("a", 0, kPartitionSize),
            kPartitionSize + 1);
  EXPECT_EQ(shortage->Get(), shortage_before + 1);
  try {
    translator.GetGlobalAddress("a", 0, kPartitionSize + 1);
    ADD_FAILURE() << "no exception";
  } catch (const VarneloException& e) {
    EXPECT_STREQ(e.what(),
                 "Address ( 281474976710656) out of partition address space "
                 "(281474976710655)");
  }
  EXPECT_EQ(error->Get(), error_before + 1);
}

TEST(MultiVolumeAddressTranslatorTest, PartitionsAreHandedOutOnceAndKept) {
  MultiVolumeAddressTranslator translator(UINT64_MAX, 65536, 1);
  translator.UpdateVolumeMapping("a", "uuid-a", 0);
  translator.UpdateVolumeMapping("a", "uuid-a", 0);  // the same: one partition
  translator.UpdateVolumeMapping("a", "uuid-a", 7);  // a snapshot: its own
  EXPECT_EQ(translator.GetGlobalAddress("a", 7, 1) / kPartitionSize, 1u);
  EXPECT_EQ(
      Decode(&translator, translator.GetGlobalAddress("a", 7, 3)).snapshot, 7u);
  // Replaced by a volume of the same name: the old UUID keeps its
  // partition, the name gets the next one.
  const uint64_t old_address = translator.GetGlobalAddress("a", 0, 9);
  translator.UpdateVolumeMapping("a", "uuid-a2", 0);
  EXPECT_EQ(translator.GetGlobalAddress("uuid-a", 0, 9), old_address);
  EXPECT_EQ(translator.GetGlobalAddress("a", 0, 9) / kPartitionSize, 2u);
  EXPECT_EQ(translator.GetGlobalAddress("uuid-a2", 0, 9) / kPartitionSize, 2u);
  EXPECT_EQ(Decode(&translator, old_address).name, "a");
  // The first UUID comes back: its retired key is met again, and the
  // partition it gets is a free one.
  translator.UpdateVolumeMapping("a", "uuid-a", 0);
  const uint64_t back = translator.GetGlobalAddress("a", 0, 1) / kPartitionSize;
  EXPECT_EQ(back, 3u);
}

// A nameless volume would hold a partition that looks free: the next
// volume would be handed the same one, and its addresses would decode to
// either. It is refused, alone and in a list, and every other volume keeps
// a partition of its own.
TEST(MultiVolumeAddressTranslatorTest, NamelessVolumesGetNoPartition) {
  MultiVolumeAddressTranslator translator(UINT64_MAX, 65536, 1);
  translator.UpdateVolumeMapping("root", "", 0);
  // A name that goes back and forth between two UUIDs retires the same key
  // twice; fewer keys than taken partitions remain.
  for (const char* uuid : {"uuid-y1", "uuid-y2", "uuid-y1", "uuid-y2"}) {
    translator.UpdateVolumeMapping("y", uuid, 0);
  }
  EXPECT_THROW(translator.UpdateVolumeMapping("", "uuid-nameless", 0),
               VarneloException);
  translator.UpdateVolumeMappings(
      {Mapping("", "uuid-nameless"), Mapping("z", "uuid-z")});
  translator.UpdateVolumeMappings(
      {Mapping("", "uuid-nameless"), Mapping("z", "uuid-z")});
  try {
    translator.GetGlobalAddress("uuid-nameless", 0, 1);
    ADD_FAILURE() << "a nameless volume has addresses";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }
  const uint64_t z = translator.GetGlobalAddress("z", 0, 1);
  EXPECT_EQ(Decode(&translator, z).name, "z");
  EXPECT_EQ(translator.GetGlobalAddress("uuid-z", 0, 1), z);
  EXPECT_NE(z / kPartitionSize,
            translator.GetGlobalAddress("y", 0, 1) / kPartitionSize);
  EXPECT_NE(z / kPartitionSize,
            translator.GetGlobalAddress("root", 0, 1) / kPartitionSize);
}

TEST(MultiVolumeAddressTranslatorTest, RefusesUnknownNamesAndAddresses) {
  MultiVolumeAddressTranslator translator(UINT64_MAX, 4, 1);
  translator.UpdateVolumeMapping("a", "uuid-a", 0);
  try {
    translator.GetGlobalAddress("b", 0, 1);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
    EXPECT_STREQ(e.what(), "No such volume");
  }
  // Addresses an application or the kernel made up: no partition there.
  for (uint64_t address : {translator.partition_size() * 2 + 5, UINT64_MAX}) {
    Decoded d;
    EXPECT_THROW(translator.GetPartitionedAddress(address, &d.name, &d.snapshot,
                                                  &d.local),
                 VarneloException)
        << address;
  }
  // Every partition taken: the next volume is refused, not wrapped.
  translator.UpdateVolumeMapping("b", "uuid-b", 0);
  translator.UpdateVolumeMapping("c", "uuid-c", 0);
  translator.UpdateVolumeMapping("d", "uuid-d", 0);
  EXPECT_THROW(translator.UpdateVolumeMapping("e", "uuid-e", 0),
               VarneloException);
  EXPECT_EQ(Decode(&translator, translator.GetGlobalAddress("d", 0, 1)).name,
            "d");
}

TEST(MultiVolumeAddressTranslatorTest, BatchUpdatesSetTheUpdatedFlag) {
  MultiVolumeAddressTranslator translator(UINT64_MAX, 65536, 1);
  EXPECT_TRUE(translator.NeedsVolumeList());  // nothing mapped yet
  EXPECT_TRUE(translator.TakeUpdatedFlag());
  EXPECT_FALSE(translator.TakeUpdatedFlag());
  translator.UpdateVolumeMapping("a", "uuid-a", 0);
  EXPECT_FALSE(translator.TakeUpdatedFlag());  // single updates leave it
  EXPECT_TRUE(translator.NeedsVolumeList());
  translator.UpdateVolumeMappings(
      {Mapping("b", "uuid-b"), Mapping("c", "uuid-c")});
  EXPECT_FALSE(translator.NeedsVolumeList());
  EXPECT_TRUE(translator.TakeUpdatedFlag());
  EXPECT_FALSE(translator.TakeUpdatedFlag());
  EXPECT_EQ(
      translator.GetGlobalAddress("c", 0, 1) / translator.partition_size(), 2u);
}

TEST(MultiVolumeAddressTranslatorTest, RootInodeFunctions) {
  struct Case {
    uint64_t root, inode, internal, kernel;
  };
  const Case kCases[] = {
      {1, 1, 1, 1},
      {500, 1, 500, 1},
      {500, 500, 500, 1},
      {500, 7, 7, 7},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ToInternalInode(c.root, c.inode), c.internal)
        << c.root << " " << c.inode;
    EXPECT_EQ(ToKernelInode(c.root, c.inode), c.kernel)
        << c.root << " " << c.inode;
  }
}

}  // namespace
}  // namespace multi_volume_address_translator_test
}  // namespace varnelo
