// Copyright the libvarnelo authors.

#include "cache/common/read_result.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>
#include <utility>

#include "base/log.h"
#include "net/buffer_pool.h"
#include "net/memory_bandwidth_monitor.h"

namespace varnelo {
namespace {

int64_t CheckedSize(int64_t size) {
  VN_CHECK(size >= 0) << size;
  return size;
}

}  // namespace

// ---------------------------------------------------------------- view ---

ReadResultView::ReadResultView(ReadResultCollector* collector, int64_t offset,
                               int64_t size)
    : collector_(collector), offset_(offset), size_(size) {
  VN_CHECK(collector != nullptr);
  VN_CHECK(offset >= 0) << offset;
  VN_CHECK(size >= 0) << size;
  VN_CHECK(offset + size <= collector->size())
      << offset << " + " << size << " <= " << collector->size();
}

ReadResultView::ReadResultView(const ReadResultView* other, int64_t offset,
                               int64_t size)
    : collector_(other->collector_),
      offset_(other->offset_ + offset),
      size_(size) {
  VN_CHECK(collector_ != nullptr);
  VN_CHECK(offset >= 0) << offset;
  VN_CHECK(size >= 0) << size;
  VN_CHECK(offset + size <= other->size())
      << offset << " + " << size << " <= " << other->size();
  VN_CHECK(offset_ + size <= collector_->size())
      << offset_ << " + " << size << " <= " << collector_->size();
}

void ReadResultView::CheckRange(int64_t offset, int64_t size) const {
  VN_CHECK(collector_ != nullptr);
  VN_CHECK(offset >= 0) << offset << " + " << size << " <= " << size_;
  VN_CHECK(size >= 0) << offset << " + " << size << " <= " << size_;
  VN_CHECK(offset + size <= size_)
      << offset << " + " << size << " <= " << size_;
}

void ReadResultView::Add(int64_t offset, const BufferView& buffer) {
  CheckRange(offset, buffer.size());
  collector_->Add(offset_ + offset, buffer);
}

void ReadResultView::AddRangeOfByte(int64_t offset, int64_t size, int byte) {
  CheckRange(offset, size);
  collector_->AddRangeOfByte(offset_ + offset, size, byte);
}

void ReadResultView::AddZeroRange(int64_t offset, int64_t size) {
  AddRangeOfByte(offset, size, 0);
}

BufferView ReadResultView::AllocateOrGetRange(int64_t offset, int64_t size) {
  CheckRange(offset, size);
  return collector_->AllocateOrGetRange(offset_ + offset, size);
}

void ReadResultView::MemsetRangeForDebugIfBufferBacked(int64_t offset,
                                                       int64_t size, int byte) {
  CheckRange(offset, size);
  collector_->MemsetRangeForDebugIfBufferBacked(offset_ + offset, size, byte);
}

void ReadResultView::Clear() {
  VN_CHECK(collector_ != nullptr);
  collector_->Clear();
}

// ----------------------------------------------------------- collector ---

ReadResultCollector::ReadResultCollector(int64_t size, char* target,
                                         FillMode fill_mode)
    : size_(CheckedSize(size)),
      target_(target),
      fill_mode_(fill_mode),
      root_view_(this, 0, size) {}

ReadResultCollector::~ReadResultCollector() {
  Clear();
  DropKeptRanges();
}

void ReadResultCollector::PushKeptRange(int64_t offset, int64_t size, int byte,
                                        bool is_fill) {
  // The number is taken before the range is published: of two deliveries
  // over the same bytes, which the caller orders, the later one is newer.
  const int64_t sequence =
      kept_sequence_.fetch_add(1, std::memory_order_seq_cst);
  auto* item = new KeptRange{offset, size, byte, is_fill, sequence, nullptr};
  KeptRange* previous = kept_head_.exchange(item, std::memory_order_seq_cst);
  item->next = previous;
}

void ReadResultCollector::DropKeptRanges() {
  KeptRange* item = kept_head_.exchange(nullptr, std::memory_order_seq_cst);
  while (item != nullptr) {
    KeptRange* next = item->next;
    delete item;
    item = next;
  }
}

void ReadResultCollector::Finish(int64_t returned) {
  if (!KeepsFills()) return;
  const int64_t limit = std::clamp<int64_t>(returned, 0, size_);
  std::vector<const KeptRange*> fills;
  std::vector<const KeptRange*> data;
  for (const KeptRange* item = kept_head_.load(std::memory_order_acquire);
       item != nullptr; item = item->next) {
    if (item->offset >= limit) continue;
    (item->is_fill ? fills : data).push_back(item);
  }
  // Oldest fill first, so that a newer fill overwrites an older one; data
  // delivered after a fill stays over it.
  auto older = [](const KeptRange* a, const KeptRange* b) {
    return a->sequence < b->sequence;
  };
  std::sort(fills.begin(), fills.end(), older);
  std::sort(data.begin(), data.end(),
            [](const KeptRange* a, const KeptRange* b) {
              return a->offset < b->offset;
            });
  for (const KeptRange* fill : fills) {
    int64_t position = fill->offset;
    const int64_t end = std::min(fill->offset + fill->size, limit);
    auto write_up_to = [&](int64_t until) {
      if (until <= position) return;
      MemoryBandwidthMonitor::Get()->AddWrittenBytes(until - position);
      std::memset(target_ + position, fill->byte, until - position);
    };
    for (const KeptRange* piece : data) {
      if (position >= end) break;
      if (piece->sequence < fill->sequence) continue;
      const int64_t piece_end = piece->offset + piece->size;
      if (piece_end <= position || piece->offset >= end) continue;
      write_up_to(piece->offset);
      position = std::max(position, piece_end);
    }
    write_up_to(end);
  }
  DropKeptRanges();
}

void ReadResultCollector::PushItem(int64_t offset, BufferView buffer) {
  auto* item = new ListItem{offset, std::move(buffer), nullptr, -1};
  // One exchange publishes the item; `next` is written afterwards, which
  // is why nothing may walk the list while deliveries are in flight.
  ListItem* previous = list_head_.exchange(item, std::memory_order_seq_cst);
  item->next = previous;
}

void ReadResultCollector::Add(int64_t offset, BufferView buffer) {
  VN_CHECK(offset >= 0) << offset;
  VN_CHECK(offset + buffer.size() <= size_)
      << offset << " + " << buffer.size() << " <= " << size_;
  if (buffer.empty()) return;
  VN_CHECK(buffer.HasBuffer());

  if (target_ == nullptr) {
    if (buffer.HasPlainCopyOperations()) {
      PushItem(offset, std::move(buffer));
      return;
    }
    // The stored bytes are not the data (ciphertext): keep a plain copy.
    BufferView plain = GetBufferPool()->AllocateView(buffer.size());
    buffer.CopyOut(Range(0, buffer.size()), plain.memory());
    PushItem(offset, std::move(plain));
    return;
  }

  if (KeepsFills() && fill_kept_.load(std::memory_order_acquire)) {
    PushKeptRange(offset, buffer.size(), 0, /*is_fill=*/false);
  }
  char* const destination = target_ + offset;
  if (buffer.memory() == destination) return;  // received in place
  const char* source = buffer.memory();
  VN_CHECK(destination + buffer.size() <= source ||
           source + buffer.size() <= destination)
      << "Buffer to add overlaps with target";
  buffer.CopyOut(Range(0, buffer.size()), destination);
}

void ReadResultCollector::AddRangeOfByte(int64_t offset, int64_t size,
                                         int byte) {
  VN_CHECK(offset >= 0) << offset;
  VN_CHECK(size >= 0) << size;
  VN_CHECK(offset + size <= size_)
      << offset << " + " << size << " <= " << size_;
  if (size == 0) return;
  if (KeepsFills()) {
    fill_kept_.store(true, std::memory_order_release);
    PushKeptRange(offset, size, byte, /*is_fill=*/true);
    return;
  }
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(size);
  if (target_ != nullptr) {
    std::memset(target_ + offset, byte, size);
    return;
  }
  BufferView piece = GetBufferPool()->AllocateView(size);
  std::memset(piece.memory(), byte, size);
  PushItem(offset, std::move(piece));
}

BufferView ReadResultCollector::AllocateOrGetRange(int64_t offset,
                                                   int64_t size) {
  VN_CHECK(offset >= 0) << offset;
  VN_CHECK(size >= 0) << size;
  VN_CHECK(offset + size <= size_)
      << offset << " + " << size << " <= " << size_;
  if (target_ != nullptr) {
    return GetBufferPool()->ForceWrap(target_ + offset, size);
  }
  return GetBufferPool()->AllocateView(size);
}

void ReadResultCollector::MemsetRangeForDebugIfBufferBacked(int64_t offset,
                                                            int64_t size,
                                                            int byte) {
  VN_CHECK(offset >= 0) << offset;
  VN_CHECK(size >= 0) << size;
  VN_CHECK(offset + size <= size_)
      << offset << " + " << size << " <= " << size_;
  if (target_ == nullptr || size == 0) return;
  MemoryBandwidthMonitor::Get()->AddWrittenBytes(size);
  std::memset(target_ + offset, byte, size);
}

void ReadResultCollector::Clear() {
  ListItem* item = list_head_.load(std::memory_order_acquire);
  while (item != nullptr) {
    ListItem* next = item->next;
    delete item;
    item = next;
  }
  list_head_.exchange(nullptr, std::memory_order_seq_cst);
}

std::vector<iovec> ReadResultCollector::ToIovecs(int32_t limit) const {
  std::vector<iovec> result;
  if (size_ == 0) return result;
  if (target_ != nullptr) {
    result.push_back(iovec{target_, static_cast<size_t>(size_)});
    return result;
  }

  const ListItem* head = list_head_.load(std::memory_order_acquire);
  VN_CHECK(head != nullptr)
      << "No list items in ReadResultCollector of size greater than 0";
  // Pieces delivered in ascending, contiguous order (the common case)
  // convert in one pass.
  int64_t count = 0;
  bool sorted = head->end() == size_;
  for (const ListItem* item = head; item != nullptr; item = item->next) {
    ++count;
    if (item->next != nullptr) {
      sorted = sorted && item->offset == item->next->end();
    } else {
      sorted = sorted && item->offset == 0;
    }
  }
  result =
      sorted ? ConvertAlreadySortedList(count) : ConvertArbitraryList(count);

  // The limit counts as an unsigned number, so a negative one cuts nothing.
  const uint64_t budget = static_cast<uint64_t>(static_cast<int64_t>(limit));
  uint64_t used = 0;
  for (iovec& entry : result) {
    const uint64_t left = budget - std::min(used, budget);
    entry.iov_len = std::min<uint64_t>(entry.iov_len, left);
    used += entry.iov_len;
  }
  return result;
}

std::vector<iovec> ReadResultCollector::ConvertAlreadySortedList(
    int64_t count) const {
  std::vector<iovec> result(count);
  int64_t position = count - 1;
  for (const ListItem* item = list_head_.load(std::memory_order_acquire);
       item != nullptr; item = item->next) {
    result[position] =
        iovec{item->buffer.memory(), static_cast<size_t>(item->buffer.size())};
    --position;
  }
  VN_CHECK(position == -1) << position;
  return result;
}

std::vector<iovec> ReadResultCollector::ConvertArbitraryList(
    int64_t count) const {
  // Number the pieces by age (newest highest) and sort them by start.
  std::vector<ListItem*> items_by_start;
  items_by_start.reserve(count);
  int32_t priority = static_cast<int32_t>(count);
  for (ListItem* item = list_head_.load(std::memory_order_acquire);
       item != nullptr; item = item->next) {
    item->priority = priority--;
    items_by_start.push_back(item);
  }
  VN_CHECK(priority == 0) << priority;
  std::sort(items_by_start.begin(), items_by_start.end(),
            [](const ListItem* a, const ListItem* b) {
              return a->offset < b->offset;
            });

  auto next_start = items_by_start.begin();
  VN_CHECK((*next_start)->offset == 0)
      << "Uninitialized output range at beginning of collector: (0, "
      << (*next_start)->offset << ")";

  auto lower_priority = [](const ListItem* a, const ListItem* b) {
    return a->priority < b->priority;
  };
  std::priority_queue<ListItem*, std::vector<ListItem*>,
                      decltype(lower_priority)>
      active_items(lower_priority);
  active_items.push(*next_start);
  ++next_start;
  int64_t current_range_start = 0;

  std::vector<iovec> result;
  auto emit = [&result](const ListItem* item, int64_t from, int64_t to) {
    result.push_back(iovec{item->buffer.memory() + (from - item->offset),
                           static_cast<size_t>(to - from)});
  };

  while (!active_items.empty()) {
    ListItem* top = active_items.top();
    const int64_t top_end = top->end();
    const int64_t next_offset = next_start == items_by_start.end()
                                    ? std::numeric_limits<int64_t>::max()
                                    : (*next_start)->offset;
    if (top_end < next_offset) {
      VN_CHECK(current_range_start <= top_end)
          << current_range_start << " <= " << top_end;
      if (top_end > current_range_start) {
        emit(top, current_range_start, top_end);
      }
      while (!active_items.empty() && active_items.top()->end() <= top_end) {
        active_items.pop();
      }
      if (active_items.empty()) {
        VN_CHECK(next_start == items_by_start.end())
            << "Uninitialized output range between initialized data: ("
            << top_end << ", " << next_offset << ")";
        VN_CHECK(top_end == size_)
            << "Uninitialized output range at end of collector: (" << top_end
            << ", " << size_ << ")";
        break;
      }
      current_range_start = top_end;
    } else {
      ListItem* item = *next_start;
      VN_CHECK(current_range_start <= item->offset)
          << current_range_start << " <= " << item->offset;
      active_items.push(item);
      ++next_start;
      if (active_items.top() == item) {
        // A newer piece begins inside the older one: the older one's part
        // up to here is final.
        emit(top, current_range_start, item->offset);
        current_range_start = item->offset;
      }
    }
  }
  return result;
}

}  // namespace varnelo
