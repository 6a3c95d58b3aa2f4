// Copyright the libvarnelo authors.
//
// Volume handles of a started client core against the whole test cluster
// (registry, metadata service, data services that check capabilities) on
// loopback: files open on two volumes, shared open state, renewals past
// the capabilities' expiry, deletion on close, idle volumes closed and
// opened again, and a restart of the metadata service under open files.

#include "volume/volume_handle.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/log_capture_for_testing.h"
#include "base/range.h"
#include "base/scoped_tunable_for_testing.h"
#include "cluster_process.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "rpc/rpc_channel_factory.h"
#include "scoped_temp_dir.h"
#include "threads/operation_context.h"
#include "volume/client_core_settings.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_operations.h"
#include "volume/volume_handle_settings.h"

namespace varnelo {
namespace volume_handle_test {
namespace {

constexpr int32_t kCreateFlags =
    pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
const file_id_t kRoot(1);

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class VolumeHandleTest : public ::testing::Test {
 protected:
  VolumeHandleTest()
      : cluster_({"--registry", "--metadata-service=" + metadata_dir_.path(),
                  "--data-service=1:" + data_dir_.path(),
                  "--data-service=2:" + data_dir_.path(),
                  "--volume=v:replicated=2", "--volume=w:replicated=1",
                  "--capability-ttl-ms=5000"}) {
    const std::string address =
        "127.0.0.1:" + std::to_string(cluster_.tcp_port());
    options_.registry_addresses_ = {address, address};
    options_.canonical_mount_point_ = "/mnt/volume-handle-test";
    options_.uuid = "volume-handle-test-client";
    options_.no_statuspage_server = true;
    options_.no_metric_pushes = true;
    RPCOptions rpc;
    rpc.max_attempts = 5;
    rpc.retry_delay_s = 1;
    rpc.request_timeout_s = 15;
    factory_ = RpcChannelFactory::CreateWithTargetResolver(
        "client", options_.registry_addresses_, {5, 600}, rpc,
        std::make_shared<rpc::SSLOptions>(), true);
    factory_->Start();
    client_ = std::make_unique<ClientImplementation>(
        factory_.get(), &options_, ClientImplementation::kClientServiceType,
        nullptr, nullptr);
    client_->Start();
    context_.SetCaller(0, 0, 4242, "volume_handle_test", 022);
    scope_ = std::make_unique<ScopedOperationContext>(&context_);
  }

  ~VolumeHandleTest() override {
    scope_.reset();
    client_->Shutdown();
    client_.reset();
    factory_->Stop();
  }

  std::shared_ptr<InodeOperations> Ops(const std::string& volume,
                                       bool* opened = nullptr) {
    std::string tenant;
    bool was_opened = false;
    auto ops = client_->GetInodeOperations(volume, false, true, 0, &tenant,
                                           &was_opened);
    if (opened != nullptr) *opened = was_opened;
    return ops;
  }
  std::shared_ptr<VolumeHandle> Volume(const std::string& volume) {
    std::string tenant;
    bool opened = false;
    return client_->GetVolume(volume, false, false, 0, &tenant, &opened);
  }

  // The handle of the existing `name` in the root.
  FileHandle* OpenExisting(InodeOperations* ops, const std::string& name,
                           pbrpc::Stat* stat) {
    return ops->OpenByName(0, kRoot, name, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY,
                           false, 0, 0, {}, stat, nullptr);
  }
  // The handle of `name` in the root, created when absent.
  FileHandle* Open(InodeOperations* ops, const std::string& name,
                   pbrpc::Stat* stat) {
    return ops->OpenByName(0, kRoot, name, kCreateFlags, false, 0644, 0, {},
                           stat, nullptr);
  }

  std::unique_ptr<ScopedGlobalBufferPool> pool_ =
      ScopedGlobalBufferPool::IsActive()
          ? nullptr
          : std::make_unique<ScopedGlobalBufferPool>();
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dir_;
  cluster::ClusterProcess cluster_;
  Options options_;
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<ClientImplementation> client_;
  OperationContext context_;
  std::unique_ptr<ScopedOperationContext> scope_;
};

TEST_F(VolumeHandleTest, FilesOnTwoVolumesShareOneOpenStatePerFile) {
  bool opened = false;
  std::shared_ptr<InodeOperations> v = Ops("v", &opened);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(opened);
  Ops("v", &opened);
  EXPECT_FALSE(opened);
  std::shared_ptr<InodeOperations> w = Ops("w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(client_->GetOpenVolumeUuids(),
            (std::vector<std::string>{"uuid-v", "uuid-w"}));

  pbrpc::Stat stat;
  FileHandle* first = Open(v.get(), "f", &stat);
  FileHandle* second = Open(v.get(), "f", &stat);
  FileHandle* other = Open(w.get(), "f", &stat);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(other, nullptr);
  std::shared_ptr<VolumeHandle> volume_v = Volume("v");
  EXPECT_EQ(volume_v->open_file_count(), 1u);
  EXPECT_EQ(Volume("w")->open_file_count(), 1u);
  const std::string data(4096, 'x');
  EXPECT_EQ(first->Write(data.data(), Range(0, 4096), false, false, {}), 4096);
  first->Flush();
  EXPECT_EQ(second->GetCurrentFileSize().size_in_bytes(), 4096);
  first->Release(nullptr);
  EXPECT_EQ(volume_v->open_file_count(), 1u);
  second->Release(nullptr);
  other->Release(nullptr);
  EXPECT_EQ(volume_v->open_file_count(), 0u);
  EXPECT_EQ(Volume("w")->open_file_count(), 0u);
  pbrpc::Stat after;
  v->GetAttr(0, file_id_t(stat.file_id()), &after, nullptr, nullptr, nullptr);
  EXPECT_EQ(after.posix_attrs().size(), 4096);
}

TEST_F(VolumeHandleTest, CapabilitiesAreRenewedPastTheirExpiry) {
  std::shared_ptr<InodeOperations> v = Ops("v");
  pbrpc::Stat stat;
  FileHandle* handle = Open(v.get(), "renewed", &stat);
  ASSERT_NE(handle, nullptr);
  std::shared_ptr<VolumeHandle> volume = Volume("v");
  std::shared_ptr<FileInfo> file =
      volume->MaybeGetFileInfo(file_id_t(stat.file_id()), false);
  ASSERT_NE(file, nullptr);
  const int64_t expiry =
      file->GetFileAccessCapability().global_expiration_timestamp_ms();
  // Cluster time passes the expiry: the data services refuse the old
  // capability, and the periodic pass brings a new one.
  cluster_.Control("time-offset 6000");
  volume->RenewAllOpenFiles(VolumeHandle::kRenewalBatchSize);
  EXPECT_TRUE(WaitFor([&] {
    return file->GetFileAccessCapability().global_expiration_timestamp_ms() >
           expiry;
  }));
  const std::string data(4096, 'r');
  EXPECT_EQ(handle->Write(data.data(), Range(0, 4096), false, false, {}), 4096);
  EXPECT_NO_THROW(handle->Flush());
  file.reset();
  handle->Release(nullptr);
}

TEST_F(VolumeHandleTest, AnExpiredCapabilityIsRenewedOnDemand) {
  std::shared_ptr<InodeOperations> v = Ops("v");
  pbrpc::Stat stat;
  FileHandle* handle = Open(v.get(), "triggered", &stat);
  ASSERT_NE(handle, nullptr);
  cluster_.Control("time-offset 6000");
  // No periodic pass: the write's refusal triggers the renewal itself.
  const std::string data(4096, 't');
  EXPECT_EQ(handle->Write(data.data(), Range(0, 4096), true, false, {}), 4096);
  handle->Release(nullptr);
}

TEST_F(VolumeHandleTest, AnUnlinkedOpenFileIsDeletedAtItsClose) {
  std::shared_ptr<InodeOperations> v = Ops("v");
  pbrpc::Stat stat;
  FileHandle* handle = Open(v.get(), "doomed", &stat);
  ASSERT_NE(handle, nullptr);
  const std::string data(4096, 'd');
  ASSERT_EQ(handle->Write(data.data(), Range(0, 4096), false, false, {}), 4096);
  v->Unlink(0, kRoot, "doomed", 0, 0, false);
  std::shared_ptr<VolumeHandle> volume = Volume("v");
  // Still open, still written.
  EXPECT_EQ(volume->open_file_count(), 1u);
  EXPECT_EQ(handle->Write(data.data(), Range(4096, 4096), false, false, {}),
            4096);
  EXPECT_EQ(volume->staged_file_count(), 0u);
  handle->Release(nullptr);
  EXPECT_EQ(volume->open_file_count(), 0u);
  EXPECT_THROW(v->Lookup(0, kRoot, "doomed"), PosixErrorException);
}

TEST_F(VolumeHandleTest, IdleVolumesAreClosedAndOpenedAgain) {
  std::shared_ptr<InodeOperations> v = Ops("v");
  ASSERT_NE(v, nullptr);
  // Used within the hour: the timer's pass keeps it.
  client_->CloseUnusedVolumes();
  EXPECT_EQ(client_->GetOpenVolumeUuids(), std::vector<std::string>{"uuid-v"});
  std::shared_ptr<VolumeHandle> volume = Volume("v");
  // A holder of the inode operations (a directory handle) keeps the
  // volume open however long it is idle; so does an open file.
  EXPECT_FALSE(volume->TryCloseIfUnused());
  pbrpc::Stat stat;
  FileHandle* handle = Open(v.get(), "idle", &stat);
  ASSERT_NE(handle, nullptr);
  v.reset();
  EXPECT_FALSE(volume->TryCloseIfUnused());
  handle->Release(nullptr);
  // The closed file's entry in the list of open files counts until a
  // walk of the list (the periodic renewal) drops it.
  EXPECT_FALSE(volume->TryCloseIfUnused());
  EXPECT_TRUE(WaitFor([&] {
    volume->RenewAllOpenFiles(VolumeHandle::kRenewalBatchSize);
    return volume->TryCloseIfUnused();
  }));
}

TEST_F(VolumeHandleTest, OpenFilesOutliveARestartOfTheMetadataService) {
  std::shared_ptr<InodeOperations> v = Ops("v");
  pbrpc::Stat stat;
  FileHandle* handle = Open(v.get(), "survivor", &stat);
  ASSERT_NE(handle, nullptr);
  const std::string data(4096, 's');
  ASSERT_EQ(handle->Write(data.data(), Range(0, 4096), false, false, {}), 4096);
  cluster_.Control("metadata-restart");
  EXPECT_EQ(handle->Write(data.data(), Range(4096, 4096), false, false, {}),
            4096);
  EXPECT_NO_THROW(handle->Flush());
  FileHandle* reopened = Open(v.get(), "survivor", &stat);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->GetCurrentFileSize().size_in_bytes(), 8192);
  reopened->Release(nullptr);
  handle->Release(nullptr);
}

// Opens of numbered names feed the volume's prefetch engine, whose
// predictions the volume pre-opens; configurations make, keep and drop it.
TEST_F(VolumeHandleTest, NumberedOpensPreOpenTheNextFiles) {
  std::shared_ptr<InodeOperations> v = Ops("v");
  ASSERT_NE(v, nullptr);
  std::shared_ptr<VolumeHandle> volume = Volume("v");
  pbrpc::Stat stat;
  constexpr int kFiles = 24;
  for (int i = 1; i <= kFiles; ++i) {
    FileHandle* created =
        Open(v.get(), "f_" + std::to_string(i) + ".dat", &stat);
    ASSERT_NE(created, nullptr);
    created->Release(nullptr);
  }
  EXPECT_EQ(volume->GetFilenamePrefetchEngine(), nullptr);
  pbrpc::VolumePrefetchConfiguration configuration;
  configuration.set_file_name_regex("f_(\\d+)\\.dat");
  configuration.set_regex_match_index(1);
  volume->ApplyPrefetchConfiguration(&configuration);
  std::shared_ptr<FilenamePrefetchEngine> engine =
      volume->GetFilenamePrefetchEngine();
  ASSERT_NE(engine, nullptr);

  auto counter = [](const char* name) {
    return static_cast<CounterMetric*>(
               MetricRegistry::Get()->Snapshot().at(name))
        ->Get();
  };
  const int64_t successful = counter("/file/prefetches_successful");
  for (int i = 1; i <= kFiles / 2; ++i) {
    FileHandle* handle =
        OpenExisting(v.get(), "f_" + std::to_string(i) + ".dat", &stat);
    ASSERT_NE(handle, nullptr);
    handle->Release(nullptr);
  }
  // The pre-opens run in the background and report back when opened.
  EXPECT_TRUE(WaitFor(
      [&] { return counter("/file/prefetches_successful") > successful; }));
  EXPECT_EQ(engine->series_count(), 1u);

  // A new configuration keeps the engine; a bad one or none drops it.
  configuration.set_file_name_regex("g_(\\d+)");
  volume->ApplyPrefetchConfiguration(&configuration);
  EXPECT_EQ(volume->GetFilenamePrefetchEngine(), engine);
  configuration.set_file_name_regex("g_((\\d+)");
  const std::string log = test_support::LoggedBy(
      [&] { volume->ApplyPrefetchConfiguration(&configuration); });
  EXPECT_NE(log.find("File prefetching disabled because of an invalid regular "
                     "expression in "
                     "the volume configuration ('g_((\\d+)')"),
            std::string::npos)
      << log;
  EXPECT_EQ(volume->GetFilenamePrefetchEngine(), nullptr);
  configuration.set_file_name_regex("g_(\\d+)");
  configuration.set_regex_match_index(3);
  volume->ApplyPrefetchConfiguration(&configuration);
  EXPECT_EQ(volume->GetFilenamePrefetchEngine(), nullptr);
  configuration.set_regex_match_index(1);
  {
    test_support::ScopedTunable disabled("disable_file_pre_open", "true");
    volume->ApplyPrefetchConfiguration(&configuration);
    EXPECT_EQ(volume->GetFilenamePrefetchEngine(), nullptr);
  }
  volume->ApplyPrefetchConfiguration(&configuration);
  EXPECT_NE(volume->GetFilenamePrefetchEngine(), nullptr);
  configuration.clear_regex_match_index();
  volume->ApplyPrefetchConfiguration(&configuration);
  EXPECT_EQ(volume->GetFilenamePrefetchEngine(), nullptr);
  volume->ApplyPrefetchConfiguration(&configuration);
  volume->ApplyPrefetchConfiguration(nullptr);
  EXPECT_EQ(volume->GetFilenamePrefetchEngine(), nullptr);
}

// Pre-opens still waiting for the metadata service when the client shuts
// down: the volume handle they open files on waits for them, rather than
// being destroyed under them.
TEST_F(VolumeHandleTest, ShutdownWaitsForPreOpensInFlight) {
  std::shared_ptr<InodeOperations> v = Ops("v");
  ASSERT_NE(v, nullptr);
  std::shared_ptr<VolumeHandle> volume = Volume("v");
  pbrpc::Stat stat;
  constexpr int kFiles = 12;
  for (int i = 1; i <= kFiles; ++i) {
    FileHandle* created =
        Open(v.get(), "p_" + std::to_string(i) + ".dat", &stat);
    ASSERT_NE(created, nullptr);
    created->Release(nullptr);
  }
  pbrpc::VolumePrefetchConfiguration configuration;
  configuration.set_file_name_regex("p_(\\d+)\\.dat");
  configuration.set_regex_match_index(1);
  volume->ApplyPrefetchConfiguration(&configuration);
  ASSERT_NE(volume->GetFilenamePrefetchEngine(), nullptr);
  cluster_.Control("metadata-fault method=createOrOpen delay_ms=700");
  for (int i = 1; i <= 4; ++i) {
    FileHandle* handle =
        OpenExisting(v.get(), "p_" + std::to_string(i) + ".dat", &stat);
    ASSERT_NE(handle, nullptr);
    handle->Release(nullptr);
  }
  ASSERT_TRUE(v->HasPendingOperations()) << "no pre-open is under way";
  volume.reset();
  v.reset();
  client_->Shutdown();
}

// Deferred write-backs of a volume: admitted in the background up to the
// file limit and up to the byte limit (a's buffered 4096 bytes reach a
// limit of 4096), a flush beyond either waits for a completion, the bytes
// in flight show while a's write-back runs, and the bookkeeping comes back
// to empty.
TEST_F(VolumeHandleTest, DeferredWriteBacksBeyondTheLimitsWait) {
  struct Case {
    const char* tunable;
    const char* value;
  };
  const Case cases[] = {{"async_flush_file_limit", "1"},
                        {"async_flush_bytes_limit", "4096"}};
  std::shared_ptr<InodeOperations> v = Ops("v");
  ASSERT_NE(v, nullptr);
  std::shared_ptr<VolumeHandle> volume = Volume("v");
  const VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunable);
    test_support::ScopedTunable limit(c.tunable, c.value);
    const std::string name_a = std::string("deferred_a_") + c.tunable;
    const std::string name_b = std::string("deferred_b_") + c.tunable;
    pbrpc::Stat stat_a;
    pbrpc::Stat stat_b;
    FileHandle* a = Open(v.get(), name_a, &stat_a);
    FileHandle* b = Open(v.get(), name_b, &stat_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (const pbrpc::Stat* stat : {&stat_a, &stat_b}) {
      volume
          ->MaybeGetFileInfo(file_id_t(static_cast<uint64_t>(stat->file_id())),
                             false)
          ->SetDeferredWritebackLimit(60);
    }
    const std::string data(4096, 'd');
    EXPECT_EQ(a->Write(data.data(), Range(0, 4096), false, false, {}), 4096);
    EXPECT_EQ(b->Write(data.data(), Range(0, 4096), false, false, {}), 4096);
    const int64_t blocked = metrics.blocked_waiting_for_writes_in_flight.Get();
    const int64_t bytes_before =
        metrics.deferred_writeback_bytes_in_flight.Get();

    // a's write-back is held at the data services for a while.
    cluster_.Control("data-fault device=1 method=write delay_ms=1500 count=1");
    cluster_.Control("data-fault device=2 method=write delay_ms=1500 count=1");
    a->Flush();
    EXPECT_EQ(volume->async_flush_files_in_flight(), 1);
    EXPECT_EQ(metrics.deferred_writeback_bytes_in_flight.Get() - bytes_before,
              4096);
    std::atomic<bool> b_flushed{false};
    std::thread flusher([&] {
      b->Flush();
      b_flushed.store(true);
    });
    EXPECT_TRUE(WaitFor([&] {
      return metrics.current_blocked_waiting_for_writes_in_flight.Get() == 1;
    }));
    EXPECT_FALSE(b_flushed.load());
    flusher.join();
    EXPECT_GT(metrics.blocked_waiting_for_writes_in_flight.Get(), blocked);
    EXPECT_TRUE(
        WaitFor([&] { return volume->async_flush_files_in_flight() == 0; }));
    EXPECT_EQ(volume->GetOldestPendingFlushAgeMs(), 0);
    EXPECT_EQ(metrics.current_blocked_waiting_for_writes_in_flight.Get(), 0);
    EXPECT_EQ(metrics.deferred_writeback_bytes_in_flight.Get(), bytes_before);
    a->Release(nullptr);
    b->Release(nullptr);
    FileHandle* reopened = OpenExisting(v.get(), name_b, &stat_b);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->GetCurrentFileSize().size_in_bytes(), 4096);
    reopened->Release(nullptr);
  }
}

