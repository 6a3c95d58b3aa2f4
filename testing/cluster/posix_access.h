// Copyright the libvarnelo authors.
//
// Who calls the test metadata service and what the caller may do with a
// file: POSIX permission bits judged by the caller's user and groups (the
// request header's delegation credentials), the owner and group of the
// file, and, where the file has one, its access control list, evaluated in
// order with allow and deny entries as NFSv4 does. The user "root" may do
// anything, except execute a file without any execute bit.
//
// Thread-safety: plain values and functions.

#ifndef VARNELO_TESTING_CLUSTER_POSIX_ACCESS_H_
#define VARNELO_TESTING_CLUSTER_POSIX_ACCESS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "metadata/GlobalTypes.pb.h"
#include "metadata_error.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::cluster {

struct Caller {
  std::string user;
  std::vector<std::string> groups;  // the first is the primary group

  bool root() const { return user == "root"; }
  bool InGroup(const std::string& group) const;
  // The group a new file of the caller belongs to.
  std::string PrimaryGroup() const;
};

Caller CallerOf(const pbrpc::UserCredentials& credentials);

inline constexpr int kMayRead = 4;
inline constexpr int kMayWrite = 2;
inline constexpr int kMayExecute = 1;

struct AccessSubject {
  const std::string& owner;
  const std::string& group;
  int32_t mode;                         // type and permission bits
  const pbrpc::AccessControlList* acl;  // null or empty: bits only
};

// Whether the caller may do all of `want` (kMay* bits).
bool MayAccess(const Caller& caller, const AccessSubject& subject, int want);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_POSIX_ACCESS_H_
