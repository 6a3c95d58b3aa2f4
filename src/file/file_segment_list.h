// Copyright the libvarnelo authors.
//
// FileSegmentList: the segments of one plain file, ordered by start offset,
// their byte ranges never overlapping. It finds the segment that holds an
// offset (and the first one after it), splits a range at segment borders
// and holes, fetches the segment of an offset it lacks from the metadata
// service (get_or_create_segment), turns a layout into segments (the
// file's SegmentBuilder builds each new one, the list puts it in its
// place), and fans a step out over the segments on the pool "segments".
//
//   FileSegmentList list({.mrc_service = mrc, .credentials = credentials,
//                         .file_id = &file_id, .descriptor = &descriptor,
//                         .build = build});
//   { ReadMostlyWriterLock lock(list.mutex());
//   list.ApplyLayoutUnmutexed(layout); } list.ForEachPiece(range, {}, [&](const
//   FileSegmentList::Piece& piece) { ...
//   }); list.ForEachInParallel("FileSegment::Sync", [](FileSegment* s) {
//   s->base_segment()->Sync(); });
//
// A layout only grows the list: a layout with fewer segments, one whose
// new segment would overlap a held one, and one of more than
// kMaxSegmentsPerLayout segments are VarneloExceptions, as is a fetch
// the service answers without layout. Absent segments are trusted for
// "file.cached_layout_ttl_ms" after the last layout (FetchOptions).
//
// Thread-safety: every method may be called from any thread.
// - lock_ guards segments_; it changes only with lock_ held exclusively
//   (ApplyLayoutUnmutexed, a fetch, ApplyLayoutIfFree). The segments
//   themselves are thread-safe: a pointer taken under lock_ stays valid
//   while the list lives, since segments are never removed.
// - The builder runs with lock_ held exclusively.
// - ApplyLayoutIfFree only tries lock_ and gives up rather than wait
//   (it runs where the caller may hold a lock the list's users take
//   after lock_).
// - The layout version and time and the mixed-layout flag are atomics.
// - A fetch holds lock_ exclusively over its call to the metadata
//   service.
// The file id and descriptor the Source points to are set before the list
// is shared, or with lock_ held exclusively.

#ifndef VARNELO_FILE_FILE_SEGMENT_LIST_H_
#define VARNELO_FILE_FILE_SEGMENT_LIST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "io/layout_cursor.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/read_mostly_mutex.h"

namespace varnelo {

class CredentialsHolder;
class FileSegment;

namespace pbrpc {
class MRCService;
}  // namespace pbrpc

class FileSegmentList {
 public:
  using Segments = std::vector<std::unique_ptr<FileSegment>>;

  // The segment holding an offset (or null) and the first one after it.
  struct Lookup {
    FileSegment* segment = nullptr;
    FileSegment* next = nullptr;
  };

  // One piece of a range split at segment borders: [offset, offset +
  // length) lies in lookup.segment, or in a hole before lookup.next (or
  // past the last segment) when lookup.segment is null.
  struct Piece {
    Lookup lookup;
    int64_t offset = 0;
    int64_t length = 0;
  };

  // What a lookup does about an offset that no held segment holds.
  struct FetchOptions {
    // Ask the service to create the segment (the request names the
    // offset); the answer must then hold it. Not with cache_absent.
    bool allocate = false;
    // A created segment takes the file's truncate epoch.
    bool apply_truncate_epoch = false;
    // Within the layout's time to live the list's absence is the answer:
    // no fetch.
    bool cache_absent = false;
  };

  // Builds the segment at `index` of `layout`, of the segment's effective
  // format and distribution; `joins_open_file` tells that the list held
  // segments before (the new one is initialised as new). Runs with lock_
  // held exclusively; may throw.
  using SegmentBuilder = std::function<std::unique_ptr<FileSegment>(
      const pbrpc::FileLayout& layout, int index,
      const pbrpc::OnDiskFormat& format,
      const pbrpc::DistributionSchema& distribution, bool joins_open_file)>;

  // What the list needs of its file; the pointers outlive the list.
  struct Source {
    // May be null: a file handled without being opened fetches nothing.
    pbrpc::MRCService* mrc_service = nullptr;
    CredentialsHolder* credentials = nullptr;
    // The file's global id (for messages) and storage descriptor.
    const std::string* file_id = nullptr;
    const pbrpc::FileStorageDescriptor* descriptor = nullptr;
    SegmentBuilder build;
  };

