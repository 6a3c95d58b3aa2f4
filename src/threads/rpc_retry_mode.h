// Copyright the libvarnelo authors.
//
// The RPC retry modes and the calling thread's mode.
//
// A thread's effective mode is: its own mode when forced; else the process
// default when one is set; else its own mode when set; else "forever".
// ScopedRpcRetryMode sets a thread's own mode for a scope:
//
//   ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
//   stub.call(...);   // retried as the interactive mode allows

#ifndef VARNELO_THREADS_RPC_RETRY_MODE_H_
#define VARNELO_THREADS_RPC_RETRY_MODE_H_

#include <string>

namespace varnelo {

using RpcRetryMode = int;

constexpr RpcRetryMode kRpcRetryModeUndefined = 0;
constexpr RpcRetryMode kRpcRetryModeForever = 1;
constexpr RpcRetryMode kRpcRetryModeForeverUnlessFull = 2;
constexpr RpcRetryMode kRpcRetryModeInteractive = 3;
// Redirects are followed, nothing is retried. The option word "never"
// selects it.
constexpr RpcRetryMode kRpcRetryModeOnlyRedirect = 4;
// Sent once: not even redirects are followed. Only code asks for it.
constexpr RpcRetryMode kRpcRetryModeNever = 5;
constexpr RpcRetryMode kRpcRetryModeMaintenance = 6;

// "undefined", "forever", "forever-unless-full", "interactive",
// "only-redirect", "never", "maintenance"; "unknown" for other numbers.
std::string RpcRetryModeToString(RpcRetryMode mode);

// The option words: "undefined" 0, "forever" 1, "forever-unless-full" 2,
// "interactive" 3, "never" 4, "maintenance" 6. Any other text is logged
// at the Warning level and gives 0; never fails.
RpcRetryMode ParseRpcRetryMode(const std::string& text);

// The wire enumeration of an I/O policy (forever 1, forever-unless-full 2,
// interactive 3, never 4, maintenance 5) to the modes 1, 2, 3, 4, 6. Other
// values are logged at the Warning level and give 0, so that the process
// default applies.
RpcRetryMode RpcRetryModeFromProto(int proto_mode);

// The calling thread's effective mode (see the top of this file).
RpcRetryMode GetRpcRetryMode();
// The process-wide default for threads without a forced mode; 0 unsets it.
void SetDefaultRpcRetryMode(RpcRetryMode mode);
RpcRetryMode GetDefaultRpcRetryMode();

// The calling thread's own mode and force flag, as a task carries them
// from the thread that submitted it to the thread that runs it.
struct ThreadRpcRetryMode {
  RpcRetryMode mode = kRpcRetryModeUndefined;
  bool force = false;
};
ThreadRpcRetryMode GetThreadRpcRetryMode();

// For its lifetime sets the calling thread's own mode (only when `mode` is
// not 0) and its force flag; restores both at the end of its scope, also
// when an exception passes.
//
// Thread-safety: belongs to the thread that made it.
class ScopedRpcRetryMode {
 public:
  ScopedRpcRetryMode(RpcRetryMode mode, bool force);
  explicit ScopedRpcRetryMode(const ThreadRpcRetryMode& state)
      : ScopedRpcRetryMode(state.mode, state.force) {}
  ~ScopedRpcRetryMode();

  ScopedRpcRetryMode(const ScopedRpcRetryMode&) = delete;
  ScopedRpcRetryMode& operator=(const ScopedRpcRetryMode&) = delete;

  // Replaces the thread's mode inside the scope.
  void set_mode(RpcRetryMode mode);

 private:
  ThreadRpcRetryMode saved_;
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_RPC_RETRY_MODE_H_
