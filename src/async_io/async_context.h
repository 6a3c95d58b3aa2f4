// Copyright the libvarnelo authors.
//
// The calling thread's asynchronous-I/O context: the executor on which
// the completions of the asynchronous transfers it starts are delivered.

#ifndef VARNELO_ASYNC_IO_ASYNC_CONTEXT_H_
#define VARNELO_ASYNC_IO_ASYNC_CONTEXT_H_

#include "tasks/executor.h"

namespace varnelo {

// Null when the thread has none.
Executor* GetCurrentAsyncContext();

// Makes `context` the thread's asynchronous-I/O context for a scope and
// restores the previous one at its end.
//
// Thread-safety: belongs to the thread that made it.
class ScopedAsyncContext {
 public:
  explicit ScopedAsyncContext(Executor* context);
  ~ScopedAsyncContext();

  ScopedAsyncContext(const ScopedAsyncContext&) = delete;
  ScopedAsyncContext& operator=(const ScopedAsyncContext&) = delete;

 private:
  Executor* previous_;
};

}  // namespace varnelo

#endif  // VARNELO_ASYNC_IO_ASYNC_CONTEXT_H_
