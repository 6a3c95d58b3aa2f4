// Copyright the libvarnelo authors.

#include "libvarnelo/library_context.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "libvarnelo/aio_context.h"
#include "libvarnelo/c_handles.h"
#include "posix/adapter_error_mapping.h"
#include "posix/highlevel_adapter.h"

namespace varnelo {
namespace {

LibraryContext* library_context = nullptr;

// Tears down a context that the application left at exit: AIO requests
// are delivered and what open files hold is flushed by stopping the
// client. Registered with atexit after every successful start and every
// AIO set-up, when the objects that the client and the pools use (some
// made on first use) exist: exit handlers and the destructors of static
// objects run in the reverse order of their registration, so it runs
// before any of them is destroyed. A context that is already gone leaves
// it nothing to do. No static destructor deletes the context: one made
// later than those objects would run after they are gone.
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

}  // namespace

LibraryContext* GetLibraryContext() {
  if (library_context == nullptr) library_context = new LibraryContext();
  return library_context;
}

LibraryContext* GetLibraryContextIfAny() { return library_context; }

LibraryContext::LibraryContext() = default;

LibraryContext::~LibraryContext() {
  DrainAndDestroyAioContexts();
  CloseOpenHandles();
  // Only an exit without varnelo_destroy_adapter gets here with a client:
  // its destructor stops it, which flushes what can be flushed.
  client_.reset();
}

int LibraryContext::Initialize(const char* registry, int argc, char** argv) {
  if (client_ != nullptr) return -EISCONN;
  return RunWithErrorMapping("Initialize", [&] {
    SettleProcessName();
    LibraryClient::Settings settings;
    settings.arguments.assign(argv, argv + argc);
    settings.registry = registry;
    settings.process_name = process_name_;
    auto client = std::make_unique<LibraryClient>(settings);
    SetPathPrefixToStrip(std::getenv(kStripPathVariable));
    client_ = std::move(client);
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

int LibraryContext::Start() {
  VN_CHECK(client_ != nullptr) << "Call Initialize first";
  const int result = RunWithErrorMapping("Start", [&] {
    client_->Start();
    return 0;
  });
  if (result < 0) {
    // Nothing of a failed start stays: its threads are joined here, not
    // left to the exit, and the next create starts afresh.
    client_.reset();
    return result;
  }
  std::atexit(DestroyLibraryContextAtExit);
  VN_LOG(kLogInfo) << "Varnelo Client running";
  return 0;
}

void LibraryContext::Stop() {
  DrainAndDestroyAioContexts();
  CloseOpenHandles();
  if (client_ != nullptr) {
    VN_LOG(kLogInfo) << "Stopping Varnelo adapter";
    client_->Stop();
    client_.reset();
  }
  library_context = nullptr;
  delete this;
}

HighlevelAdapter* LibraryContext::GetAdapter() const {
  return client_ != nullptr ? client_->adapter() : nullptr;
}

FuseOptions* LibraryContext::options() {
  return client_ != nullptr ? client_->options() : nullptr;
}

HighlevelAdapter* LibraryContext::GetRunningAdapter() const {
  HighlevelAdapter* adapter = GetAdapter();
  if (adapter == nullptr || !adapter->IsStarted()) return nullptr;
  return adapter;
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
  if (client_ != nullptr)
    client_->options()->canonical_mount_point_ = process_name_;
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
    if (HighlevelAdapter* adapter = GetRunningAdapter()) {
      adapter->ReleaseAtTeardown(&file->internal_file_handle);
    }
    files->FinishClose(std::move(file));
  }
  OpenDirectoryTable* directories = OpenDirectories();
  for (uint64_t token : directories->OpenTokens()) {
    OpenDirectoryTable::Ref directory = directories->BeginClose(token);
    if (!directory) continue;
    if (HighlevelAdapter* adapter = GetAdapter()) {
      adapter->releasedir(&directory->internal_dir_handle);
    }
    directories->FinishClose(std::move(directory));
  }
}

}  // namespace varnelo
