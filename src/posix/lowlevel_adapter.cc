// Copyright the libvarnelo authors.
//
// LowlevelAdapter: construction, start and stop, the lookup counts, the
// resolution of inodes to volume accesses, the revalidation of stale ids
// and the error mapping of every operation.

#include "posix/lowlevel_adapter.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/error_response_exception.h"
#include "base/crc32.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"
#include "posix/adapter_error_mapping.h"
#include "posix/fuse_options.h"
#include "posix/posix_helper.h"
#include "rpc/rpc_channel_factory.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/trace_log.h"
#include "time/sync/time_sync.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_address_translator.h"
#include "volume/snapshot_namespace.h"

namespace varnelo {
namespace {

struct LowlevelAdapterMetrics {
  HistogramMetric readdir_size{
      "/client/readdir/size",
      "The number of entries the upper layer fetched by one readdir call",
      metrics::MetricDescription::NO_UNIT,
      std::vector<int64_t>{0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024},
      NoteFilters{}};
  CounterMetric stale_filehandle_ops{
      "/lowlevel/stale_filehandle_ops",
      "Operations on non-existing files with local references", NoteFilters{}};
  CounterMetric inode_revalidation{
      "/lowlevel/inode_revalidation",
      "Number of times the client revalidated an inode due to an ESTALE error",
      NoteFilters{}};
  CounterMetric inode_revalidation_failure{
      "/lowlevel/inode_revalidation_failure",
      "Number of times the client failed to revalidate an inode due to an "
      "ESTALE error",
      NoteFilters{}};
  GaugeMetricWithStats lookup_count_table_size{
      "/lowlevel/lookup_count_table_size",
      "Number of entries in lookup_count_table", NoteFilters{}};
  HistogramMetric nlookup_mismatch{
      "/client/lowlevel/nlookup_mismatch",
      "Histogram of deltas the nlookup count in the client was too low. This "
      "is a bug.",
      metrics::MetricDescription::NO_UNIT,
      std::vector<int64_t>{0, 1, 2, 4, 8, 16, 32, 64},
      NoteFilters{new MetricUpperLimit(kLogError, 0)}};
  LatencyHistogramMetric open_latency{"/lowlevel/open/latency",
                                      "Histogram of lowlevel open latencies",
                                      SlowFileOperationNotes()};
  LatencyHistogramMetric release_latency{
      "/lowlevel/release/latency", "Histogram of lowlevel release latencies",
      SlowFileOperationNotes()};

