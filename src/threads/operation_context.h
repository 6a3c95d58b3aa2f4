// Copyright the libvarnelo authors.
//
// The identity and state of the operation a thread works for: who called
// (user, group, process), on whose behalf (impersonation), from where, and
// whether the caller gave up (interruption). The adapters install one per
// exported call; the layers that build credentials read it.
//
//   OperationContext context;
//   context.SetCaller(uid, gid, pid, process_name, umask);
//   ScopedOperationContext scope(&context);
//   ...  // OperationContext::Current() == &context on this thread
//
// Thread-safety: a context is read and written without locking by the
// threads it is current on (the lazily read caller values are atomics); a
// task group shares the submitter's context with its tasks, which only read
// it. The interruption state may be set from any thread.

#ifndef VARNELO_THREADS_OPERATION_CONTEXT_H_
#define VARNELO_THREADS_OPERATION_CONTEXT_H_

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnelo {

class OperationContext {
 public:
  static constexpr uint32_t kNoId = 0xFFFFFFFFu;
  static constexpr int32_t kNoPid = INT_MAX;
  static constexpr int32_t kNoUmask = -1;

  OperationContext() = default;
  OperationContext(const OperationContext& other);
  OperationContext& operator=(const OperationContext&) = delete;
  virtual ~OperationContext();

  // A new owned copy of the most derived kind.
  virtual std::unique_ptr<OperationContext> Clone() const;

  // The thread's current context, or null when none is installed.
  static OperationContext* Current();
  // Installs `context` (not null) as the thread's current one; the thread
  // must not have one (internal check).
  static void SetCurrent(OperationContext* context);
  static void ClearCurrent();

  void SetCaller(uint32_t uid, uint32_t gid, int32_t pid,
                 const char* process_name, int32_t umask);

  // The caller's ids, process id and umask. A context that took them with
  // SetLazyCaller reads each from the system the first time a layer asks
  // for it, on whichever thread asks (a race only reads it twice).
  uint32_t uid() const {
    return static_cast<uint32_t>(Resolve(&uid_, LazyValue::kUid));
  }
  uint32_t gid() const {
    return static_cast<uint32_t>(Resolve(&gid_, LazyValue::kGid));
  }
  int32_t pid() const {
    return static_cast<int32_t>(Resolve(&pid_, LazyValue::kPid));
  }
  // Null when not set; the caller keeps the text alive.
  const char* process_name() const { return process_name_; }
  // Below 0 when the context has none.
  int32_t umask() const {
    return static_cast<int32_t>(Resolve(&umask_, LazyValue::kUmask));
  }

  std::string user_name() const { return user_name_; }
  void set_user_name(const std::string& name) { user_name_ = name; }
  std::string tenant_domain() const { return tenant_domain_; }
  void set_tenant_domain(const std::string& domain) { tenant_domain_ = domain; }
  std::string client_address() const { return client_address_; }
  void set_client_address(const std::string& address) {
    client_address_ = address;
  }
  std::string access_key_id() const { return access_key_id_; }
  void set_access_key_id(const std::string& id) { access_key_id_ = id; }
  std::string access_context() const { return access_context_; }
  void SetAccessContext(const std::string& text) { access_context_ = text; }

  // Acting for another user: stores the user and group names and takes
  // the user name as the context's user name.
  void SetImpersonation(const std::string& user, const std::string& group);
  bool IsImpersonating() const { return is_impersonating_; }
  std::string impersonated_user() const { return impersonated_user_; }
  std::string impersonated_group() const { return impersonated_group_; }

  // While set, the inode-based adapter reports attribute validities of 0.
  bool disable_attribute_caching() const { return disable_attribute_caching_; }
  void set_disable_attribute_caching(bool value) {
    disable_attribute_caching_ = value;
  }

  // The caller's group ids. This base knows only the primary group; the
  // library's own context asks the system for the supplementary ones.
  virtual void GetGroups(std::vector<gid_t>* groups) const;

  // Interrupted when marked so or when the interruption callback says so.
  bool IsInterrupted() const;
  void SetInterrupted(bool interrupted);
  void SetInterruptionCallback(std::function<bool()> callback);

 protected:
  enum class LazyValue { kUid, kGid, kPid, kUmask };

  // Sets the process name and leaves the ids, the process id and the umask
  // to be read by ReadLazyCallerValue when first asked for: most calls
  // need none of them, and each costs a system call. A copy reads them all.
  void SetLazyCaller(const char* process_name);
  // The caller's value of `value` as the system tells it now; this base
  // has no source and answers the values of an unset caller.
  virtual int64_t ReadLazyCallerValue(LazyValue value) const;

 private:
  // Marks a value SetLazyCaller left to be read; no id, process id or
  // umask takes it.
  static constexpr int64_t kUnread = INT64_MIN;

  int64_t Resolve(std::atomic<int64_t>* slot, LazyValue value) const {
    int64_t read = slot->load(std::memory_order_relaxed);
    if (read == kUnread) [[unlikely]] {
      read = ReadLazyCallerValue(value);
      slot->store(read, std::memory_order_relaxed);
    }
    return read;
  }

  // Relaxed atomics: each holds a value of its own, read lazily by any of
  // the threads the context is current on.
  mutable std::atomic<int64_t> uid_{kNoId};
  mutable std::atomic<int64_t> gid_{kNoId};
  mutable std::atomic<int64_t> pid_{kNoPid};
  const char* process_name_ = nullptr;
  mutable std::atomic<int64_t> umask_{kNoUmask};
  std::string user_name_;
  std::string tenant_domain_;
  std::string client_address_;
  std::string access_key_id_;
  std::string access_context_;
  bool is_impersonating_ = false;
  std::string impersonated_user_;
  std::string impersonated_group_;
  bool disable_attribute_caching_ = false;
  std::atomic<bool> interrupted_{false};
  std::function<bool()> interruption_callback_;
};

// True when the thread's current context is interrupted; false without one.
bool IsCurrentOperationInterrupted();

// Installs a context as the thread's current one for a scope and restores
// the previous one (which may be none) at its end. Null installs nothing.
//
// Thread-safety: belongs to the thread that made it.
class ScopedOperationContext {
 public:
  explicit ScopedOperationContext(OperationContext* context);
  ~ScopedOperationContext();

  ScopedOperationContext(const ScopedOperationContext&) = delete;
  ScopedOperationContext& operator=(const ScopedOperationContext&) = delete;

 private:
  OperationContext* previous_;
  bool installed_;
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_OPERATION_CONTEXT_H_
