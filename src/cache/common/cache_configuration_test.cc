// Copyright the libvarnelo authors.

#include "cache/common/cache_configuration.h"

#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "cache/common/cache_tunables.h"

namespace varnelo {
namespace {

// Sets a tunable for the scope of a test and puts the old value back.
template <typename T>
class ScopedTunable {
 public:
  ScopedTunable(const GlobalConstant<T>& tunable, const char* name, T value)
      : name_(name), old_(tunable.Get()) {
    Set(value);
  }
  ~ScopedTunable() { Set(old_); }

 private:
  static std::string Text(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return std::string(1, value ? '1' : '0');
    } else {
      return std::to_string(value);
    }
  }
  void Set(T value) {
    EXPECT_TRUE(SetGlobalConstantFromString(name_, Text(value))) << name_;
  }

  const char* name_;
  T old_;
};

pbrpc::OnDiskFormat Format(
    pbrpc::PersistentFormat persistent,
    pbrpc::OnDiskFormat::CrcMethod crc = pbrpc::OnDiskFormat::CRC_32C) {
  pbrpc::OnDiskFormat format;
  format.set_persistent_format(persistent);
  format.set_crc_method(crc);
  format.set_block_size_bytes(4096);
  return format;
}

TEST(HealthStatusTest, Names) {
  const std::pair<HealthStatus, const char*> names[] = {
      {HealthStatus::kOk, "OK"},
      {HealthStatus::kDegraded, "DEGRADED"},
      {HealthStatus::kUnavailable, "UNAVAILABLE"},
      {HealthStatus::kError, "ERROR"},
  };
  for (const auto& [status, name] : names) {
    EXPECT_EQ(HealthStatusToString(status), name);
    EXPECT_EQ(HealthStatusFromString(name), status);
  }
  EXPECT_EQ(static_cast<int>(HealthStatusFromString("OK")), 0);
  EXPECT_EQ(static_cast<int>(HealthStatusFromString("ERROR")), 3);
  // Worst wins: the order of the values is the order of severity.
  EXPECT_LT(HealthStatus::kOk, HealthStatus::kDegraded);
  EXPECT_LT(HealthStatus::kUnavailable, HealthStatus::kError);
}

TEST(HealthStatusDeathTest, UnknownNamesAndValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(HealthStatusFromString("ok"), "No such status ok");
  EXPECT_DEATH(HealthStatusFromString(""), "No such status");
  EXPECT_DEATH(HealthStatusToString(static_cast<HealthStatus>(4)),
               "No such status 4");
}

TEST(CacheConfigurationTest, OnDiskFormats) {
  struct Case {
    const char* what;
    pbrpc::PersistentFormat format;
    bool encrypted;
    int32_t mode;
    bool is_encrypted;
    bool block_length;
  };
  const Case cases[] = {
      {"V1", pbrpc::V1_METADATA_FILE, false, 1, false, false},
      {"V2", pbrpc::V2_METADATA_HEADER_4K, false, 2, false, false},
      {"V3 encrypted", pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, true, 3, true,
       true},
      {"V3 plain", pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, false, 4, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheConfiguration config(pbrpc::IoPolicy(), false, 0, c.encrypted);
    EXPECT_EQ(config.base_file_mode(), 0);
    EXPECT_EQ(config.crc_method(), 0);
    config.SetOnDiskFormat(Format(c.format, pbrpc::OnDiskFormat::CRC_32_ISCSI));
    EXPECT_EQ(config.base_file_mode(), c.mode);
    EXPECT_EQ(config.is_file_encrypted(), c.is_encrypted);
    EXPECT_EQ(config.persistent_block_length(), c.block_length);
    EXPECT_EQ(config.crc_method(), pbrpc::OnDiskFormat::CRC_32_ISCSI);
  }
  // An unset persistent format is V1.
  pbrpc::OnDiskFormat unset;
  EXPECT_EQ(GetBaseFileMode(unset, false), 1);
}

TEST(CacheConfigurationTest, FormatsThatCannotHoldTheFileAreRefused) {
  CacheConfiguration config(pbrpc::IoPolicy(), false, 0, true);
  EXPECT_THROW(config.SetOnDiskFormat(Format(pbrpc::V1_METADATA_FILE)),
               VarneloException);
  EXPECT_THROW(config.SetOnDiskFormat(Format(pbrpc::V2_METADATA_HEADER_4K)),
               VarneloException);
  EXPECT_EQ(config.base_file_mode(), 0);
  EXPECT_EQ(config.crc_method(), 0);
  // A format number the schema does not know (a newer service): on the
  // wire field 4 = 7. Read naively it would pass for V1.
  pbrpc::OnDiskFormat unknown;
  ASSERT_TRUE(unknown.ParseFromString(std::string("\x20\x07", 2)));
  EXPECT_EQ(unknown.persistent_format(), pbrpc::V1_METADATA_FILE);
  EXPECT_THROW(GetBaseFileMode(unknown, false), VarneloException);
  CacheConfiguration plain(pbrpc::IoPolicy(), false, 0, false);
  EXPECT_THROW(plain.SetOnDiskFormat(unknown), VarneloException);
  EXPECT_EQ(plain.base_file_mode(), 0);
}

TEST(CacheConfigurationTest, PaddingBookkeepingIsOnForEncryptedFiles) {
  CacheConfiguration encrypted(pbrpc::IoPolicy(), false, 0, true);
  encrypted.SetOnDiskFormat(Format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH));
  EXPECT_TRUE(encrypted.set_padding_block_bookkeeping(false));
  EXPECT_TRUE(encrypted.is_padding_block_bookkeeping_enabled());

  CacheConfiguration plain(pbrpc::IoPolicy(), false, 0, false);
  plain.SetOnDiskFormat(Format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH));
  EXPECT_TRUE(plain.is_padding_block_bookkeeping_enabled());
  plain.set_padding_block_bookkeeping(false);
  EXPECT_FALSE(plain.is_padding_block_bookkeeping_enabled());
}

