// Copyright the libvarnelo authors.
//
// The process-wide state of the C interface: the client of the current
// start (libvarnelo/library_client.h: its options, buffer pool, crash
// handler and adapter), the process name reported with every call, the
// path prefix removed from every path argument and the asynchronous I/O
// contexts. The C handles live in the process's handle tables
// (libvarnelo/c_handles.h); a context closes what the application left
// open in them when it goes.
//
// The context is made by the first exported call (GetLibraryContext). The
// client is made by varnelo_create_adapter and released whole, its threads
// joined, when the start fails: the next create starts afresh. A started
// client is stopped and the context deleted by varnelo_destroy_adapter;
// the next call makes a fresh context. A context that holds a started
// client or AIO contexts when the process exits is torn down by an exit
// handler registered after the objects they use exist, which stops the
// client too, so that what open files hold is flushed. Any other context
// holds nothing that runs and is left to the exit as it is.
//
// Tear-down order: the asynchronous I/O contexts are drained and destroyed
// first (their requests use the adapter), then the handles left open are
// closed, then the client is stopped and destroyed.
//
// Thread-safety: no lock guards the context pointer, Initialize, Start,
// Stop, the client, the process name or the prefix: the application must
// not run the four lifecycle functions at the same time as any other
// exported call. `aio_mutex_` guards the AIO table and its next id; only
// the destroy check takes a context's own locks under it.

#ifndef VARNELO_LIBVARNELO_LIBRARY_CONTEXT_H_
#define VARNELO_LIBVARNELO_LIBRARY_CONTEXT_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "libvarnelo/library_client.h"
#include "threads/mutex.h"

namespace varnelo {

class AioContext;
class HighlevelAdapter;

class LibraryContext {
 public:
  LibraryContext();
  // Destroys the AIO contexts, closes the handles still open, then stops
  // and destroys the client.
  ~LibraryContext();

  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;

  // Makes the client. 0, -EISCONN when a client exists, or the mapped
  // errno of a failure (then no client exists).
  int Initialize(const char* registry, int argc, char** argv);
  // Starts the client. 0, or the mapped errno of a failure: then the
  // client is stopped, its threads joined, and destroyed, and the context
  // is uninitialised again. Requires a successful Initialize (internal
  // check).
  int Start();
  // Drains and destroys the AIO contexts, stops and deletes the adapter,
  // then deletes this context and clears the process's pointer. Throws
  // what the adapter's Stop throws, leaving the adapter and the context.
  void Stop();

  bool is_initialized() const { return client_ != nullptr; }
  // Null without a client.
  HighlevelAdapter* GetAdapter() const;
  // The adapter when it runs, else null.
  HighlevelAdapter* GetRunningAdapter() const;
  // Null without a client.
  FuseOptions* options();

  // `path` without the prefix: a pointer into `path`, or to "/"; null when
  // `path` does not lie under the prefix (also for "/px" and prefix "/p").
  const char* TryGetEffectivePath(const char* path) const;
  // Null sets no prefix; "/", "", relative and non-canonicalisable paths
  // are ignored with a Warning line.
  void SetPathPrefixToStrip(const char* prefix);
  const std::string& prefix_to_strip() const { return prefix_to_strip_; }

  // A copy of `name` becomes the process name (and the client's canonical
  // mount point). Earlier names stay allocated until the
  // context goes: operation contexts of running requests point at them.
  void SetProcessName(const char* name);
  const char* GetProcessName() const { return process_name_; }

  // --- Asynchronous I/O contexts -----------------------------------------
  // The new context's id, or -EINVAL for a depth below 1.
  int SetupAioContext(int depth) EXCLUDES(aio_mutex_);
  // 0, -EINVAL for an unknown id, -EAGAIN while it has outstanding work.
  int DestroyAioContext(int32_t id) EXCLUDES(aio_mutex_);
  // The context, kept alive by the returned pointer; null for an unknown
  // id.
  std::shared_ptr<AioContext> FindAioContext(int32_t id) EXCLUDES(aio_mutex_);

 private:
  struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
  };
  using OwnedText = std::unique_ptr<char, FreeDeleter>;

  void SettleProcessName();
  // Waits for the requests of every AIO context, then destroys them.
  void DrainAndDestroyAioContexts() EXCLUDES(aio_mutex_);
  // Flushes and closes the files and directories the application left
  // open (while the adapter still runs), then frees the C handles.
  void CloseOpenHandles();

  // Null until Initialize, and again after a failed Start or Stop.
  std::unique_ptr<LibraryClient> client_;
  char* process_name_ = nullptr;
  std::vector<OwnedText> process_names_;
  std::string prefix_to_strip_;

  Mutex aio_mutex_;
  int32_t next_aio_id_ GUARDED_BY(aio_mutex_) = 0;
  std::unordered_map<int32_t, std::shared_ptr<AioContext>> aio_contexts_
      GUARDED_BY(aio_mutex_);
};

// The context, made when there is none.
LibraryContext* GetLibraryContext();
// The context or null; never makes one.
LibraryContext* GetLibraryContextIfAny();

}  // namespace varnelo

#endif  // VARNELO_LIBVARNELO_LIBRARY_CONTEXT_H_