  static NoteFilters SlowFileOperationNotes() {
    return NoteFilters{new MetricUpperLimit(kLogInfo, 5000000000),
                       new MetricUpperLimit(kLogWarning, 30000000000),
                       new MetricUpperLimit(kLogError, 120000000000)};
  }
};

LowlevelAdapterMetrics& AdapterMetrics() {
  static NoDestructor<LowlevelAdapterMetrics> metrics;
  return *metrics;
}

// The texts reported by ReportPlatformBug, one space between two; the
// metric's value is always the whole list.
struct PlatformBugs {
  Mutex mutex;
  std::string list GUARDED_BY(mutex);
  StringMetric metric{"/client/platform_bugs", "Detected platform bugs"};
};

PlatformBugs& GetPlatformBugs() {
  static NoDestructor<PlatformBugs> bugs;
  return *bugs;
}

[[maybe_unused]] const bool kLowlevelMetricsMadeAtLoad =
    (AdapterMetrics(), GetPlatformBugs(), true);

constexpr char kMultiVolumeRootNotAllowed[] =
    "Operation on multi-volume root not allowed";
// Released files whose names contain this are checked through the mount.
constexpr char kReleaseCheckedName[] = "file.mdtest";

bool IsMultiVolumeRootName(const std::string& volume) {
  return volume.empty() || volume == ClientImplementation::kMultiVolumeRootName;
}

}  // namespace

HistogramMetric* ReaddirSizeMetric() { return &AdapterMetrics().readdir_size; }
CounterMetric* StaleFilehandleOpsMetric() {
  return &AdapterMetrics().stale_filehandle_ops;
}
LatencyHistogramMetric* LowlevelOpenLatencyMetric() {
  return &AdapterMetrics().open_latency;
}
LatencyHistogramMetric* LowlevelReleaseLatencyMetric() {
  return &AdapterMetrics().release_latency;
}
CounterMetric* InodeRevalidationMetric() {
  return &AdapterMetrics().inode_revalidation;
}
CounterMetric* InodeRevalidationFailureMetric() {
  return &AdapterMetrics().inode_revalidation_failure;
}

LowlevelAdapter::LowlevelAdapter(FuseOptions* options, int32_t service_type,
                                 const LowlevelAdapterOptions& adapter_options)
    : options_(options),
      adapter_options_(adapter_options),
      multi_volume_(options->volume_.empty()),
      service_type_(service_type),
      counts_by_name_(DefaultStripeLockCount()),
      counts_by_inode_(DefaultStripeLockCount()),
      credentials_cache_(options->cache_mappings &&
                         !options->enable_access_contexts),
      watchdog_(static_cast<dir::ServiceOrDeviceType>(service_type)) {
  watchdog_.ScheduleHangCheck();
  channel_factory_ = RpcChannelFactory::CreateWithTargetResolver(
      "lowlevel_adapter", options_->registry_addresses_,
      NetworkClientTimeouts{options_->connect_timeout,
                            options_->linger_timeout},
      options_->CreateRPCOptions(), options_->CreateSSLOptions(),
      service_type_ == ClientImplementation::kClientServiceType);
  client_ = std::make_shared<ClientImplementation>(
      channel_factory_.get(), options_, service_type_,
      adapter_options_.crash_handler, adapter_options_.mount);
  if (multi_volume_) VN_LOG(kLogInfo) << "Started multi-volume client";
}

LowlevelAdapter::~LowlevelAdapter() {
  Stop();
  client_.reset();
  channel_factory_.reset();
}

void LowlevelAdapter::Start() {
  WatchedOperation* operation = watchdog_.BeginOperation(kOperationStart);
  CallOnDestruct stop([operation] { operation->Stop(); });
  channel_factory_->Start();
  client_->Start();
  started_ = true;
  service_uid_ = credentials_cache_.UsernameToUID("varnelo");
  nobody_gid_ = credentials_cache_.GroupnameToGID("nobody");
  translator_ = client_->GetAddressTranslator();
  start_time_ms_ = TimeSync::Get()->GetGlobalTimeMs();
  if (!multi_volume_ || !options_->path_prefix_.empty()) MountVolume();
}

void LowlevelAdapter::Stop() {
  if (!started_) return;
  WatchedOperation* operation = watchdog_.BeginOperation(kOperationStop);
  CallOnDestruct stop([operation] { operation->Stop(); });
  started_ = false;
  client_->Shutdown();
  channel_factory_->Stop();
}

void LowlevelAdapter::MountVolume() {
  const std::string prefix = options_->path_prefix_;
  if (!prefix.empty() && prefix != "/") {
    struct stat attr {};
    if (lookup_path(prefix, &attr, nullptr) != 0) {
      throw VarneloException("Count not mount volume");
    }
    root_inode_ = attr.st_ino;
    return;
  }
  if (multi_volume_) return;
  EffectiveVolumeAccess access;
  GetVolumeByNameOrUuid(options_->volume_, false, true, &access);
  pbrpc::Stat root;
  int32_t attr_timeout = 0;
  int32_t entry_timeout = 0;
  bool done = false;
  access.inode_operations->GetAttr(0, file_id_t(kRootDirectoryId), &root,
                                   &attr_timeout, &entry_timeout, &done);
}

// ---- Inode numbers --------------------------------------------------------

uint64_t LowlevelAdapter::ToInternal(uint64_t inode) const {
  return ToInternalInode(root_inode_, inode);
}

uint64_t LowlevelAdapter::ToKernel(uint64_t inode) const {
  return ToKernelInode(root_inode_, inode);
}

uint64_t LowlevelAdapter::InodeOfFileId(const std::string& volume,
                                        uint64_t parent, uint64_t file_id) {
  if (!volume.empty() || !multi_volume_) return ToKernel(file_id);
  return ToKernel(translator_->GetGlobalAddressInPartitionOf(parent, file_id));
}

uint64_t LowlevelAdapter::InodeInSnapshot(uint64_t parent,
                                          const pbrpc::Stat& snapshot_root) {
  std::string name;
  uint64_t snapshot = 0;
  uint64_t local = 0;
  translator_->GetPartitionedAddress(parent, &name, &snapshot, &local);
  const uint64_t version = snapshot_root.snapshot_version();
  translator_->UpdateVolumeMapping(name, "", version);
  return ToKernel(
      translator_->GetGlobalAddress(name, version, snapshot_root.file_id()));
}

void LowlevelAdapter::CheckSamePartition(const std::string& volume, uint64_t a,
                                         uint64_t b) const {
  if (volume.empty() && multi_volume_ && !translator_->InSamePartition(a, b)) {
    throw PosixErrorException(EXDEV,
                              "Entries of different volumes or snapshots");
  }
}

file_id_t LowlevelAdapter::FileIdOfInode(const std::string& volume,
                                         uint64_t inode) {
  if (!volume.empty() || !multi_volume_) return file_id_t(inode);
  std::string name;
  uint64_t snapshot = 0;
  uint64_t local = 0;
  translator_->GetPartitionedAddress(inode, &name, &snapshot, &local);
  return file_id_t(local);
}

// ---- Lookup counts --------------------------------------------------------

void LowlevelAdapter::increment_lookup_count(const std::string& volume,
                                             uint64_t inode, uint64_t n) {
  const uint64_t mapped = ToInternal(inode);
  const auto add = [n](uint64_t* count, bool) { *count += n; };
  const bool created =
      volume.empty()
          ? counts_by_inode_.CreateAndOrUpdate(mapped, add, uint64_t{0})
          : counts_by_name_.CreateAndOrUpdate(NameAndInode(volume, mapped), add,
                                              uint64_t{0});
  if (created) AdapterMetrics().lookup_count_table_size.Increment();
}

uint64_t LowlevelAdapter::decrement_lookup_count(const std::string& volume,
                                                 uint64_t inode, uint64_t n) {
  const uint64_t mapped = ToInternal(inode);
  if (mapped == kMultiVolumeRootInode && multi_volume_) return 1;
  uint64_t found = 0;
  bool erased = false;
  const auto subtract = [&](uint64_t* count) {
    found = *count;
    if (*count >= n) {
      *count -= n;
    } else {
      *count = 0;
    }
    erased = *count == 0;
    return erased;
  };
  uint64_t left = 0;
  const bool present =
      volume.empty()
          ? counts_by_inode_.UpdateAndMaybeErase(mapped, subtract, &left)
          : counts_by_name_.UpdateAndMaybeErase(NameAndInode(volume, mapped),
                                                subtract, &left);
  if (!present) return 0;
  if (found < n) {
    AdapterMetrics().nlookup_mismatch.Add(static_cast<int64_t>(n - found), 1);
    VN_LOG(kLogWarning) << "File/Directory " << volume << ":" << inode
                        << " is assumed to have at least " << n
                        << " lookups but we found " << found
                        << " lookups. The new lookup count "
                        << "is now 0, continuing with normal operation";
  }
  if (erased) {
    AdapterMetrics().lookup_count_table_size.DecrementBy(1);
    return 0;
  }
  return left;
}

int LowlevelAdapter::forget_multi(const std::vector<Forget>& forgets) {
  for (const Forget& forget : forgets) {
    decrement_lookup_count(forget.volume, forget.inode, forget.n);
  }
  return 0;
}

uint32_t LowlevelAdapter::get_lookup_count(const std::string& volume,
                                           uint64_t inode) {
  const uint64_t mapped = ToInternal(inode);
  uint64_t count = 0;
  if (volume.empty()) {
    counts_by_inode_.Find(mapped, &count);
  } else {
    counts_by_name_.Find(NameAndInode(volume, mapped), &count);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
}

int64_t LowlevelAdapter::lookup_count_entries() const {
  return counts_by_name_.size() + counts_by_inode_.size();
}

// ---- Error mapping --------------------------------------------------------

int LowlevelAdapter::MapOperationError(const char* method,
                                       const std::string& volume,
                                       uint64_t inode, bool stale_rule) {
  try {
    throw;
  } catch (const EcErrorException&) {
    return MapCurrentExceptionToErrno(method);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT && stale_rule &&
        get_lookup_count(volume, inode) > 0) {
      AdapterMetrics().stale_filehandle_ops.Increment();
      return -ESTALE;
    }
    return MapCurrentExceptionToErrno(method);
  } catch (...) {
    return MapCurrentExceptionToErrno(method);
  }
}

// ---- Volume resolution ----------------------------------------------------

void LowlevelAdapter::GetVolumeByNameOrUuid(const std::string& name,
                                            bool refresh, bool open_if_required,
                                            EffectiveVolumeAccess* access) {
  TraceScope trace("LowlevelAdapter::GetVolumeByNameOrUuid");
  bool opened = false;
  access->inode_operations = client_->GetInodeOperations(
      name, refresh, open_if_required, access->snapshot_version,
      &access->tenant_domain, &opened);
  VN_THROW_UNLESS(!open_if_required || access->inode_operations != nullptr,
                  "Failed opening the volume " << name);
  if (opened && invalidate_inode_ && multi_volume_) {
    invalidate_inode_(ToKernel(translator_->GetGlobalAddress(
        name, access->snapshot_version, kRootDirectoryId)));
  }
}

void LowlevelAdapter::GetVolumeByInode(const std::string& volume,
                                       uint64_t inode,
                                       bool allow_multi_volume_root,
                                       bool open_if_required,
                                       EffectiveVolumeAccess* access) {
  TraceScope trace("LowlevelAdapter::GetVolumeByInode");
  ResolveInode(volume, inode, allow_multi_volume_root, open_if_required,
               access);
  // Whatever path resolved it, an operation that needs a volume never
  // goes on without one.
  if (!allow_multi_volume_root && open_if_required &&
      access->inode_operations == nullptr) {
    throw PosixErrorException(EPERM, kMultiVolumeRootNotAllowed);
  }
}

void LowlevelAdapter::ResolveInode(const std::string& volume, uint64_t inode,
                                   bool allow_multi_volume_root,
                                   bool open_if_required,
                                   EffectiveVolumeAccess* access) {
  if (!started_)
    throw PosixErrorException(ENOTCONN, "The client is not started");
  OperationContext* context = OperationContext::Current();
  if (context != nullptr && client_->HasTenantDomain()) {
    context->set_tenant_domain(client_->GetTenantDomain());
  }
  if (!multi_volume_) {
    GetVolumeByNameOrUuid(options_->volume_, false, open_if_required, access);
    access->file_or_directory_id = file_id_t(inode);
    return;
  }
  if (ClientImplementation::AreHierarchicalVolumesEnabled()) {
    const bool opened = client_->GetEffectiveVolumeAccessForInode(
        inode, false, open_if_required, access);
    VN_THROW_UNLESS(access->file_or_directory_id != file_id_t(0),
                    "No file id for inode " << inode);
    if (opened && invalidate_inode_) invalidate_inode_(inode);
    return;
  }
  if (inode == kMultiVolumeRootInode && IsMultiVolumeRootName(volume)) {
    if (!allow_multi_volume_root) {
      throw PosixErrorException(EPERM, kMultiVolumeRootNotAllowed);
    }
    access->inode_operations.reset();
    access->file_or_directory_id = file_id_t(inode);
    return;
  }
  if (!volume.empty()) {
    access->file_or_directory_id = file_id_t(inode);
    GetVolumeByNameOrUuid(volume, false, open_if_required, access);
    return;
  }
  std::string name;
  uint64_t local = 0;
  translator_->GetPartitionedAddress(inode, &name, &access->snapshot_version,
                                     &local);
  access->file_or_directory_id = file_id_t(local);
  GetVolumeByNameOrUuid(name, false, open_if_required, access);
}

std::string LowlevelAdapter::GetEffectiveTenant() const {
  VN_THROW_UNLESS(client_ != nullptr,
                  "Client not yet initialized, effective tenant is unknown.");
  return client_->HasTenantDomain() ? client_->GetTenantDomain() : "";
}

void LowlevelAdapter::VerifyReleasedFileVisible(const std::string& path) {
  if (path.find(kReleaseCheckedName) == std::string::npos) return;
  // The path begins with its own "/": no separator is added.
  const std::string full_path = options_->mount_point_ + path;
  struct stat st {};
  if (::stat(full_path.c_str(), &st) != 0) {
    VN_LOG(kLogError) << full_path << " " << ErrnoToString(errno);
  }
}

// ---- Revalidation ---------------------------------------------------------

uint64_t LowlevelAdapter::RevalidateId(const std::string& volume,
                                       uint64_t inode) {
  const uint64_t mapped = ToInternal(inode);
  EffectiveVolumeAccess access;
  try {
    GetVolumeByInode(volume, mapped, true, true, &access);
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Failed to revalidate id " << inode << ": "
                        << e.what();
    return 0;
  }
  if (access.inode_operations == nullptr) return 0;
  pbrpc::Stat new_stat;
  CacheLink link(file_id_t(0), "");
  if (!access.inode_operations->RevalidateInode(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, &new_stat, &link)) {
    return 0;
  }
  // The metadata service's answer: a stat without a file id names nothing.
  if (!new_stat.has_file_id()) return 0;
  const uint64_t new_inode = InodeOfFileId(volume, mapped, new_stat.file_id());
  if (invalidate_entry_) {
    invalidate_entry_(InodeOfFileId(volume, mapped, link.first.value()),
                      link.second);
  }
  return new_inode;
}

int LowlevelAdapter::RunWithRevalidation(
    const std::string& volume, uint64_t inode,
    const std::function<int(uint64_t)>& operation) {
  const int first = operation(inode);
  if (first != -ESTALE) return first;
  if (invalidate_inode_) invalidate_inode_(inode);
  const uint64_t new_inode = RevalidateId(volume, inode);
  if (new_inode == 0) {
    AdapterMetrics().inode_revalidation_failure.Increment();
    return -ESTALE;
  }
  const int retried = operation(new_inode);
  if (retried != -ENOENT && retried != -ESTALE) {
    AdapterMetrics().inode_revalidation.Increment();
    return retried;
  }
  VN_LOG(kLogWarning) << "File or directory id " << inode
                      << " was revalidated to " << new_inode
                      << " but the operation did not succeed: " << -retried
                      << ": " << std::strerror(-retried);
  AdapterMetrics().inode_revalidation_failure.Increment();
  return retried;
}

void LowlevelAdapter::InvalidateEntry(const std::string& volume,
                                      uint64_t parent, file_id_t directory,
                                      const std::string& name) {
  if (!invalidate_entry_) return;
  invalidate_entry_(InodeOfFileId(volume, parent, directory.value()), name);
}

DentryInvalidationCallback LowlevelAdapter::EntryChangeCallback(
    const std::string& volume, uint64_t parent) {
  return [this, volume, parent](file_id_t directory, const std::string& name) {
    InvalidateEntry(volume, parent, directory, name);
  };
}

// ---- Attributes of entries ------------------------------------------------

CredentialsCache* LowlevelAdapter::GetCredentialsCache(
    const EffectiveVolumeAccess& access) {
  if (access.inode_operations != nullptr &&
      access.inode_operations->GetCredentialsCache()) {
    return access.inode_operations->GetCredentialsCache();
  }
  return &credentials_cache_;
}

void LowlevelAdapter::MaybeDisableAttributeCaching(int* attr_timeout) const {
  const OperationContext* context = OperationContext::Current();
  if (attr_timeout != nullptr && context != nullptr &&
      (context->IsImpersonating() || context->disable_attribute_caching())) {
    *attr_timeout = 0;
  }
}

bool LowlevelAdapter::KernelMetadataCacheEnabled() const {
  return !options_->no_default_permissions && options_->default_permissions_;
}

void LowlevelAdapter::FillAttributes(const EffectiveVolumeAccess& access,
                                     const pbrpc::Stat& stat,
                                     const std::string& volume, uint64_t parent,
                                     struct stat* attr, int* attr_timeout) {
  MaybeDisableAttributeCaching(attr_timeout);
  ConvertVarneloStatToUnix(GetCredentialsCache(access), stat, attr);
  attr->st_ino = InodeOfFileId(volume, parent, stat.file_id());
}

void LowlevelAdapter::FillNewEntry(const EffectiveVolumeAccess& access,
                                   const pbrpc::Stat& stat,
                                   const std::string& volume, uint64_t parent,
                                   struct stat* attr, int* attr_timeout,
                                   int* entry_timeout) {
  *attr_timeout = access.inode_operations->GetAttributeTimeoutS();
  *entry_timeout = KernelMetadataCacheEnabled() ? *attr_timeout : 0;
  FillAttributes(access, stat, volume, parent, attr, attr_timeout);
}

void LowlevelAdapter::ConvertAfterLookup(const std::string& volume,
                                         uint64_t parent, const char* name,
                                         const EffectiveVolumeAccess& access,
                                         const std::string* volume_out,
                                         const pbrpc::Stat& stat,
                                         struct stat* out, int* attr_timeout) {
  VN_THROW_UNLESS(stat.has_file_id() || std::strcmp(name, "..") == 0,
                  "The metadata service gave no file id for " << name);
  uint64_t inode = stat.file_id();
  if (access.inode_operations == nullptr) {
    VN_THROW_UNLESS(
        multi_volume_ && parent == kMultiVolumeRootInode,
        "An entry of the multi-volume root outside of it: " << name);
    if (volume.empty() && std::strcmp(name, ".") != 0 &&
        std::strcmp(name, "..") != 0) {
      inode = ToKernel(translator_->GetGlobalAddress(name, 0, inode));
    }
  } else {
    if (access.file_or_directory_id.value() == kRootDirectoryId &&
        std::strcmp(name, ".snapshots") == 0 && stat.has_file_id()) {
      access.inode_operations->SetSnapshotDirectoryId(
          file_id_t(stat.file_id()));
    }
    if (volume.empty() && multi_volume_ && inode != 0) {
      // An entry of the snapshot directory is the root of its snapshot.
      const bool snapshot_root =
          stat.snapshot_version() != 0 &&
          IsSnapshotDirectory(*access.inode_operations,
                              static_cast<int64_t>(access.snapshot_version),
                              access.file_or_directory_id);
      inode = snapshot_root
                  ? InodeInSnapshot(parent, stat)
                  : ToKernel(translator_->GetGlobalAddressInPartitionOf(parent,
                                                                        inode));
    }
  }
  MaybeDisableAttributeCaching(attr_timeout);
  ConvertVarneloStatToUnix(GetCredentialsCache(access), stat, out);
  if (volume_out != nullptr && !volume_out->empty()) {
    out->st_rdev =
        Crc32(volume_out->data(), static_cast<int32_t>(volume_out->size()));
  }
  out->st_ino = inode;
}

// ---- Wiring to the client core ----------------------------------------------

void LowlevelAdapter::SetClient(std::shared_ptr<ClientImplementation> client) {
  client_ = std::move(client);
  translator_ = client_->GetAddressTranslator();
}

bool LowlevelAdapter::CheckServiceVersion(const char* address, int port) {
  return client_->CheckServiceVersion(address, port);
}

void LowlevelAdapter::TryReleaseAllLocks() { client_->TryReleaseAllLocks(); }

std::string LowlevelAdapter::GetVolumeTenant(const std::string& volume) {
  if (IsMultiVolumeName(volume)) return "";
  return client_->GetVolumeTenant(volume);
}

void LowlevelAdapter::ReportPlatformBug(const std::string& text) {
  PlatformBugs& bugs = GetPlatformBugs();
  MutexLock lock(&bugs.mutex);
  if (!bugs.list.empty()) bugs.list += " ";
  bugs.list += text;
  bugs.metric.Set(bugs.list);
}

}  // namespace varnelo
