// Copyright the libvarnelo authors.

#include "tasks/thread_pool_executor.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "base/exceptions.h"
#include "base/no_destructor.h"
#include "threads/thread_name.h"
#include "time/clock.h"
#include "base/log.h"

namespace varnelo {

namespace {

// The live pools; the registry outlives every pool (it is never freed).
struct PoolRegistry {
  Mutex mutex;
  std::vector<ThreadPoolExecutor*> pools GUARDED_BY(mutex);
};

PoolRegistry* Registry() {
  static NoDestructor<PoolRegistry> registry;
  return registry.get();
}

void Register(ThreadPoolExecutor* pool) {
  PoolRegistry* registry = Registry();
  MutexLock lock(&registry->mutex);
  registry->pools.push_back(pool);
}

void Unregister(ThreadPoolExecutor* pool) {
  PoolRegistry* registry = Registry();
  MutexLock lock(&registry->mutex);
  auto& pools = registry->pools;
  pools.erase(std::remove(pools.begin(), pools.end(), pool), pools.end());
}

std::vector<std::unique_ptr<UtilizationMonitor>> MakeMonitors(int count) {
  std::vector<std::unique_ptr<UtilizationMonitor>> monitors;
  for (int i = 0; i < count; ++i) {
    monitors.push_back(std::make_unique<UtilizationMonitor>());
  }
  return monitors;
}

std::thread StartStdThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

}  // namespace

void HandleUncaughtTaskException(const std::string& prefix,
                                 std::exception_ptr exception) {
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  VN_LOG(kLogEmergency) << prefix << text;
  std::abort();  // the Emergency level ends the process; make sure of it
}

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name,
                                       int thread_count)
    : ThreadPoolExecutor(name, thread_count, 0, nullptr, true) {}

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name,
                                       int thread_count, int flags,
                                       ThreadFactory factory, bool auto_start)
    : name_(name),
      thread_count_(thread_count),
      factory_(factory ? std::move(factory) : ThreadFactory(StartStdThread)),
      metrics_(ThreadPoolMetrics::For(name)),
      utilization_(MakeMonitors(thread_count)) {
  VN_THROW_UNLESS(thread_count >= 0, "Thread pool " << name << " cannot have "
                                                    << thread_count
                                                    << " threads");
  VN_CHECK(flags == 0) << "no pool flags are defined: " << flags;
  Register(this);
  if (auto_start) Start();
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  {
    MutexLock lock(&mutex_);
    if (running_ > 0 || !queue_.empty()) {
      VN_LOG(kLogWarning) << "Shutting down busy executor " << name_ << " with "
                          << running_ << " running and " << queue_.size()
                          << " queued tasks.";
    }
  }
  Shutdown();
  Unregister(this);
}

void ThreadPoolExecutor::Start() {
  MutexLock lock(&mutex_);
  if (started_ || stopping_) return;
  StartWorkersUnmutexed();
}

void ThreadPoolExecutor::StartWorkersUnmutexed() {
  started_ = true;
  for (int i = 0; i < thread_count_; ++i) {
    threads_.push_back(factory_([this, i] { WorkerLoop(i); }));
  }
}

void ThreadPoolExecutor::Add(const std::string& task_name,
                             std::function<void()> task) {
  MutexLock lock(&mutex_);
  VN_CHECK(!stopping_) << "task " << task_name << " added to executor " << name_
                       << " while it shuts down";
  queue_.push_back(
      Task{task_name, std::move(task), Clock::Get()->NowSteadyNanos()});
  metrics_->TaskQueued();
  // The worker is woken after the mutex is free: woken under it, it would
  // go straight back to sleep on the mutex, and on a busy core it could
  // take the core from this thread while this thread still holds it. A
  // worker that is not yet waiting finds the task when it looks at the
  // queue under the mutex, so no wake-up is lost.
  lock.Unlock();
  work_available_.NotifyOne();
}

void ThreadPoolExecutor::WaitUntilIdle() {
  MutexLock lock(&mutex_);
  while (running_ > 0 || !queue_.empty()) idle_.Wait(&lock);
}

