// Copyright the libvarnelo authors.
//
// Named pools of worker threads serving one first-in-first-out queue. The
// threads are named "V-tp-" + pool name + index (cut to the kernel's 15
// characters by shortening the pool name). Every pool registers itself so
// that a status page can list the pools (GetThreadPoolStatuses), counts
// its queued, running and waiting tasks and the time they wait and run in
// the metrics of its name (tasks/thread_pool_metrics.h), and measures how
// busy each worker is.
//
// The static pools that layers share ("default", "segments", ...) are made
// on first use by GetStaticThreadPool and live until the process ends.
//
// An exception that escapes a task is a programming error: it is logged at
// the Emergency level, which ends the process.

#ifndef VARNELO_TASKS_THREAD_POOL_EXECUTOR_H_
#define VARNELO_TASKS_THREAD_POOL_EXECUTOR_H_

#include <cstdint>
#include <exception>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "metrics/utilization_monitor.h"
#include "tasks/executor.h"
#include "tasks/thread_pool_metrics.h"
#include "threads/mutex.h"

namespace varnelo {

// Thread-safety: every method may be called from any thread, except that
// the destructor must not run on one of the pool's own threads.
class ThreadPoolExecutor : public Executor {
 public:
  // Starts a thread running `body`; the default makes a std::thread.
  using ThreadFactory = std::function<std::thread(std::function<void()> body)>;

  // Starts `thread_count` threads at once. A negative count throws
  // VarneloException; 0 gives a pool without workers.
  ThreadPoolExecutor(const std::string& name, int thread_count);
  // `flags` is reserved and must be 0. Without `auto_start` the threads
  // start with Start().
  ThreadPoolExecutor(const std::string& name, int thread_count, int flags,
                     ThreadFactory factory, bool auto_start);
  // Warns when tasks are still running or queued, lets the workers finish
  // every queued task and joins them.
  ~ThreadPoolExecutor() override;

  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  void Start() EXCLUDES(mutex_);
  // Queues a task; adding to a pool that is shutting down is an internal
  // check failure.
  void Add(const std::string& task_name, std::function<void()> task) override
      EXCLUDES(mutex_);
  // Blocks until the queue is empty and every started task has finished.
  void WaitUntilIdle() EXCLUDES(mutex_);
  // Finishes the queued tasks and joins the workers; idempotent.
  void Shutdown() EXCLUDES(mutex_);

  const std::string& name() const { return name_; }

  struct Status {
    std::string name;
    int thread_count = 0;
    int64_t running = 0;
    int64_t queued = 0;
    int64_t completed = 0;
    int64_t total_queue_time_us = 0;
    int64_t total_execution_time_us = 0;
  };
  Status GetStatus() const EXCLUDES(mutex_);

  // The utilization of each worker (in 1/1024 of the time since the
  // previous call), worker 0 first: every task is a busy period.
  std::vector<int64_t> RefreshWorkerUtilization() EXCLUDES(mutex_);

 private:
  struct Task {
    std::string name;
    std::function<void()> function;
    int64_t queued_at_ns;
  };

  void StartWorkersUnmutexed() REQUIRES(mutex_);
  void WorkerLoop(int index) EXCLUDES(mutex_);

  const std::string name_;
  const int thread_count_;
  ThreadFactory factory_;
  ThreadPoolMetrics* const metrics_;
  // One per worker; each is marked busy by its worker only.
  const std::vector<std::unique_ptr<UtilizationMonitor>> utilization_;

  mutable Mutex mutex_;
  ConditionVariable work_available_;
  ConditionVariable idle_;
  std::deque<Task> queue_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  int64_t running_ GUARDED_BY(mutex_) = 0;
  int64_t completed_ GUARDED_BY(mutex_) = 0;
  int64_t total_queue_time_us_ GUARDED_BY(mutex_) = 0;
  int64_t total_execution_time_us_ GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

// The status of every live pool, in the order the pools were made.
std::vector<ThreadPoolExecutor::Status> GetThreadPoolStatuses();

// The process-wide pool `name`, made with `thread_count` threads by the
// first call for that name and kept until the process ends; later calls
// get the same pool whatever count they pass.
ThreadPoolExecutor* GetStaticThreadPool(const std::string& name,
                                        int thread_count);

// The pool "default" (kDefaultThreadPoolThreads threads unless set before
// its first use).
constexpr int kDefaultThreadPoolThreads = 24;
void SetDefaultThreadPoolThreadCount(int thread_count);
ThreadPoolExecutor* GetDefaultThreadPool();
Executor* GetDefaultExecutor();

// Logs `prefix` and the text of an exception that escaped a task or a
// callback at the Emergency level, which ends the process.
[[noreturn]] void HandleUncaughtTaskException(const std::string& prefix,
                                              std::exception_ptr exception);

}  // namespace varnelo

#endif  // VARNELO_TASKS_THREAD_POOL_EXECUTOR_H_
