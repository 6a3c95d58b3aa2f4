// Copyright the libvarnelo authors.
//
// The five exported functions of asynchronous I/O. They install no
// operation context of their own; a request carries a copy of the
// submitting process's identity to the worker that runs it.

#include <memory>

#include "base/log.h"
#include "libvarnelo/aio_context.h"
#include "libvarnelo/exported_call.h"
#include "varnelo/varnelo.h"

using varnelo::AioContext;
using varnelo::ExportedCall;
using varnelo::FailWith;

namespace {

std::shared_ptr<AioContext> FindContextOrLog(ExportedCall* call, int id) {
  std::shared_ptr<AioContext> context = call->library()->FindAioContext(id);
  if (context == nullptr) {
    VN_LOG(varnelo::kLogError) << "No io_context with id: " << id;
  }
  return context;
}

std::unique_ptr<varnelo::OperationContext> CallerIdentity(ExportedCall* call) {
  return std::make_unique<varnelo::LibVarneloOperationContext>(
      call->library()->GetProcessName());
}

bool IsValidTimeout(const struct timespec* timeout) {
  return timeout == nullptr || (timeout->tv_sec >= 0 && timeout->tv_nsec >= 0 &&
                                timeout->tv_nsec < 1000000000L);
}

}  // namespace

extern "C" {

int varnelo_aio_setup(int depth) {
  ExportedCall call("int varnelo_aio_setup(int)",
                    ExportedCall::kWithoutOperationContext);
  if (int error = call.CheckNotNested()) return FailWith(error);
  const int id = call.library()->SetupAioContext(depth);
  return id < 0 ? FailWith(-id) : id;
}

int varnelo_aio_submit(int id, varnelo_iocb* iocb) {
  ExportedCall call("int varnelo_aio_submit(int, varnelo_iocb*)",
                    ExportedCall::kWithoutOperationContext);
  if (int error = call.CheckNotNested()) return FailWith(error);
  std::shared_ptr<AioContext> context = FindContextOrLog(&call, id);
  if (context == nullptr) return FailWith(EINVAL);
  if (iocb == nullptr) return FailWith(EFAULT);
  // A context destroyed since the lookup refuses the request.
  const int result =
      context->SubmitWithQueuedCompletion(iocb, CallerIdentity(&call));
  return result < 0 ? FailWith(-result) : 0;
}

int varnelo_aio_submit_with_callback(int id, varnelo_iocb* iocb,
                                     void (*callback)(void*, int), void* arg) {
  ExportedCall call(
      "int varnelo_aio_submit_with_callback(int, varnelo_iocb*, void "
      "(*)(void*, int), void*)",
      ExportedCall::kWithoutOperationContext);
  if (int error = call.CheckNotNested()) return FailWith(error);
  std::shared_ptr<AioContext> context = FindContextOrLog(&call, id);
  if (context == nullptr) return FailWith(EINVAL);
  if (iocb == nullptr || callback == nullptr) return FailWith(EFAULT);
  const int result = context->Submit(
      iocb, [callback, arg](int result) { callback(arg, result); },
      CallerIdentity(&call));
  return result < 0 ? FailWith(-result) : 0;
}

int varnelo_aio_getevents(int id, int min_nr, int nr, varnelo_io_event* events,
                          struct timespec* timeout) {
  ExportedCall call(
      "int varnelo_aio_getevents(int, int, int, varnelo_io_event*, "
      "timespec*)",
      ExportedCall::kWithoutOperationContext);
  if (int error = call.CheckNotNested()) return FailWith(error);
  std::shared_ptr<AioContext> context = FindContextOrLog(&call, id);
  if (context == nullptr) return FailWith(EINVAL);
  if (nr <= 0 || nr < min_nr || events == nullptr || !IsValidTimeout(timeout)) {
    return FailWith(EINVAL);
  }
  const int taken =
      context->GetEvents(min_nr < 0 ? 0 : min_nr, nr, events, timeout);
  return taken < 0 ? FailWith(-taken) : taken;
}

int varnelo_aio_destroy(int id) {
  ExportedCall call("int varnelo_aio_destroy(int)",
                    ExportedCall::kWithoutOperationContext);
  if (int error = call.CheckNotNested()) return FailWith(error);
  const int result = call.library()->DestroyAioContext(id);
  return result < 0 ? FailWith(-result) : 0;
}

}  // extern "C"