void ThreadPoolExecutor::Shutdown() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    // A pool that never started has no one to run its queue: start the
    // workers so that queued tasks are not lost.
    if (!started_ && !queue_.empty()) StartWorkersUnmutexed();
    threads.swap(threads_);
    work_available_.NotifyAll();
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

ThreadPoolExecutor::Status ThreadPoolExecutor::GetStatus() const {
  MutexLock lock(&mutex_);
  Status status;
  status.name = name_;
  status.thread_count = thread_count_;
  status.running = running_;
  status.queued = static_cast<int64_t>(queue_.size());
  status.completed = completed_;
  status.total_queue_time_us = total_queue_time_us_;
  status.total_execution_time_us = total_execution_time_us_;
  return status;
}

std::vector<int64_t> ThreadPoolExecutor::RefreshWorkerUtilization() {
  // The lock makes the refreshes of one monitor one at a time.
  MutexLock lock(&mutex_);
  std::vector<int64_t> utilization;
  for (const std::unique_ptr<UtilizationMonitor>& monitor : utilization_) {
    monitor->Refresh();
    utilization.push_back(monitor->GetUtilization());
  }
  return utilization;
}

void ThreadPoolExecutor::WorkerLoop(int index) {
  MaybeSetThreadName("V-tp-", name_, std::to_string(index));
  UtilizationMonitor* monitor = utilization_[static_cast<size_t>(index)].get();
  metrics_->WorkerStarted();
  MutexLock lock(&mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) work_available_.Wait(&lock);
    if (queue_.empty()) break;  // stopping, and nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    const int64_t started_ns = Clock::Get()->NowSteadyNanos();
    const int64_t queued_ns = started_ns - task.queued_at_ns;
    total_queue_time_us_ += queued_ns / 1000;
    lock.Unlock();
    metrics_->TaskStarted(queued_ns);
    {
      UtilizationMonitor::BusyScope busy(monitor);
      try {
        task.function();
      } catch (...) {
        HandleUncaughtTaskException(
            "Caught unhandled exception from task " + task.name + ": ",
            std::current_exception());
      }
      // The task's captures go before the pool counts it as finished.
      task.function = nullptr;
    }
    const int64_t ran_ns = Clock::Get()->NowSteadyNanos() - started_ns;
    metrics_->TaskFinished(ran_ns);
    lock.Lock();
    total_execution_time_us_ += ran_ns / 1000;
    --running_;
    ++completed_;
    if (running_ == 0 && queue_.empty()) idle_.NotifyAll();
  }
  lock.Unlock();
  metrics_->WorkerStopped();
}

std::vector<ThreadPoolExecutor::Status> GetThreadPoolStatuses() {
  PoolRegistry* registry = Registry();
  MutexLock lock(&registry->mutex);
  std::vector<ThreadPoolExecutor::Status> statuses;
  for (ThreadPoolExecutor* pool : registry->pools) {
    statuses.push_back(pool->GetStatus());
  }
  return statuses;
}

namespace {
struct StaticPools {
  Mutex mutex;
  std::map<std::string, std::unique_ptr<ThreadPoolExecutor>> pools
      GUARDED_BY(mutex);
};
std::atomic<int> default_pool_threads{kDefaultThreadPoolThreads};
}  // namespace

ThreadPoolExecutor* GetStaticThreadPool(const std::string& name,
                                        int thread_count) {
  // Never freed: the pools serve callers until the process ends.
  static NoDestructor<StaticPools> statics;
  MutexLock lock(&statics->mutex);
  std::unique_ptr<ThreadPoolExecutor>& pool = statics->pools[name];
  if (pool == nullptr) {
    pool = std::make_unique<ThreadPoolExecutor>(name, thread_count);
  }
  return pool.get();
}

void SetDefaultThreadPoolThreadCount(int thread_count) {
  default_pool_threads.store(thread_count);
}

ThreadPoolExecutor* GetDefaultThreadPool() {
  static ThreadPoolExecutor* pool =
      GetStaticThreadPool("default", default_pool_threads.load());
  return pool;
}

Executor* GetDefaultExecutor() { return GetDefaultThreadPool(); }

}  // namespace varnelo
