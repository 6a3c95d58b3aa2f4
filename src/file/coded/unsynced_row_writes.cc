// Copyright the libvarnelo authors.

#include "file/coded/unsynced_row_writes.h"

#include <iterator>
#include <utility>

namespace varnelo {

UnsyncedRowWrites::UnsyncedRowWrites(int64_t max_bytes) : max_bytes_(max_bytes) {}

void UnsyncedRowWrites::Add(int64_t row, int64_t offset, const char* data,
                            int64_t size) {
  if (size <= 0) return;
  MutexLock lock(&mutex_);
  Row& entry = rows_[row];
  entry.last_write = ++writes_;
  if (!entry.complete) return;
  CutUnmutexed(&entry, offset, offset + size);
  entry.pieces.emplace(offset, std::string(data, static_cast<size_t>(size)));
  entry.bytes += size;
  bytes_ += size;
  BoundUnmutexed(row);
}

void UnsyncedRowWrites::CutUnmutexed(Row* row, int64_t begin, int64_t end) {
  auto it = row->pieces.upper_bound(begin);
  if (it != row->pieces.begin()) it = std::prev(it);
  while (it != row->pieces.end() && it->first < end) {
    const int64_t start = it->first;
    const int64_t stop = start + static_cast<int64_t>(it->second.size());
    if (stop <= begin) {
      ++it;
      continue;
    }
    std::string bytes = std::move(it->second);
    it = row->pieces.erase(it);
    row->bytes -= static_cast<int64_t>(bytes.size());
    bytes_ -= static_cast<int64_t>(bytes.size());
    if (start < begin) {
      const size_t keep = static_cast<size_t>(begin - start);
      row->pieces.emplace(start, bytes.substr(0, keep));
      row->bytes += static_cast<int64_t>(keep);
      bytes_ += static_cast<int64_t>(keep);
    }
    if (stop > end) {
      // Pieces do not overlap: nothing else lies before `stop`.
      std::string tail = bytes.substr(static_cast<size_t>(end - start));
      row->bytes += static_cast<int64_t>(tail.size());
      bytes_ += static_cast<int64_t>(tail.size());
      row->pieces.emplace(end, std::move(tail));
      return;
    }
  }
}

void UnsyncedRowWrites::DropUnmutexed(Row* row) {
  bytes_ -= row->bytes;
  row->bytes = 0;
  row->pieces.clear();
  row->complete = false;
}

void UnsyncedRowWrites::BoundUnmutexed(int64_t written) {
  while (bytes_ > max_bytes_) {
    Row* oldest = nullptr;
    for (auto& [number, entry] : rows_) {
      if (number == written || entry.bytes == 0) continue;
      if (oldest == nullptr || entry.last_write < oldest->last_write) {
        oldest = &entry;
      }
    }
    if (oldest == nullptr) oldest = &rows_.at(written);
    DropUnmutexed(oldest);
  }
}

bool UnsyncedRowWrites::Holds(int64_t row) const {
  MutexLock lock(&mutex_);
  const auto it = rows_.find(row);
  return it != rows_.end() && it->second.complete;
}

bool UnsyncedRowWrites::HoldsAll(const std::set<int64_t>& rows) const {
  MutexLock lock(&mutex_);
  for (const int64_t row : rows) {
    const auto it = rows_.find(row);
    if (it == rows_.end() || !it->second.complete) return false;
  }
  return true;
}

bool UnsyncedRowWrites::Covers(int64_t row, int64_t begin, int64_t end) const {
  if (begin >= end) return false;
  MutexLock lock(&mutex_);
  const auto it = rows_.find(row);
  if (it == rows_.end() || !it->second.complete) return false;
  // Pieces are ascending and do not overlap: each must start where the
  // covered range ends so far.
  int64_t covered = begin;
  auto piece = it->second.pieces.upper_bound(begin);
  if (piece != it->second.pieces.begin()) piece = std::prev(piece);
  for (; piece != it->second.pieces.end() && covered < end; ++piece) {
    const int64_t stop =
        piece->first + static_cast<int64_t>(piece->second.size());
    if (stop <= covered) continue;
    if (piece->first > covered) return false;
    covered = stop;
  }
  return covered >= end;
}

std::vector<UnsyncedRowWrites::Piece> UnsyncedRowWrites::Pieces(int64_t row) const {
  MutexLock lock(&mutex_);
  std::vector<Piece> pieces;
  const auto it = rows_.find(row);
  if (it == rows_.end() || !it->second.complete) return pieces;
  for (const auto& [offset, bytes] : it->second.pieces) {
    pieces.push_back(Piece{offset, bytes});
  }
  return pieces;
}

void UnsyncedRowWrites::DropAll() {
  MutexLock lock(&mutex_);
  for (auto& [number, entry] : rows_) DropUnmutexed(&entry);
}

int64_t UnsyncedRowWrites::Mark() const {
  MutexLock lock(&mutex_);
  return writes_;
}

void UnsyncedRowWrites::ForgetUpTo(int64_t mark) {
  MutexLock lock(&mutex_);
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (it->second.last_write <= mark) {
      bytes_ -= it->second.bytes;
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
}

int64_t UnsyncedRowWrites::bytes() const {
  MutexLock lock(&mutex_);
  return bytes_;
}

}  // namespace varnelo
