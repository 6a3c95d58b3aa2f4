// Copyright the libvarnelo authors.
//
// Fire-and-forget tasks that carry the submitting thread's RPC retry mode.

#ifndef VARNELO_TASKS_SUBMIT_TASK_H_
#define VARNELO_TASKS_SUBMIT_TASK_H_

#include <functional>
#include <string>

#include "tasks/executor.h"

namespace varnelo {

// Queues `task` on `executor` under `task_name`; it runs with the RPC
// retry mode (and force flag) that the calling thread has now. An
// exception that escapes the task ends the process after logging it at
// the Emergency level, so callers catch VarneloException themselves.
void SubmitTask(const std::string& task_name, Executor* executor,
                std::function<void()> task);

}  // namespace varnelo

#endif  // VARNELO_TASKS_SUBMIT_TASK_H_
