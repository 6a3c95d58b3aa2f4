// Copyright the libvarnelo authors.
//
// The destination of one read. A ReadResultCollector stands for the whole
// byte range of a read; every layer below it delivers its share through a
// ReadResultView, a window onto the collector at an offset.
//
// A collector works in one of two modes, fixed at construction:
// - buffer-backed (the caller gave memory): every piece lands in that
//   memory at its place at once, or is already there (AllocateOrGetRange
//   hands out the caller's memory itself); no pieces are kept;
// - piece-collecting (no memory): pieces are kept as BufferViews sharing
//   their pool buffers, in a lock-free stack, and ToIovecs turns them into
//   a scatter list covering the range exactly, the newest piece winning
//   where pieces overlap.
//
// The usual delivery: AllocateOrGetRange(offset, n), copy the bytes into
// the returned view (through its operations, which may decrypt), then Add
// that view at the same offset.
//
// Fills (AddRangeOfByte, AddZeroRange) stand for bytes without stored
// data: holes, and everything past the end of the file, which the layers
// below fill up to the size of the request. A buffer-backed collector of
// the FillMode kUpToResult keeps them instead of writing them, and
// Finish(n) writes those below the n bytes that the read returned, so a
// read into a caller's large buffer touches only what it returns. Until
// Finish, the caller's memory holds the data but not the fills.
//
// Ranges and offsets are internal invariants (VN_CHECK): callers check
// what a peer sent before they deliver it. An uncovered byte in a
// piece-collecting collector ends the process at conversion rather than
// reaching the caller as garbage.
//
// Thread-safety: Add, AddRangeOfByte and AllocateOrGetRange (of the
// collector or any view) may run on many threads at once without a lock;
// in buffer-backed mode concurrent deliveries must write disjoint ranges.
// ToIovecs, Clear, Finish and destruction walk the pieces or kept fills
// and may run only after every delivery has finished and become visible
// to the calling thread (the read's completion or join provides that). Which of
// two overlapping pieces wins is the order in which their Adds took effect.

#ifndef VARNELO_CACHE_COMMON_READ_RESULT_H_
#define VARNELO_CACHE_COMMON_READ_RESULT_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "net/buffer_view.h"

namespace varnelo {

class ReadResultCollector;

// A window {collector, offset, size} onto a collector; a plain value that
// does not own the collector, which must outlive it. Offsets of its
// operations are relative to the window and must lie inside it.
class ReadResultView {
 public:
  // Requires collector != nullptr, offset >= 0, size >= 0 and
  // offset + size <= collector->size().
  ReadResultView(ReadResultCollector* collector, int64_t offset, int64_t size);
  // A window of `other` at `offset` (relative to `other`) of `size` bytes.
  ReadResultView(const ReadResultView* other, int64_t offset, int64_t size);
  ReadResultView(const ReadResultView& other, int64_t offset, int64_t size)
      : ReadResultView(&other, offset, size) {}

  ReadResultView(const ReadResultView&) = default;
  ReadResultView& operator=(const ReadResultView&) = default;

  int64_t size() const { return size_; }
  int64_t GetSize() const { return size_; }
  // Where the window begins within the collector.
  int64_t offset() const { return offset_; }
  ReadResultCollector* collector() const { return collector_; }

  // Delivers a copy (one more reference) of `buffer` at `offset`.
  void Add(int64_t offset, const BufferView& buffer);
  void AddRangeOfByte(int64_t offset, int64_t size, int byte);
  // Zeros for a range without stored data (beyond what a service sent).
  void AddZeroRange(int64_t offset, int64_t size);
  BufferView AllocateOrGetRange(int64_t offset, int64_t size);
  void MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size,
                                         int byte);
  // Drops every piece of the whole collector (not only this window), as a
  // reader does that fails after it delivered part of its data.
  void Clear();
  void DiscardPieces() { Clear(); }

 private:
  void CheckRange(int64_t offset, int64_t size) const;

  ReadResultCollector* collector_;
  int64_t offset_;
  int64_t size_;
};

class ReadResultCollector {
 public:
  // When a buffer-backed collector writes its fills into the target.
  enum class FillMode {
    kImmediate,   // at delivery, over the whole range asked for
    kUpToResult,  // at Finish, below the returned length only
  };

