// Copyright the libvarnelo authors.

#include "tasks/submit_task.h"

#include <exception>
#include <utility>

#include "tasks/thread_pool_executor.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

void SubmitTask(const std::string& task_name, Executor* executor,
                std::function<void()> task) {
  ThreadRpcRetryMode retry_mode = GetThreadRpcRetryMode();
  executor->Add(task_name, [task_name, retry_mode, task = std::move(task)] {
    ScopedRpcRetryMode scoped_mode(retry_mode);
    try {
      task();
    } catch (...) {
      HandleUncaughtTaskException(
          "Caught unhandled exception from task " + task_name + ": ",
          std::current_exception());
    }
  });
}

}  // namespace varnelo
