// Copyright the libvarnelo authors.
//
// DataStore: the storage behind the test data service. It keeps storage
// files (named by the requests' storage_file_id) under one directory, one
// StoredFile each (stored_file.h: per storage file a directory with a
// small state file and per object one sparse file of data and block table).
// Blocks never written read as padding blocks of zeros; deallocated blocks
// as zeros marked deallocated.
//
// Erasure-coded stripes: each storage file also keeps an erasure-coding state
// (osd::EcState: dirty flag, commit id, one commit id per object,
// ungracefully-closed flag) once any coded request touched it, and at most one
// EC_LEASE lock (the LeaseTable, lease_table.h), whose holder alone may change
// that state or write coded data. A lock lasts
// DataStoreOptions::lease_timeout_ms of cluster-global time
// (DataStoreOptions::global_time_ms, the registry's clock) after it was set or
// renewed; a lease that runs out after its holder changed the stripe leaves the
// stripe ungracefully closed. EC_LEASE locks of different owners always
// conflict, whatever `exclusive` says: a coded segment has one writer at a
// time. Requests that change coded state (writes with write_ec_options,
// truncates with truncate_ec_options, commitEcState, updateEcObjectCommitId,
// resetFileForEcRebuild) must name the holder in lock_owner_id while a lease is
// held, else LOCK_EXPECTED; with no lease held, one that names an owner is
// refused the same way (its lock ran out or a restart forgot it), and only one
// that names none goes on (the tests of the layers below the lease); stale
// commit ids are COMMIT_ID_MISMATCH, unless the request repairs
// (repair_overwrite). Locks live in memory only: a restarted service knows
// none, and renewals then answer LOST_LOCK. POSIX, implicit and share-mode
// locks are the byte-range locks of advisory_locks.h, on the same clock and
// just as forgotten by a restart or a deletion. A stripe lost on demand
// (LoseFile) answers ENTITY_NOT_FOUND until it is reset for a rebuild or
// deleted. A storage file deleted with the capability of a deleted file
// (the one the metadata service's forgetEntry hands out; that id is never
// given out again) is gone for good: every later request for it but a
// delete answers ERRNO with ENOENT, so that a client still holding the
// file open learns that it was removed, rather than reading zeros where
// its data was. A delete without such a capability leaves nothing behind:
// the id starts afresh.
//
// Writes are held in memory until the storage file is synced (syncFile, a
// write with `sync`) or until the unsynced bytes of the store exceed
// DataStoreOptions::max_unsynced_bytes: then the write that went over
// writes out one object's pending blocks at a time, file after file, until
// the store is within its limit again; the durable size of a file grows to
// cover what went out (a coded stripe goes out whole, with its state).
// LoseUnsyncedWrites (or a killed process) forgets exactly what was not
// written out by then. A large write of whole blocks handed over as the
// buffer it was received in stays in that buffer (see BlockBytes).
// Truncates, freezes and deletes reach the disk before they are answered.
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
// The objects' files stay open between requests, up to
// DataStoreOptions::open_object_files of them (DescriptorCache); a
// program gives each store its share of the process's descriptors
// (OpenFilesPerStore). A deleted storage file leaves nothing behind in
// memory either.
//
// Thread-safety: every method may be called from any thread. mu_ guards
// the table of storage files, the list of those with pending blocks and
// the count of unsynced bytes; each storage file has a mutex of its own,
// never two at once, never taken with mu_ held (mu_ may be taken with a
// file's mutex held). Reads (read, not inconsistentRead) of a file copy its
// blocks out side by side with that mutex released, while everything else on
// the file waits for them. The spare block nodes, the lease table and the
// advisory locks have mutexes of their own, each taken with a file's mutex
// held and nothing taken under it.

#ifndef VARNELO_TESTING_CLUSTER_DATA_STORE_H_
#define VARNELO_TESTING_CLUSTER_DATA_STORE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "advisory_locks.h"
#include "base/thread_annotations.h"
#include "block_bytes.h"
#include "chunk_crcs.h"
#include "data/STORAGESERVICE.pb.h"
#include "lease_table.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::cluster {

class DescriptorCache;
class SpareBlocks;
struct StoredFile;

// Bounds of the on-disk formats the store accepts; every request-sized
// allocation is bounded by them.
inline constexpr int64_t kMaxObjectSize = 64 << 20;
inline constexpr int64_t kMaxBlocksPerObject = 1 << 16;
inline constexpr size_t kMaxStorageFileIdLength = 512;
// Objects of a coded stripe that may carry a commit id: bounds the
// per-object commit id list that every EC state answer carries.
inline constexpr int64_t kMaxEcObjects = 1 << 18;
inline constexpr size_t kMaxLockOwnerIdLength = 1024;
// Objects whose files a store keeps open by default.
inline constexpr size_t kOpenObjectFiles = 512;

