// Copyright the libvarnelo authors.

#include "threads/rpc_retry_mode.h"

#include <atomic>

#include "base/log.h"

namespace varnelo {

namespace {
thread_local ThreadRpcRetryMode thread_mode;
std::atomic<RpcRetryMode> default_mode{kRpcRetryModeUndefined};
}  // namespace

std::string RpcRetryModeToString(RpcRetryMode mode) {
  switch (mode) {
    case kRpcRetryModeUndefined:
      return "undefined";
    case kRpcRetryModeForever:
      return "forever";
    case kRpcRetryModeForeverUnlessFull:
      return "forever-unless-full";
    case kRpcRetryModeInteractive:
      return "interactive";
    case kRpcRetryModeOnlyRedirect:
      return "only-redirect";
    case kRpcRetryModeNever:
      return "never";
    case kRpcRetryModeMaintenance:
      return "maintenance";
  }
  return "unknown";
}

RpcRetryMode ParseRpcRetryMode(const std::string& text) {
  if (text == "undefined") return kRpcRetryModeUndefined;
  if (text == "forever") return kRpcRetryModeForever;
  if (text == "forever-unless-full") return kRpcRetryModeForeverUnlessFull;
  if (text == "interactive") return kRpcRetryModeInteractive;
  if (text == "never") return kRpcRetryModeOnlyRedirect;
  if (text == "maintenance") return kRpcRetryModeMaintenance;
  VN_LOG(kLogWarning) << "Unknown RPC retry mode " << text
                      << ". Fallback to undefined.";
  return kRpcRetryModeUndefined;
}

RpcRetryMode RpcRetryModeFromProto(int proto_mode) {
  switch (proto_mode) {
    case 1:
      return kRpcRetryModeForever;
    case 2:
      return kRpcRetryModeForeverUnlessFull;
    case 3:
      return kRpcRetryModeInteractive;
    case 4:
      return kRpcRetryModeOnlyRedirect;
    case 5:
      return kRpcRetryModeMaintenance;
  }
  VN_LOG(kLogWarning) << "Unknown RPC retry mode " << proto_mode
                      << " in I/O policy. Fallback to the default.";
  return kRpcRetryModeUndefined;
}

RpcRetryMode GetRpcRetryMode() {
  const ThreadRpcRetryMode& own = thread_mode;
  if (own.force && own.mode != kRpcRetryModeUndefined) return own.mode;
  RpcRetryMode process_default = default_mode.load(std::memory_order_relaxed);
  if (process_default != kRpcRetryModeUndefined) return process_default;
  if (own.mode != kRpcRetryModeUndefined) return own.mode;
  return kRpcRetryModeForever;
}

void SetDefaultRpcRetryMode(RpcRetryMode mode) {
  default_mode.store(mode, std::memory_order_relaxed);
}

RpcRetryMode GetDefaultRpcRetryMode() {
  return default_mode.load(std::memory_order_relaxed);
}

ThreadRpcRetryMode GetThreadRpcRetryMode() { return thread_mode; }

ScopedRpcRetryMode::ScopedRpcRetryMode(RpcRetryMode mode, bool force)
    : saved_(thread_mode) {
  if (mode != kRpcRetryModeUndefined) thread_mode.mode = mode;
  thread_mode.force = force;
}

ScopedRpcRetryMode::~ScopedRpcRetryMode() { thread_mode = saved_; }

void ScopedRpcRetryMode::set_mode(RpcRetryMode mode) {
  thread_mode.mode = mode;
}

}  // namespace varnelo