// The multi-volume root of a client with hierarchical volumes over the
// whole cluster: its listing opens the volumes it lists and carries their
// roots' attributes, and a path resolved from it is handed over into the
// volume it names.
TEST_F(VolumeHandleTest, TheMultiVolumeRootListsAndEntersRealVolumes) {
  std::shared_ptr<InodeOperations> v = Ops("v");
  ASSERT_NE(v, nullptr);
  pbrpc::Stat stat;
  FileHandle* created = Open(v.get(), "inside", &stat);
  ASSERT_NE(created, nullptr);
  created->Release(nullptr);
  const int64_t inside_id = stat.file_id();

  ASSERT_TRUE(FeatureFlag::ApplyByName("hierarchical_volumes"));
  auto client = std::make_shared<ClientImplementation>(
      factory_.get(), &options_, ClientImplementation::kClientServiceType,
      nullptr, nullptr);
  client->Start();
  std::shared_ptr<MultiVolumeOperations> root =
      client->multi_volume_operations();
  ASSERT_NE(root, nullptr);
  std::vector<pbrpc::DirectoryEntry> entries;
  int64_t validity_ms = 0;
  root->ReadDirFullDirectory(kRoot, &entries, &validity_ms, nullptr);
  std::map<std::string, pbrpc::Stat> listed;
  for (const pbrpc::DirectoryEntry& entry : entries)
    listed[entry.name()] = entry.stbuf();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.at("v").file_id(), 1);
  EXPECT_TRUE(listed.at("w").has_posix_attrs());
  EXPECT_EQ(client->GetOpenVolumeUuids(),
            (std::vector<std::string>{"uuid-v", "uuid-w"}));

  EffectiveVolumeAccessFactory factory(client, /*multi_volume=*/true,
                                       /*multi_tenant=*/true);
  const EffectiveVolumeAccess access = factory.Create("/v/inside", false, true);
  ASSERT_NE(access.inode_operations, nullptr);
  EXPECT_EQ(access.inode_operations->GetVolumeUuid(), "uuid-v");
  EXPECT_EQ(access.file_or_directory_id.value(),
            static_cast<uint64_t>(inside_id));
  EXPECT_EQ(access.snapshot_version, 0u);
  EXPECT_THROW(factory.Create("/nothing/inside", false, true),
               PosixErrorException);
  // The root holds the volume list, which Shutdown waits for.
  root.reset();
  client->Shutdown();
  EXPECT_TRUE(FeatureFlag::DisableByName("hierarchical_volumes"));
}

