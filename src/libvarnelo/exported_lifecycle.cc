// Copyright the libvarnelo authors.
//
// The four exported functions that create, destroy and name the adapter.

#include "libvarnelo/aio_context.h"
#include "libvarnelo/exported_call.h"
#include "posix/adapter_error_mapping.h"
#include "varnelo/varnelo.h"

using varnelo::ExportedCall;
using varnelo::FailWith;

namespace {

int CreateAdapter(ExportedCall* call, const char* registry, int argc,
                  char** argv) {
  if (int error = call->CheckNotNested()) return FailWith(error);
  if (argc < 0 || (argc > 0 && argv == nullptr)) return FailWith(EINVAL);
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return FailWith(EINVAL);
  }
  varnelo::LibraryContext* library = call->library();
  int result = library->Initialize(registry, argc, argv);
  if (result < 0) return FailWith(-result);
  result = library->Start();
  if (result < 0) return FailWith(-result);
  return 0;
}

}  // namespace

extern "C" {

int varnelo_create_adapter(const char* registry) {
  ExportedCall call("int varnelo_create_adapter(const char*)",
                    ExportedCall::kWithoutOperationContext);
  return CreateAdapter(&call, registry, 0, nullptr);
}

int varnelo_create_adapter_with_options(const char* registry, int argc,
                                        char** argv) {
  ExportedCall call(nullptr, ExportedCall::kWithoutOperationContext);
  return CreateAdapter(&call, registry, argc, argv);
}

int varnelo_destroy_adapter(void) {
  varnelo::OperationNameScope name("int varnelo_destroy_adapter()");
  // Failures are returned, never put into errno.
  varnelo::ScopedErrnoRestore errno_restore;
  varnelo::LibraryContext* library = varnelo::GetLibraryContextIfAny();
  if (library == nullptr) return 0;
  // From a completion callback, the drain of its own context would wait
  // for itself.
  if (varnelo::IsOnAioWorkerThread()) return -EDEADLK;
  {
    ExportedCall call(nullptr, ExportedCall::kWithoutOperationContext);
    if (int error = call.CheckNotNested()) return -error;
  }
  return varnelo::RunWithErrorMapping("varnelo_destroy_adapter", [&] {
    library->Stop();
    return 0;
  });
}

void varnelo_set_process_name(const char* name) {
  ExportedCall call(nullptr, ExportedCall::kWithoutOperationContext);
  if (call.CheckNotNested() != 0) return;
  call.library()->SetProcessName(name);
}

}  // extern "C"
