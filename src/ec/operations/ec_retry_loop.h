// Copyright the libvarnelo authors.
//
// The retry loop of operations over stripes: repeats an operation's Run
// with growing pauses until it succeeds, the operation says it never will
// (its permanent errno), or the thread's RPC retry mode says that the
// caller does not want to wait any longer (interactive: after the fourth
// failed attempt, EIO). Every other mode waits without limit, unless the
// thread runs inside a ScopedEcRetryBudget: work that no caller waits for
// in person (a background write-back) gives up after the budget's failed
// attempts, and whoever waits for its result learns of the failure.
//
//   EcCommitOperation commit(...);
//   EcRetryLoop(segment_name).Run(commit);   // returns once committed
//
// The pauses start at "ec-initial-retry-delay" seconds and grow by half
// each time, up to a minute: 1, 1, 2, 3, 5, 7, 11, 17, 25, 38, 57, 60 ...
// seconds with the default delay (a pause lasts the whole seconds of the
// delay). WaitForAvailableDevices is the pause; the lease negotiation and
// the truncation of coded segments use it for their own waits. The pause
// before the last attempt a loop may make (the interactive mode's fourth,
// a budget's last) lasts at least until a connection's first reconnect
// back-off has passed since the first failed attempt: short pauses would
// otherwise spend every attempt on connections that a restart of the data
// services reset, which fail each request at once until they reconnect.
//
// Thread-safety: a loop belongs to the thread that runs it.

#ifndef VARNELO_EC_OPERATIONS_EC_RETRY_LOOP_H_
#define VARNELO_EC_OPERATIONS_EC_RETRY_LOOP_H_

#include <cstdint>
#include <string>

namespace varnelo {

class EcOperation;

class EcRetryLoop {
 public:
  explicit EcRetryLoop(std::string name) : name_(std::move(name)) {}

  EcRetryLoop(const EcRetryLoop&) = delete;
  EcRetryLoop& operator=(const EcRetryLoop&) = delete;

  // Returns once the operation succeeded. Throws PosixErrorException with
  // the operation's permanent errno, EIO in the interactive mode after the
  // fourth failed attempt (both with a text that names the operation, the
  // loop's name and the stripes' results), EINTR when a pause is
  // interrupted; passes the operation's own exceptions on.
  void Run(EcOperation& operation);

  // EIO when the thread's mode is interactive and more than three attempts
  // failed, or when `attempts` reached the thread's retry budget; else
  // 9999 (go on).
  static int32_t ErrnoAfterAttempts(int32_t attempts);

  int32_t attempts() const { return attempts_; }
  // Passes of the operation (its Runs) over the loop's whole life; all but
  // the first of a Run are retries.
  int32_t passes() const { return passes_; }

 private:
  std::string GiveUpText(const EcOperation& operation,
                         const std::string& verdict) const;
  // Sleeps until one reconnect back-off has passed since
  // `first_failure_ns` (coarse steady clock); counted as a device wait.
  static void WaitOutReconnectBackoff(int64_t first_failure_ns);

  const std::string name_;
  // Failed Runs over the loop's whole life.
  int32_t attempts_ = 0;
  int32_t passes_ = 0;
};

// Bounds the retry loops and the lease negotiations that this thread runs
// inside the scope: they give up after `attempts` failed attempts (for a
// negotiation: rounds after its pauses began) whatever the retry mode.
// Scopes nest; the innermost one counts.
//
//   ScopedEcRetryBudget budget(6);
//   row->EncodeAndWriteback(...);   // throws instead of retrying for ever
class ScopedEcRetryBudget {
 public:
  // `attempts` must be positive (internal check).
  explicit ScopedEcRetryBudget(int32_t attempts);
  ~ScopedEcRetryBudget();

  ScopedEcRetryBudget(const ScopedEcRetryBudget&) = delete;
  ScopedEcRetryBudget& operator=(const ScopedEcRetryBudget&) = delete;

  // The innermost scope's attempts on this thread; 0 outside every scope.
  static int32_t Current();

 private:
  const int32_t previous_;
};

// Sleeps the whole seconds of `delay_s`, one second at a time, checking
// after each whether the current operation was interrupted (then throws
// PosixErrorException EINTR "Operation interrupted <text>"). Counted in
// "/client/erasure_coding/waiting_for_devices" while it sleeps. Returns the
// next delay: 1.5 times this one, at most 60.
float WaitForAvailableDevices(const std::string& text, float delay_s);
// The same; checks for interruption only when `interruptible`.
float WaitForAvailableDevices(const std::string& text, bool interruptible,
                              float delay_s);
// The name the coded segments use.
inline float EcWait(const std::string& text, bool interruptible,
                    float delay_s) {
  return WaitForAvailableDevices(text, interruptible, delay_s);
}

}  // namespace varnelo

#endif  // VARNELO_EC_OPERATIONS_EC_RETRY_LOOP_H_
