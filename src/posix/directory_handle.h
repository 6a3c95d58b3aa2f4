// Copyright the libvarnelo authors.
//
// Open directories of both adapters, from opendir to releasedir. A handle
// remembers where its reader stands and turns the metadata service's
// directory entries into the system's records through two functions that
// the adapter supplies per call.
//
// - FullDirectoryHandle holds the whole listing, fetched at once by a
//   refill function and kept for the time-to-live the refill reports; an
//   entry's offset is its index in the listing.
// - IncrementalDirectoryHandle reads chunk by chunk through
//   InodeOperations::ReadDirIncremental, following the service's cursor;
//   it never holds more than one chunk, and from the third sequential call
//   on it prefetches the next chunk.
//
//   std::unique_ptr<DirectoryHandle> handle =
//   std::make_unique<FullDirectoryHandle>(
//       file_id_t{1}, refill);
//   bool completed = false;
//   handle->FillBuffer(convert_stat, 0, fill_helper, false, &completed);
//
// Entries come from a service: an entry without a name is an error of the
// listing (VarneloException), never the end of the process.
//
// Ownership: made by opendir, deleted through the base by releasedir. The
// owner must not delete a handle while a fill runs on another thread.
//
// Thread-safety: FillBuffer holds the handle's mutex for its whole run, so
// offsets, cursor, the cached listing and the names map change under it.

#ifndef VARNELO_POSIX_DIRECTORY_HANDLE_H_
#define VARNELO_POSIX_DIRECTORY_HANDLE_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/strong_type.h"
#include "base/thread_annotations.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"

namespace varnelo {

class InodeOperations;

// Converts an entry's attributes (ConvertVarneloStatToUnix and what the
// adapter adds).
using ConvertStatFunction = std::function<void(
    const std::string& name, const pbrpc::Stat& stat, struct stat* out)>;
// Takes one entry: name, the names-map value or null, its record, its
// snapshot version, its offset and two time-outs in ms. False when the
// caller's buffer is full; the entry was not taken.
using FillHelperFunction = std::function<bool(
    const std::string& name, const std::string* mapped_value,
    const struct stat& record, int64_t snapshot_version, int64_t offset,
    int64_t first_timeout_ms, int64_t second_timeout_ms)>;
// Fetches the whole listing of a directory with its time-to-live in ms
// and a value per entry name.
using DirectoryRefillFunction = std::function<void(
    file_id_t directory_id, std::vector<pbrpc::DirectoryEntry>* entries,
    int64_t* ttl_ms, std::map<std::string, std::string>* names)>;

class DirectoryHandle {
 public:
  virtual ~DirectoryHandle();

  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  // Hands the entries from `offset` on to `fill_helper` until it refuses
  // one or the directory is exhausted, and sets `*readdir_completed` to
  // whether it is. `add_dot_dot` (incremental handles only) puts ".." at
  // offset 0. Both functions must be set (internal check); a negative
  // offset is PosixErrorException(EINVAL). Exceptions of the listing pass
  // through with the mutex released.
  virtual void FillBuffer(const ConvertStatFunction& convert_stat,
                          int64_t offset, const FillHelperFunction& fill_helper,
                          bool add_dot_dot, bool* readdir_completed) = 0;

  file_id_t directory_id() const { return directory_id_; }

 protected:
  explicit DirectoryHandle(file_id_t directory_id)
      : directory_id_(directory_id) {}

  // Hands one entry to `fill_helper`: its record converted when the entry
  // has POSIX attributes (st_rdev the CRC-32 of its names-map value when
  // it has one), else zeroed.
  bool EmitDirectoryEntryUnmutexed(const pbrpc::DirectoryEntry& entry,
                                   int64_t offset, int64_t first_timeout_ms,
                                   int64_t second_timeout_ms,
                                   const ConvertStatFunction& convert_stat,
                                   const FillHelperFunction& fill_helper)
      REQUIRES(mutex_);
  static void CheckFillArguments(const ConvertStatFunction& convert_stat,
                                 int64_t offset,
                                 const FillHelperFunction& fill_helper);

  const file_id_t directory_id_;
  Mutex mutex_;
  std::map<std::string, std::string> names_ GUARDED_BY(mutex_);
};

class FullDirectoryHandle : public DirectoryHandle {
 public:
  FullDirectoryHandle(file_id_t directory_id, DirectoryRefillFunction refill);
  ~FullDirectoryHandle() override;

  // Refetches the listing when it has expired (also in the middle of a
  // listing: offsets then count in the new one); `add_dot_dot` is ignored.
  void FillBuffer(const ConvertStatFunction& convert_stat, int64_t offset,
                  const FillHelperFunction& fill_helper, bool add_dot_dot,
                  bool* readdir_completed) override EXCLUDES(mutex_);

 private:
  const DirectoryRefillFunction refill_;
  std::vector<pbrpc::DirectoryEntry> entries_ GUARDED_BY(mutex_);
  // Wall-clock ms until which the listing holds; 0 before the first fill.
  int64_t expiry_ms_ GUARDED_BY(mutex_) = 0;
};

class IncrementalDirectoryHandle : public DirectoryHandle {
 public:
  // `inode_operations` (not owned, outlives the handle) must read
  // directories incrementally (internal check). `counting_name` is the
  // volume under which the open-file table counts reads; empty: none.
  IncrementalDirectoryHandle(std::string counting_name, file_id_t directory_id,
                             int64_t snapshot_version,
                             InodeOperations* inode_operations,
                             bool exclude_acl);
  ~IncrementalDirectoryHandle() override;

  // A call at a lower offset than the next one restarts the listing
  // ("/client/readdir/backward_seek"); at a higher one skips entries as
  // they arrive ("/client/readdir/forward_seek"). An entry that the
  // caller refuses comes first in the next call.
  void FillBuffer(const ConvertStatFunction& convert_stat, int64_t offset,
                  const FillHelperFunction& fill_helper, bool add_dot_dot,
                  bool* readdir_completed) override EXCLUDES(mutex_);

  static constexpr int64_t kDotDotTimeoutMs = 10000;

 private:
  // Positions the reader for `offset`; false when the directory is known
  // to be exhausted.
  bool SeekUnmutexed(int64_t offset) REQUIRES(mutex_);

  const std::string counting_name_;
  const int64_t snapshot_version_;
  InodeOperations* const inode_operations_;
  const bool exclude_acl_;
  int64_t next_offset_ GUARDED_BY(mutex_) = 0;
  // The service's cursor or the name of the first entry not handed out;
  // empty at the start and after the last chunk.
  std::string cursor_ GUARDED_BY(mutex_);
  int32_t sequential_calls_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_POSIX_DIRECTORY_HANDLE_H_
