// Copyright the libvarnelo authors.
//
// Puts the numbered parts of one ordered stream back into order when they
// are received on several threads. Each part comes with the action that
// processes it; the sorter runs the actions strictly in increasing sequence
// number (1, 2, 3, ... without gaps), each at most once and never two at
// the same time, and drops parts whose number was already handed out.
//
//   MessageSorter sorter;
//   // On any receiving thread:
//   sorter.AddResponse(part_number, [=] { Process(part); });
//
// The calling thread may run its own and other threads' actions before
// AddResponse returns: whoever files the next expected part while nobody
// else delivers becomes the deliverer and runs everything that has become
// due, with the lock dropped while actions run. Everyone else files and
// returns at once.
//
// Part numbers usually come from a peer, so nothing a peer sends ends the
// process: numbers at or below what was handed out, numbers beyond the
// sorter's range (more than 2,147,483,647 parts) and a second copy of a
// part still waiting are logged at the Error level and dropped unrun.
// A part whose predecessor never arrives waits until Reset or destruction.
//
// Thread-safety: AddResponse may be called from any number of threads at
// once, also from inside an action (the part is then run by the same
// delivery loop afterwards). Reset and the destructor need an idle sorter
// (no AddResponse running); calling them while a thread delivers ends the
// process.

#ifndef VARNELO_NET_MESSAGE_SORTER_H_
#define VARNELO_NET_MESSAGE_SORTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class MessageSorter {
 public:
  // One filed part.
  struct Message {
    int64_t sequence;
    std::function<void()> action;
  };

  MessageSorter();
  ~MessageSorter();

  MessageSorter(const MessageSorter&) = delete;
  MessageSorter& operator=(const MessageSorter&) = delete;

  // Files part `sequence` with a copy of `action` (which must not be
  // empty). An action that throws does not stop the stream: the delivering
  // thread runs the remaining due parts first and then rethrows the first
  // exception from its AddResponse.
  void AddResponse(int64_t sequence, const std::function<void()>& action)
      EXCLUDES(mutex_);

  // Starts a new stream: the next expected part is 1 again and the parts
  // still waiting are dropped unrun.
  void Reset() EXCLUDES(mutex_);

 private:
  enum class State : int32_t { DELIVERING = 0, IDLE = 1 };

  using Batch = std::vector<std::shared_ptr<Message>>;

  // Moves the parts that are now due from the top of the heap into
  // `batch`, advancing complete_up_to_, and moves stale copies found on the
  // way into `dropped` so that they cannot hide later parts (the caller
  // releases them without the lock).
  void CollectDueUnmutexed(Batch* batch, Batch* dropped) REQUIRES(mutex_);

  Mutex mutex_;
  State state_ GUARDED_BY(mutex_);
  // The highest sequence number handed out so far.
  int32_t complete_up_to_ GUARDED_BY(mutex_);
  // Parts that arrived before their turn: a min-heap by sequence number.
  std::vector<std::shared_ptr<Message>> pending_messages_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_NET_MESSAGE_SORTER_H_