  // `target` (may be null) is the caller's memory of `size` bytes, not
  // owned; it must outlive the collector. Requires size >= 0. `fill_mode`
  // matters only when buffer-backed.
  ReadResultCollector(int64_t size, char* target,
                      FillMode fill_mode = FillMode::kImmediate);
  ~ReadResultCollector();

  ReadResultCollector(const ReadResultCollector&) = delete;
  ReadResultCollector& operator=(const ReadResultCollector&) = delete;

  // The window over the whole range, handed to the first reader.
  ReadResultView* root_view() { return &root_view_; }
  ReadResultView* GetView() { return &root_view_; }
  int64_t size() const { return size_; }
  bool is_buffer_backed() const { return target_ != nullptr; }

  // Delivers a piece; an empty view is ignored. Buffer-backed: the bytes
  // are copied (through the view's operations) to target + offset unless
  // the view already is that memory; a view that overlaps the target range
  // elsewhere is a programming error. Piece-collecting: a plain view is
  // kept as it is; other views (encrypting, decrypting) are copied out
  // into a fresh plain pool buffer first.
  void Add(int64_t offset, BufferView buffer);
  // Delivers `size` bytes of value `byte`.
  void AddRangeOfByte(int64_t offset, int64_t size, int byte);
  // Memory for a reader to fill: the caller's memory (buffer-backed) or a
  // new pool buffer. Records nothing; only Add delivers.
  BufferView AllocateOrGetRange(int64_t offset, int64_t size);
  // Buffer-backed only: fills the target range with `byte`.
  void MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size,
                                         int byte);

  // The data as a scatter list over [0, size()): one entry over the
  // caller's memory when buffer-backed (no limit applied), else the
  // pieces, newest winning, ascending and contiguous. Each entry's length
  // is cut so that the lengths sum to at most `limit` (entries cut to 0
  // stay); a negative limit cuts nothing. The entries point into the
  // pieces and are valid until Clear or destruction.
  std::vector<iovec> ToIovecs(int32_t limit) const;

  // Frees every piece; the caller's memory is never touched. Kept fills
  // stay, as they would in the caller's memory.
  void Clear();

  // kUpToResult: writes the kept fills into the target where they lie
  // below `returned` (clamped to [0, size()]) and no data delivered after
  // them covers them, then drops them; nothing beyond `returned` is
  // touched. Call it once, after every delivery finished, with the
  // read's result (a negative result writes nothing). A no-op in the
  // other modes.
  void Finish(int64_t returned);

 private:
  struct ListItem {
    int64_t offset;
    BufferView buffer;
    ListItem* next;
    // Numbered only while converting: newest = item count, oldest = 1.
    int32_t priority;
    int64_t end() const { return offset + buffer.size(); }
  };

  // A fill kept until Finish, or (is_fill false) the range of a data
  // delivery made after a fill was kept, which wins over older fills.
  struct KeptRange {
    int64_t offset;
    int64_t size;
    int byte;
    bool is_fill;
    // Order of delivery: the larger is the newer.
    int64_t sequence;
    KeptRange* next;
  };

  void PushItem(int64_t offset, BufferView buffer);
  bool KeepsFills() const {
    return target_ != nullptr && fill_mode_ == FillMode::kUpToResult;
  }
  void PushKeptRange(int64_t offset, int64_t size, int byte, bool is_fill);
  void DropKeptRanges();
  std::vector<iovec> ConvertAlreadySortedList(int64_t count) const;
  std::vector<iovec> ConvertArbitraryList(int64_t count) const;

  const int64_t size_;
  char* const target_;
  const FillMode fill_mode_;
  // The newest piece; always null when buffer-backed.
  std::atomic<ListItem*> list_head_{nullptr};
  // The newest kept range; always null unless KeepsFills().
  std::atomic<KeptRange*> kept_head_{nullptr};
  // Numbers the kept ranges; a data delivery is kept only once a fill
  // was (an older one never matters).
  std::atomic<int64_t> kept_sequence_{0};
  std::atomic<bool> fill_kept_{false};
  ReadResultView root_view_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_READ_RESULT_H_