TEST_F(VolumeHandleTest, PathsResolveToTheirVolumeAndFile) {
  std::shared_ptr<ClientImplementation> client(client_.get(),
                                               [](ClientImplementation*) {});
  EffectiveVolumeAccessFactory factory(client, /*multi_volume=*/true,
                                       /*multi_tenant=*/false);
  // Naming only a volume does not open it.
  EffectiveVolumeAccess root = factory.Create("/v", false, false);
  EXPECT_EQ(root.inode_operations, nullptr);
  EXPECT_TRUE(client_->GetOpenVolumeUuids().empty());
  EXPECT_THROW(factory.Create("/", false, false), VarneloException);
  EXPECT_EQ(factory.Create("/", true, false).inode_operations, nullptr);

  std::shared_ptr<InodeOperations> v = Ops("v");
  pbrpc::Stat dir;
  v->MakeDirectory(0, kRoot, "d", 0755, 0, &dir);
  pbrpc::Stat stat;
  FileHandle* handle =
      v->OpenByName(0, file_id_t(dir.file_id()), "f", kCreateFlags, false, 0644,
                    0, {}, &stat, nullptr);
  ASSERT_NE(handle, nullptr);
  handle->Release(nullptr);
  for (const char* path : {"/v/d/f", "/v//d/f/"}) {
    const EffectiveVolumeAccess access = factory.Create(path, false, true);
    EXPECT_EQ(access.inode_operations, v) << path;
    EXPECT_EQ(access.file_or_directory_id, file_id_t(stat.file_id())) << path;
    EXPECT_EQ(access.snapshot_version, 0u) << path;
  }
  EXPECT_EQ(factory.Create("/v", false, false).file_or_directory_id, kRoot);
  EXPECT_THROW(factory.Create("/v/d/absent", false, true), PosixErrorException);
  EXPECT_THROW(factory.Create("relative", false, true), PosixErrorException);

  // A configured volume: paths are relative to it.
  EffectiveVolumeAccessFactory single(client, /*multi_volume=*/false, false);
  EXPECT_EQ(single.Create("/v", false, true).file_or_directory_id, kRoot);
  EXPECT_EQ(single.Create("/d/f", false, true).file_or_directory_id,
            file_id_t(stat.file_id()));
}

