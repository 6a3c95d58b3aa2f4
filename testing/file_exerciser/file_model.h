// Copyright the libvarnelo authors.
//
// FileModel: what a file may hold after a sequence of writes, syncs,
// truncates and data-service crashes, as the exerciser's oracle.
//
// Per byte: `current`, the value of the last acknowledged write, and
// `durable`, the set of values the data service may hold once a crash has
// taken every unsynced write. A write stays pending until a sync or a
// synced write covers it; then durable is the written value alone. Until
// then every value written to the byte joins durable: the data service
// may write unsynced blocks out at any moment (a synced write to the same
// storage file takes them all along), so a crash may leave any of them. A
// crash makes the pending bytes uncertain: the client may have written
// such a byte back before the crash and lost it, or may still hold it and
// write it back later. The sync after the crash tells which: it succeeds
// only when the client still held every such write of the current open
// (then the bytes are certain and durable again), and fails otherwise,
// leaving them uncertain. Only the sync of the open that wrote such a
// byte tells: several writers (client instances that take turns, each
// flushing before the other's turn) each know only whether they lost
// their own write-backs, so another writer's successful sync leaves the
// byte uncertain. A failed sync leaves everything it should have
// covered uncertain. What an earlier open wrote is covered by the next
// sync, but a crash before that sync leaves it uncertain for good: the new
// open cannot tell whether the last one's write-back reached the service
// before it. An uncertain byte reads as any durable value; it becomes
// certain again when it is written anew, and its durable set only when a
// sync covers that new write. Truncates reach the data service at once and
// are never lost.
//
// Sizes: `size` is the largest the file can be, `min_size` the smallest
// (both equal until a crash may have taken the tail), `durable_size` what
// a crash leaves at the least.
//
// Thread-safety: none; one thread uses a model.

#ifndef VARNELO_TESTING_FILE_EXERCISER_FILE_MODEL_H_
#define VARNELO_TESTING_FILE_EXERCISER_FILE_MODEL_H_

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelo {

class FileModel {
 public:
  // Offsets below `capacity` only.
  explicit FileModel(int64_t capacity);

  // `writer` names the open (one per writer, from 0 up to kMaxWriters - 1)
  // that writes or syncs; a writer flushes before another one's turn.
  static constexpr int kMaxWriters = 8;
  void Write(int64_t offset, std::string_view data, bool synced,
             int writer = 0);
  // A sync that succeeded.
  void Sync(int writer = 0);
  // A sync that failed (EIO): what it should have covered is uncertain.
  void SyncFailed(int writer = 0);
  void Truncate(int64_t size);
  // The data service lost every write that was not synced.
  void Crash();
  // The writer's file was closed and opened again without a sync.
  void Reopen(int writer = 0);
  // A reopened file reports `size`: false when no crash explains it;
  // otherwise the model takes it, and what lay beyond it is gone.
  bool AdoptSize(int64_t size);

  // Whether the byte at `offset` may read as `value`.
  bool Allows(int64_t offset, char value) const;
  // What the model holds for the byte, for a report.
  std::string Describe(int64_t offset) const;
  // The least and the most a read of `length` bytes at `offset` may count.
  std::pair<int64_t, int64_t> ReadCountBounds(int64_t offset,
                                              int64_t length) const;
  // Why a read of `length` bytes at `offset` that counted `count` bytes
  // into `data` is not one the model allows (its count, or the first byte
  // it may not hold); empty when it is.
  std::string ExplainRead(int64_t offset, int64_t length, int64_t count,
                          const char* data) const;

  // Whether some write waits for a sync.
  bool has_pending() const { return !pending_.empty() || !orphaned_.empty(); }
  int64_t size() const { return size_; }
  int64_t min_size() const { return min_size_; }
  int64_t capacity() const { return static_cast<int64_t>(current_.size()); }

 private:
  using Values = std::bitset<256>;
  static size_t Index(char value) { return static_cast<uint8_t>(value); }
  static Values Only(char value) { return Values().set(Index(value)); }
  static constexpr int8_t kNobody = -1;

  // Forgets everything at and after `offset`.
  void Cut(int64_t offset);
  // Uncertain bytes that `writer`'s next sync no longer vouches for.
  void Unexpose(int writer);

  std::vector<char> current_;
  std::vector<Values> durable_;
  std::vector<bool> uncertain_;
  // Who wrote the current value.
  std::vector<int8_t> writer_;
  // Ranges [begin, end) written since the last sync.
  std::vector<std::pair<int64_t, int64_t>> pending_;
  // Ranges that an earlier open wrote and no sync since covers.
  std::vector<std::pair<int64_t, int64_t>> orphaned_;
  // Per byte, the writer whose open wrote it unsynced before a crash: that
  // writer's next sync vouches for it when it succeeds (kNobody: none).
  std::vector<int8_t> exposed_;
  int64_t size_ = 0;
  int64_t min_size_ = 0;
  int64_t durable_size_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_TESTING_FILE_EXERCISER_FILE_MODEL_H_
