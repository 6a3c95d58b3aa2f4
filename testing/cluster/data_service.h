// Copyright the libvarnelo authors.
//
// DataService: the test cluster's data service, osd::StorageService
// (interface 30004) on an RpcPeer. It serves one or more storage devices,
// each by its numeric device id ("storage_device:ID" in the registry's
// target table) from a DataStore (data_store.h); a request goes to the
// device its device_id names, or to the only device when it names none.
// Devices given the same directory share one store, as the replicas of a
// replica set share their data: a failover to another of them finds what
// the first one stored, and inconsistentRead answers differ only in the
// device id.
//
// Methods served: read (1), write (2), truncate (3), deleteFile (4),
// getFileSize (5), setLock (6), checkLock (7), unlock (8), syncFile (10),
// getEcState (12), commitEcState (13), notifyClose (14), inconsistentRead
// (15), getObjectVersions (16), resetFileForEcRebuild (18),
// updateEcObjectCommitId (19), freezeFile (20). Others are answered
// INVALID_PROC_ID by the peer. The coded stripes' state, leases and commit
// ids are the store's (data_store.h). A lock request with wait_for_lock
// (setLock, or getFileSize with a set_lock_request) whose lock another
// owner holds is answered once the lock is free or, refused with EAGAIN,
// after DataStoreOptions::lock_wait_ms; it holds no I/O thread meanwhile.
//
// Lost stripes on demand: a device that stays down (every request answered
// DEVICE_NOT_AVAILABLE, or never answered) until it is brought up again, a
// storage file lost on a device (ENTITY_NOT_FOUND until it is reset for a
// rebuild), and a storage file whose requests a device serves from another
// storage file (another file's data, sizes and coded state).
//
// Faults on demand (DataFault): per device and method, after skipping some
// calls, for a number of calls: an error answer of a given type and errno
// (the call is not executed), no answer at all (executed or not), a late
// answer, interim answers ahead of the final one, and for reads short
// data, missing blocks, corrupted data, a wrong checksum or a block list
// padded with empty entries. Crash() loses the unsynced writes of every device
// and resets the peer's connections, as a restart of the service would.
//
//   RpcPeer peer(PeerOptions{});
//   DataService data(&peer);
//   data.AddDevice(1, dir.path());
//   data.AddDevice(2, dir.path());   // a second replica of the same data
//   peer.Start();
//   registry.AddEndpoint("storage_device:1", "127.0.0.1", peer.tcp_port());
//   DataFault fault;
//   fault.method = "read";
//   fault.corrupt_data = true;
//   fault.count = 2;
//   data.AddFault(fault);
//   data.SetDeviceDown(2, /*silent=*/false);  // stripe on device 2 is gone
//   data.RedirectFile(1, "f#0,1", "g#0,1");   // device 1 mixes up files
//
// Requests that write much to disk (syncs, synced writes and coded
// commits of a file with more than 256 KiB unsynced, writes that take the
// store over its unsynced limit) or remove and cut files (truncates, deletes,
// freezes, resets) are served on threads of the service's own (DiskWork),
// not on an I/O thread; their connection's later requests wait for them,
// so a connection's requests are still served in order.
//
// Thread-safety: every method may be called from any thread, also while
// the peer serves; handlers run on the peer's I/O threads. The service may
// go away before the peer stops: its destructor waits for the handlers
// running, and later requests are answered DEVICE_NOT_AVAILABLE.

#ifndef VARNELO_TESTING_CLUSTER_DATA_SERVICE_H_
#define VARNELO_TESTING_CLUSTER_DATA_SERVICE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "data/STORAGESERVICE.pb.h"
#include "data_store.h"
#include "rpc_peer.h"

namespace varnelo::cluster {

class CapabilityCheck;
class DiskWork;

inline constexpr uint32_t kStorageInterfaceId = 30004;
inline constexpr uint32_t kStorageReadProcId = 1;
inline constexpr uint32_t kStorageWriteProcId = 2;
inline constexpr uint32_t kStorageTruncateProcId = 3;
inline constexpr uint32_t kStorageDeleteFileProcId = 4;
inline constexpr uint32_t kStorageGetFileSizeProcId = 5;
inline constexpr uint32_t kStorageSetLockProcId = 6;
inline constexpr uint32_t kStorageCheckLockProcId = 7;
inline constexpr uint32_t kStorageUnlockProcId = 8;
inline constexpr uint32_t kStorageSyncFileProcId = 10;
inline constexpr uint32_t kStorageGetEcStateProcId = 12;
inline constexpr uint32_t kStorageCommitEcStateProcId = 13;
inline constexpr uint32_t kStorageNotifyCloseProcId = 14;
inline constexpr uint32_t kStorageInconsistentReadProcId = 15;
inline constexpr uint32_t kStorageGetObjectVersionsProcId = 16;
inline constexpr uint32_t kStorageResetFileForEcRebuildProcId = 18;
inline constexpr uint32_t kStorageUpdateEcObjectCommitIdProcId = 19;
inline constexpr uint32_t kStorageFreezeFileProcId = 20;

// Lock requests waiting at once for another owner's lock; more are
// refused at once.
inline constexpr int64_t kMaxLockWaiters = 256;

// The schema's name of a served method ("read", "write", ...); empty for
// other procedure ids.
std::string_view StorageMethodName(uint32_t proc_id);

// A misbehaviour of the data service. Calls that match device and method
// first pass `skip` times; the next `count` (-1: all) are affected.
struct DataFault {
  std::optional<int64_t> device;  // none: every device
  std::string method;             // a StorageMethodName; empty: every one
  int64_t skip = 0;
  int64_t count = -1;

