// Copyright the libvarnelo authors.

#include "posix/directory_handle.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/crc32.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/scalar_metrics.h"
#include "posix/posix_helper.h"
#include "time/clock.h"
#include "util/oft/open_file_table.h"
#include "volume/inode_operations.h"

namespace varnelo {
namespace {

struct ReaddirSeekMetrics {
  CounterMetric backward_seek{
      "/client/readdir/backward_seek",
      "Number of times the upper layer continued reading from a lower offset",
      NoteFilters{}};
  CounterMetric forward_seek{
      "/client/readdir/forward_seek",
      "Number of times the upper layer continued reading from a higher offset",
      NoteFilters{}};
};

ReaddirSeekMetrics& ReaddirSeekCounters() {
  static NoDestructor<ReaddirSeekMetrics> metrics;
  return *metrics;
}

[[maybe_unused]] const bool kReaddirSeekMetricsMadeAtLoad =
    (ReaddirSeekCounters(), true);

}  // namespace

DirectoryHandle::~DirectoryHandle() = default;

void DirectoryHandle::CheckFillArguments(
    const ConvertStatFunction& convert_stat, int64_t offset,
    const FillHelperFunction& fill_helper) {
  VN_CHECK(convert_stat) << "convert_stat";
  VN_CHECK(fill_helper) << "fill_helper";
  if (offset < 0) {
    throw PosixErrorException(
        EINVAL, "negative directory offset " + std::to_string(offset));
  }
}

bool DirectoryHandle::EmitDirectoryEntryUnmutexed(
    const pbrpc::DirectoryEntry& entry, int64_t offset,
    int64_t first_timeout_ms, int64_t second_timeout_ms,
    const ConvertStatFunction& convert_stat,
    const FillHelperFunction& fill_helper) {
  const std::string& name = entry.name();
  VN_THROW_UNLESS(!name.empty(),
                  "the service listed an entry without a name in directory "
                      << directory_id_.value());
  const auto mapped = names_.find(name);
  const std::string* value = mapped == names_.end() ? nullptr : &mapped->second;
  struct stat record;
  std::memset(&record, 0, sizeof(record));
  if (entry.has_stbuf() && entry.stbuf().has_posix_attrs()) {
    convert_stat(name, entry.stbuf(), &record);
    if (value != nullptr) {
      record.st_rdev =
          Crc32(value->data(), static_cast<int32_t>(value->size()));
    }
  }
  return fill_helper(name, value, record, entry.snapshot_version(), offset,
                     first_timeout_ms, second_timeout_ms);
}

FullDirectoryHandle::FullDirectoryHandle(file_id_t directory_id,
                                         DirectoryRefillFunction refill)
    : DirectoryHandle(directory_id), refill_(std::move(refill)) {
  VN_CHECK(refill_) << "refill function of directory " << directory_id.value();
}

FullDirectoryHandle::~FullDirectoryHandle() = default;

void FullDirectoryHandle::FillBuffer(const ConvertStatFunction& convert_stat,
                                     int64_t offset,
                                     const FillHelperFunction& fill_helper,
                                     bool, bool* readdir_completed) {
  CheckFillArguments(convert_stat, offset, fill_helper);
  MutexLock lock(&mutex_);
  const int64_t now_ms = Clock::Get()->NowRealtimeMillis();
  int64_t timeout_ms = expiry_ms_ - now_ms;
  if (expiry_ms_ < now_ms) {
    entries_.clear();
    names_.clear();
    int64_t ttl_ms = 0;
    refill_(directory_id_, &entries_, &ttl_ms, &names_);
    expiry_ms_ = now_ms + ttl_ms;
    timeout_ms = ttl_ms;
  }
  *readdir_completed = false;
  const int64_t count = static_cast<int64_t>(entries_.size());
  if (offset >= count) {
    *readdir_completed = true;
    return;
  }
  for (int64_t index = offset; index < count; ++index) {
    if (!EmitDirectoryEntryUnmutexed(entries_[index], index, timeout_ms,
                                     timeout_ms, convert_stat, fill_helper)) {
      return;
    }
  }
  *readdir_completed = true;
}

IncrementalDirectoryHandle::IncrementalDirectoryHandle(
    std::string counting_name, file_id_t directory_id, int64_t snapshot_version,
    InodeOperations* inode_operations, bool exclude_acl)
    : DirectoryHandle(directory_id),
      counting_name_(std::move(counting_name)),
      snapshot_version_(snapshot_version),
      inode_operations_(inode_operations),
      exclude_acl_(exclude_acl) {
  VN_CHECK(inode_operations_ != nullptr &&
           inode_operations_->uses_incremental_readdir())
      << "inode_operations_->uses_incremental_readdir()";
}

IncrementalDirectoryHandle::~IncrementalDirectoryHandle() = default;

bool IncrementalDirectoryHandle::SeekUnmutexed(int64_t offset) {
  if (next_offset_ < offset) {
    sequential_calls_ = 0;
    ReaddirSeekCounters().forward_seek.Increment();
  } else if (offset < next_offset_) {
    next_offset_ = 0;
    cursor_.clear();
    sequential_calls_ = 0;
    ReaddirSeekCounters().backward_seek.Increment();
  }
  if (next_offset_ != 0 && cursor_.empty()) return false;
  if (offset == next_offset_) {
    if (sequential_calls_ > 1) {
      inode_operations_->PrefetchReadDir(
          snapshot_version_, directory_id_,
          StatExclusions{false, true, exclude_acl_}, cursor_);
    } else {
      ++sequential_calls_;
    }
  }
  return true;
}

void IncrementalDirectoryHandle::FillBuffer(
    const ConvertStatFunction& convert_stat, int64_t offset,
    const FillHelperFunction& fill_helper, bool add_dot_dot,
    bool* readdir_completed) {
  CheckFillArguments(convert_stat, offset, fill_helper);
  MutexLock lock(&mutex_);
  *readdir_completed = false;
  if (!SeekUnmutexed(offset)) {
    *readdir_completed = true;
    return;
  }
  if (!counting_name_.empty())
    OpenFileTableStatusPage::Get()->CountReaddir(counting_name_);

  if (add_dot_dot && next_offset_ == 0) {
    if (offset < 1) {
      pbrpc::DirectoryEntry dot_dot;
      ResetToParentEntry(&dot_dot);
      if (!EmitDirectoryEntryUnmutexed(dot_dot, 0, kDotDotTimeoutMs,
                                       kDotDotTimeoutMs, convert_stat,
                                       fill_helper)) {
        return;
      }
    }
    next_offset_ = 1;
  }

  bool satisfied = false;
  while (!*readdir_completed && !satisfied) {
    // The chunk's callback runs on this thread while mutex_ is held; it
    // works on copies that are stored back after the call.
    int64_t next_offset = next_offset_;
    std::string cursor = cursor_;
    bool received = false;
    auto emit = [this, &convert_stat, &fill_helper](
                    const pbrpc::DirectoryEntry& entry, int64_t at,
                    int64_t first, int64_t second) NO_THREAD_SAFETY_ANALYSIS {
      return EmitDirectoryEntryUnmutexed(entry, at, first, second, convert_stat,
                                         fill_helper);
    };
    inode_operations_->ReadDirIncremental(
        snapshot_version_, directory_id_,
        StatExclusions{false, true, exclude_acl_}, false, cursor_, 0,
        [&](const pbrpc::DirectoryEntry& entry, int64_t name_validity_ms,
            int64_t attr_validity_ms, bool last, const std::string& next) {
          received = true;
          if (next_offset < offset) {
            ++next_offset;  // skipped ahead: not handed out
          } else if (!emit(entry, next_offset, name_validity_ms,
                           attr_validity_ms)) {
            satisfied = true;
            cursor = entry.name();
            return false;
          } else {
            ++next_offset;
          }
          if (last) cursor = next;
          return true;
        });
    const bool advanced = cursor != cursor_ || satisfied;
    next_offset_ = next_offset;
    cursor_ = cursor;
    if (!received || (!satisfied && cursor_.empty())) {
      *readdir_completed = true;
    } else if (!advanced) {
      // A service whose cursor does not move would have the reader list
      // the same chunk for ever.
      VN_LOG(kLogWarning)
          << "Directory " << directory_id_.value() << " of " << counting_name_
          << " did not advance its listing cursor; listing ends here";
      cursor_.clear();
      *readdir_completed = true;
    }
  }
  VN_CHECK(*readdir_completed || satisfied)
      << "readdir_completed || filler_is_satisfied";
}

}  // namespace varnelo
