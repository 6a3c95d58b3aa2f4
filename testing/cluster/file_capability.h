// Copyright the libvarnelo authors.
//
// The file access capability as the test metadata service issues it and
// the data services check it: an HMAC-SHA256, keyed with the cluster's
// capability key, over the fields that grant access (global file id,
// expiry in cluster-global milliseconds, access mode, layout version,
// deleted flag, allowed devices), in a fixed encoding of this file's own,
// so that no serializer's choices enter the signature.
//
// Thread-safety: plain functions.

#ifndef VARNELO_TESTING_CLUSTER_FILE_CAPABILITY_H_
#define VARNELO_TESTING_CLUSTER_FILE_CAPABILITY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "metadata/FILEDATAMODEL.pb.h"

struct evp_mac_ctx_st;

namespace varnelo::cluster {

// Sets the capability's signature.
void SignCapability(std::string_view key, pbrpc::FileAccessCapability* cap);

// Whether the signature is the key's over the capability's fields.
bool SignatureHolds(std::string_view key,
                    const pbrpc::FileAccessCapability& cap);

// Why a data service refuses a request's capability; empty when it holds
// for `storage_file_id` ("<global file id>#<segment>,<stripe>") at
// `now_ms`, and for a write when `write`.
// HMAC-SHA256 of capabilities under one key, the keyed state made once:
// a signature then costs the hashing alone. Each thread hashes in a
// context of its own, copied from the keyed one at its first use, and
// remembers the signatures it took last (a few dozen), so that the same
// capability presented again is not hashed again; the last one's fields
// it keeps as values, which a capability presented again is compared
// with before its bytes are encoded at all.
//
// Thread-safety: every method may be called from any thread.
class CapabilityMac {
 public:
  explicit CapabilityMac(std::string_view key);
  ~CapabilityMac();
  CapabilityMac(const CapabilityMac&) = delete;
  CapabilityMac& operator=(const CapabilityMac&) = delete;

  std::string Mac(const pbrpc::FileAccessCapability& cap) const;
  bool Holds(const pbrpc::FileAccessCapability& cap) const;

 private:
  // The signature, in memory of the calling thread's that stays valid
  // until its next call.
  std::string_view MacOf(const pbrpc::FileAccessCapability& cap) const;

  // Never hashed in itself: the threads' contexts are copies.
  evp_mac_ctx_st* keyed_;
  // Tells this keyed state from an earlier one at the same address.
  const uint64_t id_;
};

// As CapabilityRefusal below, the signature checked by `mac`.
std::string CapabilityRefusal(const CapabilityMac& mac,
                              const pbrpc::FileAccessCapability& cap,
                              std::string_view storage_file_id, int64_t now_ms,
                              bool write);

std::string CapabilityRefusal(std::string_view key,
                              const pbrpc::FileAccessCapability& cap,
                              std::string_view storage_file_id, int64_t now_ms,
                              bool write);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_FILE_CAPABILITY_H_
