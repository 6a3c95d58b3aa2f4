// Copyright the libvarnelo authors.
//
// Test-only helpers of the ACL tests: a text form of entries that reads as
// the known answers are written, and a user mapping over a small fixed
// table (uids 1000 "alice", 1001 "bob"; gids 100 "users", 200 "staff").

#ifndef VARNELO_ACLS_ACL_FOR_TESTING_H_
#define VARNELO_ACLS_ACL_FOR_TESTING_H_

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acls/acl_model.h"
#include "base/exceptions.h"
#include "volume/credentials_cache.h"

namespace varnelo::acl_testing {

// "OWNER@ DENY 0 0x16": principal, type, flags in decimal, mask in hex.
inline std::string EntryText(const AclEntry& entry) {
  char mask[16];
  std::snprintf(mask, sizeof(mask), "0x%X",
                static_cast<unsigned>(entry.permissions()));
  const char* type = !entry.has_type()                                 ? "NONE"
                     : entry.type() == pbrpc::AccessControlList::ALLOW ? "ALLOW"
                                                                       : "DENY";
  return entry.principal() + " " + type + " " + std::to_string(entry.flags()) +
         " " + mask;
}

inline std::vector<std::string> EntriesText(
    const pbrpc::AccessControlList& acl) {
  std::vector<std::string> texts;
  for (const AclEntry& entry : acl.entries()) texts.push_back(EntryText(entry));
  return texts;
}

// Parses "PRINCIPAL TYPE FLAGS MASK" lines as EntryText writes them.
inline pbrpc::AccessControlList AclOf(const std::vector<std::string>& lines) {
  pbrpc::AccessControlList acl;
  for (const std::string& line : lines) {
    char principal[256];
    char type[16];
    unsigned flags = 0;
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "%255s %15s %u %x", principal, type, &flags,
                    &mask) != 4) {
      throw VarneloException("bad entry line " + line);
    }
    AddAclEntry(&acl, principal,
                std::string(type) == "ALLOW" ? pbrpc::AccessControlList::ALLOW
                                             : pbrpc::AccessControlList::DENY,
                flags, mask);
  }
  return acl;
}

inline std::unique_ptr<CredentialsCache> TableUserMapping() {
  static const std::map<uint32_t, std::string> kUsers = {{1000, "alice"},
                                                         {1001, "bob"}};
  static const std::map<uint32_t, std::string> kGroups = {{100, "users"},
                                                          {200, "staff"}};
  auto to_name = [](const std::map<uint32_t, std::string>& table) {
    return [&table](uint32_t id, bool strict) -> std::string {
      const auto found = table.find(id);
      if (found != table.end()) return found->second;
      if (strict)
        throw PosixErrorException(EPERM,
                                  "no mapping for " + std::to_string(id));
      return std::to_string(id);
    };
  };
  auto to_id = [](const std::map<uint32_t, std::string>& table) {
    return [&table](const std::string& name) -> uint32_t {
      for (const auto& [id, known] : table) {
        if (known == name) return id;
      }
      return name == "4294967295" ? 0xFFFFFFFFu : 65534;
    };
  };
  return std::make_unique<CredentialsCacheUnix>(
      false, UserMappingFunctions{to_name(kUsers), to_id(kUsers),
                                  to_name(kGroups), to_id(kGroups)});
}

// Little-endian bytes of a POSIX ACL value: version 2 and (tag, perm, id).
struct PosixAclTestEntry {
  uint16_t tag;
  uint16_t permissions;
  uint32_t id;
};
inline std::string PosixAclBytes(const std::vector<PosixAclTestEntry>& entries,
                                 uint32_t version = kPosixAclVersion) {
  std::string bytes;
  auto put = [&bytes](uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
      bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(version, 4);
  for (const PosixAclTestEntry& e : entries) {
    put(e.tag, 2);
    put(e.permissions, 2);
    put(e.id, 4);
  }
  return bytes;
}

}  // namespace varnelo::acl_testing

#endif  // VARNELO_ACLS_ACL_FOR_TESTING_H_
