// Copyright the libvarnelo authors.
//
// The one seam between a cached object and the data service: every read,
// write-back, deallocation and commit-id request of one object is built
// and sent here, between the owner's hooks around each request and with
// the configured priority. Loads go through ReadWithRetry, the one loop
// that reads again, asking the service to verify its checksums, when an
// answer fails its checksums.
//
// The transfer holds no lock and no state of the object: what the caller
// holds while a call waits is the caller's choice, and how an answer's
// blocks go into memory is the caller's absorb step.
//
// Thread-safety: immutable after construction; every call builds its own
// request, answer and RpcControl, so calls from several threads may run at
// once.

#ifndef VARNELO_CACHE_OBJECT_TRANSFER_H_
#define VARNELO_CACHE_OBJECT_TRANSFER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/arena.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "base/range.h"
#include "cache/common/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_view.h"
#include "rpc/rpc_control.h"

namespace osd {
class StorageService;
}  // namespace osd

namespace varnelo {

class CacheConfiguration;

// Attempts of one load against checksum mismatches; the retries ask the
// data service to verify its checksums.
inline constexpr int kObjectReadAttempts = 3;

// One answered read: the data (held by `rpc`) and its block list.
struct ObjectReadAnswer {
  const BufferView& data;
  const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata;
  // The answer's call, whose data the absorb step may adopt as a buffer.
  RpcControl* rpc;
};

// Takes one answer of a load into memory: the bytes taken, or -1 on a
// checksum mismatch (a malformed answer counts as one). It may throw; the
// load ends then with that failure.
using ObjectReadAbsorb = std::function<int64_t(const ObjectReadAnswer&)>;

// The erasure-coding part of a write-back.
struct ObjectEcWrite {
  int64_t commit_id = 0;  // > 0
  bool repair_overwrite = false;
  int64_t expected_commit_id = 0;  // 0: none expected
};

// What a write request carries besides its blocks.
enum class ObjectWriteKind {
  // A synchronous write-back with the options below.
  kWriteBack,
  // A write-back in the background: never synced, direct only when the
  // configuration asks for direct write-backs.
  kBackgroundWriteBack,
  // The blocks are deallocations, sent without data.
  kDeallocate,
};

struct ObjectWriteOptions {
  bool sync = false;
  // Sent when the configuration sends the direct flag; direct write-backs
  // of the configuration make every write-back direct.
  bool direct = false;
  bool notify_close = false;
  // The truncate epoch of a write that may overwrite padding blocks only.
  std::optional<int64_t> truncate_epoch;
  std::optional<ObjectEcWrite> ec;
  // May be null.
  const std::string* lock_owner_id = nullptr;
};

// One write request and its answer, living on the arena of its blocks.
struct ObjectWriteCall {
  std::unique_ptr<StorageWriteRequest> blocks;
  osd::StorageServiceRequest* request = nullptr;
  osd::StorageServiceResponse* response = nullptr;
};

class ObjectTransfer {
 public:
  // The pointers must outlive the transfer. The hooks run around every
  // request: `prepare_request_cb` before the send (its result goes to
  // `finish_request_cb` once the answer is in).
  ObjectTransfer(osd::StorageService* storage, const std::string* file_id,
                 int64_t object_no, int32_t block_size,
                 CacheConfiguration* config,
                 std::function<bool()> prepare_request_cb,
                 std::function<void(bool)> finish_request_cb);

  ObjectTransfer(const ObjectTransfer&) = delete;
  ObjectTransfer& operator=(const ObjectTransfer&) = delete;

  // Reads `to_read` and hands the answer to `absorb`; while it reports a
  // checksum mismatch, reads again with verification, up to
  // kObjectReadAttempts reads in all, then throws OBJECT_CHECKSUM_MISMATCH.
  // Returns what `absorb` returned. A failed call, an answer with more data
  // than asked, or a failure of `absorb` is thrown at once.
  int64_t ReadWithRetry(Range to_read, const ObjectReadAbsorb& absorb) const;

  // The request of a write of `blocks` (built, not yet sent); the block
  // list moves into it.
  ObjectWriteCall BuildWrite(std::unique_ptr<StorageWriteRequest> blocks,
                             ObjectWriteKind kind,
                             const ObjectWriteOptions& options) const;
  // Sends `call` through `rpc` and waits; throws the call's failure.
  void SendWrite(ObjectWriteCall* call, RpcControl* rpc) const;
  // Sends `call` through `rpc`, whose callback is set, without waiting;
  // returns what the prepare hook said, which goes to FinishRequest once
  // the answer is in.
  bool StartWrite(ObjectWriteCall* call, RpcControl* rpc) const;
  void FinishRequest(bool prepared) const { finish_request_cb_(prepared); }

  // Moves the object's commit id from `expected_commit_id` to
  // `new_commit_id`; throws on failure.
  void UpdateEcObjectCommit(const std::string* lock_owner_id,
                            int64_t expected_commit_id,
                            int64_t new_commit_id) const;
  // The commit id the service holds for the object (0 for none); throws on
  // failure.
  int64_t GetStoredEcObjectCommitId() const;

  int32_t priority() const;

  // An arena for a write's block list and its request (see
  // StorageWriteIo::CreateWriteRequest).
  static std::unique_ptr<google::protobuf::Arena> NewRequestArena();

 private:
  // Runs `send`, which sends one request and waits for its answer, between
  // the hooks; the finish hook runs also when `send` throws.
  void Bracketed(const std::function<void()>& send) const;
  // One read of `to_read` through `rpc`; the answer's data.
  BufferView SendRead(const Range& to_read, bool verify_crc,
                      osd::StorageServiceRequest* request,
                      osd::StorageServiceResponse* response,
                      RpcControl* rpc) const;

  osd::StorageService* const storage_;
  const std::string* const file_id_;
  const int64_t object_no_;
  const int32_t block_size_;
  CacheConfiguration* const config_;
  const std::function<bool()> prepare_request_cb_;
  const std::function<void(bool)> finish_request_cb_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_OBJECT_TRANSFER_H_
