// Copyright the libvarnelo authors.
//
// Test helpers: the stripes of a coded segment as storage files on the test
// cluster's peer, reached through real channels and stubs. Each stripe i is
// the storage file "<file>#0,<i>"; the peer answers the lease, sync and
// commit methods per stripe from a behaviour the test sets (a scripted data
// service), and records what it received.

#ifndef VARNELO_EC_OPERATIONS_EC_OPERATIONS_TESTING_H_
#define VARNELO_EC_OPERATIONS_EC_OPERATIONS_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "base/scoped_tunable_for_testing.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_stripe_channels.h"
#include "net/buffer_pool.h"
#include "rpc/storage_file_stubs_for_testing.h"
#include "rpc_peer.h"
#include "time/sync/time_sync.h"

namespace varnelo::testing_ec {

constexpr uint32_t kStorageInterface = 30004;
constexpr uint32_t kGetFileSize = 5;
constexpr uint32_t kSetLock = 6;
constexpr uint32_t kUnlock = 8;
constexpr uint32_t kSyncFile = 10;
constexpr uint32_t kCommitEcState = 13;

using test_support::ScopedTunable;

// The size records an acquisition fills, one per stripe.
struct FileSizeRecordsHolder {
  explicit FileSizeRecordsHolder(int n) : records(n) {}
  FileSizeRecords records;
};

// A request as the peer saw it.
struct SeenRequest {
  uint32_t proc_id = 0;
  int stripe = -1;
  osd::StorageServiceRequest request;
};

// Answers one request of one stripe.
using StripeBehaviour = std::function<cluster::Reply(
    int stripe, const osd::StorageServiceRequest&)>;

// The answer that grants the request's first lock until `timeout_ms` (global
// milliseconds), with an empty size record.
inline osd::StorageServiceResponse GrantLock(
    const osd::StorageServiceRequest& request, int64_t timeout_ms) {
  osd::StorageServiceResponse response;
  response.mutable_file_size_update();
  if (request.has_get_file_size_request()) {
    response.mutable_get_file_size_response();
  }
  osd::SetLockResponse* answer = response.mutable_set_lock_response();
  answer->set_lock_timeout_timestamp_ms(timeout_ms);
  if (request.has_set_lock_request() &&
      request.set_lock_request().lock_size() > 0) {
    *answer->add_locks() = request.set_lock_request().lock(0);
  }
  return response;
}

// How one client reaches the stripes of a segment: its own standalone
// channel factory and a stub per stripe, each sending to 127.0.0.1:`port`
// as the storage file "<file>#0,<i>" (with `format` when one is given).
class StripeStubs {
 public:
  StripeStubs(uint16_t port, int num_stripes, const std::string& file,
              std::optional<pbrpc::OnDiskFormat> format = std::nullopt) {
    for (int i = 0; i < num_stripes; ++i) {
      stubs_.push_back(channels_.MakeStub(
          port, {.storage_file_id = StorageFileId(file, i), .format = format}));
    }
  }
  StripeStubs(const StripeStubs&) = delete;
  StripeStubs& operator=(const StripeStubs&) = delete;

  static std::string StorageFileId(const std::string& file, int stripe) {
    return file + "#0," + std::to_string(stripe);
  }
  int size() const { return static_cast<int>(stubs_.size()); }
  osd::StorageService* at(int stripe) const { return stubs_.at(stripe).get(); }

 private:
  testing_rpc::StorageFileStubs channels_;
  std::vector<std::unique_ptr<osd::StorageService>> stubs_;
};

// The stripe channels a lease holder or an operation owns, over stubs
// that the test keeps; no size holders.
class BorrowedStripeChannels : public EcStripeChannels {
 public:
  explicit BorrowedStripeChannels(const StripeStubs* stubs) : stubs_(stubs) {}
  int32_t size() const override { return stubs_->size(); }
  osd::StorageService* GetStorageService(int32_t stripe) const override {
    return stubs_->at(stripe);
  }
  int32_t GetPriority(int32_t stripe) const override {
    stubs_->at(stripe);
    return 0;
  }
  FileSizeHolder* GetFileSizeHolder(int32_t) const override { return nullptr; }

 private:
  const StripeStubs* const stubs_;
};

// The peer and one channel with a stub per stripe.
class ScriptedStripes {
 public:
  explicit ScriptedStripes(int num_stripes, std::string file = "F")
      : num_stripes_(num_stripes), file_(std::move(file)) {
    for (uint32_t proc :
         {kGetFileSize, kSetLock, kUnlock, kSyncFile, kCommitEcState}) {
      peer_.Register(
          kStorageInterface, proc,
          [this, proc](cluster::Call& call) { return Handle(proc, call); });
    }
    // By default every stripe grants every lock for a minute and answers
    // the other methods with an empty success.
    SetAll([](int, const osd::StorageServiceRequest& request) {
      if (request.has_set_lock_request()) {
        return cluster::Reply::Success(
            GrantLock(request, TimeSync::Get()->GetGlobalTimeMs() + 60000));
      }
      return cluster::Reply::Success(osd::StorageServiceResponse());
    });
    peer_.Start();
    stubs_ =
        std::make_unique<StripeStubs>(peer_.tcp_port(), num_stripes, file_);
  }

