// Copyright the libvarnelo authors.

#include "cache/unsynced_write_copies.h"

#include <iterator>
#include <utility>

#include "base/log.h"

namespace varnelo {

UnsyncedWriteCopies::UnsyncedWriteCopies(int64_t object_size)
    : object_size_(object_size) {
  VN_CHECK(object_size > 0) << object_size;
}

void UnsyncedWriteCopies::Add(int64_t object_no, Range range, const char* data,
                              int64_t max_bytes) {
  if (range.size() <= 0) return;
  MutexLock lock(&mutex_);
  const int64_t write = ++writes_;
  const int64_t begin = object_no * object_size_ + range.Begin();
  CutUnmutexed(begin, begin + range.size());
  // While the copies are incomplete no sync sends them, and the sync that
  // makes them complete again forgets every write before it: this one is
  // not kept either.
  if (dropped_at_ != 0 || bytes_ + range.size() > max_bytes) {
    DropUnmutexed();
    dropped_at_ = write;
    return;
  }
  const size_t size = static_cast<size_t>(range.size());
  Copy copy;
  copy.bytes =
      data != nullptr ? std::string(data, size) : std::string(size, '\0');
  copy.write = write;
  copies_.emplace(begin, std::move(copy));
  bytes_ += range.size();
}

void UnsyncedWriteCopies::Drop() {
  MutexLock lock(&mutex_);
  DropUnmutexed();
  dropped_at_ = ++writes_;
}

void UnsyncedWriteCopies::Synced(int64_t object_no, Range range) {
  if (range.size() <= 0) return;
  MutexLock lock(&mutex_);
  const int64_t begin = object_no * object_size_ + range.Begin();
  CutUnmutexed(begin, begin + range.size());
}

void UnsyncedWriteCopies::Cut(int64_t size) {
  MutexLock lock(&mutex_);
  if (copies_.empty()) return;
  const Copy& last = copies_.rbegin()->second;
  const int64_t end =
      copies_.rbegin()->first + static_cast<int64_t>(last.bytes.size());
  if (end > size) CutUnmutexed(size, end);
}

bool UnsyncedWriteCopies::Complete() const {
  MutexLock lock(&mutex_);
  return dropped_at_ == 0;
}

std::vector<UnsyncedWriteCopies::Piece> UnsyncedWriteCopies::Pieces() const {
  MutexLock lock(&mutex_);
  std::vector<Piece> pieces;
  pieces.reserve(copies_.size());
  for (const auto& [offset, copy] : copies_) {
    pieces.push_back(
        Piece{offset / object_size_, offset % object_size_, copy.bytes});
  }
  return pieces;
}

int64_t UnsyncedWriteCopies::Mark() const {
  MutexLock lock(&mutex_);
  return writes_;
}

void UnsyncedWriteCopies::ForgetUpTo(int64_t mark) {
  MutexLock lock(&mutex_);
  for (auto it = copies_.begin(); it != copies_.end();) {
    if (it->second.write <= mark) {
      bytes_ -= static_cast<int64_t>(it->second.bytes.size());
      it = copies_.erase(it);
    } else {
      ++it;
    }
  }
  if (dropped_at_ <= mark) dropped_at_ = 0;
}

int64_t UnsyncedWriteCopies::bytes() const {
  MutexLock lock(&mutex_);
  return bytes_;
}

void UnsyncedWriteCopies::CutUnmutexed(int64_t begin, int64_t end) {
  auto it = copies_.upper_bound(begin);
  if (it != copies_.begin()) it = std::prev(it);
  while (it != copies_.end() && it->first < end) {
    const int64_t start = it->first;
    const int64_t stop = start + static_cast<int64_t>(it->second.bytes.size());
    if (stop <= begin) {
      ++it;
      continue;
    }
    Copy copy = std::move(it->second);
    it = copies_.erase(it);
    bytes_ -= stop - start;
    if (start < begin) {
      const size_t keep = static_cast<size_t>(begin - start);
      copies_.emplace(start, Copy{copy.bytes.substr(0, keep), copy.write});
      bytes_ += begin - start;
    }
    if (stop > end) {
      // Copies do not overlap: nothing else lies before `stop`.
      Copy tail{copy.bytes.substr(static_cast<size_t>(end - start)),
                copy.write};
      bytes_ += stop - end;
      copies_.emplace(end, std::move(tail));
      return;
    }
  }
}

void UnsyncedWriteCopies::DropUnmutexed() {
  copies_.clear();
  bytes_ = 0;
}

}  // namespace varnelo
