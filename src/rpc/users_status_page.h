// Copyright the libvarnelo authors.
//
// The "/users" status page: which access keys the process holds, bound to
// local users, to access contexts (mount handles) and to the whole client.
// It shows key ids only, never a secret or signing key. Handles come from
// attribute writes of any local user and are escaped like every outside
// text.
//
// Thread-safety: the page keeps no state; each rendering takes its copies
// of the access-key repository under the repository's shared lock, one
// table after the other.

#ifndef VARNELO_RPC_USERS_STATUS_PAGE_H_
#define VARNELO_RPC_USERS_STATUS_PAGE_H_

#include <string>

#include "base/status_server_page.h"

namespace varnelo {

class AccessKeyRepository;

class UsersStatusPage : public StatusServerPage {
 public:
  // Shows the process's repository.
  UsersStatusPage();
  // Shows `repository`, which outlives the page.
  explicit UsersStatusPage(AccessKeyRepository* repository);

  std::string GenerateStatusPage(const std::string& sub_path) override;

 private:
  AccessKeyRepository* const repository_;
};

}  // namespace varnelo

#endif  // VARNELO_RPC_USERS_STATUS_PAGE_H_
