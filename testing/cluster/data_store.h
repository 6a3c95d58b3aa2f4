// Copyright the libvarnelo authors.
//
// DataStore: the storage behind the test data service. It keeps storage
// files (named by the requests' storage_file_id) under one directory: per
// storage file a directory with a small state file (on-disk format, size,
// truncate epoch, frozen flag) and per object a sparse data file
// "<object>.d" plus a block table "<object>.m" that holds, per block, the
// block's checksum, version and whether it was written or deallocated.
// Blocks never written read as padding blocks of zeros; deallocated blocks
// as zeros marked deallocated.
//
// Writes are held in memory until the storage file is synced (syncFile, a
// write with `sync`) or until the unsynced bytes of the store exceed
// DataStoreOptions::max_unsynced_bytes; LoseUnsyncedWrites (or a killed
// process) forgets exactly what was not written out by then. Truncates,
// freezes and deletes reach the disk before they are answered.
//
// Every operation takes the request as the peer parsed it and either
// returns the response message (and fills the response data) or throws
// DataServiceError, which the service answers as an error response.
// Whatever the request says is outside input: object numbers, offsets,
// lengths, block lists and formats are checked before use, and no
// allocation is larger than one object of at most kMaxObjectSize bytes.
//
//   DataStore store("/tmp/osd1");
//   osd::StorageServiceResponse response = store.Write(request, data);
//   std::string data;
//   response = store.Read(request, &data);
//
// Thread-safety: every method may be called from any thread. mu_ guards
// the table of storage files and the count of unsynced bytes; each storage
// file has a mutex of its own, taken after mu_ is released, never two at
// once.

#ifndef VARNELO_TESTING_CLUSTER_DATA_STORE_H_
#define VARNELO_TESTING_CLUSTER_DATA_STORE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::cluster {

// Bounds of the on-disk formats the store accepts; every request-sized
// allocation is bounded by them.
inline constexpr int64_t kMaxObjectSize = 64 << 20;
inline constexpr int64_t kMaxBlocksPerObject = 1 << 16;
inline constexpr size_t kMaxStorageFileIdLength = 512;

// An error answer: the service sends type, errno and message as they are.
class DataServiceError : public std::runtime_error {
 public:
  DataServiceError(pbrpc::ErrorType type, pbrpc::POSIXErrno posix_errno,
                   const std::string& message)
      : std::runtime_error(message), type_(type), posix_errno_(posix_errno) {}
  pbrpc::ErrorType type() const { return type_; }
  pbrpc::POSIXErrno posix_errno() const { return posix_errno_; }

 private:
  pbrpc::ErrorType type_;
  pbrpc::POSIXErrno posix_errno_;
};

struct DataStoreOptions {
  // Unsynced writes beyond this many bytes are written out, as a data
  // service may write out at any time; only the rest can then be lost.
  int64_t max_unsynced_bytes = 256 << 20;
};

// What the store counts; tests read it to see the service's side.
struct DataStoreStats {
  int64_t reads = 0;
  int64_t writes = 0;
  int64_t truncates = 0;
  int64_t truncates_not_applied = 0;  // older or replayed epochs
  int64_t syncs = 0;
  int64_t close_notices = 0;  // notifyClose calls and writes with the flag
  int64_t deletes = 0;
  int64_t freezes = 0;
  int64_t checksum_errors = 0;  // written data or stored data that failed
  int64_t writes_out = 0;       // times unsynced writes reached the disk
};

class DataStore {
 public:
  explicit DataStore(std::string directory, DataStoreOptions options = {});
  ~DataStore();
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  const std::string& directory() const { return directory_; }

  // The service's operations. `device_id` is what inconsistentRead reports
  // as the answering device.
  osd::StorageServiceResponse Read(const osd::StorageServiceRequest& request,
                                   std::string* data);
  osd::StorageServiceResponse InconsistentRead(
      const osd::StorageServiceRequest& request, int64_t device_id,
      std::string* data);
  osd::StorageServiceResponse Write(const osd::StorageServiceRequest& request,
                                    std::string_view data);
  osd::StorageServiceResponse Truncate(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse GetFileSize(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse SyncFile(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse NotifyClose(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse FreezeFile(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse DeleteFile(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse GetObjectVersions(
      const osd::StorageServiceRequest& request);

  // Forgets every write not written out, as a crash of the service would.
  void LoseUnsyncedWrites();
  // Writes out every unsynced write of every storage file.
  void SyncAll();
  int64_t unsynced_bytes() const;
  // Flips one stored bit of the object's data on disk (unsynced writes of
  // the file are written out first), leaving its checksum as it was: a
  // read then delivers data that fails the checksum, one with verify_crc
  // is refused. False when the byte is not stored on disk.
  bool CorruptStoredByte(const std::string& storage_file_id,
                         int64_t object_number, int64_t offset_in_object);

  DataStoreStats stats() const;

 private:
  struct StoredFile;
  struct Format;

  // The file's entry, created (empty, not yet on disk) when absent.
  std::shared_ptr<StoredFile> GetFile(const std::string& storage_file_id);
  // Checks the id, takes the file's entry and locks it; loads its state
  // from disk on first use.
  std::shared_ptr<StoredFile> LockFile(const osd::StorageServiceRequest& request,
                                       std::unique_lock<std::mutex>* lock);
  // The format the file has, or the one the request names for a file that
  // has none yet (then adopted). Throws when neither exists or they
  // differ.
  const Format& FormatFor(StoredFile* file,
                          const osd::StorageServiceRequest& request);
  void AddUnsynced(int64_t delta);
  // Writes out all files while the unsynced bytes exceed the limit.
  void MaybeWriteOut();

  const std::string directory_;
  const DataStoreOptions options_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<StoredFile>> files_ GUARDED_BY(mu_);
  int64_t unsynced_bytes_ GUARDED_BY(mu_) = 0;

  std::atomic<int64_t> reads_{0};
  std::atomic<int64_t> writes_{0};
  std::atomic<int64_t> truncates_{0};
  std::atomic<int64_t> truncates_not_applied_{0};
  std::atomic<int64_t> syncs_{0};
  std::atomic<int64_t> close_notices_{0};
  std::atomic<int64_t> deletes_{0};
  std::atomic<int64_t> freezes_{0};
  std::atomic<int64_t> checksum_errors_{0};
  std::atomic<int64_t> writes_out_{0};
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_DATA_STORE_H_
