// Copyright the libvarnelo authors.
//
// One start of the client behind the C interface: the option table parsed
// for it, the process-wide buffer pool, the crash handler and the
// path-based adapter. It is made by
// varnelo_create_adapter and goes whole: when its start fails, when
// varnelo_destroy_adapter stops it, or at an exit that left it running.
// Whatever a start brought up (the channel factory and its network
// threads, the client core with its timers, status pages and streams) is
// stopped and joined by the destructor, so that nothing of a failed start
// is left for the process's exit to tear down, and the next start parses
// its options afresh.
//
//   auto client = std::make_unique<LibraryClient>(settings);  // throws
//   client->Start();  // throws; then the client goes and nothing runs
//   ...
//   client->Stop();   // throws; the client stays and may be stopped again
//
// Thread-safety: none of its own; the library context serialises the
// construction, Start, Stop and destruction by the contract of the four
// lifecycle functions. The adapter is safe for concurrent calls once
// Start returned.

#ifndef VARNELO_LIBVARNELO_LIBRARY_CLIENT_H_
#define VARNELO_LIBVARNELO_LIBRARY_CLIENT_H_

#include <memory>
#include <string>
#include <vector>

#include "posix/fuse_options.h"

namespace varnelo {

class BreakPad;
class HighlevelAdapter;
class ScopedRdmaBufferPool;

class LibraryClient {
 public:
  // The adapter's name, which also names its RPC channel factory.
  static constexpr char kAdapterName[] = "libvarnelo_highlevel_adapter";

  struct Settings {
    // Option arguments ("--name=value"), in the order given.
    std::vector<std::string> arguments;
    // Null or empty: the registry comes from the other option sources.
    const char* registry = nullptr;
    // Names the client; becomes the canonical mount point.
    std::string process_name;
  };

  // Parses the options (EINVAL, as PosixErrorException, for a bad one,
  // its reason on standard error), sets up logging, the buffer pool (only
  // one client may exist at a time: the pool is the process's), the crash
  // handler and the adapter. Starts nothing.
  explicit LibraryClient(const Settings& settings);
  // Stops what a start brought up, also a start that failed half-way,
  // and joins its threads; failures are logged.
  ~LibraryClient();

  LibraryClient(const LibraryClient&) = delete;
  LibraryClient& operator=(const LibraryClient&) = delete;

  // Starts the adapter and checks the services' versions. Throws what the
  // start throws; the caller then destroys the client.
  void Start();
  // Stops the adapter as a watched operation. Throws what the adapter's
  // Stop throws, leaving the client to be stopped again or destroyed.
  void Stop();

  HighlevelAdapter* adapter() const { return adapter_.get(); }
  FuseOptions* options() { return &options_; }

 private:
  FuseOptions options_;
  // Made with the tunables the options set; outlives the adapter's
  // threads, which use its buffers.
  std::unique_ptr<ScopedRdmaBufferPool> buffer_pool_;
  std::unique_ptr<BreakPad> crash_handler_;
  // Destroyed before the options and the crash handler it points at.
  std::unique_ptr<HighlevelAdapter> adapter_;
  // Set once Stop returned: the destructor has nothing left to stop.
  bool stopped_ = false;
};

}  // namespace varnelo

#endif  // VARNELO_LIBVARNELO_LIBRARY_CLIENT_H_