TEST(CacheConfigurationTest, DirectIoCachingAndQuorumReads) {
  struct Case {
    const char* what;
    std::optional<pbrpc::ModeOverride> direct_io;
    bool direct_requested;
    bool caching;
    bool direct;
    bool quorum;
  };
  const Case cases[] = {
      {"unset, cached open", std::nullopt, false, true, false, true},
      {"unset, direct open", std::nullopt, true, false, true, false},
      {"as requested, direct open", pbrpc::AS_REQUESTED, true, false, true,
       false},
      {"always direct", pbrpc::ENABLE_ALWAYS, false, false, true, false},
      {"never direct, direct open", pbrpc::DISABLE_ALWAYS, true, true, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbrpc::IoPolicy policy;
    if (c.direct_io) policy.set_direct_io(*c.direct_io);
    CacheConfiguration config(policy, c.direct_requested, 0, false);
    EXPECT_EQ(config.caching_enabled(), c.caching);
    EXPECT_EQ(config.is_direct_mode(), c.direct);
    EXPECT_EQ(config.quorum_read_allowed(), c.quorum);
    EXPECT_EQ(config.opened_for_direct_io(), c.direct_requested);
    EXPECT_EQ(config.invalidate_cache_on_direct_sync(), c.direct_requested);
    config.set_caching_allowed(false);
    EXPECT_FALSE(config.caching_enabled());
  }
  pbrpc::IoPolicy never;
  never.set_direct_io(pbrpc::DISABLE_ALWAYS);
  EXPECT_FALSE(
      CacheConfiguration(never, false, 0, false).EffectiveDirectIo(true));
  pbrpc::IoPolicy always;
  always.set_direct_io(pbrpc::ENABLE_ALWAYS);
  EXPECT_TRUE(
      CacheConfiguration(always, false, 0, false).EffectiveDirectIo(false));
  EXPECT_TRUE(CacheConfiguration(pbrpc::IoPolicy(), false, 0, false)
                  .EffectiveDirectIo(true));

  {
    ScopedTunable<bool> no_quorum(disable_quorum_read, "disable-quorum-read",
                                  true);
    CacheConfiguration config(pbrpc::IoPolicy(), false, 0, false);
    EXPECT_FALSE(config.quorum_read_allowed());
  }
  CacheConfiguration config(pbrpc::IoPolicy(), false, 0, false);
  EXPECT_TRUE(config.ClearQuorumReadAllowed());
  EXPECT_FALSE(config.ClearQuorumReadAllowed());
  EXPECT_FALSE(config.quorum_read_allowed());
  EXPECT_EQ(config.quorum_read_size_limit(), quorum_read_file_size_limit.Get());
}

TEST(CacheConfigurationTest, SyncWrites) {
  struct Case {
    std::optional<pbrpc::ModeOverride> sync_writes;
    bool requested;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, false, false},         {std::nullopt, true, true},
      {pbrpc::AS_REQUESTED, true, true},    {pbrpc::ENABLE_ALWAYS, false, true},
      {pbrpc::DISABLE_ALWAYS, true, false},
  };
  for (const Case& c : cases) {
    pbrpc::IoPolicy policy;
    if (c.sync_writes) policy.set_sync_writes(*c.sync_writes);
    CacheConfiguration config(policy, false, 0, false);
    EXPECT_EQ(config.EffectiveSyncWrites(c.requested), c.expected);
    EXPECT_FALSE(config.SetForceSync());
    EXPECT_TRUE(config.EffectiveSyncWrites(false));
    EXPECT_TRUE(config.ClearForceSync());
    EXPECT_EQ(config.EffectiveSyncWrites(c.requested), c.expected);
  }
}

