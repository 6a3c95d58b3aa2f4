// Copyright the libvarnelo authors.
//
// The key under which the metadata cache keeps per-caller answers. Rights
// to cached parts depend on more than the user name: two processes of one
// user with different groups may see different files, and callers that
// sign with access keys may carry no name at all. The key therefore holds
// the user name, every group in order and the access-key id, each with its
// length, so that no two different identities share a key.
//
//   std::string user = MetadataCacheUserKey(credentials);
//   cache->GetStat(user, credentials.ip_address(), 0, id, &stat, {}, nullptr,
//   &latest);
//
// Thread-safety: a plain function.

#ifndef VARNELO_VOLUME_METADATA_CACHE_USER_KEY_H_
#define VARNELO_VOLUME_METADATA_CACHE_USER_KEY_H_

#include <string>

#include "pbrpc/RPC.pb.h"

namespace varnelo {

std::string MetadataCacheUserKey(const pbrpc::UserCredentials& credentials);

}  // namespace varnelo

#endif  // VARNELO_VOLUME_METADATA_CACHE_USER_KEY_H_
