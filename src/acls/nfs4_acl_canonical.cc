// Copyright the libvarnelo authors.

#include "acls/nfs4_acl_canonical.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "acls/acl_model.h"

namespace varnelo {
namespace {

struct NamedPermissions {
  uint32_t deny = 0;
  uint32_t allow = kAnyoneMask;
};

// The evaluation of one inheritance class.
struct PermissionState {
  explicit PermissionState(uint32_t flags) : ace_flags(flags) {}

  uint32_t owner_allow = kOwnerAlwaysMask;
  uint32_t owner_deny = 0;
  uint32_t group_allow = kAnyoneMask;
  uint32_t group_deny = 0;
  uint32_t everyone_allow = kAnyoneMask;
  uint32_t everyone_deny = 0;
  uint32_t users_allow = 0;
  // The group class: GROUP@ and the named groups.
  uint32_t groups_allow = 0;
  uint32_t groups_deny = 0;
  // Or of the allow sets emitted for the group class and named users.
  uint32_t mask = 0;
  bool owner_seen = false;
  bool group_seen = false;
  bool everyone_seen = false;
  bool has_mask_limit = false;
  uint32_t mask_limit = 0;
  const uint32_t ace_flags;
  // Byte-wise ordered by principal.
  std::map<std::string, NamedPermissions> users;
  std::map<std::string, NamedPermissions> groups;

  // Bits that everyone or the group class were refused, beyond kAnyoneMask.
  uint32_t RefusedBits() const {
    return (everyone_deny | groups_deny) & ~kAnyoneMask;
  }
  bool HasNamedEntries() const { return !users.empty() || !groups.empty(); }
  bool IsTrivial() const {
    return owner_allow == kOwnerAlwaysMask && group_allow == kAnyoneMask &&
           everyone_allow == kAnyoneMask && !HasNamedEntries();
  }
  // The effective state always emits the special principals, the
  // inheritable one only those it saw.
  bool Counts(bool seen) const {
    return (ace_flags & kDefaultAceFlags) != kDefaultAceFlags || seen;
  }
};

struct AclSplit {
  explicit AclSplit(bool directory)
      : effective(0), inheritable(kDefaultAceFlags), is_directory(directory) {}

