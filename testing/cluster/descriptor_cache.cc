// Copyright the libvarnelo authors.

#include "descriptor_cache.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace varnelo::cluster {

DescriptorCache::DescriptorCache(size_t capacity)
    : capacity_(capacity > 0 ? capacity : 1) {}

std::shared_ptr<const ObjectFiles> DescriptorCache::Get(
    const std::string& table_path, const std::string& data_path, bool create) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const Entry* entry = FindUnmutexed(table_path)) {
      uses_.splice(uses_.begin(), uses_, entry->use);
      return entry->files;
    }
  }
  // Opened without the mutex; should another thread open them meanwhile,
  // the first entry stays and these close.
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  const int table = open(table_path.c_str(), flags, 0644);
  if (table < 0 && (create || errno != ENOENT)) {
    DiskFailure("cannot open", table_path);
  }
  if (table < 0) {
    return nullptr;
  }
  const int data = open(data_path.c_str(), flags, 0644);
  const int data_errno = errno;
  auto files = std::make_shared<const ObjectFiles>(table, data);
  if (data < 0 && (create || data_errno != ENOENT)) {
    DiskFailure("cannot open", data_path);
  }
  if (data < 0) {
    // A table without data reads as holes; not kept, so that a write-out
    // makes the data file.
    return files;
  }
  return Keep(table_path, std::move(files));
}

std::shared_ptr<const ObjectFiles> DescriptorCache::GetFile(
    const std::string& path, bool create) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const Entry* entry = FindUnmutexed(path)) {
      uses_.splice(uses_.begin(), uses_, entry->use);
      return entry->files;
    }
  }
  const int fd =
      open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0 && (create || errno != ENOENT)) {
    DiskFailure("cannot open", path);
  }
  if (fd < 0) {
    return nullptr;
  }
  return Keep(path, std::make_shared<const ObjectFiles>(fd, -1));
}

std::shared_ptr<const ObjectFiles> DescriptorCache::Keep(
    const std::string& key, std::shared_ptr<const ObjectFiles> files) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto [it, added] = entries_.try_emplace(key);
  if (!added) {
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return it->second.files;
  }
  uses_.push_front(key);
  it->second = {std::move(files), uses_.begin()};
  by_path_.emplace(it->first, it);
  std::shared_ptr<const ObjectFiles> answer = it->second.files;
  while (entries_.size() > capacity_) {
    EraseUnmutexed(by_path_.find(uses_.back())->second);
  }
  return answer;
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

void DescriptorCache::ForgetObject(const std::string& table_path) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = by_path_.find(table_path);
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
