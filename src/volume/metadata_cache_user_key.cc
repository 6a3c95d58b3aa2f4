// Copyright the libvarnelo authors.

#include "volume/metadata_cache_user_key.h"

namespace varnelo {
namespace {

// Length, ':' and the bytes: no part can run into the next.
void AppendPart(const std::string& part, std::string* key) {
  *key += std::to_string(part.size());
  *key += ':';
  *key += part;
}

}  // namespace

std::string MetadataCacheUserKey(const pbrpc::UserCredentials& credentials) {
  std::string key;
  AppendPart(credentials.username(), &key);
  key += std::to_string(credentials.groups_size());
  key += '|';
  for (const std::string& group : credentials.groups()) AppendPart(group, &key);
  AppendPart(credentials.access_key_id(), &key);
  return key;
}

}  // namespace varnelo