// The files each of `stores` stores of this process may keep open: half of
// the process's descriptor limit as it is now, shared evenly, at least a
// few each. The other half is left to connections, logs, databases and the
// files a store opens for a moment, so that no store's kept files crowd
// out the rest. kOpenObjectFiles when the process has no limit.
size_t OpenFilesPerStore(size_t stores);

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

[[noreturn]] inline void Fail(pbrpc::ErrorType type,
                              pbrpc::POSIXErrno posix_errno,
                              const std::string& message) {
  throw DataServiceError(type, posix_errno, message);
}

// A request that names something impossible: INVALID_ARGUMENTS, EINVAL.
[[noreturn]] inline void Invalid(const std::string& message) {
  Fail(pbrpc::INVALID_ARGUMENTS, pbrpc::POSIX_ERROR_EINVAL, message);
}

struct DataStoreOptions {
  // Unsynced writes beyond this many bytes are written out, as a data
  // service may write out at any time; only the rest can then be lost.
  int64_t max_unsynced_bytes = 256 << 20;
  // Cluster-global time in milliseconds, the clock of lock timeouts (the
  // test registry's GlobalTimeMs); empty: the local wall clock.
  std::function<int64_t()> global_time_ms;
  // An EC_LEASE lock lasts this long after it was set or renewed.
  int64_t lease_timeout_ms = 60000;
  // A POSIX, implicit or share-mode lock lasts this long after it was set
  // or renewed.
  int64_t lock_timeout_ms = 60000;
  // A lock request with wait_for_lock waits this long for a lock held by
  // another owner before it is refused (DataService).
  int64_t lock_wait_ms = 2000;
  // Files that stay open: an object's, one each, and state logs.
  size_t open_object_files = kOpenObjectFiles;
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
  int64_t locks_granted = 0;    // lock requests and renewals granted
  int64_t lock_conflicts = 0;   // lock requests refused for another owner
  int64_t leases_expired = 0;   // locks that ran out unrenewed
  int64_t locks_expired = 0;    // owners of other locks whose locks ran out
  int64_t ec_commits = 0;
  int64_t commit_id_mismatches = 0;
  // Storage files held in memory: every one a request named since, but
  // for the deleted ones.
  int64_t files_held = 0;
  // Files that write-outs over the limit looked at for pending blocks.
  int64_t write_out_visits = 0;
};

class DataStore {
 public:
  explicit DataStore(std::string directory, DataStoreOptions options = {});
  ~DataStore();
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  const std::string& directory() const { return directory_; }