  // Which segments ForEachInParallelUnmutexed visits.
  enum class Which { kAll, kErasureCoded };

  explicit FileSegmentList(Source source);
  ~FileSegmentList();

  FileSegmentList(const FileSegmentList&) = delete;
  FileSegmentList& operator=(const FileSegmentList&) = delete;

  ReadMostlyMutex* mutex() RETURN_CAPABILITY(lock_) { return &lock_; }
  const Segments& segments() const REQUIRES_SHARED(lock_) { return segments_; }
  size_t Count() EXCLUDES(lock_);

  Lookup FindUnmutexed(int64_t offset) const REQUIRES_SHARED(lock_);
  // The held segment of `offset`, else the one the service answers (null
  // for a hole, unless `options.allocate`).
  Lookup GetAndFetch(int64_t offset, const FetchOptions& options)
      EXCLUDES(lock_);
  // The segment starting at or holding `segment_start_offset` for a
  // maintenance step, fetched when missing; null for none.
  FileSegment* MaintenanceSegment(int64_t segment_start_offset) EXCLUDES(lock_);
  // The end of the piece at `offset` of `range` (at least `offset`).
  static int64_t PieceEnd(const Lookup& lookup, const Range& range,
                          int64_t offset);
  // Calls `visit` for the pieces of `range` in order, each looked up with
  // GetAndFetch(options); lock_ is not held while `visit` runs.
  void ForEachPiece(const Range& range, const FetchOptions& options,
                    const std::function<void(const Piece&)>& visit)
      EXCLUDES(lock_);

  // The place of `offset` for a layout cursor: its segment (looked up
  // with GetAndFetch(options)) with the segment's geometry, or the hole
  // up to the next segment.
  LayoutCursor::Place Locate(int64_t offset, const FetchOptions& options)
      EXCLUDES(lock_);

  // `step` for every segment in order, lock_ held shared.
  void ForEach(const std::function<void(FileSegment*)>& step) EXCLUDES(lock_);
  // `step` for every segment (of `which`) on the pool "segments" with the
  // caller's operation context, joined; the first failure is rethrown.
  void ForEachInParallel(const char* task_name,
                         const std::function<void(FileSegment*)>& step)
      EXCLUDES(lock_);
  void ForEachInParallelUnmutexed(const char* task_name,
                                  const std::function<void(FileSegment*)>& step,
                                  Which which = Which::kAll) const
      REQUIRES_SHARED(lock_);

  // Adds the segments of `layout` the list lacks. A layout of version 0
  // is always looked at; another only when newer than the applied one.
  void ApplyLayoutUnmutexed(const pbrpc::FileLayout& layout) REQUIRES(lock_);
  // The same for a layout that reaches the file from elsewhere (the
  // credentials holder): nothing when no newer or when it adds nothing;
  // tries lock_ for at most 5 s and then leaves the layout to the first
  // I/O that needs it.
  void ApplyLayoutIfFree(const pbrpc::FileLayout& layout) EXCLUDES(lock_);

  int64_t AppliedLayoutVersion() const {
    return applied_layout_version_.load();
  }
  // Absent segments are not trusted until the next layout.
  void DistrustAbsentSegments() { layout_time_ms_.store(0); }
  // Segments of different distributions (or a descriptor without format).
  bool IsMixedLayout() const { return mixed_layout_.load(); }
  void SetMixedLayout(bool mixed) { mixed_layout_.store(mixed); }

 private:
  Lookup FetchUnmutexed(int64_t offset, const FetchOptions& options)
      REQUIRES(lock_);

  const Source source_;
  // Taken shared for every piece of every read and write; exclusive holds
  // are rare (layouts, fetches).
  mutable ReadMostlyMutex lock_;
  Segments segments_ GUARDED_BY(lock_);
  std::atomic<int64_t> applied_layout_version_{0};
  // Steady milliseconds of the last layout.
  std::atomic<int64_t> layout_time_ms_{0};
  std::atomic<bool> mixed_layout_{false};
};

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_SEGMENT_LIST_H_
