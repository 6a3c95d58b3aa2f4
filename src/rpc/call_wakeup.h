// Copyright the libvarnelo authors.
//
// rpc::CallWakeup: how the threads that run an RPC tell the one caller that
// waits for it. Everything is one 32-bit word: a count of events (interim
// responses), a completed bit that the end of the call sets and nothing
// clears, and a mark by which a waiter says that it sleeps. The waiter
// polls the word with plain loads and sleeps on it with a futex wait; an
// event that finds the mark takes it off and wakes the waiter with one
// system call, and an event while nobody sleeps makes none.
//
//   // The waiting thread:
//   uint32_t seen = wakeup.Load();
//   while (!CallWakeup::IsCompleted(seen)) {
//     if (!rpc::BusyPoll([&] { return wakeup.Load() != seen; })) {
//       wakeup.WaitWhile(seen, kSliceMs, [] { return false; });
//     }
//     seen = wakeup.Load();
//   }
//   // The threads of the call:
//   wakeup.Notify();    // an event; the call goes on
//   wakeup.Complete();  // the end, once
//
// The last touch of the object by Notify and Complete is the one atomic
// read-modify-write that changes the word; the futex wake that may follow
// names the word's address and reads nothing there (a process-private
// futex is keyed by the address alone). So a waiter that has seen the
// completed bit may destroy the object at once, while the completing
// thread may still be inside that system call: the kernel then finds
// nobody sleeping at the address, or wakes a waiter of whatever lives
// there now, and every futex waiter takes such a wake-up for a spurious
// one (WaitWhile does).
//
// WakeSleeper wakes a sleeping waiter without an event, for news that the
// waiter reads elsewhere (an answer's data beginning to arrive): the
// waiter's `stay_awake` check after it has marked the word, and the
// waker's look at the mark after it has stored its news, are sequentially
// consistent, so either the waiter sees the news or the waker the mark.
//
// Thread-safety: Load, Notify, Complete and WakeSleeper from any thread;
// WaitWhile from one thread at a time. Complete at most once.

#ifndef VARNELO_RPC_CALL_WAKEUP_H_
#define VARNELO_RPC_CALL_WAKEUP_H_

#include <atomic>
#include <cstdint>

namespace varnelo::rpc {

class CallWakeup {
 public:
  CallWakeup() = default;
  CallWakeup(const CallWakeup&) = delete;
  CallWakeup& operator=(const CallWakeup&) = delete;

  // The word as it is now (acquire): what happened before an event is
  // visible to a thread that has loaded a word with that event in it.
  uint32_t Load() const { return word_.load(std::memory_order_acquire); }
  static bool IsCompleted(uint32_t word) { return (word & kCompleted) != 0; }

  // Counts one event and wakes a sleeping waiter.
  void Notify() { Change(0); }
  // Sets the completed bit, counts one event and wakes a sleeping waiter.
  void Complete() { Change(kCompleted); }
  // Wakes a sleeping waiter; the word's count and bits stay as they are.
  void WakeSleeper();

  // Sleeps while the word is `seen` (marked as sleeping or not), for at
  // most about `timeout_ms` milliseconds, unless `stay_awake()`, asked
  // after the word has been marked, returns true. Returns at once when the
  // word is no longer `seen`; may return early (a signal, a spurious
  // wake-up, WakeSleeper). The caller loads the word again to learn why.
  template <typename StayAwake>
  void WaitWhile(uint32_t seen, int64_t timeout_ms, StayAwake&& stay_awake) {
    uint32_t marked = seen | kSleeping;
    if (marked != seen && !word_.compare_exchange_strong(
                              seen, marked, std::memory_order_seq_cst)) {
      return;
    }
    if (stay_awake()) return;
    Sleep(marked, timeout_ms);
  }

 private:
  static constexpr uint32_t kSleeping = 1;
  static constexpr uint32_t kCompleted = 2;
  // The count takes the bits above the two flags and wraps around.
  static constexpr uint32_t kOneEvent = 4;

  void Change(uint32_t set_bits);
  // One futex wait while the word is `marked`.
  void Sleep(uint32_t marked, int64_t timeout_ms);
  void Wake();

  std::atomic<uint32_t> word_{0};
};

}  // namespace varnelo::rpc

#endif  // VARNELO_RPC_CALL_WAKEUP_H_