  // The service's operations. `device_id` is what inconsistentRead reports
  // as the answering device. The reads replace *data with the answer's
  // data, reusing its memory.
  osd::StorageServiceResponse Read(const osd::StorageServiceRequest& request,
                                   std::string* data);
  osd::StorageServiceResponse InconsistentRead(
      const osd::StorageServiceRequest& request, int64_t device_id,
      std::string* data);
  // The same into an empty *response (one on the caller's arena). With
  // `shared`, an answer whose blocks all lie in order in one kept write is
  // given as a slice of that write's buffer in *shared instead, *data left
  // empty: it is sent without a copy.
  void Read(const osd::StorageServiceRequest& request, std::string* data,
            osd::StorageServiceResponse* response,
            SharedSlice* shared = nullptr);
  void InconsistentRead(const osd::StorageServiceRequest& request,
                        int64_t device_id, std::string* data,
                        osd::StorageServiceResponse* response);
  osd::StorageServiceResponse Write(const osd::StorageServiceRequest& request,
                                    std::string_view data);
  // The same for data the caller received and hands over: a large write
  // of whole blocks keeps its blocks in *data's buffer instead of copying
  // them, and *data then holds a buffer to receive into again (of a write
  // no block keeps any more; maybe empty). Otherwise *data is left alone.
  // A whole block that is one of `chunks` is checked against the
  // checksum taken of it as it arrived instead of being read again.
  osd::StorageServiceResponse Write(const osd::StorageServiceRequest& request,
                                    std::string* data,
                                    const ChunkCrcs* chunks = nullptr);
  // The same, the answer put into *response, which the caller gives empty:
  // a message it keeps from call to call then allocates nothing.
  void Write(const osd::StorageServiceRequest& request, std::string* data,
             const ChunkCrcs* chunks, osd::StorageServiceResponse* response);
  osd::StorageServiceResponse Truncate(
      const osd::StorageServiceRequest& request);
  // With a set_lock_request, also sets the lock as setLock does.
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
  // EC_LEASE locks. A lock held by another owner refuses the request with
  // ERRNO / EAGAIN; a renewal (is_lock_renew) of a lock the owner no longer
  // holds with LOST_LOCK. Requests of the other namespaces, and setLock
  // without locks (which lists the file's locks, the lease too), go to
  // AdvisoryLocks.
  osd::StorageServiceResponse SetLock(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse CheckLock(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse Unlock(const osd::StorageServiceRequest& request);
  // setLock and getFileSize for a request that may wait: none while another
  // owner holds the lock and the request has wait_for_lock; with `last`
  // the wait is over and a conflict is refused as above.
  std::optional<osd::StorageServiceResponse> SetLockOrWait(
      const osd::StorageServiceRequest& request, bool last);
  std::optional<osd::StorageServiceResponse> GetFileSizeOrWait(
      const osd::StorageServiceRequest& request, bool last);
  osd::StorageServiceResponse GetEcState(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse CommitEcState(
      const osd::StorageServiceRequest& request);
  osd::StorageServiceResponse UpdateEcObjectCommitId(
      const osd::StorageServiceRequest& request);
  // The same, into *response as for Write.
  void UpdateEcObjectCommitId(const osd::StorageServiceRequest& request,
                              osd::StorageServiceResponse* response);
  // resetFileForEcRebuild: empties the stripe (data, size, coded state) at
  // the given truncate epoch, keeping format, frozen flag and lease.
  osd::StorageServiceResponse ResetEcFile(
      const osd::StorageServiceRequest& request);

  // Loses the storage file as a broken disk would: its data goes, and
  // every request but deleteFile and resetFileForEcRebuild is answered
  // ENTITY_NOT_FOUND, also after a restart.
  void LoseFile(const std::string& storage_file_id);

  // Forgets the storage file's POSIX, implicit and share-mode locks, as a
  // service that lost them.
  void ForgetLocks(const std::string& storage_file_id);

  // Forgets every write not written out, and every lock, as a crash of the
  // service would.
  void LoseUnsyncedWrites();
  // Writes out every unsynced write of every storage file.
  void SyncAll();
  int64_t unsynced_bytes() const;
  // The unsynced bytes of one storage file (0 for one not known).
  int64_t unsynced_bytes(const std::string& storage_file_id) const;
  // Flips one stored bit of the object's data on disk (unsynced writes of
  // the file are written out first), leaving its checksum as it was: a
  // read then delivers data that fails the checksum, one with verify_crc
  // is refused. False when the byte is not stored on disk.
  bool CorruptStoredByte(const std::string& storage_file_id,
                         int64_t object_number, int64_t offset_in_object);

  DataStoreStats stats() const;

 private:
  // How LockFile takes a file.
  struct FileAccess {
    // A lost file is served too, else it is ENTITY_NOT_FOUND.
    bool lost_ok = false;
    // A file removed for good is served too, else it is ENOENT.
    bool deleted_ok = false;
    // For a read that changes nothing: it does not wait for the reads that
    // go on without the file's mutex.
    bool reading = false;
  };
  // A storage file with its mutex held for one request.
  struct LockedFile {
    std::shared_ptr<StoredFile> file;  // outlives the lock
    std::unique_lock<std::mutex> lock;
  };

  // Both writes; `received`, when set, is the buffer behind `data`, and
  // `chunks`, when set, checksums taken of parts of it.
  void WriteBlocks(const osd::StorageServiceRequest& request,
                   std::string_view data, std::string* received,
                   const ChunkCrcs* chunks,
                   osd::StorageServiceResponse* response);
  // The steps of a write, the file's mutex held. Checks what the write may
  // do: format, object, frozen file, the coded write's lease and commit
  // ids.
  void CheckWrite(StoredFile* file, const osd::StorageServiceRequest& request);
  void CheckCodedWrite(StoredFile* file,
                       const osd::StorageServiceRequest& request);
  // Whether a later truncate overtook the write's piggy-backed one: then
  // nothing of the write applies. Throws when the write expects another
  // truncate epoch.
  bool TruncateOvertaken(StoredFile* file, const osd::WriteRequest& write);
  // Checks the write's blocks and puts them into the file's pending ones.
  // Returns the unsynced bytes added.
  int64_t PutWrite(StoredFile* file, const osd::StorageServiceRequest& request,
                   std::string_view data, std::string* received,
                   const ChunkCrcs* chunks);
  // The piggy-backed truncate, the coded state, the close notice and the
  // sync of a write whose blocks are in. Returns the change of the unsynced
  // bytes.
  int64_t FinishWrite(StoredFile* file, const osd::WriteRequest& write);
  // Checks a coded truncate's commit ids and lease; the file's mutex held.
  void CheckCodedTruncate(StoredFile* file,
                          const osd::StorageServiceRequest& request);

  // The file's entry, created (empty, not yet on disk) when absent.
  std::shared_ptr<StoredFile> GetFile(const std::string& storage_file_id);
  // Checks the id, takes the file's entry and locks it; loads its state
  // from disk on first use. A lost file is ENTITY_NOT_FOUND unless
  // access.lost_ok. Unless access.reading, it waits for the reads that go
  // on without the lock.
  LockedFile LockFile(const osd::StorageServiceRequest& request,
                      const FileAccess& access);
  // Every handler's start and end: runs `handle(StoredFile*,
  // osd::StorageServiceResponse*)` on the request's file locked as
  // LockFile does, then adds the unsynced bytes that it returns (negative
  // for bytes that left memory) once the file's mutex is released.
  template <typename Handle>
  osd::StorageServiceResponse OnFile(const osd::StorageServiceRequest& request,
                                     const FileAccess& access, Handle handle);
  // The same into *response.
  template <typename Handle>
  void OnFileInto(const osd::StorageServiceRequest& request,
                  const FileAccess& access, Handle handle,
                  osd::StorageServiceResponse* response);
  int64_t NowMs() const;
  // Ends the file's lease if it ran out; one whose holder had changed the
  // stripe leaves it ungracefully closed. The file's mutex held.
  void ExpireLease(StoredFile* file, const std::string& storage_file_id);
  // What a lease that ran out while its holder changed the stripe leaves:
  // the stripe ungracefully closed, durably. The file's mutex held.
  void LeaseRanOutUnderAChange(StoredFile* file);
  // Removes the file for good (StoredFile::deleted): its marker is on
  // disk when this returns. The file's mutex held.
  void MarkDeleted(StoredFile* file);
  // Throws LOCK_EXPECTED unless the request names the file's lease holder
  // (see LeaseTable::Require); the file's mutex held.
  void RequireLease(StoredFile* file,
                    const osd::StorageServiceRequest& request);
  // Sets the request's lock; none when it is to wait (see SetLockOrWait).
  // The file's mutex held.
  std::optional<osd::SetLockResponse> SetLockUnmutexed(
      StoredFile* file, const osd::StorageServiceRequest& request, bool last);
  [[noreturn]] void CommitIdMismatch(const std::string& message);
  void AddUnsynced(int64_t delta);
  // Lets go of the file's entry (once deleted), unless the id has another
  // by now; its mutex held.
  void DropEntry(const std::string& storage_file_id, StoredFile* file);
  // Lists the file among those with pending blocks, once; its mutex held.
  void ListPending(const std::string& storage_file_id, StoredFile* file);
  // Takes the file off that list; its mutex held.
  void UnlistPending(const std::string& storage_file_id, StoredFile* file);
  // Writes out one object after another while the unsynced bytes exceed
  // the limit.
  void MaybeWriteOut();

  const std::string directory_;
  const DataStoreOptions options_;
  AdvisoryLocks advisory_locks_;
  LeaseTable leases_;
  // Shared by the files; outlive their use.
  const std::unique_ptr<SpareBlocks> spare_;
  const std::unique_ptr<DescriptorCache> descriptors_;
  // The buffers of kept writes that came back, for the next ones.
  const std::shared_ptr<ReceivedBuffers> received_;

  mutable std::mutex mu_;
  // Every storage file known, until it is deleted.
  std::map<std::string, std::shared_ptr<StoredFile>> files_ GUARDED_BY(mu_);
  // The files that may hold pending blocks, by id: every file with pending
  // blocks is here (StoredFile::listed); one whose blocks all went out
  // otherwise leaves when a write-out finds it so. A write-out over the
  // limit looks at these alone, however many files the store holds.
  std::map<std::string, std::shared_ptr<StoredFile>> pending_files_
      GUARDED_BY(mu_);
  int64_t unsynced_bytes_ GUARDED_BY(mu_) = 0;
  // The file a write-out over the limit looked at last.
  std::string writeout_cursor_ GUARDED_BY(mu_);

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
  std::atomic<int64_t> ec_commits_{0};
  std::atomic<int64_t> commit_id_mismatches_{0};
  std::atomic<int64_t> write_out_visits_{0};
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_DATA_STORE_H_
