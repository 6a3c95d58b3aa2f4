// Copyright the libvarnelo authors.

#include "tasks/task_group.h"

#include <utility>

#include "tasks/thread_pool_executor.h"
#include "threads/rpc_retry_mode.h"
#include "base/log.h"

namespace varnelo {

TaskGroup::TaskGroup(Executor* executor, OperationContext* context)
    : executor_(executor), context_(context) {}

TaskGroup::~TaskGroup() {
  // The tasks refer to the group: let none of them outlive it.
  MutexLock lock(&mutex_);
  while (tasks_running_ > 0) all_done_.Wait(&lock);
}

void TaskGroup::Add(const std::string& task_name, std::function<void()> task) {
  {
    MutexLock lock(&mutex_);
    VN_CHECK(!joined_) << "TaskGroup is not reusable";
    ++tasks_running_;
  }
  ThreadRpcRetryMode retry_mode = GetThreadRpcRetryMode();
  auto run = [this, task_name, retry_mode, task = std::move(task)]() mutable {
    {
      // The task's captures go before the group counts it as finished.
      std::function<void()> body = std::move(task);
      ScopedOperationContext scoped_context(context_);
      ScopedRpcRetryMode scoped_mode(retry_mode);
      try {
        body();
      } catch (...) {
        OnTaskFailure(task_name, std::current_exception());
      }
    }
    TaskDone();
  };
  try {
    executor_->Add(task_name, std::move(run));
  } catch (...) {
    TaskDone();
    throw;
  }
}

void TaskGroup::TaskDone() {
  MutexLock lock(&mutex_);
  // The group may be gone as soon as the lock is released.
  if (--tasks_running_ == 0) all_done_.NotifyAll();
}

void TaskGroup::Join() {
  MutexLock lock(&mutex_);
  joined_ = true;
  while (tasks_running_ > 0) all_done_.Wait(&lock);
}

int64_t TaskGroup::tasks_running() const {
  MutexLock lock(&mutex_);
  return tasks_running_;
}

void TaskGroup::OnTaskFailure(const std::string& task_name,
                              std::exception_ptr failure) {
  HandleUncaughtTaskException(
      "Caught unhandled exception from task " + task_name + ": ", failure);
}

TaskGroupWithException::~TaskGroupWithException() {
  // Join here, while OnTaskFailure is still this class's.
  Join();
}

void TaskGroupWithException::JoinAndRethrow() {
  Join();
  std::exception_ptr failure;
  {
    MutexLock lock(&mutex_);
    failure = std::exchange(first_failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void TaskGroupWithException::OnTaskFailure(const std::string& task_name,
                                           std::exception_ptr failure) {
  MutexLock lock(&mutex_);
  if (!first_failure_) first_failure_ = failure;
}

}  // namespace varnelo
