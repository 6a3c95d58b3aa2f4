// Copyright the libvarnelo authors.
//
// MetadataService: the test cluster's metadata service on an RpcPeer:
// pbrpc::PosixFileService (interface 22001), pbrpc::MRCService (20001) and
// mrc::MrcManagement::getEffectiveVolumeConfiguration (23001, 24), with the
// semantics of MetadataNamespace (metadata_namespace.h) over a SQLite
// database in the service's directory. Requests run one at a time, each in
// its own transaction, judged by the request header's delegation
// credentials. A service made again on the same directory (or Restart())
// finds every change that was answered.
//
//   RpcPeer peer(PeerOptions{});
//   MetadataService metadata(&peer, {.directory = dir.path(),
//                                    .capability_key = "key"});
//   metadata.AddVolume(ReplicatedVolume("v1", {1, 2, 3}));
//   peer.Start();
//   metadata.AddFault({.method = "createOrOpen",
//                      .error = pbrpc::CONCURRENT_MODIFICATION, .count = 1});
//   metadata.TakeSnapshot("v1", "s1", freeze);  // /v1/.snapshots/s1/...
//
// Faults on demand per method (metadata_faults.h): an error answer, no
// answer, a late answer, a reset connection.
//
// A mutating call (one that changes the namespace or a file's size) that
// succeeded is remembered by its request id (answered_requests.h): a retry
// of it, whose earlier attempt took effect but whose answer the client
// never got, is answered as that attempt was, without running again. The
// answers stay over Restart(), as the request ids that a real service
// keeps with its rows do; a new service on the directory starts without.
//
// Thread-safety: every method may be called from any thread, also while
// the peer serves; the service may go away before the peer stops: its
// destructor waits for the handlers running, and later requests are
// answered INTERNAL_SERVER_ERROR.

#ifndef VARNELO_TESTING_CLUSTER_METADATA_SERVICE_H_
#define VARNELO_TESTING_CLUSTER_METADATA_SERVICE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "answered_requests.h"
#include "base/thread_annotations.h"
#include "metadata_faults.h"
#include "metadata_namespace.h"
#include "rpc_peer.h"

