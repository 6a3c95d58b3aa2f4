// Copyright the libvarnelo authors.

#include "libvarnelo/library_client.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "base/exceptions.h"
#include "base/log.h"
#include "crash/break_pad.h"
#include "net/host_names.h"
#include "posix/highlevel_adapter.h"
#include "rdma/rdma_config.h"
#include "rdma/scoped_rdma_buffer_pool.h"
#include "util/logging/logging.h"
#include "util/status/log_buffer.h"

namespace varnelo {
namespace {

// A bad option is the application's (or its user's) to mend, not an I/O
// error. The log sinks are not set up yet when parsing fails (their
// options are among those parsed), so the reason goes to standard error,
// where whoever started the program sees it.
void ParseOptionsOrFailWithEinval(FuseOptions* options,
                                  const std::vector<std::string>& arguments) {
  try {
    options->Parse(arguments, /*read_default_config_file=*/true);
  } catch (const InvalidCommandLineParametersException& e) {
    const std::string text = std::string("libvarnelo: bad option: ") + e.what();
    std::fprintf(stderr, "%s\n", text.c_str());
    VN_LOG(kLogError) << text;
    throw PosixErrorException(EINVAL, text);
  }
}

// Whether the log file is the file standard error writes to (the option
// names /dev/stderr, say): a line of our own there would be written over
// by the log's, which writes it through a descriptor of its own.
bool LogGoesToStandardError(const std::string& log_file_path) {
  struct stat log_file;
  struct stat standard_error;
  return !log_file_path.empty() &&
         ::stat(log_file_path.c_str(), &log_file) == 0 &&
         ::fstat(STDERR_FILENO, &standard_error) == 0 &&
         log_file.st_dev == standard_error.st_dev &&
         log_file.st_ino == standard_error.st_ino;
}

}  // namespace

LibraryClient::LibraryClient(const Settings& settings) {
  options_.canonical_mount_point_ = settings.process_name;
  std::vector<std::string> arguments = settings.arguments;
  if (settings.registry != nullptr && settings.registry[0] != '\0') {
    arguments.push_back(std::string("--registry=") + settings.registry);
  }
  arguments.push_back("--mount_point=" + settings.process_name);
  ParseOptionsOrFailWithEinval(&options_, arguments);

  Logging* logging = Logging::Get();
  logging->SetLevelFromString(options_.log_level, kLogWarning);
  logging->InitializeIfNeeded(/*to_stdout=*/false, options_.log_file_path, "NA",
                              options_.uuid, "libvarnelo");
  util::LogBuffer::Get()->SetServiceUuid(options_.uuid);
  logging->SetLogHook(util::LogBuffer::Get());

  if (!options_.hostname.empty()) SetLocalHostnameOverride(options_.hostname);
  buffer_pool_ =
      std::make_unique<ScopedRdmaBufferPool>(RdmaConfig::FromFlags());
  options_.mount_point_.clear();
  options_.mount_point.clear();
  crash_handler_ = std::make_unique<BreakPad>(options_.minidump_path,
                                              /*upload_enabled=*/false,
                                              /*catch_signals=*/true, nullptr);
  options_.user_xattr_ = true;
  options_.PrintStartupBanner();
  adapter_ = std::make_unique<HighlevelAdapter>(
      kAdapterName, &options_, HighlevelAdapter::kClientServiceType,
      crash_handler_.get(), /*mount_listener=*/nullptr);
}

LibraryClient::~LibraryClient() {
  if (!stopped_) {
    // A start that failed, or an exit that left the client running: the
    // stop runs unwatched, since the thread's operation record may already
    // be gone at exit.
    try {
      adapter_->StopUnwatched();
    } catch (const std::exception& e) {
      VN_LOG(kLogError) << "Stopping the adapter failed: " << e.what();
    }
  }
  adapter_.reset();
  crash_handler_.reset();
  buffer_pool_.reset();
}

void LibraryClient::Start() {
  try {
    adapter_->StartClient();
    adapter_->CheckServiceVersion();
  } catch (const std::exception& e) {
    // The log may be where whoever started the application never looks
    // (the journal): why the start failed (an untrusted certificate, a
    // registry that is not there) goes to standard error too, as a bad
    // option's reason does, unless the log goes there already.
    if (!LogGoesToStandardError(options_.log_file_path)) {
      std::fprintf(stderr, "libvarnelo: cannot start: %s\n", e.what());
    }
    throw;
  }
}

void LibraryClient::Stop() {
  adapter_->Stop();
  stopped_ = true;
}

}  // namespace varnelo
