// Copyright the libvarnelo authors.
//
// Cost of answers from the per-volume metadata cache, each beside a plain
// hash-map lookup of the same keys in the same run: a cached getattr, a
// cached lookup of a 10-component path, a cached directory page of 1024
// entries; with 1 and 8 threads.
//
// And the inode operations against the test cluster's metadata service on
// loopback, with the cache off: an uncached getattr and a create, each
// with the metadata RPCs it sent per operation (from the library's own
// counters) and beside a bare call of the same request through the same
// stub.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/exceptions.h"
#include "rpc/rpc_control.h"
#include "volume/inode_operations_fixture_for_testing.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache.h"

namespace {

using varnelo::file_id_t;
using varnelo::LowlevelMetadataCache;

constexpr int64_t kFiles = 10000;
constexpr int kPathDepth = 10;
constexpr int kPageEntries = 1024;
constexpr uint64_t kPathBase = 1000000;
constexpr uint64_t kPageDirectory = 2000000;
constexpr uint64_t kPageBase = 3000000;
// Long enough that no part expires during a run.
constexpr int64_t kTtlMs = 3600 * 1000;
const char kUser[] = "bench-user";
const varnelo::StatExclusions kAttributesOnly{false, true, true};

varnelo::pbrpc::Stat MakeStat(uint64_t id, bool directory) {
  varnelo::pbrpc::Stat stat;
  stat.set_file_id(static_cast<int64_t>(id));
  auto* posix = stat.mutable_posix_attrs();
  posix->set_mode(directory ? 040755 : 0100644);
  posix->set_size(4096);
  posix->set_mtime_s(100);
  posix->set_ctime_s(100);
  posix->set_nlinks(1);
  posix->set_owner("bench-user");
  posix->set_group("bench-group");
  stat.mutable_system_attrs()->set_truncate_epoch(1);
  return stat;
}

std::string PageName(int i) {
  std::string name = std::to_string(100000 + i);
  name.insert(0, "entry-");
  return name;
}

struct PairHash {
  size_t operator()(const std::pair<uint64_t, std::string>& key) const {
    return std::hash<uint64_t>()(key.first) * 31 +
           std::hash<std::string>()(key.second);
  }
};

// One cache and the plain maps of the same content, built once.
struct Fixture {
  Fixture() : cache("bench-volume", 4 * kFiles, kTtlMs, Options()) {
    for (uint64_t id = 1; id <= kFiles; ++id) {
      varnelo::pbrpc::Stat stat = MakeStat(id, false);
      cache.UpdateStat(kUser, "", 0, file_id_t{id}, stat, {});
      stats.emplace(id, stat);
    }
    // /d1/d2/.../d10 below the root (1).
    uint64_t parent = 1;
    for (int depth = 1; depth <= kPathDepth; ++depth) {
      uint64_t id = kPathBase + depth;
      std::string name = std::to_string(depth);
      name.insert(name.begin(), 'd');
      varnelo::pbrpc::Stat stat = MakeStat(id, true);
      cache.UpdateStatWithName(kUser, "", 0, file_id_t{id}, file_id_t{parent},
                               name, stat, {});
      path.emplace_back(parent, name);
      names.emplace(std::make_pair(parent, name), id);
      stats.emplace(id, stat);
      parent = id;
    }
    // One directory of 1024 entries, listed in one chunk.
    varnelo::pbrpc::ReaddirResponse response;
    response.set_entry_order(varnelo::pbrpc::ORDER_UNSIGNED);
    for (int i = 0; i < kPageEntries; ++i) {
      auto* entry = response.add_entries();
      entry->set_name(PageName(i));
      *entry->mutable_stbuf() = MakeStat(kPageBase + i, false);
      stats.emplace(kPageBase + i, entry->stbuf());
      page.push_back(kPageBase + i);
    }
    cache.UpdateDirEntriesAndFillResult(kUser, 0, file_id_t{kPageDirectory}, "",
                                        response, nullptr, kAttributesOnly, 0);
  }
  static varnelo::LowlevelMetadataCacheOptions Options() {
    varnelo::LowlevelMetadataCacheOptions options;
    options.start_cleanup_timer = false;
    return options;
  }

