// Copyright the libvarnelo authors.

#include "threads/operation_context.h"

#include "base/log.h"

namespace varnelo {

namespace {
thread_local OperationContext* operation_context_ = nullptr;
}  // namespace

OperationContext::OperationContext(const OperationContext& other)
    : uid_(other.uid()),
      gid_(other.gid()),
      pid_(other.pid()),
      process_name_(other.process_name_),
      umask_(other.umask()),
      user_name_(other.user_name_),
      tenant_domain_(other.tenant_domain_),
      client_address_(other.client_address_),
      access_key_id_(other.access_key_id_),
      access_context_(other.access_context_),
      is_impersonating_(other.is_impersonating_),
      impersonated_user_(other.impersonated_user_),
      impersonated_group_(other.impersonated_group_),
      disable_attribute_caching_(other.disable_attribute_caching_),
      interrupted_(other.interrupted_.load()),
      interruption_callback_(other.interruption_callback_) {}

OperationContext::~OperationContext() = default;

std::unique_ptr<OperationContext> OperationContext::Clone() const {
  return std::make_unique<OperationContext>(*this);
}

OperationContext* OperationContext::Current() { return operation_context_; }

void OperationContext::SetCurrent(OperationContext* context) {
  VN_CHECK(operation_context_ == nullptr) << "the thread has a context";
  operation_context_ = context;
}

void OperationContext::ClearCurrent() { operation_context_ = nullptr; }

void OperationContext::SetCaller(uint32_t uid, uint32_t gid, int32_t pid,
                                 const char* process_name, int32_t umask) {
  uid_.store(uid, std::memory_order_relaxed);
  gid_.store(gid, std::memory_order_relaxed);
  pid_.store(pid, std::memory_order_relaxed);
  process_name_ = process_name;
  umask_.store(umask, std::memory_order_relaxed);
}

void OperationContext::SetLazyCaller(const char* process_name) {
  uid_.store(kUnread, std::memory_order_relaxed);
  gid_.store(kUnread, std::memory_order_relaxed);
  pid_.store(kUnread, std::memory_order_relaxed);
  process_name_ = process_name;
  umask_.store(kUnread, std::memory_order_relaxed);
}

int64_t OperationContext::ReadLazyCallerValue(LazyValue value) const {
  switch (value) {
    case LazyValue::kUid:
    case LazyValue::kGid:
      return kNoId;
    case LazyValue::kPid:
      return kNoPid;
    case LazyValue::kUmask:
      return kNoUmask;
  }
  return kNoUmask;
}

void OperationContext::SetImpersonation(const std::string& user,
                                        const std::string& group) {
  is_impersonating_ = true;
  impersonated_user_ = user;
  impersonated_group_ = group;
  user_name_ = user;
}

void OperationContext::GetGroups(std::vector<gid_t>* groups) const {
  groups->clear();
  if (gid() != kNoId) groups->push_back(static_cast<gid_t>(gid()));
}

bool OperationContext::IsInterrupted() const {
  if (interrupted_.load(std::memory_order_acquire)) return true;
  return interruption_callback_ && interruption_callback_();
}

void OperationContext::SetInterrupted(bool interrupted) {
  interrupted_.store(interrupted, std::memory_order_release);
}

void OperationContext::SetInterruptionCallback(std::function<bool()> callback) {
  interruption_callback_ = std::move(callback);
}

bool IsCurrentOperationInterrupted() {
  OperationContext* context = OperationContext::Current();
  return context != nullptr && context->IsInterrupted();
}

ScopedOperationContext::ScopedOperationContext(OperationContext* context)
    : previous_(OperationContext::Current()), installed_(context != nullptr) {
  if (installed_) {
    OperationContext::ClearCurrent();
    OperationContext::SetCurrent(context);
  }
}

ScopedOperationContext::~ScopedOperationContext() {
  if (installed_) {
    OperationContext::ClearCurrent();
    if (previous_ != nullptr) OperationContext::SetCurrent(previous_);
  }
}

}  // namespace varnelo
