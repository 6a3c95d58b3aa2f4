// Copyright the libvarnelo authors.
//
// Incremental directory listings of the inode operations: one chunk per
// call from the cache or from readdir, and the background fetch of the
// next chunk while an application walks a directory.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/answer_entry_bounds.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "volume/apply_file_size_to_stat.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_settings.h"
#include "volume/iteration_cursor.h"
#include "volume/metadata_cache_user_key.h"
#include "volume/snapshot_namespace.h"

namespace varnelo {

// One chunk fetched in the background; owned by its completion.
struct InodeOperations::ListingPrefetch {
  pbrpc::UserCredentials credentials;
  int64_t snapshot_version = 0;
  file_id_t directory{0};
  std::string cursor;
  StatExclusions exclusions;
  int64_t issued_at = 0;
  pbrpc::ReaddirRequest request;
  pbrpc::ReaddirResponse response;
  RpcControl control;
};

namespace {

void FillReaddirRequest(const std::string& volume_uuid,
                        int64_t snapshot_version, file_id_t directory,
                        const std::string& cursor, int64_t limit,
                        const StatExclusions& exclusions,
                        pbrpc::ReaddirRequest* request) {
  request->set_volume_uuid(volume_uuid);
  request->set_directory_id(directory.value());
  request->set_iteration_cursor(ToNetworkIterationCursor(
      IterationCursor(static_cast<int64_t>(directory.value()), cursor)));
  // Old metadata services expect the field; its value has no meaning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  request->set_obsolete_seen_directory_entries_count(0);
#pragma GCC diagnostic pop
  request->set_limit_directory_entries_count(limit);
  request->set_snapshot_version(snapshot_version);
  pbrpc::StatFilter* filter = request->mutable_stat_filter();
  filter->set_exclude_posix_attrs(exclusions.posix_attrs);
  filter->set_exclude_xattrs(exclusions.xattrs);
  filter->set_exclude_acl(exclusions.acl);
}

// An answer with more entries than the request asked for is refused before
// it is parsed: its size is the service's choice, not the caller's.
void BoundReaddirAnswer(const pbrpc::ReaddirRequest& request,
                        RpcControl* control) {
  const int64_t asked = request.limit_directory_entries_count();
  if (asked <= 0) return;
  BoundAnswerEntries(
      control,
      {{.field = pbrpc::ReaddirResponse::kEntriesFieldNumber,
        .repeated = true,
        .max_per_entry = asked,
        .max_total = asked,
        .name = "directory entries, more than the listing asked for"}});
}

}  // namespace

void InodeOperations::ReadDirFullDirectory(
    file_id_t /*directory*/, std::vector<pbrpc::DirectoryEntry>* /*entries*/,
    int64_t* /*validity_ms*/, std::map<std::string, std::string>* /*names*/) {
  VN_LOG(kLogEmergency) << "Not implemented. Use ReadDirIncremental.";
}

bool InodeOperations::IsPrefetchInFlight(file_id_t directory,
                                         const std::string& cursor) {
  auto it = prefetches_in_flight_.find(static_cast<int64_t>(directory.value()));
  return it != prefetches_in_flight_.end() && it->second.count(cursor) > 0;
}

void InodeOperations::ReadDirIncremental(
    int64_t snapshot_version, file_id_t directory,
    const StatExclusions& exclusions, bool bypass_cache,
    const std::string& cursor, int32_t limit, const ReadDirCallback& callback) {
  CheckOpenVolume();
  ReadDirCallback deliver = callback;
  if (!exclusions.posix_attrs && callback) {
    // Files open here report the size this client wrote.
    deliver = [this, &callback](const pbrpc::DirectoryEntry& entry,
                                int64_t name_validity_ms,
                                int64_t attr_validity_ms, bool last,
                                const std::string& next) {
      pbrpc::DirectoryEntry copy = entry;
      ApplyLocalFileSize(copy.mutable_stbuf(), false);
      return callback(copy, name_validity_ms, attr_validity_ms, last, next);
    };
  }
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  const std::string user = MetadataCacheUserKey(credentials);
  if (!bypass_cache) {
    {
      MutexLock lock(&prefetch_mutex_);
      while (IsPrefetchInFlight(directory, cursor))
        prefetch_finished_.Wait(&lock);
    }
    // The snapshot directory's listing changes with every snapshot taken,
    // which no change of the directory announces: it is always asked for.
    if (snapshot_version == 0 &&
        !IsSnapshotDirectory(*this, snapshot_version, directory)) {
      std::string next;
      if (metadata_cache_->GetDirEntries(user, 0, directory, exclusions, cursor,
                                         &next, deliver)) {
        metrics.cached_lookups.Increment();
        metrics.readdir_cache_hit.Increment();
        return;
      }
    }
    metrics.readdir_cache_miss.Increment();
  }

  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  pbrpc::ReaddirRequest request;
  FillReaddirRequest(volume_uuid_, snapshot_version, directory, cursor,
                     limit > 2 ? limit : ReaddirChunkSize(), exclusions,
                     &request);
  metrics.lookups.Increment();
  RpcControl control;
  control.SetUserCredentials(credentials);
  if (DeprioritizeReaddir()) control.SetPriority(control.priority() - 1);
  BoundReaddirAnswer(request, &control);
  pbrpc::ReaddirResponse response;
  posix_file_service_->readdir(&control, &request, &response);
  control.Wait();
  metrics.readdir_chunk_size.Add(response.entries_size(), 1);
  metadata_cache_->UpdateDirEntriesAndFillResult(user, snapshot_version,
                                                 directory, cursor, response,
                                                 deliver, exclusions, 0);
}

std::unique_ptr<DirectoryChunk> InodeOperations::ReadDirIncrementalChunk(
    int64_t snapshot_version, file_id_t directory,
    const StatExclusions& exclusions, bool bypass_cache,
    const std::string& cursor, int32_t limit) {
  auto chunk = std::make_unique<DirectoryChunk>();
  const int64_t now_ms = Clock::Get()->NowRealtimeMillis();
  ReadDirIncremental(
      snapshot_version, directory, exclusions, bypass_cache, cursor, limit,
      [&chunk, limit, now_ms](
          const pbrpc::DirectoryEntry& entry, int64_t name_validity_ms,
          int64_t attr_validity_ms, bool last, const std::string& next) {
        if (limit != 0 && static_cast<int64_t>(chunk->entries.size()) >= limit)
          return false;
        chunk->entries.emplace_back(entry, now_ms + attr_validity_ms);
        if (last) {
          chunk->cursor = next;
          chunk->valid_until_ms = now_ms + name_validity_ms;
        }
        return true;
      });
  return chunk;
}

void InodeOperations::PrefetchReadDir(int64_t snapshot_version,
                                      file_id_t directory,
                                      const StatExclusions& exclusions,
                                      const std::string& cursor) {
  if (ReaddirPrefetchDisabled()) return;
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  pbrpc::UserCredentials credentials = CurrentUserCredentials();
  const std::string user = MetadataCacheUserKey(credentials);
  std::string next;
  if (!metadata_cache_->GetDirEntries(user, snapshot_version, directory,
                                      exclusions, cursor, &next, {})) {
    metrics.readdir_prefetch_skipped.IncrementBy(1);
    return;
  }
  if (next.empty()) return;
  std::string after_next;
  if (snapshot_version == 0 &&
      metadata_cache_->GetDirEntries(user, 0, directory, exclusions, next,
                                     &after_next, {})) {
    metrics.readdir_prefetch_cached.Increment();
    metrics.cached_lookups.Increment();
    return;
  }
  {
    MutexLock lock(&prefetch_mutex_);
    if (!prefetches_in_flight_[static_cast<int64_t>(directory.value())]
             .insert(next)
             .second) {
      return;
    }
  }
  metrics.readdir_prefetch.Increment();
  metrics.readdir_prefetch_in_flight.IncrementBy(1);
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  metrics.lookups.Increment();

  auto prefetch = std::make_unique<ListingPrefetch>();
  prefetch->snapshot_version = snapshot_version;
  prefetch->directory = directory;
  prefetch->cursor = next;
  prefetch->exclusions = exclusions;
  FillReaddirRequest(volume_uuid_, snapshot_version, directory, next,
                     ReaddirChunkSize(), exclusions, &prefetch->request);
  prefetch->request.set_names_only(false);
  prefetch->issued_at = MetadataCacheSteadyNow();
  prefetch->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
  prefetch->control.SetUserCredentials(credentials);
  BoundReaddirAnswer(prefetch->request, &prefetch->control);
  prefetch->credentials = std::move(credentials);
  prefetch_references_.Increase();
  ListingPrefetch* raw = prefetch.release();
  raw->control.SetCallback(
      [this, raw] { PrefetchFinished(std::unique_ptr<ListingPrefetch>(raw)); },
      "InodeOperations::PrefetchFinished");
  posix_file_service_->readdir(&raw->control, &raw->request, &raw->response);
}

void InodeOperations::PrefetchFinished(
    std::unique_ptr<ListingPrefetch> prefetch) {
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  metrics.readdir_prefetch_in_flight.DecrementBy(1);
  if (prefetch->control.GetResponseInto(&prefetch->response)) {
    metrics.readdir_chunk_size.Add(prefetch->response.entries_size(), 1);
    try {
      metadata_cache_->UpdateDirEntriesAndFillResult(
          MetadataCacheUserKey(prefetch->credentials),
          prefetch->snapshot_version, prefetch->directory, prefetch->cursor,
          prefetch->response, {}, prefetch->exclusions, prefetch->issued_at);
    } catch (const VarneloException&) {
      // An answer the cache refuses is dropped like a failed prefetch; the
      // foreground listing asks again and sees the error itself.
    }
  }
  {
    MutexLock lock(&prefetch_mutex_);
    auto it = prefetches_in_flight_.find(
        static_cast<int64_t>(prefetch->directory.value()));
    const size_t erased = it == prefetches_in_flight_.end()
                              ? 0
                              : it->second.erase(prefetch->cursor);
    VN_CHECK(erased == 1) << "erased_prefetches == 1";
    prefetch_finished_.NotifyAll();
  }
  prefetch.reset();
  prefetch_references_.Decrease();
}

}  // namespace varnelo