  // Answer with this error instead of executing the call.
  std::optional<pbrpc::ErrorType> error;
  pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE;
  bool silent = false;                 // do not execute, never answer
  bool drop_answer = false;            // execute, never answer
  std::chrono::milliseconds delay{0};  // execute, answer this much later
  // Execute, and send this many interim answers (each a copy of the final
  // answer's message) ahead of the final one.
  int64_t interim = 0;

  // Read answers (read, inconsistentRead):
  int64_t short_bytes = 0;    // cut this many bytes off the data, keep blocks
  int64_t drop_blocks = 0;    // leave out the last blocks and their data
  bool corrupt_data = false;  // flip a bit in the first data block
  bool bad_crc = false;       // flip a bit of the first data block's CRC
  // Report the first data block's stored length as this many bytes, as for
  // a block that a cut left short while later blocks were written; its
  // data and CRC stay as stored. Negative: no change.
  int64_t block_length = -1;
  // Append this many empty entries to the block list, as two bytes each on
  // the wire (the service builds no message for them).
  int64_t empty_block_entries = 0;
};

// Applies "KEY=VALUE" words, separated by spaces or commas, to `fault`:
// device, method, skip, count, error (number or ErrorType name), errno
// (number, POSIXErrno name or a name such as EIO), silent, drop_answer,
// delay_ms, interim, short_bytes, drop_blocks, corrupt_data, bad_crc,
// block_length, empty_block_entries.
// False, with
// `error` set, for an unknown key or value.
bool ParseDataFault(std::string_view words, DataFault* fault,
                    std::string* error);

// One request as the service received it, data left out.
struct RecordedRequest {
  int64_t device = 0;
  std::string method;
  osd::StorageServiceRequest request;
  size_t data_size = 0;
};

class DataService {
 public:
  // Registers the methods on `peer`, which must outlive the service.
  explicit DataService(RpcPeer* peer, DataStoreOptions options = {});
  ~DataService();
  DataService(const DataService&) = delete;
  DataService& operator=(const DataService&) = delete;

  // Serves device `id` from `directory` (created when missing).
  void AddDevice(int64_t id, const std::string& directory);
  // Serves the methods on `peer` too (which must outlive the service), as
  // the device's own endpoint: its requests that name no device go to
  // `device`. Crash resets its connections too. `peer` may be the one the
  // service was made with.
  void ServeOn(RpcPeer* peer, int64_t device);
  std::vector<int64_t> devices() const;
  // Null for a device not served here.
  DataStore* store(int64_t device) const;

  void AddFault(DataFault fault);
  void ClearFaults();

  // The device stays down until SetDeviceUp: its requests are answered
  // DEVICE_NOT_AVAILABLE or, when `silent`, never. Not cleared by
  // ClearFaults.
  void SetDeviceDown(int64_t device, bool silent);
  // Ends the device's down state and its redirections.
  void SetDeviceUp(int64_t device);
  // The device serves requests for storage file `file` from storage file
  // `other` (recorded requests keep the id they came with).
  void RedirectFile(int64_t device, const std::string& file,
                    const std::string& other);
  // Loses the storage file on the device's store (DataStore::LoseFile);
  // false for a device not served here.
  bool LoseFile(int64_t device, const std::string& file);

  // Loses every unsynced write of every device and resets the peer's
  // connections, as one step: no request is served meanwhile, and the
  // connections made before answer nothing after it (a restart ends them
  // before the new run answers anything).
  void Crash();

  // From now on every request's capability must hold (capability_check.h):
  // signed with `key`, not expired by DataStoreOptions::global_time_ms.
  // Others are answered CAPABILITY_INVALID. Without this call capabilities
  // are not looked at.
  void RequireCapabilities(std::string key);