TEST(EffectiveVolumeAccessFactoryTest, SplitsPaths) {
  using Split = std::pair<std::string, std::string>;
  struct Case {
    const char* path;
    Split file;
    Split volume;
  };
  const Case kCases[] = {
      {"/", {"", ""}, {"", ""}},
      {"/a", {"", "a"}, {"a", ""}},
      {"/a/b", {"/a", "b"}, {"a", "b"}},
      {"/a/b/", {"/a", "b"}, {"a", "b/"}},
      {"/vol/a/b", {"/vol/a", "b"}, {"vol", "a/b"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EffectiveVolumeAccessFactory::SplitPathFileName(c.path), c.file)
        << c.path;
    EXPECT_EQ(EffectiveVolumeAccessFactory::SplitVolumeNamePath(c.path),
              c.volume)
        << c.path;
  }
  EXPECT_THROW(EffectiveVolumeAccessFactory::SplitPathFileName(""),
               PosixErrorException);
  EXPECT_TRUE(IsVolumeRootPath("/", false));
  EXPECT_TRUE(IsVolumeRootPath("/", true));
  EXPECT_FALSE(IsVolumeRootPath("/x", false));
  EXPECT_TRUE(IsVolumeRootPath("/x", true));
  EXPECT_FALSE(IsVolumeRootPath("/x/y", true));
}

TEST_F(VolumeHandleTest, UnknownVolumesAreRefused) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case kCases[] = {
      {"nope", "No such volume nope"},
      {"12345678-1234-1234-1234-123456789abc", "no such volume"},
  };
  for (const Case& c : kCases) {
    try {
      Ops(c.name);
      ADD_FAILURE() << c.name;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), ENOENT);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace volume_handle_test
}  // namespace varnelo
