// Copyright the libvarnelo authors.

#include "descriptor_cache.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>
#include <vector>

namespace varnelo::cluster {
namespace {

// The files closed at once when the process runs out of descriptors: a
// few, so that the next opens find room without each closing one first.
constexpr size_t kIdleClosedAtOnce = 16;

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// Opens the file at `path` for reading and writing, made when missing
// with `create`; -1 with errno set when it cannot be. A file that is
// there opens without O_CREAT, which would take the directory's lock for
// writing and hold up every other open in it. Reads leave its access
// time as it is where the process may ask so (it owns the file).
int OpenPath(const std::string& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOATIME;
  int fd = open(path.c_str(), flags);
  if (fd < 0 && errno == EPERM) {
    flags &= ~O_NOATIME;
    fd = open(path.c_str(), flags);
  }
  if (fd < 0 && errno == ENOENT && create) {
    fd = open(path.c_str(), flags | O_CREAT, 0644);
  }
  return fd;
}

}  // namespace

DescriptorCache::DescriptorCache(size_t capacity)
    : capacity_(capacity > 0 ? capacity : 1) {}

std::shared_ptr<const OpenFile> DescriptorCache::Get(const std::string& path,
                                                     bool create) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const Entry* entry = FindUnmutexed(path)) {
      uses_.splice(uses_.begin(), uses_, entry->use);
      return entry->file;
    }
  }
  // Opened without the mutex; should another thread open it meanwhile,
  // the first entry stays and this one closes.
  int fd = OpenPath(path, create);
  while (fd < 0 && OutOfDescriptors(errno) && CloseIdle()) {
    fd = OpenPath(path, create);
  }
  if (fd < 0 && (create || errno != ENOENT)) {
    DiskFailure("cannot open", path);
  }
  if (fd < 0) {
    return nullptr;
  }
  return Keep(path, std::make_shared<const OpenFile>(fd));
}

int DescriptorCache::OpenUnkept(const std::string& path, int flags,
                                mode_t mode) {
  int fd = open(path.c_str(), flags, mode);
  while (fd < 0 && OutOfDescriptors(errno) && CloseIdle()) {
    fd = open(path.c_str(), flags, mode);
  }
  return fd;
}

std::shared_ptr<const OpenFile> DescriptorCache::Keep(
    const std::string& key, std::shared_ptr<const OpenFile> file) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto [it, added] = entries_.try_emplace(key);
  if (!added) {
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return it->second.file;
  }
  uses_.push_front(key);
  it->second = {std::move(file), uses_.begin()};
  by_path_.emplace(it->first, it);
  std::shared_ptr<const OpenFile> answer = it->second.file;
  while (entries_.size() > capacity_) {
    const Entries::iterator last = by_path_.find(uses_.back())->second;
    if (last->second.file->used.exchange(false, std::memory_order_relaxed)) {
      // Used without Get since: its second round. Every file is spared at
      // most once, so this ends.
      uses_.splice(uses_.begin(), uses_, last->second.use);
      continue;
    }
    EraseUnmutexed(last);
  }
  return answer;
}

bool DescriptorCache::CloseIdle() {
  // Closed once the mutex is released.
  std::vector<std::shared_ptr<const OpenFile>> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // From the least recently used on; `next` is the one after `use`, so
    // that erasing `use` leaves it valid.
    for (auto next = uses_.end();
         next != uses_.begin() && closing.size() < kIdleClosedAtOnce;) {
      const auto use = std::prev(next);
      const Entries::iterator entry = by_path_.find(*use)->second;
      if (entry->second.file.use_count() != 1) {
        next = use;
        continue;
      }
      closing.push_back(std::move(entry->second.file));
      EraseUnmutexed(entry);
    }
  }
  return !closing.empty();
}

const DescriptorCache::Entry* DescriptorCache::FindUnmutexed(
    std::string_view path) const {
  const auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : &it->second->second;
}

DescriptorCache::Entries::iterator DescriptorCache::EraseUnmutexed(
    Entries::iterator entry) {
  by_path_.erase(entry->first);
  uses_.erase(entry->second.use);
  return entries_.erase(entry);
}

void DescriptorCache::Forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = by_path_.find(path);
  if (it != by_path_.end()) {
    EraseUnmutexed(it->second);
  }
}

void DescriptorCache::ForgetUnder(const std::string& directory) {
  const std::string prefix = directory + "/";
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = entries_.lower_bound(prefix);
       it != entries_.end() &&
       it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = EraseUnmutexed(it);
  }
}

size_t DescriptorCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace varnelo::cluster
