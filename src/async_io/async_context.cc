// Copyright the libvarnelo authors.

#include "async_io/async_context.h"

namespace varnelo {

namespace {
thread_local Executor* current_async_context = nullptr;
}  // namespace

Executor* GetCurrentAsyncContext() { return current_async_context; }

ScopedAsyncContext::ScopedAsyncContext(Executor* context)
    : previous_(current_async_context) {
  current_async_context = context;
}

ScopedAsyncContext::~ScopedAsyncContext() { current_async_context = previous_; }

}  // namespace varnelo
