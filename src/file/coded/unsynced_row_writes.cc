// Copyright the libvarnelo authors.

#include "file/coded/unsynced_row_writes.h"

#include <iterator>
#include <utility>

namespace varnelo {

UnsyncedRowWrites::UnsyncedRowWrites(int64_t max_bytes)
    : max_bytes_(max_bytes) {}

void UnsyncedRowWrites::Add(int64_t row, int64_t offset, const char* data,
                            int64_t size) {
  if (size <= 0) return;
  MutexLock lock(&mutex_);
  const auto [it, created] = rows_.try_emplace(row);
  Row& entry = it->second;
  // A row's first write has no place in the orders yet (key 0 is none).
  const int64_t previous = created ? 0 : entry.last_write;
  entry.last_write = ++writes_;
  MoveInOrder(&by_last_write_, previous, entry.last_write, row);
  if (!entry.complete) return;
  MoveInOrder(&complete_by_last_write_, previous, entry.last_write, row);
  CutUnmutexed(&entry, offset, offset + size);
  InsertPieceUnmutexed(&entry, offset, data, static_cast<size_t>(size));
  entry.bytes += size;
  bytes_ += size;
  BoundUnmutexed(row);
}

void UnsyncedRowWrites::MoveInOrder(std::map<int64_t, int64_t>* order,
                                    int64_t from, int64_t to, int64_t row) {
  auto node = order->extract(from);
  if (node.empty()) {
    order->emplace(to, row);
    return;
  }
  node.key() = to;
  order->insert(std::move(node));
}

void UnsyncedRowWrites::InsertPieceUnmutexed(Row* row, int64_t offset,
                                             const char* data, size_t size) {
  // A spare much larger than the write would keep memory the bound does
  // not count.
  const size_t capacity =
      spare_pieces_.empty() ? 0 : spare_pieces_.back().mapped().capacity();
  if (capacity >= size && capacity <= 2 * size + kSmallPiece) {
    PieceMap::node_type node = std::move(spare_pieces_.back());
    spare_pieces_.pop_back();
    spare_bytes_ -= static_cast<int64_t>(node.mapped().capacity());
    node.key() = offset;
    node.mapped().assign(data, size);
    row->pieces.insert(std::move(node));
    return;
  }
  row->pieces.emplace(offset, std::string(data, size));
}

UnsyncedRowWrites::PieceMap::iterator UnsyncedRowWrites::ErasePieceUnmutexed(
    Row* row, PieceMap::iterator it) {
  const auto next = std::next(it);
  PieceMap::node_type node = row->pieces.extract(it);
  const int64_t capacity = static_cast<int64_t>(node.mapped().capacity());
  if (spare_bytes_ + capacity <= kSpareBytes) {
    spare_bytes_ += capacity;
    spare_pieces_.push_back(std::move(node));
  }
  return next;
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
    row->bytes -= stop - start;
    bytes_ -= stop - start;
    if (start >= begin && stop <= end) {
      it = ErasePieceUnmutexed(row, it);
      continue;
    }
    std::string bytes = std::move(it->second);
    it = row->pieces.erase(it);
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
  if (row->complete) complete_by_last_write_.erase(row->last_write);
  bytes_ -= row->bytes;
  row->bytes = 0;
  for (auto it = row->pieces.begin(); it != row->pieces.end();) {
    it = ErasePieceUnmutexed(row, it);
  }
  row->complete = false;
}

void UnsyncedRowWrites::BoundUnmutexed(int64_t written) {
  // `written` is the newest complete row: any other lies before it.
  while (bytes_ > max_bytes_) {
    auto oldest = complete_by_last_write_.begin();
    if (oldest->second == written &&
        std::next(oldest) != complete_by_last_write_.end()) {
      oldest = std::next(oldest);
    }
    DropUnmutexed(&rows_.at(oldest->second));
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

std::vector<UnsyncedRowWrites::Piece> UnsyncedRowWrites::Pieces(
    int64_t row) const {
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
  // The rows last written up to the mark are the front of the order.
  auto it = by_last_write_.begin();
  for (; it != by_last_write_.end() && it->first <= mark; ++it) {
    const auto row = rows_.find(it->second);
    bytes_ -= row->second.bytes;
    complete_by_last_write_.erase(it->first);
    for (auto piece = row->second.pieces.begin();
         piece != row->second.pieces.end();) {
      piece = ErasePieceUnmutexed(&row->second, piece);
    }
    rows_.erase(row);
  }
  by_last_write_.erase(by_last_write_.begin(), it);
}

int64_t UnsyncedRowWrites::bytes() const {
  MutexLock lock(&mutex_);
  return bytes_;
}

}  // namespace varnelo
