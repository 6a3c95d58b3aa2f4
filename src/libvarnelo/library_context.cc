// Copyright the libvarnelo authors.

#include "libvarnelo/library_context.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "crash/break_pad.h"
#include "libvarnelo/aio_context.h"
#include "libvarnelo/c_handles.h"
#include "net/host_names.h"
#include "posix/adapter_error_mapping.h"
#include "posix/highlevel_adapter.h"
#include "rdma/rdma_config.h"
#include "rdma/scoped_rdma_buffer_pool.h"
#include "util/logging/logging.h"
#include "util/status/log_buffer.h"

namespace varnelo {
namespace {

LibraryContext* library_context = nullptr;

// Tears down a context that the application left at exit: AIO requests
// are delivered and what open files hold is flushed by stopping the
// adapter. Registered with atexit after every successful start and every
// AIO set-up, when the objects that the client and the pools use (some
// made on first use) exist: exit handlers and the destructors of static
// objects run in the reverse order of their registration, so it runs
// before any of them is destroyed. A context that is already gone leaves
// it nothing to do.
void DestroyLibraryContextAtExit() {
  LibraryContext* context = library_context;
  library_context = nullptr;
  delete context;
}

constexpr char kStripPathVariable[] = "VARNELO_STRIP_PATH";

// The text between double quotes, with a backslash before every embedded
// backslash or double quote.
std::string QuotedForLog(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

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

}  // namespace

LibraryContext* GetLibraryContext() {
  if (library_context == nullptr) library_context = new LibraryContext();
  return library_context;
}

LibraryContext* GetLibraryContextIfAny() { return library_context; }

namespace {
// A context never started still goes at exit, with its AIO contexts.
struct LibraryContextAtExit {
  ~LibraryContextAtExit() { DestroyLibraryContextAtExit(); }
} library_context_at_exit;
}  // namespace

LibraryContext::LibraryContext() = default;

LibraryContext::~LibraryContext() {
  DrainAndDestroyAioContexts();
  CloseOpenHandles();
  if (adapter_ != nullptr) {
    // Only an exit without varnelo_destroy_adapter gets here with an
    // adapter: flush what can be flushed.
    try {
      adapter_->StopUnwatched();
    } catch (const std::exception& e) {
      VN_LOG(kLogError) << "Stopping the adapter at exit failed: " << e.what();
    }
    adapter_.reset();
  }
}

int LibraryContext::Initialize(const char* registry, int argc, char** argv) {
  if (is_initialized_) return -EISCONN;
  return RunWithErrorMapping("Initialize", [&] {
    InitializeUnchecked(registry, argc, argv);
    is_initialized_ = true;
    return 0;
  });
}

void LibraryContext::SettleProcessName() {
  if (process_name_ != nullptr && process_name_[0] != '\0') return;
  if (program_invocation_short_name != nullptr &&
      program_invocation_short_name[0] != '\0') {
    SetProcessName(program_invocation_short_name);
  } else {
    SetProcessName(std::to_string(::getpid()).c_str());
  }
}

void LibraryContext::InitializeUnchecked(const char* registry, int argc,
                                         char** argv) {
  SettleProcessName();
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  if (registry != nullptr && registry[0] != '\0') {
    arguments.push_back(std::string("--registry=") + registry);
  }
  arguments.push_back(std::string("--mount_point=") + process_name_);
  ParseOptionsOrFailWithEinval(&options_, arguments);

  Logging* logging = Logging::Get();
  logging->SetLevelFromString(options_.log_level, kLogWarning);
  logging->InitializeIfNeeded(/*to_stdout=*/false, options_.log_file_path, "NA",
                              options_.uuid, "libvarnelo");
  util::LogBuffer::Get()->SetServiceUuid(options_.uuid);
  logging->SetLogHook(util::LogBuffer::Get());

  if (!options_.hostname.empty()) SetLocalHostnameOverride(options_.hostname);
  // Only one pool may be active in the process: a second Initialize after
  // a failed one keeps the pool it made.
  if (buffer_pool_ == nullptr) {
    buffer_pool_ =
        std::make_unique<ScopedRdmaBufferPool>(RdmaConfig::FromFlags());
  }
  options_.mount_point_.clear();
  options_.mount_point.clear();
  crash_handler_.reset();
  crash_handler_ = std::make_unique<BreakPad>(options_.minidump_path,
                                              /*upload_enabled=*/false,
                                              /*catch_signals=*/true, nullptr);
  options_.user_xattr_ = true;
  SetPathPrefixToStrip(std::getenv(kStripPathVariable));
  options_.PrintStartupBanner();
  adapter_ = std::make_unique<HighlevelAdapter>(
      kAdapterName, &options_, HighlevelAdapter::kClientServiceType,
      crash_handler_.get(), /*mount_listener=*/nullptr);
}

int LibraryContext::Start() {
  VN_CHECK(is_initialized_) << "Call Initialize first";
  return RunWithErrorMapping("Start", [&] {
    adapter_->StartClient();
    adapter_->CheckServiceVersion();
    std::atexit(DestroyLibraryContextAtExit);
    VN_LOG(kLogInfo) << "Varnelo Client running";
    return 0;
  });
}

void LibraryContext::Stop() {
  DrainAndDestroyAioContexts();
  CloseOpenHandles();
  if (adapter_ != nullptr) {
    VN_LOG(kLogInfo) << "Stopping Varnelo adapter";
    adapter_->Stop();
    adapter_.reset();
  }
  is_initialized_ = false;
  library_context = nullptr;
  delete this;
}

HighlevelAdapter* LibraryContext::GetRunningAdapter() const {
  if (adapter_ == nullptr || !adapter_->IsStarted()) return nullptr;
  return adapter_.get();
}

const char* LibraryContext::TryGetEffectivePath(const char* path) const {
  if (path == nullptr) return nullptr;
  if (prefix_to_strip_.empty()) return path;
  const size_t n = prefix_to_strip_.size();
  if (std::strncmp(path, prefix_to_strip_.c_str(), n) != 0) return nullptr;
  if (path[n] == '\0') return "/";
  if (path[n] == '/') return path + n;
  return nullptr;
}

void LibraryContext::SetPathPrefixToStrip(const char* prefix) {
  if (prefix == nullptr) {
    prefix_to_strip_.clear();
    return;
  }
  const std::filesystem::path given(prefix);
  if (given.empty() || given == "/" || !given.has_root_directory()) {
    VN_LOG(kLogWarning) << "Ignoring invalid path prefix to strip " << prefix;
    return;
  }
  std::error_code error;
  const std::filesystem::path canonical =
      std::filesystem::canonical(given, error);
  if (error) {
    VN_LOG(kLogWarning) << "Prefix path " << QuotedForLog(prefix)
                        << "cannot be canonicalized: " << error.message();
    return;
  }
  prefix_to_strip_ = canonical.string();
  VN_LOG(kLogInfo) << "Prefix " << prefix_to_strip_
                   << "will be stripped from paths";
}

void LibraryContext::SetProcessName(const char* name) {
  if (name == nullptr) return;
  OwnedText copy(::strdup(name));
  if (copy == nullptr) return;
  process_name_ = copy.get();
  process_names_.push_back(std::move(copy));
  options_.canonical_mount_point_ = process_name_;
}

int LibraryContext::SetupAioContext(int depth) {
  if (depth < 1) return -EINVAL;
  MutexLock lock(&aio_mutex_);
  const int32_t id = next_aio_id_++;
  aio_contexts_[id] = std::make_shared<AioContext>(id, depth, this);
  // After the pool and its metrics exist: the drain at exit needs them.
  std::atexit(DestroyLibraryContextAtExit);
  return id;
}

int LibraryContext::DestroyAioContext(int32_t id) {
  std::shared_ptr<AioContext> context;
  {
    MutexLock lock(&aio_mutex_);
    auto found = aio_contexts_.find(id);
    if (found == aio_contexts_.end()) {
      VN_LOG(kLogError) << "No io_context with id " << id;
      return -EINVAL;
    }
    // Retired in one step with the check: a submission racing with this
    // either counts as outstanding here or fails.
    if (!found->second->TryRetire()) {
      VN_LOG(kLogError) << "io_context (" << id
                        << ") has outstanding requests. Finish them first";
      return -EAGAIN;
    }
    context = std::move(found->second);
    aio_contexts_.erase(found);
  }
  // Joins its workers outside the table's mutex.
  context.reset();
  return 0;
}

std::shared_ptr<AioContext> LibraryContext::FindAioContext(int32_t id) {
  MutexLock lock(&aio_mutex_);
  auto found = aio_contexts_.find(id);
  if (found == aio_contexts_.end()) return nullptr;
  return found->second;
}

void LibraryContext::DrainAndDestroyAioContexts() {
  std::unordered_map<int32_t, std::shared_ptr<AioContext>> contexts;
  {
    MutexLock lock(&aio_mutex_);
    contexts.swap(aio_contexts_);
  }
  // Each waits in its destructor until its requests are delivered.
  contexts.clear();
}

void LibraryContext::CloseOpenHandles() {
  OpenFileTable* files = OpenFiles();
  for (uint64_t token : files->OpenTokens()) {
    OpenFileTable::Ref file = files->BeginClose(token);
    if (!file) continue;
    if (adapter_ != nullptr && adapter_->IsStarted()) {
      adapter_->ReleaseAtTeardown(&file->internal_file_handle);
    }
    files->FinishClose(std::move(file));
  }
  OpenDirectoryTable* directories = OpenDirectories();
  for (uint64_t token : directories->OpenTokens()) {
    OpenDirectoryTable::Ref directory = directories->BeginClose(token);
    if (!directory) continue;
    if (adapter_ != nullptr)
      adapter_->releasedir(&directory->internal_dir_handle);
    directories->FinishClose(std::move(directory));
  }
}

}  // namespace varnelo