TEST(CacheConfigurationTest, Checksums) {
  struct Case {
    const char* what;
    pbrpc::OnDiskFormat::CrcMethod crc;
    bool policy_verify;
    bool policy_compute;
    bool tunable_verify;
    bool verify;
    bool compute;
  };
  const Case cases[] = {
      {"all on", pbrpc::OnDiskFormat::CRC_32C, true, true, true, true, true},
      {"no CRC", pbrpc::OnDiskFormat::NO_CRC, true, true, true, false, false},
      {"tunable off", pbrpc::OnDiskFormat::CRC_32_ISCSI, true, true, false,
       false, true},
      {"policy off", pbrpc::OnDiskFormat::CRC_32C, false, false, true, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTunable<bool> verify(verify_crc_after_read, "verify-crc-after-read",
                               c.tunable_verify);
    pbrpc::IoPolicy policy;
    policy.set_enable_client_checksum_verification_after_read(c.policy_verify);
    policy.set_enable_client_checksum_computation_before_write(
        c.policy_compute);
    CacheConfiguration config(policy, false, 0, false);
    config.SetOnDiskFormat(Format(pbrpc::V1_METADATA_FILE, c.crc));
    EXPECT_EQ(config.verify_crc_after_read(), c.verify);
    EXPECT_EQ(config.compute_crc_before_write(), c.compute);
  }
}

TEST(CacheConfigurationTest, Priority) {
  struct Case {
    std::optional<pbrpc::IoPolicy::IoPriority> priority;
    std::optional<int32_t> override_value;
    int32_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0},
      {pbrpc::IoPolicy::LOW_PRIORITY, std::nullopt, -1},
      {pbrpc::IoPolicy::NORMAL_PRIORITY, std::nullopt, 0},
      {pbrpc::IoPolicy::HIGH_PRIORITY, std::nullopt, 1},
      {pbrpc::IoPolicy::HIGH_PRIORITY, 7, 7},
      {std::nullopt, -3, -3},
  };
  for (const Case& c : cases) {
    pbrpc::IoPolicy policy;
    if (c.priority) policy.set_io_priority(*c.priority);
    if (c.override_value) policy.set_io_priority_override(*c.override_value);
    EXPECT_EQ(CacheConfiguration(policy, false, 0, false).priority(),
              c.expected);
  }
}

TEST(CacheConfigurationTest, BlockLevelCaching) {
  pbrpc::IoPolicy no_prefetch;
  no_prefetch.set_enable_prefetching(false);
  CacheConfiguration prefetching(pbrpc::IoPolicy(), false, 0, false);
  CacheConfiguration not_prefetching(no_prefetch, false, 0, false);
  const AccessPattern patterns[] = {
      AccessPattern::kUndecided, AccessPattern::kRandom,
      AccessPattern::kExpectingSequential, AccessPattern::kSequential};
  for (AccessPattern p : patterns) {
    SCOPED_TRACE(AccessPatternToString(p));
    EXPECT_EQ(prefetching.UseBlockLevelCaching(p, false, false),
              p == AccessPattern::kRandom);
    EXPECT_EQ(not_prefetching.UseBlockLevelCaching(p, false, false),
              p != AccessPattern::kSequential);
    EXPECT_TRUE(prefetching.UseBlockLevelCaching(p, true, false));
    EXPECT_TRUE(prefetching.UseBlockLevelCaching(p, false, true));
  }
  // A decided mode wins over the access pattern and the flags.
  prefetching.DecideCachingMode(false);
  EXPECT_TRUE(prefetching.full_object_caching_decided());
  EXPECT_FALSE(
      prefetching.UseBlockLevelCaching(AccessPattern::kRandom, true, true));
  prefetching.DecideCachingMode(true);
  EXPECT_FALSE(prefetching.full_object_caching_decided());
  EXPECT_TRUE(prefetching.block_level_caching_decided());
  EXPECT_TRUE(prefetching.UseBlockLevelCaching(AccessPattern::kSequential,
                                               false, false));
  prefetching.DecideCachingMode(false);
  ScopedTunable<bool> force(force_block_level_caching,
                            "force-block-level-caching", true);
  EXPECT_TRUE(prefetching.UseBlockLevelCaching(AccessPattern::kSequential,
                                               false, false));
}

