// Copyright the libvarnelo authors.
//
// A group of tasks that fan out over an executor and are joined together.
// Each task runs with the group's operation context as its thread's
// current context and with the RPC retry mode of the thread that added it.
//
//   TaskGroupWithException group(GetStaticThreadPool("stripes", 16),
//                                OperationContext::Current());
//   for (auto& stripe : stripes) group.Add("Stripe::Write", [&] { ... });
//   group.JoinAndRethrow();  // throws the first failure, with its type
//
// A group is joined once; adding to a joined group is an internal check
// failure ("TaskGroup is not reusable"). The destructor joins a group
// that still has tasks running, so no task outlives the group.
//
// Thread-safety: Add and Join may be called from any thread; the
// operation context must outlive the group.

#ifndef VARNELO_TASKS_TASK_GROUP_H_
#define VARNELO_TASKS_TASK_GROUP_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "base/thread_annotations.h"
#include "tasks/executor.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"

namespace varnelo {

class TaskGroup {
 public:
  explicit TaskGroup(Executor* executor, OperationContext* context = nullptr);
  virtual ~TaskGroup();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Add(const std::string& task_name, std::function<void()> task)
      EXCLUDES(mutex_);
  // Blocks until every added task has finished.
  void Join() EXCLUDES(mutex_);

  int64_t tasks_running() const EXCLUDES(mutex_);

 protected:
  // Called on the task's thread with the exception that escaped a task.
  // The plain group treats it as a programming error: the process ends.
  virtual void OnTaskFailure(const std::string& task_name,
                             std::exception_ptr failure) EXCLUDES(mutex_);

  mutable Mutex mutex_;

 private:
  // Counts a task as finished (run, or refused by the executor).
  void TaskDone() EXCLUDES(mutex_);

  Executor* const executor_;
  OperationContext* const context_;
  ConditionVariable all_done_;
  int64_t tasks_running_ GUARDED_BY(mutex_) = 0;
  bool joined_ GUARDED_BY(mutex_) = false;
};

// A task group that records the first failure of its tasks instead of
// ending the process; JoinAndRethrow throws it as the exception it was
// (ErrorResponseException, PosixErrorException, VarneloException, ...).
class TaskGroupWithException : public TaskGroup {
 public:
  explicit TaskGroupWithException(Executor* executor,
                                  OperationContext* context = nullptr)
      : TaskGroup(executor, context) {}
  ~TaskGroupWithException() override;

  void JoinAndRethrow() EXCLUDES(mutex_);

 protected:
  void OnTaskFailure(const std::string& task_name,
                     std::exception_ptr failure) override EXCLUDES(mutex_);

 private:
  std::exception_ptr first_failure_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_TASKS_TASK_GROUP_H_
