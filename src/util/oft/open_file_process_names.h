// Copyright the libvarnelo authors.
//
// The open-file table names the processes it has seen recently after their
// program and, when they run inside a batch job, after the job:
// "/slurm:<id>:<name>/<program>", "/pbs:..." or "/varnelo:...".
//
// LruCache is the bounded map of recently active pids to display names.
// Thread-safety: every LruCache operation takes mu_ for its whole body;
// WithLock lets a caller run several steps under one hold.

#ifndef VARNELO_UTIL_OFT_OPEN_FILE_PROCESS_NAMES_H_
#define VARNELO_UTIL_OFT_OPEN_FILE_PROCESS_NAMES_H_

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "threads/mutex.h"
#include "base/log.h"

namespace varnelo {

template <typename K, typename V>
class LruCache {
 public:
  explicit LruCache(int64_t capacity) : capacity_(capacity) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Copies the value of a present key into *value and makes it the most
  // recently used entry; leaves *value untouched otherwise.
  void Lookup(const K& key, V* value) {
    MutexLock lock(&mu_);
    LookupUnmutexed(key, value);
  }

  // Makes a present key the most recently used or enters it with value.
  // Returns true when the key was present.
  bool TouchOrInsert(const K& key, const V& value) {
    MutexLock lock(&mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_.splice(entries_.begin(), entries_, it->second);
      return true;
    }
    UpdateUnmutexed(key, value);
    return false;
  }

  // Stores value under key (present or not) as the most recently used.
  void Store(const K& key, const V& value) {
    MutexLock lock(&mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = value;
      entries_.splice(entries_.begin(), entries_, it->second);
      return;
    }
    UpdateUnmutexed(key, value);
  }

  void Erase(const K& key) {
    MutexLock lock(&mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    entries_.erase(it->second);
    index_.erase(it);
  }

  std::vector<K> Keys() {
    MutexLock lock(&mu_);
    std::vector<K> keys;
    keys.reserve(index_.size());
    for (const auto& entry : index_) keys.push_back(entry.first);
    return keys;
  }

  size_t size() {
    MutexLock lock(&mu_);
    return index_.size();
  }

 private:
  using Entry = std::pair<K, V>;

  void LookupUnmutexed(const K& key, V* value) {
    VN_CHECK(value != nullptr);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    *value = it->second->second;
    entries_.splice(entries_.begin(), entries_, it->second);
  }

  // key must be absent.
  void UpdateUnmutexed(const K& key, const V& value) {
    entries_.emplace_front(key, value);
    index_[key] = entries_.begin();
    if (static_cast<int64_t>(index_.size()) > capacity_) EraseLruUnmutexed();
  }

  void EraseLruUnmutexed() {
    VN_CHECK(!entries_.empty());
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }

  const int64_t capacity_;
  Mutex mu_;
  // Most recently used first.
  std::list<Entry> entries_;
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

// The job variables read from a process's environment, in order.
const std::vector<std::string>& JobVariableNames();

// The display name of a process from its program name and the values of
// JobVariableNames() (empty values for unset variables; any other count
// of values leaves the program name alone).
std::string JobQualifiedName(const std::string& program,
                             const std::vector<std::string>& job_values);

// The program name of pid (the first word of its command line, after its
// last "/"), qualified by its job when job_aggregation is set; empty when
// the process is gone.
std::string ResolveProcessDisplayName(int pid, bool job_aggregation);

}  // namespace varnelo

#endif  // VARNELO_UTIL_OFT_OPEN_FILE_PROCESS_NAMES_H_
