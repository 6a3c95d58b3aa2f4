// Copyright the libvarnelo authors.
//
// Something that runs named tasks: a thread pool, an asynchronous-I/O
// context, or a test's inline runner.

#ifndef VARNELO_TASKS_EXECUTOR_H_
#define VARNELO_TASKS_EXECUTOR_H_

#include <functional>
#include <string>

namespace varnelo {

// Thread-safety: Add may be called from any thread.
class Executor {
 public:
  virtual ~Executor() = default;

  // Queues `task` to run once. The name shows on status pages and in the
  // log line of a task that fails.
  virtual void Add(const std::string& task_name,
                   std::function<void()> task) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_TASKS_EXECUTOR_H_