TEST(CacheConfigurationTest, DirectWriteDecision) {
  CacheConfiguration v1(pbrpc::IoPolicy(), false, 0, false);
  v1.SetOnDiskFormat(Format(pbrpc::V1_METADATA_FILE));
  CacheConfiguration v3(pbrpc::IoPolicy(), false, 0, false);
  v3.SetOnDiskFormat(Format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH));
  const AccessPattern kRandom = AccessPattern::kRandom;
  const AccessPattern kSeq = AccessPattern::kSequential;
  struct Case {
    const char* what;
    const CacheConfiguration* config;
    bool ec;
    bool cache_flag;
    AccessPattern pattern;
    bool aligned;
    bool c;
    bool d;
    int64_t offset;
    bool expected;
  };
  const Case cases[] = {
      {"erasure coded", &v1, true, false, kRandom, true, false, true, 0, false},
      {"V1 unaligned random", &v1, false, true, kRandom, false, false, false, 1,
       true},
      {"V1 sequential", &v1, false, false, kSeq, true, false, false, 0, false},
      {"V1 sequential with d", &v1, false, false, kSeq, false, false, true, 3,
       true},
      {"V3 unaligned", &v3, false, false, kRandom, false, false, false, 0,
       false},
      {"V3 aligned, cache flag", &v3, false, true, kRandom, true, false, false,
       0, false},
      {"V3 aligned random", &v3, false, false, kRandom, true, false, false, 0,
       true},
      {"c without d", &v3, false, false, kRandom, true, true, false, 0, false},
      {"c, d, aligned offset", &v3, false, false, kSeq, true, true, true, 8192,
       true},
      {"c, d, offset inside a block", &v1, false, false, kSeq, true, true, true,
       100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UseDirectWrite(*c.config, c.ec, c.cache_flag, 4096, c.pattern,
                             c.aligned, c.c, c.d, c.offset),
              c.expected);
  }
  ScopedTunable<bool> off(enable_unaligned_direct_io,
                          "enable-unaligned-direct-io", false);
  EXPECT_FALSE(
      UseDirectWrite(v1, false, false, 4096, kRandom, false, false, false, 1));
}

TEST(CacheConfigurationTest, QuorumReadNeedsThreeReplicas) {
  CacheConfiguration config(pbrpc::IoPolicy(), false, 0, false);
  EXPECT_TRUE(QuorumReadPossible(3, config));
  EXPECT_FALSE(QuorumReadPossible(2, config));
  EXPECT_FALSE(QuorumReadPossible(4, config));
  config.ClearQuorumReadAllowed();
  EXPECT_FALSE(QuorumReadPossible(3, config));
}

TEST(DirtyObjectLimitTest, RaisesOncePerWindowUpToTheMaximum) {
  ScopedTunable<long> delay(cache_max_writeback_delay_ms,
                            "cache-max-writeback-delay-ms", 1000);
  ScopedTunable<long> most(cache_max_dirty_objects, "cache-max-dirty-objects",
                           20);
  constexpr int64_t kWindow = int64_t{1000} * 1000000;
  DirtyObjectLimit limit(1, 0);
  int64_t now = 0;
  for (int i = 0; i < 3; ++i) limit.Update(now);
  // Events up to the end of the window only count.
  limit.Update(now + kWindow);
  EXPECT_EQ(limit.limit(), 1);
  std::vector<int64_t> raises;
  for (int i = 0; i < 7; ++i) {
    now += kWindow + 1;
    limit.Update(now);  // the first event after a busy window raises
    raises.push_back(limit.limit());
    limit.Update(now);
    limit.Update(now);
  }
  EXPECT_EQ(raises, (std::vector<int64_t>{3, 5, 8, 12, 18, 20, 20}));

  // A quiet window (two events or fewer) raises nothing.
  DirtyObjectLimit quiet(1, 0);
  quiet.Update(0);
  quiet.Update(2 * kWindow);
  EXPECT_EQ(quiet.limit(), 1);

  DirtyObjectLimit skipping(1, 0);
  skipping.SkipNextRaise();
  for (int i = 0; i < 3; ++i) skipping.Update(0);
  skipping.Update(kWindow + 1);
  EXPECT_EQ(skipping.limit(), 1);
  for (int i = 0; i < 2; ++i) skipping.Update(kWindow + 1);
  skipping.Update(2 * kWindow + 2);
  EXPECT_EQ(skipping.limit(), 3);
}

}  // namespace
}  // namespace varnelo
