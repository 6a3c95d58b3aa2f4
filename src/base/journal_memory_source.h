// Copyright the libvarnelo authors.
//
// A journal held in memory, for tests of journal readers: entries are given
// up front, matches and positioning behave like sd-journal, and each step
// can be told to fail.
//
// Thread-safety: none; one test thread uses a source.

#ifndef VARNELO_BASE_JOURNAL_MEMORY_SOURCE_H_
#define VARNELO_BASE_JOURNAL_MEMORY_SOURCE_H_

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/journal.h"

namespace varnelo {

class InMemoryJournalSource : public JournalSource {
 public:
  struct Entry {
    std::vector<std::string> data;  // "NAME=value"
    uint64_t realtime_usec = 0;
    uint64_t monotonic_usec = 0;
    std::string boot_id = "0123456789abcdef0123456789abcdef";
    std::string cursor;
    bool bookkeeping_fails = false;  // time and cursor queries fail
  };

  explicit InMemoryJournalSource(std::vector<Entry> entries)
      : entries_(std::move(entries)) {}

  // Negated error numbers that the steps return instead of working.
  int add_match_error = 0;
  int seek_error = 0;

  // Every match added, in order.
  const std::vector<std::string>& matches() const { return matches_; }

  int AddMatch(const std::string& match) override {
    if (add_match_error != 0) return add_match_error;
    matches_.push_back(match);
    const std::string field = match.substr(0, match.find('='));
    match_groups_[field].push_back(match);
    selection_valid_ = false;
    return 0;
  }
  int SeekHead() override { return Seek(0); }
  int SeekTail() override { return Seek(Selected().size()); }
  int SeekRealtimeUsec(uint64_t usec) override {
    const std::vector<size_t>& selected = Selected();
    size_t next = 0;
    while (next < selected.size() &&
           entries_[selected[next]].realtime_usec < usec)
      ++next;
    return Seek(next);
  }
  int PreviousSkip(uint64_t skip) override {
    const size_t base = current_ >= 0 ? static_cast<size_t>(current_) : next_;
    const size_t target = base > skip ? base - static_cast<size_t>(skip) : 0;
    if (target == base) return 0;
    current_ = static_cast<long>(target);
    next_ = target + 1;
    return static_cast<int>(base - target);
  }
  int Next() override {
    if (next_ >= Selected().size()) return 0;
    current_ = static_cast<long>(next_);
    ++next_;
    return 1;
  }

  int GetData(std::vector<std::string>* data) override {
    const Entry* entry = Current();
    if (entry == nullptr) return -EADDRNOTAVAIL;
    *data = entry->data;
    return 0;
  }
  int GetRealtimeUsec(uint64_t* usec) override {
    const Entry* entry = Current();
    if (entry == nullptr || entry->bookkeeping_fails) return -EIO;
    *usec = entry->realtime_usec;
    return 0;
  }
  int GetMonotonicUsec(uint64_t* usec, std::string* boot_id) override {
    const Entry* entry = Current();
    if (entry == nullptr || entry->bookkeeping_fails) return -EIO;
    *usec = entry->monotonic_usec;
    *boot_id = entry->boot_id;
    return 0;
  }
  int GetCursor(std::string* cursor) override {
    const Entry* entry = Current();
    if (entry == nullptr || entry->bookkeeping_fails) return -EIO;
    *cursor = entry->cursor;
    return 0;
  }

 private:
  int Seek(size_t next) {
    if (seek_error != 0) return seek_error;
    current_ = -1;
    next_ = next;
    return 0;
  }

  bool Matches(const Entry& entry) const {
    for (const auto& [field, alternatives] : match_groups_) {
      const bool any =
          std::any_of(alternatives.begin(), alternatives.end(),
                      [&](const std::string& match) {
                        return std::find(entry.data.begin(), entry.data.end(),
                                         match) != entry.data.end();
                      });
      if (!any) return false;
    }
    return true;
  }

  // Indexes of the entries that the matches select, oldest first.
  const std::vector<size_t>& Selected() const {
    if (!selection_valid_) {
      selected_.clear();
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (Matches(entries_[i])) selected_.push_back(i);
      }
      selection_valid_ = true;
    }
    return selected_;
  }

  const Entry* Current() const {
    if (current_ < 0) return nullptr;
    return &entries_[Selected()[static_cast<size_t>(current_)]];
  }

  std::vector<Entry> entries_;
  std::vector<std::string> matches_;
  std::map<std::string, std::vector<std::string>> match_groups_;
  mutable std::vector<size_t> selected_;
  mutable bool selection_valid_ = false;
  long current_ = -1;  // Position in the selection; -1 between entries.
  size_t next_ = 0;    // The selection position that Next moves onto.
};

}  // namespace varnelo

#endif  // VARNELO_BASE_JOURNAL_MEMORY_SOURCE_H_
