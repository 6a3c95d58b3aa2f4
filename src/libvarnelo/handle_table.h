// Copyright the libvarnelo authors.
//
// HandleTable<T>: the objects behind the opaque handles that the C
// interface hands to applications. A handle is a 64-bit token, never a
// pointer: a tag that names the table, the generation of its slot and the
// slot's index. A token of another table, of a slot that has been closed
// since (its generation moved on) or one the application made up is
// refused; nothing but the table's own slots is read to find that out.
//
//   const uint64_t token = table.Insert(std::make_unique<OpenFile>());
//   if (HandleTable<OpenFile>::Ref file = table.Acquire(token)) {
//     ... use *file: it stays while `file` lives ...
//   }
//   HandleTable<OpenFile>::Ref closer = table.BeginClose(token);
//   ... waits for the calls in flight, then, after the flush:
//   std::unique_ptr<OpenFile> gone = table.FinishClose(std::move(closer));
//   // or table.AbortClose(std::move(closer)): the handle stays open.
//
// Each slot has one atomic state word: the generation (high 32 bits), an
// open bit, a closing bit and the number of references in use. Acquire
// checks a token against the word and counts itself in with one
// compare-and-swap, so that calls on a handle take no lock and contend
// only with calls on the same handle. BeginClose sets the closing bit,
// after which no Acquire succeeds, and waits until every reference taken
// before has been returned; FinishClose moves the generation on, so that
// the token is never valid again (until the 32-bit generation of the slot
// wraps; freed slots are reused oldest first).
//
// Slots live in chunks that are made as the table grows and freed only
// with the table, so that a stale token always reads a live slot.
//
// Thread-safety: every method may be called from any thread. `mutex_`
// guards the free list and the growth of the table and is taken by Insert,
// FinishClose and OpenTokens only. A slot's `close_mutex` is taken only
// while that slot has a close waiting.

#ifndef VARNELO_LIBVARNELO_HANDLE_TABLE_H_
#define VARNELO_LIBVARNELO_HANDLE_TABLE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

template <typename T>
class HandleTable {
 public:
  static constexpr int kIndexBits = 24;
  // Open handles at most at one time.
  static constexpr uint32_t kMaxSlots = uint32_t{1} << kIndexBits;
  // Never a token of any table.
  static constexpr uint64_t kNoToken = 0;

  // A reference to an open entry: the object stays (and its handle
  // cannot finish closing) while the reference lives. Empty when the
  // token did not name an open entry. Move-only.
  class Ref {
   public:
    Ref() = default;
    Ref(Ref&& other) noexcept
        : table_(other.table_), index_(other.index_), object_(other.object_) {
      other.table_ = nullptr;
      other.object_ = nullptr;
    }
    Ref& operator=(Ref&& other) noexcept {
      if (this != &other) {
        Reset();
        table_ = other.table_;
        index_ = other.index_;
        object_ = other.object_;
        other.table_ = nullptr;
        other.object_ = nullptr;
      }
      return *this;
    }
    ~Ref() { Reset(); }

    explicit operator bool() const { return object_ != nullptr; }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }

    // Returns the reference early.
    void Reset() {
      if (table_ != nullptr) table_->Release(index_);
      table_ = nullptr;
      object_ = nullptr;
    }

   private:
    friend class HandleTable;
    Ref(const HandleTable* table, uint32_t index, T* object)
        : table_(table), index_(index), object_(object) {}
    // Forgets the reference without returning it (the closer's, whose
    // count FinishClose and AbortClose settle themselves).
    void Disarm() {
      table_ = nullptr;
      object_ = nullptr;
    }

