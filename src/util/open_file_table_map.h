// Copyright the libvarnelo authors.
//
// The striped map behind the open-file table's levels: shared pointers to
// nodes by key, one mutex per stripe of keys. Visitors run under the stripe
// lock of the entry they see and hold one stripe lock at a time.
//
// Thread-safety: every method may be called from any thread.

#ifndef VARNELO_UTIL_OPEN_FILE_TABLE_MAP_H_
#define VARNELO_UTIL_OPEN_FILE_TABLE_MAP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "threads/mutex.h"

namespace varnelo {

// Hashes a string, then mixes in each integer in order.
struct OftKeyHash {
  static uint64_t Mix(uint64_t h, uint64_t k) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    k *= m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
    h += 0xe6546b64;
    return h;
  }
  size_t operator()(const std::string& key) const {
    return std::hash<std::string>()(key);
  }
  size_t operator()(const std::pair<std::string, int>& key) const {
    uint64_t h = Mix(0, std::hash<std::string>()(key.first));
    return Mix(h, static_cast<uint64_t>(static_cast<int64_t>(key.second)));
  }
  size_t operator()(const std::tuple<std::string, int, int>& key) const {
    uint64_t h = Mix(0, std::hash<std::string>()(std::get<0>(key)));
    h = Mix(h, static_cast<uint64_t>(static_cast<int64_t>(std::get<1>(key))));
    return Mix(h, static_cast<uint64_t>(static_cast<int64_t>(std::get<2>(key))));
  }
};

template <typename K, typename V>
class OftStripedMap {
 public:
  using Pointer = std::shared_ptr<V>;

  explicit OftStripedMap(size_t stripes)
      : stripes_(stripes == 0 ? 1 : stripes) {}

  OftStripedMap(const OftStripedMap&) = delete;
  OftStripedMap& operator=(const OftStripedMap&) = delete;

  // Finds key or inserts make(); then calls update(value, created) under the
  // stripe lock. Returns the value.
  Pointer CreateAndOrUpdate(const K& key, const std::function<Pointer()>& make,
                            const std::function<void(V*, bool)>& update) {
    Stripe& stripe = StripeOf(key);
    MutexLock lock(&stripe.mu);
    auto it = stripe.entries.find(key);
    bool created = it == stripe.entries.end();
    if (created) it = stripe.entries.emplace(key, make()).first;
    if (update) update(it->second.get(), created);
    return it->second;
  }

  // Inserts value unless key is present; true when inserted.
  bool InsertIfAbsent(const K& key, Pointer value) {
    Stripe& stripe = StripeOf(key);
    MutexLock lock(&stripe.mu);
    return stripe.entries.emplace(key, std::move(value)).second;
  }

  // Calls fn(value) under the stripe lock; false when key is absent.
  bool Lookup(const K& key, const std::function<void(V*)>& fn) {
    Stripe& stripe = StripeOf(key);
    MutexLock lock(&stripe.mu);
    auto it = stripe.entries.find(key);
    if (it == stripe.entries.end()) return false;
    fn(it->second.get());
    return true;
  }

  Pointer Find(const K& key) {
    Stripe& stripe = StripeOf(key);
    MutexLock lock(&stripe.mu);
    auto it = stripe.entries.find(key);
    return it == stripe.entries.end() ? nullptr : it->second;
  }

  // Removes key and hands its value out; false when key is absent.
  bool Erase(const K& key, Pointer* value) {
    Stripe& stripe = StripeOf(key);
    MutexLock lock(&stripe.mu);
    auto it = stripe.entries.find(key);
    if (it == stripe.entries.end()) return false;
    if (value != nullptr) *value = std::move(it->second);
    stripe.entries.erase(it);
    return true;
  }

  void Iterate(const std::function<void(const Pointer&, const K&)>& visit) {
    for (Stripe& stripe : stripes_) {
      MutexLock lock(&stripe.mu);
      for (const auto& entry : stripe.entries) visit(entry.second, entry.first);
    }
  }

  // Removes every entry for which erase(value, key) answers true; returns
  // the number removed.
  size_t IterateAndMaybeErase(
      const std::function<bool(const Pointer&, const K&)>& erase) {
    size_t removed = 0;
    for (Stripe& stripe : stripes_) {
      MutexLock lock(&stripe.mu);
      for (auto it = stripe.entries.begin(); it != stripe.entries.end();) {
        if (erase(it->second, it->first)) {
          it = stripe.entries.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
    }
    return removed;
  }

  size_t Size() {
    size_t size = 0;
    for (Stripe& stripe : stripes_) {
      MutexLock lock(&stripe.mu);
      size += stripe.entries.size();
    }
    return size;
  }

 private:
  struct Stripe {
    Mutex mu;
    std::unordered_map<K, Pointer, OftKeyHash> entries GUARDED_BY(mu);
  };

  Stripe& StripeOf(const K& key) {
    return stripes_[OftKeyHash()(key) % stripes_.size()];
  }

  std::vector<Stripe> stripes_;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_OPEN_FILE_TABLE_MAP_H_
