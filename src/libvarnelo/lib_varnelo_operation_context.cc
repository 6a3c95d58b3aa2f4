// Copyright the libvarnelo authors.

#include "libvarnelo/lib_varnelo_operation_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/system_info.h"
#include "rpc/access_key_repository.h"
#include "volume/credentials_cache.h"

namespace varnelo {

LibVarneloOperationContext::LibVarneloOperationContext(
    const char* process_name) {
  SetLazyCaller(process_name);
}

int64_t LibVarneloOperationContext::ReadLazyCallerValue(LazyValue value) const {
  switch (value) {
    case LazyValue::kUid:
      return ::getuid();
    case LazyValue::kGid:
      return ::getgid();
    case LazyValue::kPid:
      return ::getpid();
    case LazyValue::kUmask:
      return static_cast<int64_t>(GetUmask());
  }
  return OperationContext::ReadLazyCallerValue(value);
}

LibVarneloOperationContext::~LibVarneloOperationContext() = default;

std::unique_ptr<OperationContext> LibVarneloOperationContext::Clone() const {
  return std::make_unique<LibVarneloOperationContext>(*this);
}

void LibVarneloOperationContext::GetGroups(std::vector<gid_t>* groups) const {
  groups->clear();
  groups->push_back(gid());
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return;
  std::vector<gid_t> supplementary(count);
  const int read = ::getgroups(count, supplementary.data());
  for (int i = 0; i < read; ++i) {
    if (std::find(groups->begin(), groups->end(), supplementary[i]) ==
        groups->end()) {
      groups->push_back(supplementary[i]);
    }
  }
}

void LibVarneloOperationContext::GenerateUserCredentials(
    pbrpc::UserCredentials* out, CredentialsCache* cache,
    AccessKeyRepository* repository) {
  out->Clear();
  if (!access_key_id().empty()) {
    out->set_access_key_id(access_key_id());
  } else if (IsImpersonating()) {
    out->set_username(impersonated_user());
    out->add_groups(impersonated_group());
  } else {
    const std::string key_id = repository->GetAccessKeyIdForUid(uid());
    if (!key_id.empty()) {
      out->set_access_key_id(key_id);
    } else {
      CredentialsLookupRequest request;
      request.uid = uid();
      request.gid = gid();
      request.get_groups = [this](std::vector<gid_t>* groups) {
        GetGroups(groups);
      };
      *out = cache->Lookup(request);
    }
  }
  set_user_name(out->username());
  if (!client_address().empty()) {
    out->set_ip_address(client_address());
  } else if (!tenant_domain().empty()) {
    out->set_tenant_domain(tenant_domain());
  }
}

std::string LibVarneloOperationContext::GetUsername(CredentialsCache* cache) {
  if (!IsImpersonating()) set_user_name(cache->UidToUsername(uid()));
  return user_name();
}

}  // namespace varnelo