  PermissionState effective;
  PermissionState inheritable;
  std::vector<AclEntry> passthrough;
  const bool is_directory;
};

bool IsAllowEntry(const AclEntry& entry) {
  return entry.has_type() && entry.type() == pbrpc::AccessControlList::ALLOW;
}

void EvaluateNamedAce(PermissionState* s, const AclEntry& entry, uint32_t p,
                      uint32_t x) {
  const bool is_group = (static_cast<uint32_t>(entry.flags()) & kAceGroup) != 0;
  NamedPermissions& n =
      is_group ? s->groups[entry.principal()] : s->users[entry.principal()];
  if (IsAllowEntry(entry)) {
    n.deny |= x & ~n.allow;
    n.allow |= p & ~n.deny;
  } else {
    n.allow |= s->everyone_allow & ~(n.deny | x);
    n.deny = (n.deny | (p & ~n.allow)) & ~kAnyoneMask;
  }
  if (is_group) {
    s->groups_allow |= n.allow & ~s->everyone_deny;
    s->groups_deny |= n.deny & ~s->everyone_allow;
  } else {
    s->users_allow |= n.allow;
  }
}

void EvaluateAce(PermissionState* s, const AclEntry& entry) {
  const uint32_t p = static_cast<uint32_t>(entry.permissions());
  const uint32_t x = s->RefusedBits();
  const bool allow = IsAllowEntry(entry);
  const std::string& principal = entry.principal();
  if (principal == kOwnerPrincipal) {
    s->owner_seen = true;
    if (allow) {
      s->owner_deny =
          (s->owner_deny | (x & ~s->owner_allow)) & ~kOwnerAdminMask;
      s->owner_allow |= p & ~s->owner_deny;
    } else {
      s->owner_allow |= s->everyone_allow & ~(s->owner_deny | x);
      s->owner_deny =
          (s->owner_deny | (p & ~s->owner_allow)) & ~kOwnerAlwaysMask;
    }
  } else if (principal == kGroupPrincipal) {
    s->group_seen = true;
    if (allow) {
      s->group_deny =
          (s->group_deny | (x & ~s->group_allow)) & ~kOwnerAdminMask;
      s->group_allow |= p & ~s->group_deny;
      s->groups_allow |= s->group_allow;
    } else {
      s->group_allow |= s->everyone_allow & ~(s->group_deny | x);
      s->group_deny = (s->group_deny | (p & ~s->group_allow)) & ~kAnyoneMask;
      s->groups_deny |= s->group_deny;
    }
  } else if (principal == kEveryonePrincipal) {
    s->everyone_seen = true;
    if (allow) {
      s->everyone_allow |= p & ~s->everyone_deny;
    } else {
      s->everyone_deny =
          (s->everyone_deny | (p & ~s->everyone_allow)) & ~kAnyoneMask;
    }
  } else {
    EvaluateNamedAce(s, entry, p, x);
  }
}

bool IsPassthroughPrincipal(const std::string& principal) {
  const std::string everyone = kEveryonePrincipal;
  return principal.size() > everyone.size() &&
         principal.compare(0, everyone.size(), everyone) == 0;
}

void DistributeAce(AclSplit* split, const AclEntry& entry) {
  if (IsPassthroughPrincipal(entry.principal())) {
    split->passthrough.push_back(entry);
    return;
  }
  const uint32_t flags = static_cast<uint32_t>(entry.flags());
  const uint32_t bits = flags & ~(kAceGroup | kAceNoPropagateInherit);
  if (bits == 0) {
    EvaluateAce(&split->effective, entry);
  } else if (bits == kDefaultAceFlags) {
    EvaluateAce(&split->inheritable, entry);
  } else if ((flags & kAceFileInherit) != 0 && (flags & kAceDirInherit) != 0) {
    EvaluateAce(&split->effective, entry);
    EvaluateAce(&split->inheritable, entry);
  } else {
    if ((flags & kAceInheritOnly) == 0) EvaluateAce(&split->effective, entry);
    if ((flags & (kAceFileInherit | kAceDirInherit)) != 0) {
      EvaluateAce(&split->inheritable, entry);
    }
  }
}

void EmitOwner(const PermissionState& s, uint32_t x,
               pbrpc::AccessControlList* target) {
  const uint32_t f = s.ace_flags;
  const uint32_t t =
      ((s.groups_deny | s.everyone_deny) & ~s.owner_allow & ~kAnyoneMask) |
      (s.groups_allow & ~(s.everyone_allow | s.owner_allow)) | s.owner_deny;
  const uint32_t d =
      (s.groups_allow | s.everyone_allow | s.group_allow | s.users_allow) &
      ((s.users_allow & ~(s.everyone_allow | s.owner_allow)) |
       ((s.owner_allow | s.groups_allow | s.everyone_allow | s.group_allow) &
        t & ~kAnyoneMask));
  if (d != 0)
    AddAclEntry(target, kOwnerPrincipal, pbrpc::AccessControlList::DENY, f, d);
  AddAclEntry(target, kOwnerPrincipal, pbrpc::AccessControlList::ALLOW, f,
              s.owner_allow | (s.everyone_allow & ~(s.owner_deny | x)));
}

// Appends the entries of one class; returns the class's mask.
uint32_t EmitState(const PermissionState& s, pbrpc::AccessControlList* target) {
  const uint32_t f = s.ace_flags;
  const uint32_t fg = f | kAceGroup;
  const uint32_t x = s.RefusedBits();
  uint32_t mask = s.mask;
  if (s.Counts(s.owner_seen)) EmitOwner(s, x, target);
  for (const auto& [principal, n] : s.users) {
    uint32_t a = n.allow | (s.everyone_allow & ~(n.deny | x));
    uint32_t d = (s.groups_allow | s.everyone_allow | s.group_allow | n.allow) &
                 ((x & ~n.allow) | n.deny |
                  (s.groups_allow & ~n.allow & ~s.everyone_allow)) &
                 ~kAnyoneMask;
    if (s.has_mask_limit) {
      a &= s.mask_limit;
      d |= s.everyone_allow & ~s.mask_limit;
    }
    mask |= a;
    if (d != 0)
      AddAclEntry(target, principal, pbrpc::AccessControlList::DENY, f, d);
    AddAclEntry(target, principal, pbrpc::AccessControlList::ALLOW, f, a);
  }
  if (s.Counts(s.group_seen)) {
    uint32_t a = s.group_allow | (s.everyone_allow & ~(s.group_deny | x));
    if (s.has_mask_limit) a &= s.mask_limit;
    mask |= a;
    AddAclEntry(target, kGroupPrincipal, pbrpc::AccessControlList::ALLOW, fg,
                a);
  }
  std::vector<std::pair<std::string, uint32_t>> held_back_denies;
  for (const auto& [principal, n] : s.groups) {
    uint32_t a = n.allow | (s.everyone_allow & ~(n.deny | x));
    uint32_t d = (s.group_allow | s.everyone_allow | s.groups_allow | n.allow) &
                 ((x & ~n.allow) | n.deny) & ~kAnyoneMask;
    if (s.has_mask_limit) {
      a &= s.mask_limit;
      d |= s.everyone_allow & ~s.mask_limit;
    }
    mask |= a;
    AddAclEntry(target, principal, pbrpc::AccessControlList::ALLOW, fg, a);
    if (d != 0) held_back_denies.emplace_back(principal, d);
  }
  uint32_t group_deny = (s.group_allow | s.groups_allow | s.everyone_allow) &
                        (s.group_deny | (x & ~s.group_allow)) & ~kAnyoneMask;
  if (s.has_mask_limit) group_deny |= s.everyone_allow & ~s.mask_limit;
  if (group_deny != 0) {
    AddAclEntry(target, kGroupPrincipal, pbrpc::AccessControlList::DENY, fg,
                group_deny);
  }
  for (const auto& [principal, d] : held_back_denies) {
    AddAclEntry(target, principal, pbrpc::AccessControlList::DENY, fg, d);
  }
  if (s.Counts(s.everyone_seen)) {
    AddAclEntry(target, kEveryonePrincipal, pbrpc::AccessControlList::ALLOW, fg,
                s.everyone_allow);
  }
  return mask;
}

void EmitAcl(const AclSplit& split, pbrpc::AccessControlList* target,
             bool set_masks) {
  const uint32_t effective_mask = EmitState(split.effective, target);
  if (set_masks && split.effective.HasNamedEntries()) {
    target->set_posix_access_mask(static_cast<int32_t>(effective_mask));
  }
  for (const AclEntry& entry : split.passthrough)
    *target->add_entries() = entry;
  if (!split.is_directory || split.inheritable.IsTrivial()) return;
  const uint32_t inheritable_mask = EmitState(split.inheritable, target);
  if (set_masks && split.inheritable.HasNamedEntries()) {
    target->set_posix_default_mask(static_cast<int32_t>(inheritable_mask));
  }
}

void LimitByMask(PermissionState* state, int32_t mask) {
  state->has_mask_limit = true;
  state->mask_limit = static_cast<uint32_t>(mask) | kAnyoneMask;
}

}  // namespace

void AclFromNfs4Acl(const pbrpc::AccessControlList& source,
                    pbrpc::AccessControlList* target, bool is_directory) {
  AclSplit split(is_directory);
  for (const AclEntry& entry : source.entries()) DistributeAce(&split, entry);
  target->clear_entries();
  EmitAcl(split, target, true);
}

void AclToNfs4Acl(const pbrpc::AccessControlList& source,
                  pbrpc::AccessControlList* target, bool is_directory) {
  AclSplit split(is_directory);
  if (source.has_posix_access_mask())
    LimitByMask(&split.effective, source.posix_access_mask());
  if (source.has_posix_default_mask()) {
    LimitByMask(&split.inheritable, source.posix_default_mask());
  }
  for (const AclEntry& entry : source.entries()) DistributeAce(&split, entry);
  target->clear_entries();
  if (source.has_posix_access_mask()) {
    target->set_posix_access_mask(source.posix_access_mask());
  } else {
    target->clear_posix_access_mask();
  }
  if (source.has_posix_default_mask()) {
    target->set_posix_default_mask(source.posix_default_mask());
  } else {
    target->clear_posix_default_mask();
  }
  EmitAcl(split, target, false);
}

}  // namespace varnelo
