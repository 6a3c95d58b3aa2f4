// Copyright the libvarnelo authors.

#include "posix_access.h"

#include <algorithm>

namespace varnelo::cluster {
namespace {

using Acl = pbrpc::AccessControlList;

constexpr int32_t kAnyExecute = 0111;

// The NFSv4 mask bits that grant each of the kMay* bits.
int32_t AceBits(int want) {
  int32_t bits = 0;
  if (want & kMayRead) bits |= Acl::READ;
  if (want & kMayWrite) bits |= Acl::WRITE;
  if (want & kMayExecute) bits |= Acl::EXECUTE;
  return bits;
}

bool Applies(const Caller& caller, const AccessSubject& subject,
             const Acl::AccessControlEntry& entry) {
  if ((entry.flags() & Acl::INHERIT_ONLY) != 0) {
    return false;
  }
  const std::string& principal = entry.principal();
  if (principal == "EVERYONE@") return true;
  if (principal == "OWNER@") return caller.user == subject.owner;
  if (principal == "GROUP@") return caller.InGroup(subject.group);
  if ((entry.flags() & Acl::GROUP) != 0) return caller.InGroup(principal);
  return principal == caller.user;
}

bool AclAllows(const Caller& caller, const AccessSubject& subject, int want) {
  int32_t undecided = AceBits(want);
  for (const Acl::AccessControlEntry& entry : subject.acl->entries()) {
    if (!Applies(caller, subject, entry)) {
      continue;
    }
    const int32_t matched = entry.permissions() & undecided;
    if (matched == 0) {
      continue;
    }
    if (entry.type() == Acl::DENY) {
      return false;
    }
    undecided &= ~matched;
    if (undecided == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool Caller::InGroup(const std::string& group) const {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

std::string Caller::PrimaryGroup() const {
  return groups.empty() ? user : groups.front();
}

Caller CallerOf(const pbrpc::UserCredentials& credentials) {
  Caller caller;
  caller.user = credentials.username();
  caller.groups.assign(credentials.groups().begin(),
                       credentials.groups().end());
  return caller;
}

bool MayAccess(const Caller& caller, const AccessSubject& subject, int want) {
  if (caller.root()) {
    const bool is_directory = (subject.mode & 0170000) == 0040000;
    return (want & kMayExecute) == 0 || is_directory ||
           (subject.mode & kAnyExecute) != 0;
  }
  if (subject.acl != nullptr && subject.acl->entries_size() > 0) {
    return AclAllows(caller, subject, want);
  }
  int shift = 0;  // other
  if (caller.user == subject.owner) {
    shift = 6;
  } else if (caller.InGroup(subject.group)) {
    shift = 3;
  }
  const int granted = (subject.mode >> shift) & 07;
  return (granted & want) == want;
}

}  // namespace varnelo::cluster