  LowlevelMetadataCache cache;
  std::unordered_map<uint64_t, varnelo::pbrpc::Stat> stats;
  std::unordered_map<std::pair<uint64_t, std::string>, uint64_t, PairHash>
      names;
  std::vector<std::pair<uint64_t, std::string>> path;
  std::vector<uint64_t> page;
};

Fixture& GetFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

uint64_t NextId(uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return 1 + (*state >> 33) % kFiles;
}

void BM_CachedGetattr(benchmark::State& state) {
  Fixture& fixture = GetFixture();
  uint64_t seed = state.thread_index() + 1;
  varnelo::pbrpc::Stat out;
  for (auto _ : state) {
    file_id_t id{NextId(&seed)};
    file_id_t latest = id;
    bool found = fixture.cache.GetStat(kUser, "", 0, id, &out, kAttributesOnly,
                                       nullptr, &latest);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_CachedGetattr)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainMapGetattr(benchmark::State& state) {
  Fixture& fixture = GetFixture();
  uint64_t seed = state.thread_index() + 1;
  varnelo::pbrpc::Stat out;
  for (auto _ : state) {
    auto found = fixture.stats.find(NextId(&seed));
    out = found->second;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PlainMapGetattr)->Threads(1)->Threads(8)->UseRealTime();

void BM_CachedLookupOf10ComponentPath(benchmark::State& state) {
  Fixture& fixture = GetFixture();
  varnelo::pbrpc::Stat out;
  for (auto _ : state) {
    for (const auto& [parent, name] : fixture.path) {
      bool found = fixture.cache.Lookup(kUser, "", 0, file_id_t{parent}, name,
                                        &out, kAttributesOnly, nullptr);
      benchmark::DoNotOptimize(found);
    }
  }
}
BENCHMARK(BM_CachedLookupOf10ComponentPath)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_PlainMapLookupOf10ComponentPath(benchmark::State& state) {
  Fixture& fixture = GetFixture();
  varnelo::pbrpc::Stat out;
  for (auto _ : state) {
    for (const auto& component : fixture.path) {
      uint64_t child = fixture.names.find(component)->second;
      out = fixture.stats.find(child)->second;
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_PlainMapLookupOf10ComponentPath)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_CachedDirectoryPage(benchmark::State& state) {
  Fixture& fixture = GetFixture();
  int64_t delivered = 0;
  for (auto _ : state) {
    std::string next;
    fixture.cache.GetDirEntries(
        kUser, 0, file_id_t{kPageDirectory}, kAttributesOnly, "", &next,
        [&delivered](const varnelo::pbrpc::DirectoryEntry& entry, int64_t,
                     int64_t, bool, const std::string&) {
          benchmark::DoNotOptimize(entry.stbuf().file_id());
          ++delivered;
          return true;
        });
  }
  state.counters["entries"] = benchmark::Counter(static_cast<double>(delivered),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CachedDirectoryPage)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainMapDirectoryPage(benchmark::State& state) {
  Fixture& fixture = GetFixture();
  int64_t delivered = 0;
  for (auto _ : state) {
    for (uint64_t id : fixture.page) {
      varnelo::pbrpc::DirectoryEntry entry;
      *entry.mutable_stbuf() = fixture.stats.find(id)->second;
      benchmark::DoNotOptimize(entry.stbuf().file_id());
      ++delivered;
    }
  }
  state.counters["entries"] = benchmark::Counter(static_cast<double>(delivered),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainMapDirectoryPage)->Threads(1)->Threads(8)->UseRealTime();

// --- Against the test cluster
// ------------------------------------------------------

namespace inode = varnelo::testing_inode;

// One cluster for the run; the clients have no metadata cache.
struct ClusterFixture {
  ClusterFixture() : client(cluster, 0, /*ttl_s=*/0) {
    directory = client.Mkdir(inode::kRoot, "bench", 0777);
    file = client.Create(directory, "getattr-target");
  }

  inode::InodeCluster cluster;
  inode::InodeClient client;
  file_id_t directory{0};
  file_id_t file{0};
  std::unique_ptr<varnelo::RpcChannel> channel = cluster.MetadataChannel();
  varnelo::pbrpc::PosixFileService bare{channel.release()};
};

ClusterFixture& GetClusterFixture() {
  static ClusterFixture* fixture = new ClusterFixture();
  return *fixture;
}

std::string NumberedName(char prefix, int64_t number) {
  std::string name = std::to_string(number);
  name.insert(name.begin(), prefix);
  return name;
}

void ReportRpcs(benchmark::State& state, const inode::RpcCounts& before) {
  state.counters["rpcs_per_op"] = benchmark::Counter(
      static_cast<double>(inode::RpcCounts::Now().RpcsSince(before)),
      benchmark::Counter::kAvgIterations);
  state.counters["ops"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_UncachedGetattr(benchmark::State& state) {
  ClusterFixture& fixture = GetClusterFixture();
  const inode::RpcCounts before = inode::RpcCounts::Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.client.GetAttr(fixture.file).file_id());
  }
  ReportRpcs(state, before);
}
BENCHMARK(BM_UncachedGetattr)->UseRealTime();

// The same getAttr request sent through the stub alone.
void BM_BareGetattrRoundTrip(benchmark::State& state) {
  ClusterFixture& fixture = GetClusterFixture();
  const varnelo::pbrpc::UserCredentials credentials =
      fixture.client.ops().CurrentUserCredentials();
  varnelo::pbrpc::GetAttrRequest request;
  request.set_volume_uuid(inode::kVolumeUuid);
  request.set_file_or_directory_id(fixture.file.value());
  request.set_snapshot_version(0);
  request.mutable_stat_filter()->set_exclude_posix_attrs(false);
  request.mutable_stat_filter()->set_exclude_xattrs(true);
  request.mutable_stat_filter()->set_exclude_acl(true);
  for (auto _ : state) {
    varnelo::RpcControl control;
    control.SetUserCredentials(credentials);
    varnelo::pbrpc::GetAttrResponse response;
    fixture.bare.getAttr(&control, &request, &response);
    control.Wait();
    benchmark::DoNotOptimize(response.stat().file_id());
  }
  state.counters["ops"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareGetattrRoundTrip)->UseRealTime();

void BM_Create(benchmark::State& state) {
  ClusterFixture& fixture = GetClusterFixture();
  static int64_t next = 0;
  const inode::RpcCounts before = inode::RpcCounts::Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fixture.client.Create(fixture.directory, NumberedName('c', next++)));
  }
  ReportRpcs(state, before);
}
BENCHMARK(BM_Create)->UseRealTime();

// The same createOrOpen request sent through the stub alone.
void BM_BareCreateRoundTrip(benchmark::State& state) {
  ClusterFixture& fixture = GetClusterFixture();
  static int64_t next = 0;
  const varnelo::pbrpc::UserCredentials credentials =
      fixture.client.ops().CurrentUserCredentials();
  for (auto _ : state) {
    varnelo::pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(inode::kVolumeUuid);
    request.set_parent_id(fixture.directory.value());
    request.set_file_name(NumberedName('b', next++));
    request.set_flags(varnelo::pbrpc::SYSTEM_V_FCNTL_H_O_CREAT |
                      varnelo::pbrpc::SYSTEM_V_FCNTL_H_O_EXCL |
                      varnelo::pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    request.set_mode(0644);
    request.set_umask(022);
    varnelo::RpcControl control;
    control.SetUserCredentials(credentials);
    varnelo::pbrpc::openResponse response;
    fixture.bare.createOrOpen(&control, &request, &response);
    control.Wait();
    benchmark::DoNotOptimize(response.stat().file_id());
  }
  state.counters["ops"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareCreateRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