  // The last requests received (at most kMaxRecorded), oldest first.
  static constexpr size_t kMaxRecorded = 4096;
  std::vector<RecordedRequest> recorded_requests() const;
  // Calls of the method received so far by all devices.
  int64_t calls(std::string_view method) const;
  // Calls of every method received so far by all devices.
  int64_t total_calls() const;

 private:
  // Registers the methods on `peer`; requests that name no device go to
  // `device`, or to the only device when none is given.
  void RegisterOn(RpcPeer* peer, std::optional<int64_t> device);
  Reply Handle(uint32_t proc_id, Call& call,
               std::optional<int64_t> default_device);
  // Runs the call on the store and makes its answer, faults applied.
  static Reply Serve(uint32_t proc_id, int64_t device, DataStore* store,
                     const osd::StorageServiceRequest& request,
                     std::string* in_data, const ChunkCrcs& in_chunks,
                     std::string data, const std::optional<DataFault>& fault,
                     osd::StorageServiceResponse* response);
  // The answer to a call that ran, spoiled as `fault` says.
  static Reply Answer(uint32_t proc_id,
                      const osd::StorageServiceRequest& request,
                      const std::optional<DataFault>& fault,
                      osd::StorageServiceResponse* response, std::string data,
                      SharedSlice shared);
  // A call that writes to disk: served on disk_work_, the connection's
  // later calls waiting for it. A crash before it runs drops it.
  Reply Defer(uint32_t proc_id, int64_t device,
              std::shared_ptr<DataStore> store,
              std::shared_ptr<const osd::StorageServiceRequest> request,
              Call& call, const std::optional<DataFault>& fault);
  // The fault for one call, if any; counts the matching rules down.
  std::optional<DataFault> TakeFault(int64_t device, std::string_view method);
  // A lock request that waits for another owner's lock: polled until it
  // is granted or its wait is over.
  Reply WaitForLock(uint32_t proc_id, std::shared_ptr<DataStore> store,
                    osd::StorageServiceRequest request);
  // The two reads (proc_id is one of them), into *response; throws
  // DataServiceError. A read may answer with *shared instead of *out_data
  // (see DataStore::Read).
  static void ExecuteRead(uint32_t proc_id, int64_t device, DataStore* store,
                          const osd::StorageServiceRequest& request,
                          std::string* out_data, SharedSlice* shared,
                          osd::StorageServiceResponse* response);
  // The methods without answer data; throws DataServiceError. A write may
  // take *in_data's buffer and leave another one there (see
  // DataStore::Write), and checks its blocks with the checksums
  // `in_chunks` already holds.
  // The answer goes into *response, which the caller gives empty.
  static void Execute(uint32_t proc_id, DataStore* store,
                      const osd::StorageServiceRequest& request,
                      std::string* in_data, const ChunkCrcs& in_chunks,
                      osd::StorageServiceResponse* response);
  // Execute's methods that answer with a message of their own.
  static osd::StorageServiceResponse ExecuteOther(
      uint32_t proc_id, DataStore* store,
      const osd::StorageServiceRequest& request);

  // A received request as its bytes: parsed again only when a test asks,
  // so that recording costs a write no more than one copy.
  struct RecordedCall {
    int64_t device = 0;
    std::string_view method;  // a StorageMethodName
    std::string message;
    size_t data_size = 0;
  };

  // What the peer's handlers hold: the service while it lives.
  struct Anchor {
    std::shared_mutex mu;
    DataService* service GUARDED_BY(mu) = nullptr;
    // Crashes so far: a deferred call that a crash overtook is not run.
    uint64_t crashes GUARDED_BY(mu) = 0;
  };

  RpcPeer* const peer_;
  const DataStoreOptions options_;
  const std::shared_ptr<Anchor> anchor_;
  // Serves the calls that write to disk; its jobs hold the anchor.
  const std::unique_ptr<DiskWork> disk_work_;

  mutable std::mutex mu_;
  // The peers served on besides peer_.
  std::vector<RpcPeer*> device_peers_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<DataStore>> stores_ GUARDED_BY(mu_);
  std::map<int64_t, std::shared_ptr<DataStore>> devices_ GUARDED_BY(mu_);
  std::vector<DataFault> faults_ GUARDED_BY(mu_);
  std::deque<RecordedCall> recorded_ GUARDED_BY(mu_);
  std::map<std::string, int64_t, std::less<>> calls_ GUARDED_BY(mu_);
  std::map<int64_t, bool> down_ GUARDED_BY(mu_);  // device -> silent
  std::map<std::pair<int64_t, std::string>, std::string> redirects_
      GUARDED_BY(mu_);
  std::shared_ptr<const CapabilityCheck> capability_check_ GUARDED_BY(mu_);
  // Lock requests waiting now; shared with their polls, which may outlive
  // the service.
  const std::shared_ptr<std::atomic<int64_t>> lock_waiters_ =
      std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_DATA_SERVICE_H_