namespace varnelo::cluster {

inline constexpr uint32_t kPosixFileInterfaceId = 22001;
inline constexpr uint32_t kMrcInterfaceId = 20001;
inline constexpr uint32_t kMrcManagementInterfaceId = 23001;
inline constexpr uint32_t kGetEffectiveVolumeConfigurationProcId = 24;

// The proc ids of pbrpc::PosixFileService.
enum PosixFileProc : uint32_t {
  kSetAttrProc = 1,
  kGetAttrProc = 2,
  kReadlinkProc = 3,
  kMkdirProc = 4,
  kUnlinkProc = 5,
  kRmdirProc = 6,
  kSymlinkProc = 7,
  kRenameProc = 8,
  kLinkProc = 9,
  kCreateOrOpenProc = 10,
  kReaddirProc = 11,
  kSetXattrProc = 13,
  kGetXattrProc = 14,
  kListXattrProc = 15,
  kRemoveXattrProc = 16,
  kLookupEntryProc = 17,
  kForgetEntryProc = 18,
  kAccessProc = 19,
  kSetAclProc = 20,
  kGetAclProc = 23,
  kSetXattrsProc = 25,
  kWhoAmIProc = 26,
  kCreateSpecialFileProc = 27,
};

// The proc ids of pbrpc::MRCService.
enum MrcProc : uint32_t {
  kFTruncateProc = 3,
  kUpdateFileSizeProc = 22,
  kGetOrCreateSegmentProc = 23,
  kRenewMultipleCredentialsProc = 27,
  kGetFileSizeAndTruncateEpochProc = 28,
  kRenewMultipleExternalUrlsProc = 29,
};

struct MetadataServiceOptions {
  std::string directory;
  // Signs the capabilities; the data services check them with it.
  std::string capability_key;
  int64_t capability_ttl_ms = 600000;
  // Cluster-global milliseconds (capability expiry); the wall clock when
  // empty.
  std::function<int64_t()> global_time_ms;
};

// The geometry of a volume's files and how the volume maps user and group
// ids; see MakeVolume.
struct VolumeLayout {
  int32_t data_stripes = 1;
  int32_t code_stripes = 0;  // > 0: Reed-Solomon
  int32_t replicas = 1;      // devices per stripe
  int32_t block_size = 4096;
  int64_t object_size = 128 << 10;
  // 0: 1024 objects of each data stripe.
  int64_t segment_length = 0;
  // Files are stored encrypted (AES-XTS, a system-owned key, the same
  // segment key for every segment), with stored block lengths.
  bool encrypted = false;
  // The volume's user-and-group mapping policy; unset leaves it to the
  // client's default (ids without a name are refused).
  std::optional<pbrpc::VolumeSecurityConfiguration::MappingPolicy>
      mapping_policy;
};

// A volume whose stripes take the devices in turn: stripe i, replica j is
// devices[(i * replicas + j) % devices.size()]. `devices` must not be
// empty. The uuid is "uuid-" and the name unless given.
Volume MakeVolume(const std::string& name, const VolumeLayout& layout,
                  const std::vector<int64_t>& devices,
                  const std::string& uuid = "");

// "replicated=N" (N replicas of one stripe), "striped=K" (K stripes of one
// replica each) or "rs=K+M", then optional
// ",object=BYTES", ",block=BYTES", ",segment=BYTES", ",encrypted=1" (block
// size 4096 only) and ",mapping=POLICY" (a MappingPolicy by its name, e.g.
// USE_NUMERIC_ID_FOR_UNKNOWN); the empty text is replicated=1. False for
// anything else or sizes that do not fit.
bool ParseVolumeLayout(std::string_view text, VolumeLayout* layout);

class MetadataService {
 public:
  // Registers the methods on `peer`, which must outlive the service, and
  // opens (creates) the database. Throws SqliteError when it cannot.
  MetadataService(RpcPeer* peer, MetadataServiceOptions options);
  ~MetadataService();
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  void AddVolume(const Volume& volume, int32_t root_mode = 0777);
  std::vector<Volume> volumes();
  // Takes the snapshot `name` of the volume (its name or uuid) and returns
  // its version; see MetadataNamespace::TakeSnapshot, which calls `freeze`
  // with the storage files that the data services are to freeze. The
  // service answers no request from before the freeze until the snapshot
  // is recorded: whoever finds a storage file frozen finds the snapshot
  // too. Throws MetadataError when it cannot, and what `freeze` throws.
  int64_t TakeSnapshot(const std::string& volume, const std::string& name,
                       const FreezeStorageFiles& freeze = {});
  // The capability key's signature on `cap` holds.
  bool CapabilityHolds(const pbrpc::FileAccessCapability& cap) const;

  void AddFault(MetadataFault fault) { faults_.Add(std::move(fault)); }
  void ClearFaults() { faults_.Clear(); }

  // Closes the database and opens it again, and resets the peer's
  // connections: what a restarted service would find.
  void Restart();

  // Calls of the method received so far.
  int64_t calls(std::string_view method) const;
  // Calls answered from an earlier attempt's answer instead of running.
  int64_t replayed_calls() const;

 private:
  struct Method;
  Reply Handle(const Method& method, Call& call);
  // Runs the call, or answers it as its earlier attempt was answered.
  Reply RunOrReplayUnmutexed(const Method& method, const Call& call)
      REQUIRES(mu_);

  // What the peer's handlers hold: the service while it lives.
  struct Anchor {
    std::shared_mutex mu;
    MetadataService* service GUARDED_BY(mu) = nullptr;
  };

  RpcPeer* const peer_;
  const MetadataServiceOptions options_;
  const std::shared_ptr<Anchor> anchor_;
  MetadataFaults faults_;

  // Serialises the requests: one transaction at a time.
  mutable std::mutex mu_;
  std::unique_ptr<MetadataNamespace> namespace_ GUARDED_BY(mu_);
  std::map<std::string, int64_t, std::less<>> calls_ GUARDED_BY(mu_);
  AnsweredRequests answered_ GUARDED_BY(mu_){AnsweredRequestsOptions{}};
  int64_t replayed_calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_METADATA_SERVICE_H_