  ~ScriptedStripes() {
    stubs_.reset();
    peer_.Stop();
  }

  std::string StorageFileId(int stripe) const {
    return StripeStubs::StorageFileId(file_, stripe);
  }

  // The behaviour of every method of every stripe, of every method of one
  // stripe, or of one method of one stripe (the most specific wins).
  void SetAll(StripeBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(behaviour);
  }
  // An empty behaviour removes the setting.
  void SetStripe(int stripe, StripeBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (behaviour) {
      per_stripe_[stripe] = std::move(behaviour);
    } else {
      per_stripe_.erase(stripe);
    }
  }
  void SetMethod(int stripe, uint32_t proc, StripeBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (behaviour) {
      per_method_[{stripe, proc}] = std::move(behaviour);
    } else {
      per_method_.erase({stripe, proc});
    }
  }

  std::vector<SeenRequest> Seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<SeenRequest> Seen(uint32_t proc) const {
    std::vector<SeenRequest> out;
    for (SeenRequest& r : Seen()) {
      if (r.proc_id == proc) out.push_back(std::move(r));
    }
    return out;
  }
  int CountSeen(uint32_t proc, int stripe) const {
    int n = 0;
    for (const SeenRequest& r : Seen()) {
      if (r.proc_id == proc && r.stripe == stripe) ++n;
    }
    return n;
  }
  // Waits (generously) until `count` requests of `proc` arrived.
  bool WaitForSeen(uint32_t proc, size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      size_t n = 0;
      for (const SeenRequest& r : seen_) n += r.proc_id == proc ? 1 : 0;
      return n >= count;
    });
  }
  void ClearSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

  std::unique_ptr<EcStripeChannels> Channels() {
    return std::make_unique<Channels_>(this);
  }
  cluster::RpcPeer& peer() { return peer_; }
  int num_stripes() const { return num_stripes_; }

 private:
  class Channels_ : public EcStripeChannels {
   public:
    explicit Channels_(ScriptedStripes* owner) : owner_(owner) {}
    int32_t size() const override { return owner_->num_stripes_; }
    osd::StorageService* GetStorageService(int32_t stripe) const override {
      return owner_->stubs_->at(stripe);
    }
    int32_t GetPriority(int32_t stripe) const override {
      owner_->stubs_->at(stripe);
      return 0;
    }
    FileSizeHolder* GetFileSizeHolder(int32_t stripe) const override {
      auto it = owner_->size_holders_.find(stripe);
      return it == owner_->size_holders_.end() ? nullptr : it->second;
    }

   private:
    ScriptedStripes* const owner_;
  };

 public:
  // The size holder that the channels give for `stripe` (not owned).
  void SetFileSizeHolder(int stripe, FileSizeHolder* holder) {
    size_holders_[stripe] = holder;
  }

 private:
  cluster::Reply Handle(uint32_t proc, cluster::Call& call) {
    osd::StorageServiceRequest request;
    if (!request.ParseFromString(call.message)) {
      return cluster::Reply::Error(pbrpc::INVALID_ARGUMENTS, "unparsable");
    }
    const std::string& id = request.storage_file_id();
    const size_t comma = id.rfind(',');
    const int stripe =
        comma == std::string::npos ? -1 : std::stoi(id.substr(comma + 1));
    StripeBehaviour behaviour;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({proc, stripe, request});
      seen_changed_.notify_all();
      if (auto it = per_method_.find({stripe, proc}); it != per_method_.end()) {
        behaviour = it->second;
      } else if (auto st = per_stripe_.find(stripe); st != per_stripe_.end()) {
        behaviour = st->second;
      } else {
        behaviour = default_;
      }
    }
    return behaviour(stripe, request);
  }

  // Declared first: the channels' buffers come from it until the end.
  ScopedGlobalBufferPool pool_;
  const int num_stripes_;
  const std::string file_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  std::unique_ptr<StripeStubs> stubs_;
  std::map<int, FileSizeHolder*> size_holders_;

  mutable std::mutex mutex_;
  mutable std::condition_variable seen_changed_;
  StripeBehaviour default_;
  std::map<int, StripeBehaviour> per_stripe_;
  std::map<std::pair<int, uint32_t>, StripeBehaviour> per_method_;
  std::vector<SeenRequest> seen_;
};

}  // namespace varnelo::testing_ec

#endif  // VARNELO_EC_OPERATIONS_EC_OPERATIONS_TESTING_H_