    const HandleTable* table_ = nullptr;
    uint32_t index_ = 0;
    T* object_ = nullptr;
  };

  // `tag` (not 0) goes into the top byte of every token; tables with
  // different tags never accept each other's tokens. With a tag of 0x80
  // or more no token is a canonical user-space address, so that a token
  // dereferenced by mistake faults at once.
  explicit HandleTable(uint8_t tag) : tag_(tag) {}
  ~HandleTable() {
    for (std::atomic<Slot*>& chunk : chunks_) delete[] chunk.load();
  }

  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Opens an entry owning `object` and returns its token; kNoToken when
  // kMaxSlots entries are open.
  uint64_t Insert(std::unique_ptr<T> object) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    uint32_t index;
    if (!free_.empty()) {
      index = free_.front();
      free_.pop_front();
    } else {
      index = slot_count_.load(std::memory_order_relaxed);
      if (index == kMaxSlots) return kNoToken;
      std::atomic<Slot*>& chunk = chunks_[index >> kChunkBits];
      if (chunk.load(std::memory_order_relaxed) == nullptr) {
        chunk.store(new Slot[kChunkSize], std::memory_order_release);
      }
      slot_count_.store(index + 1, std::memory_order_release);
    }
    Slot& slot = SlotAt(index);
    const uint64_t generation =
        slot.state.load(std::memory_order_relaxed) & kGenerationMask;
    slot.object = std::move(object);
    slot.state.store(generation | kOpen, std::memory_order_release);
    return TokenOf(generation, index);
  }

  // A reference to the entry of `token`, or an empty one when the token
  // names no open entry or its entry is being closed.
  Ref Acquire(uint64_t token) const {
    Slot* slot = FindSlot(token);
    if (slot == nullptr) return Ref();
    const uint64_t generation = GenerationOf(token);
    uint64_t state = slot->state.load(std::memory_order_acquire);
    while (IsOpenAndIdleFor(state, generation) &&
           (state & kReferenceMask) != kReferenceMask) {
      if (slot->state.compare_exchange_weak(state, state + 1,
                                            std::memory_order_acquire,
                                            std::memory_order_acquire)) {
        return Ref(this, IndexOf(token), slot->object.get());
      }
    }
    return Ref();
  }

  // Starts closing the entry of `token`: from now on Acquire and
  // BeginClose of it fail. Waits until the references taken before are
  // returned, then gives the closer's own. Empty, at once, when the token
  // names no open entry or another close of it runs.
  Ref BeginClose(uint64_t token) {
    Slot* slot = FindSlot(token);
    if (slot == nullptr) return Ref();
    const uint64_t generation = GenerationOf(token);
    uint64_t state = slot->state.load(std::memory_order_acquire);
    for (;;) {
      if (!IsOpenAndIdleFor(state, generation) ||
          (state & kReferenceMask) == kReferenceMask) {
        return Ref();
      }
      if (slot->state.compare_exchange_weak(state, (state + 1) | kClosing,
                                            std::memory_order_acquire,
                                            std::memory_order_acquire)) {
        break;
      }
    }
    MutexLock lock(&slot->close_mutex);
    while ((slot->state.load(std::memory_order_acquire) & kReferenceMask) > 1) {
      slot->references_returned.Wait(&lock);
    }
    return Ref(this, IndexOf(token), slot->object.get());
  }

  // Ends a close that did not happen: the handle is open again, with the
  // token it had.
  void AbortClose(Ref closer) {
    Slot& slot = SlotAt(closer.index_);
    closer.Disarm();
    const uint64_t generation =
        slot.state.load(std::memory_order_relaxed) & kGenerationMask;
    slot.state.store(generation | kOpen, std::memory_order_release);
  }

  // Ends a close: the slot is free, its token refused from now on, and
  // the object goes to the caller.
  std::unique_ptr<T> FinishClose(Ref closer) EXCLUDES(mutex_) {
    const uint32_t index = closer.index_;
    Slot& slot = SlotAt(index);
    closer.Disarm();
    std::unique_ptr<T> object = std::move(slot.object);
    const uint64_t generation =
        slot.state.load(std::memory_order_relaxed) & kGenerationMask;
    slot.state.store(generation + kGenerationUnit, std::memory_order_release);
    MutexLock lock(&mutex_);
    free_.push_back(index);
    return object;
  }

  // The tokens of the entries open at this moment.
  std::vector<uint64_t> OpenTokens() const EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    std::vector<uint64_t> tokens;
    const uint32_t count = slot_count_.load(std::memory_order_relaxed);
    for (uint32_t index = 0; index < count; ++index) {
      const uint64_t state =
          SlotAt(index).state.load(std::memory_order_acquire);
      if ((state & kOpen) != 0) {
        tokens.push_back(TokenOf(state & kGenerationMask, index));
      }
    }
    return tokens;
  }

 private:
  static constexpr int kChunkBits = 10;
  static constexpr uint32_t kChunkSize = uint32_t{1} << kChunkBits;
  static constexpr uint32_t kChunkCount = kMaxSlots / kChunkSize;
  // The state word.
  static constexpr uint64_t kGenerationUnit = uint64_t{1} << 32;
  static constexpr uint64_t kGenerationMask = ~(kGenerationUnit - 1);
  static constexpr uint64_t kOpen = uint64_t{1} << 31;
  static constexpr uint64_t kClosing = uint64_t{1} << 30;
  static constexpr uint64_t kReferenceMask = kClosing - 1;
  // The token.
  static constexpr int kTagShift = 56;
  static constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;

  // A cache line of its own for each state word: threads on different
  // handles do not contend.
  struct alignas(64) Slot {
    // Slots start at generation 1: a token of generation 0 is never valid.
    std::atomic<uint64_t> state{kGenerationUnit};
    // Set while the slot is open; changed only by Insert and FinishClose,
    // when no reference but the closer's exists.
    std::unique_ptr<T> object;
    // With the closing bit set, a returned reference wakes the closer.
    Mutex close_mutex;
    ConditionVariable references_returned;
  };

  static bool IsOpenAndIdleFor(uint64_t state, uint64_t generation) {
    return (state & kGenerationMask) == generation &&
           (state & (kOpen | kClosing)) == kOpen;
  }
  static uint64_t GenerationOf(uint64_t token) {
    return ((token >> kIndexBits) & 0xffffffff) << 32;
  }
  static uint32_t IndexOf(uint64_t token) {
    return static_cast<uint32_t>(token & kIndexMask);
  }
  uint64_t TokenOf(uint64_t generation, uint32_t index) const {
    return (uint64_t{tag_} << kTagShift) | ((generation >> 32) << kIndexBits) |
           index;
  }

  // The slot a token points at, whatever its state; null when the token is
  // not of this table or beyond its slots.
  Slot* FindSlot(uint64_t token) const {
    if ((token >> kTagShift) != tag_) return nullptr;
    const uint32_t index = IndexOf(token);
    if (index >= slot_count_.load(std::memory_order_acquire)) return nullptr;
    return &SlotAt(index);
  }
  Slot& SlotAt(uint32_t index) const {
    Slot* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk[index & (kChunkSize - 1)];
  }

  void Release(uint32_t index) const {
    Slot& slot = SlotAt(index);
    const uint64_t before = slot.state.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kClosing) != 0) {
      MutexLock lock(&slot.close_mutex);
      slot.references_returned.NotifyAll();
    }
  }

  const uint64_t tag_;
  // Slots [0, slot_count_) exist; raised under mutex_ after their chunk.
  std::atomic<uint32_t> slot_count_{0};
  std::atomic<Slot*> chunks_[kChunkCount] = {};

  mutable Mutex mutex_;
  // Freed slots, oldest first.
  std::deque<uint32_t> free_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_LIBVARNELO_HANDLE_TABLE_H_
