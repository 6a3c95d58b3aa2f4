// Copyright the libvarnelo authors.
//
// The operation context of a call through the C interface: the caller is
// the application process itself, so the context carries the process's
// user and group id, process id, umask and the library's process name.
// An exported call puts one on its stack and makes it the thread's
// current context for the length of the call. Each value is read from the
// system when a layer first asks for it during the call (a read of a
// cached file asks for none), so a umask, id or process id the
// application changed between two calls is what the next call sees:
//
//   LibVarneloOperationContext context(process_name);
//   ScopedOperationContext scope(&context);
//
// Thread-safety: used by the thread that made it and by the threads the
// call waits on; Clone makes a copy for work that outlives the call (an
// asynchronous request).

#ifndef VARNELO_LIBVARNELO_LIB_VARNELO_OPERATION_CONTEXT_H_
#define VARNELO_LIBVARNELO_LIB_VARNELO_OPERATION_CONTEXT_H_

#include <memory>
#include <string>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "threads/operation_context.h"

namespace varnelo {

class AccessKeyRepository;
class CredentialsCache;

class LibVarneloOperationContext : public OperationContext {
 public:
  // Reads nothing yet; `process_name` is not copied and must outlive the
  // context.
  explicit LibVarneloOperationContext(const char* process_name);
  LibVarneloOperationContext(const LibVarneloOperationContext& other) = default;
  ~LibVarneloOperationContext() override;

  std::unique_ptr<OperationContext> Clone() const override;

  // The primary group, then the process's supplementary groups.
  void GetGroups(std::vector<gid_t>* groups) const override;

  // The request credentials of the caller: its access key id when it has
  // one, else the impersonated user and group, else the names of the user
  // and its groups from `cache`; then the client address or, failing that,
  // the tenant domain. Stores the credentials' user name in the context.
  void GenerateUserCredentials(pbrpc::UserCredentials* out,
                               CredentialsCache* cache,
                               AccessKeyRepository* repository);
  // The caller's user name (looked up in `cache` unless impersonating).
  std::string GetUsername(CredentialsCache* cache);

 protected:
  // getuid, getgid, getpid, and the umask as the kernel reports it (never
  // set, not even for a moment, so other threads' creates keep theirs).
  int64_t ReadLazyCallerValue(LazyValue value) const override;
};

}  // namespace varnelo

#endif  // VARNELO_LIBVARNELO_LIB_VARNELO_OPERATION_CONTEXT_H_
