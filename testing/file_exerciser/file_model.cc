// Copyright the libvarnelo authors.

#include "file_model.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace varnelo {

FileModel::FileModel(int64_t capacity)
    : current_(capacity, 0),
      durable_(capacity, Only(0)),
      uncertain_(capacity, false),
      writer_(capacity, 0),
      exposed_(capacity, kNobody) {}

void FileModel::Write(int64_t offset, std::string_view data, bool synced,
                      int writer) {
  const int64_t end = offset + static_cast<int64_t>(data.size());
  if (offset < 0 || end > capacity())
    throw std::out_of_range("write beyond the model");
  if (writer < 0 || writer >= kMaxWriters)
    throw std::out_of_range("no such writer");
  std::copy(data.begin(), data.end(), current_.begin() + offset);
  std::fill(uncertain_.begin() + offset, uncertain_.begin() + end, false);
  std::fill(writer_.begin() + offset, writer_.begin() + end,
            static_cast<int8_t>(writer));
  std::fill(exposed_.begin() + offset, exposed_.begin() + end, kNobody);
  if (synced) {
    for (int64_t x = offset; x < end; ++x) durable_[x] = Only(current_[x]);
  } else {
    // The data service may write any unsynced block out whenever it likes
    // (a synced write to the same storage file takes all of them along),
    // so every value written since the last sync may survive a crash, not
    // only the newest.
    for (int64_t x = offset; x < end; ++x) durable_[x].set(Index(current_[x]));
    pending_.emplace_back(offset, end);
  }
  size_ = std::max(size_, end);
  min_size_ = std::max(min_size_, end);
  if (synced) durable_size_ = std::max(durable_size_, end);
}

void FileModel::Sync(int writer) {
  // No crash came between these writes and the sync: what they wrote is
  // at the data service or in the client's cache, and the sync keeps it.
  for (const auto* ranges : {&pending_, &orphaned_}) {
    for (const auto& [begin, end] : *ranges) {
      for (int64_t x = begin; x < end; ++x) durable_[x] = Only(current_[x]);
    }
  }
  // A sync succeeds after a crash only when none of this open's writes
  // that the crash took had reached the service: the client wrote them
  // back now. Another writer's sync cannot know whether that writer lost
  // a write-back of its own.
  for (int64_t x = 0; x < capacity(); ++x) {
    if (exposed_[x] != writer) continue;
    exposed_[x] = kNobody;
    if (!uncertain_[x]) continue;
    durable_[x] = Only(current_[x]);
    uncertain_[x] = false;
  }
  pending_.clear();
  orphaned_.clear();
  durable_size_ = std::max(durable_size_, min_size_);
}

void FileModel::SyncFailed(int writer) {
  for (const auto* ranges : {&pending_, &orphaned_}) {
    for (const auto& [begin, end] : *ranges) {
      for (int64_t x = begin; x < end; ++x) {
        durable_[x].set(Index(current_[x]));
        uncertain_[x] = true;
      }
    }
  }
  pending_.clear();
  orphaned_.clear();
  Unexpose(writer);
}

void FileModel::Truncate(int64_t size) {
  if (size < 0 || size > capacity())
    throw std::out_of_range("truncate beyond the model");
  if (size < size_) Cut(size);
  size_ = min_size_ = durable_size_ = size;
}

void FileModel::Crash() {
  for (const auto* ranges : {&pending_, &orphaned_}) {
    for (const auto& [begin, end] : *ranges) {
      for (int64_t x = begin; x < end; ++x) {
        durable_[x].set(Index(current_[x]));
        uncertain_[x] = true;
      }
    }
  }
  for (const auto& [begin, end] : pending_) {
    for (int64_t x = begin; x < end; ++x) exposed_[x] = writer_[x];
  }
  pending_.clear();
  orphaned_.clear();
  min_size_ = durable_size_;
}

void FileModel::Reopen(int writer) {
  orphaned_.insert(orphaned_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  Unexpose(writer);
}

void FileModel::Unexpose(int writer) {
  std::replace(exposed_.begin(), exposed_.end(), static_cast<int8_t>(writer),
               kNobody);
}

bool FileModel::AdoptSize(int64_t size) {
  if (size < min_size_ || size > size_) return false;
  if (size < size_) Cut(size);
  size_ = min_size_ = size;
  return true;
}

bool FileModel::Allows(int64_t offset, char value) const {
  return value == current_[offset] ||
         (uncertain_[offset] && durable_[offset].test(Index(value)));
}

std::string FileModel::Describe(int64_t offset) const {
  std::ostringstream text;
  text << "written " << Index(current_[offset]);
  if (uncertain_[offset]) {
    text << ", uncertain, durable";
    for (size_t v = 0; v < 256; ++v) {
      if (durable_[offset].test(v)) text << " " << v;
    }
  }
  for (const auto* ranges : {&pending_, &orphaned_}) {
    for (const auto& [begin, end] : *ranges) {
      if (begin <= offset && offset < end) {
        text << ", not synced";
        return text.str();
      }
    }
  }
  return text.str();
}

std::pair<int64_t, int64_t> FileModel::ReadCountBounds(int64_t offset,
                                                       int64_t length) const {
  return {std::clamp<int64_t>(min_size_ - offset, 0, length),
          std::clamp<int64_t>(size_ - offset, 0, length)};
}

std::string FileModel::ExplainRead(int64_t offset, int64_t length,
                                   int64_t count, const char* data) const {
  const auto [least, most] = ReadCountBounds(offset, length);
  std::ostringstream text;
  if (count < least || count > most) {
    text << "read of " << length << " bytes at " << offset << " counted "
         << count << ", the model says " << least << " to " << most;
    return text.str();
  }
  for (int64_t i = 0; i < count; ++i) {
    if (!Allows(offset + i, data[i])) {
      text << "byte " << offset + i << " of a read of " << length
           << " bytes at " << offset << " reads " << int(uint8_t(data[i]))
           << "; the model: " << Describe(offset + i);
      return text.str();
    }
  }
  return "";
}

void FileModel::Cut(int64_t offset) {
  // Nothing lies beyond size_ in any image.
  std::fill(current_.begin() + offset, current_.begin() + size_, 0);
  std::fill(durable_.begin() + offset, durable_.begin() + size_, Only(0));
  std::fill(uncertain_.begin() + offset, uncertain_.begin() + size_, false);
  std::fill(exposed_.begin() + offset, exposed_.begin() + size_, kNobody);
  for (auto* ranges : {&pending_, &orphaned_}) {
    for (auto& [begin, end] : *ranges) end = std::min(end, offset);
    std::erase_if(
        *ranges, [](const auto& range) { return range.first >= range.second; });
  }
}

}  // namespace varnelo
