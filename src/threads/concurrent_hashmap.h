// Copyright the libvarnelo authors.
//
// A hash map with striped locks for maps that many threads read and write
// at once (open files, cached metadata, requests in flight).
//
// The table is an array of chains whose length is a power of two; the
// chain of a key is hash & (chains - 1). A fixed number of stripe mutexes
// covers the chains in contiguous ranges: chain i belongs to stripe
// i * stripes / chains. A keyed operation holds the one stripe of its key
// while it runs, and a callback passed to it runs under that stripe lock:
// it must not call back into the same map.
//
// The table doubles when the element count exceeds load_limit/1024 of the
// chains (819/1024 unless the constructor says otherwise). A resize takes
// the resize mutex and then every stripe in ascending order, so it waits
// for all keyed operations and walks. Entries change address on a resize:
// never keep a pointer to a value beyond its callback.
//
//   ConcurrentHashmap<std::string, int> counts(64);
//   counts.CreateAndOrUpdate("a", [](int* value, bool created) { ++*value; });
//   int value;
//   if (counts.Find("a", &value)) ...
//
// Thread-safety: every method may be called from any thread, except from
// inside a callback of the same map.

#ifndef VARNELO_THREADS_CONCURRENT_HASHMAP_H_
#define VARNELO_THREADS_CONCURRENT_HASHMAP_H_

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "base/log.h"

namespace varnelo {

namespace hashmap_internal {

// One step of the combination of several values into one hash.
inline uint64_t Combine(uint64_t hash, uint64_t k) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  k *= kMul;
  k ^= k >> 47;
  k *= kMul;
  hash ^= k;
  hash *= kMul;
  hash += 0xe6546b64;
  return hash;
}

inline uint64_t ComponentValue(const std::string& text) {
  return std::hash<std::string>()(text);
}

template <typename T>
requires std::is_integral_v<T> || std::is_enum_v<T> uint64_t
ComponentValue(T value) {
  // Sign-extended to 64 bits, as the combination expects.
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

}  // namespace hashmap_internal

// The map's default hash: the standard hash for a single key (the value
// itself for integers), and the combination above for pairs and tuples
// of strings and integers.
template <typename Key>
struct ConcurrentHashmapHash {
  size_t operator()(const Key& key) const { return std::hash<Key>()(key); }
};

template <typename... T>
struct ConcurrentHashmapHash<std::tuple<T...>> {
  size_t operator()(const std::tuple<T...>& key) const {
    uint64_t hash = 0;
    std::apply(
        [&hash](const T&... part) {
          ((hash = hashmap_internal::Combine(
                hash, hashmap_internal::ComponentValue(part))),
           ...);
        },
        key);
    return static_cast<size_t>(hash);
  }
};

template <typename A, typename B>
struct ConcurrentHashmapHash<std::pair<A, B>> {
  size_t operator()(const std::pair<A, B>& key) const {
    uint64_t hash = 0;
    hash = hashmap_internal::Combine(
        hash, hashmap_internal::ComponentValue(key.first));
    hash = hashmap_internal::Combine(
        hash, hashmap_internal::ComponentValue(key.second));
    return static_cast<size_t>(hash);
  }
};

// The stripe lock count of the maps that every thread of the process may
// use: 20 stripes per usable CPU, at most 1024 (the default table size).
size_t DefaultStripeLockCount();

template <typename Key, typename Value,
          typename Hash = ConcurrentHashmapHash<Key>,
          typename Equal = std::equal_to<Key>>
class ConcurrentHashmap {
 public:
  static constexpr size_t kDefaultTableSize = 1024;
  static constexpr size_t kDefaultLoadLimit = 819;  // per 1024 chains

  // `table_size` must be a power of two and at least `nr_locks` (internal
  // check "nr_locks_ <= table_size_").
  explicit ConcurrentHashmap(size_t nr_locks,
                             size_t table_size = kDefaultTableSize,
                             size_t load_limit = kDefaultLoadLimit);
  ~ConcurrentHashmap();

  ConcurrentHashmap(const ConcurrentHashmap&) = delete;
  ConcurrentHashmap& operator=(const ConcurrentHashmap&) = delete;

  // Adds the key unless present; returns whether it was added.
  bool Insert(const Key& key, Value value);

  // Copies the value to `destination` (when given) for a present key;
  // returns whether the key is present.
  bool Find(const Key& key, Value* destination = nullptr) const;

  // Runs function(Value*) under the stripe lock for a present key; returns
  // whether the key is present. Find with a function is the same.
  template <typename F>
  requires std::invocable<F&, Value*>
  bool Update(const Key& key, F&& function);
  template <typename F>
  requires std::invocable<F&, Value*>
  bool Find(const Key& key, F&& function) {
    return Update(key, std::forward<F>(function));
  }

  // Sets the value of a present key; returns whether it was present.
  bool Replace(const Key& key, Value value);

  // For a present key runs predicate(Value*) under the stripe lock (an
  // empty std::function counts as false); erases the entry when it answers
  // true, moving the value to `destination`, and otherwise copies the
  // updated value there (when given; only for values that can be copied
  // and moved). Returns whether the key was present.
  template <typename F>
  bool UpdateAndMaybeErase(const Key& key, F&& predicate,
                           Value* destination = nullptr);

  // Removes a present key, moving its value to `destination` when given;
  // returns whether it was present.
  bool Erase(const Key& key, Value* destination = nullptr);

  // Finds the key or creates it with Value(args...), then runs
  // function(Value*, bool created) under the stripe lock. A creation then
  // counts and may grow the table. Returns whether the entry was created.
  template <typename F, typename... Args>
  bool CreateAndOrUpdate(const Key& key, F&& function, Args&&... args);

  // For maps of shared pointers: as CreateAndOrUpdate, a new value being
  // std::make_shared from `args`; the function (may be nullptr) gets
  // (Value*, created) and the entry's pointer is copied to `out` (may be
  // null). Returns whether the entry was created.
  template <typename F, typename... Args>
  bool CreateAndOrUpdateWithShared(const Key& key, F&& function, Value* out,
                                   Args&&... args);

  // As CreateAndOrUpdateWithShared with a copy of `initial` as a new value.
  template <typename F>
  bool CreateAndOrUpdateAndCopy(const Key& key, F&& function, Value* out,
                                const Value& initial);

  // Calls visitor(Value*, const Key&) for every entry, chain by chain,
  // holding the stripe of the chain being visited (the next stripe is
  // taken before the previous is released, so no resize happens during
  // the walk). The lock is released also when the visitor throws.
  template <typename F>
  void Iterate(F&& visitor);
  template <typename F>
  void Iterate(F&& visitor) const;

  // The same walk; erases every entry for which predicate(Value*, const
  // Key&) answers true. Returns the number erased.
  template <typename F>
  size_t IterateAndMaybeErase(F&& predicate);
  size_t Clear();

  int64_t size() const { return count_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  size_t table_size() const {
    return table_size_.load(std::memory_order_acquire);
  }
  size_t nr_locks() const { return nr_locks_; }

  // Grows the table when `count` exceeds the load limit.
  void MaybeResize(int64_t count);

  // A walk over the keys that holds no lock between its steps. It covers
  // the chains of the table as it was when the walk started; a resize in
  // between is followed without repeating or skipping keys. Keys added or
  // removed during the walk may or may not be seen.
  struct KeyWalk {
    size_t walk_size = 0;   // table size at the start; 0 before the first
    size_t next_chain = 0;  // in the chains of walk_size
  };
  // Copies the keys of the next non-empty chain (a chain of the original
  // table) into `keys`; false when the walk is done.
  bool GetNextNonEmptyBucketKeyList(KeyWalk* walk, std::vector<Key>* keys);

  // An iterator over the keys built on the walk above.
  class KeyIterator {
   public:
    bool Valid() const { return index_ < keys_.size(); }
    explicit operator bool() const { return Valid(); }
    const Key& operator*() const { return keys_[index_]; }
    const Key* operator->() const { return &keys_[index_]; }
    KeyIterator& operator++() {
      if (++index_ >= keys_.size()) Fill();
      return *this;
    }
    // Runs function(Value*) on the current key's value when it is still
    // present; returns whether it was.
    template <typename F>
    bool UpdateCurrent(F&& function) {
      return map_->Update(keys_[index_], std::forward<F>(function));
    }

   private:
    friend class ConcurrentHashmap;
    explicit KeyIterator(ConcurrentHashmap* map) : map_(map) { Fill(); }
    void Fill() {
      index_ = 0;
      keys_.clear();
      map_->GetNextNonEmptyBucketKeyList(&walk_, &keys_);
    }

    ConcurrentHashmap* map_;
    KeyWalk walk_;
    std::vector<Key> keys_;
    size_t index_ = 0;
  };
  KeyIterator KeysBegin() { return KeyIterator(this); }

 private:
  struct Node {
    template <typename... Args>
    Node(const Key& k, size_t h, Args&&... args)
        : key(k), hash(h), value(std::forward<Args>(args)...) {}
    Key key;
    size_t hash;
    Value value;
    Node* next = nullptr;
  };

  // Unlocks the held stripe when it goes out of scope.
  class StripeHolder {
   public:
    explicit StripeHolder(Mutex* mutex) : mutex_(mutex) {}
    ~StripeHolder() {
      if (mutex_ != nullptr) mutex_->Unlock();
    }
    StripeHolder(const StripeHolder&) = delete;
    StripeHolder& operator=(const StripeHolder&) = delete;
    // Takes `next` before letting the current stripe go.
    void MoveTo(Mutex* next) NO_THREAD_SAFETY_ANALYSIS {
      if (next == mutex_) return;
      next->Lock();
      if (mutex_ != nullptr) mutex_->Unlock();
      mutex_ = next;
    }

   private:
    Mutex* mutex_;
  };

  size_t StripeOf(size_t chain, size_t size) const {
    return chain * nr_locks_ / size;
  }
  // Locks the stripe of the chain of `hash` in the current table and
  // returns the chain; retries when a resize came in between.
  size_t LockChainOf(size_t hash, Mutex** stripe) const;
  Node** FindUnlocked(size_t chain, const Key& key, size_t hash) const;

  // `out` is a Value* or nullptr (then Value need not be copyable).
  template <typename Out, typename F, typename... Args>
  bool CreateAndOrUpdateImpl(const Key& key, F& function, Out out,
                             Args&&... args);
  template <typename NodeVisitor>
  void Walk(NodeVisitor&& visit) const;

  const size_t nr_locks_;
  const size_t load_limit_;
  std::unique_ptr<Mutex[]> locks_;
  Mutex resize_mutex_;
  // Changed only with every stripe held; read under any one stripe.
  std::atomic<size_t> table_size_;
  Node** table_;
  std::atomic<int64_t> count_{0};
};

// ---------------------------------------------------------------------------
// Implementation.

template <typename K, typename V, typename H, typename E>
ConcurrentHashmap<K, V, H, E>::ConcurrentHashmap(size_t nr_locks,
                                                 size_t table_size,
                                                 size_t load_limit)
    : nr_locks_(nr_locks),
      load_limit_(load_limit),
      locks_(new Mutex[nr_locks]),
      table_size_(table_size),
      table_(new Node*[table_size]()) {
  VN_CHECK(nr_locks_ <= table_size_) << nr_locks_ << " > " << table_size;
  VN_CHECK(nr_locks_ > 0) << "no stripe locks";
  VN_CHECK((table_size & (table_size - 1)) == 0) << table_size;
}

template <typename K, typename V, typename H, typename E>
ConcurrentHashmap<K, V, H, E>::~ConcurrentHashmap() {
  size_t size = table_size_.load();
  for (size_t chain = 0; chain < size; ++chain) {
    Node* node = table_[chain];
    while (node != nullptr) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }
  delete[] table_;
}

template <typename K, typename V, typename H, typename E>
size_t ConcurrentHashmap<K, V, H, E>::LockChainOf(
    size_t hash, Mutex** stripe) const NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    size_t size = table_size_.load(std::memory_order_acquire);
    Mutex* mutex = &locks_[StripeOf(hash & (size - 1), size)];
    mutex->Lock();
    if (table_size_.load(std::memory_order_relaxed) == size) {
      *stripe = mutex;
      return hash & (size - 1);
    }
    mutex->Unlock();
  }
}

template <typename K, typename V, typename H, typename E>
typename ConcurrentHashmap<K, V, H, E>::Node**
ConcurrentHashmap<K, V, H, E>::FindUnlocked(size_t chain, const K& key,
                                            size_t hash) const {
  Node** link = &table_[chain];
  while (*link != nullptr) {
    if ((*link)->hash == hash && E()((*link)->key, key)) return link;
    link = &(*link)->next;
  }
  return link;
}

template <typename K, typename V, typename H, typename E>
bool ConcurrentHashmap<K, V, H, E>::Insert(const K& key, V value) {
  std::nullptr_t no_function = nullptr;
  return CreateAndOrUpdateImpl(key, no_function, nullptr, std::move(value));
}

template <typename K, typename V, typename H, typename E>
bool ConcurrentHashmap<K, V, H, E>::Find(const K& key, V* destination) const {
  size_t hash = H()(key);
  Mutex* stripe;
  size_t chain = LockChainOf(hash, &stripe);
  StripeHolder holder(stripe);
  Node* node = *FindUnlocked(chain, key, hash);
  if (node == nullptr) return false;
  if (destination != nullptr) *destination = node->value;
  return true;
}

template <typename K, typename V, typename H, typename E>
template <typename F>
requires std::invocable<F&, V*>
bool ConcurrentHashmap<K, V, H, E>::Update(const K& key, F&& function) {
  size_t hash = H()(key);
  Mutex* stripe;
  size_t chain = LockChainOf(hash, &stripe);
  StripeHolder holder(stripe);
  Node* node = *FindUnlocked(chain, key, hash);
  if (node == nullptr) return false;
  function(&node->value);
  return true;
}

template <typename K, typename V, typename H, typename E>
bool ConcurrentHashmap<K, V, H, E>::Replace(const K& key, V value) {
  return Update(key, [&value](V* current) { *current = std::move(value); });
}

template <typename K, typename V, typename H, typename E>
template <typename F>
bool ConcurrentHashmap<K, V, H, E>::UpdateAndMaybeErase(const K& key,
                                                        F&& predicate,
                                                        V* destination) {
  bool erased = false;
  {
    size_t hash = H()(key);
    Mutex* stripe;
    size_t chain = LockChainOf(hash, &stripe);
    StripeHolder holder(stripe);
    Node** link = FindUnlocked(chain, key, hash);
    Node* node = *link;
    if (node == nullptr) return false;
    bool erase = false;
    if constexpr (std::is_same_v<std::decay_t<F>, std::nullptr_t>) {
      erase = false;
    } else if constexpr (std::is_constructible_v<bool, const F&>) {
      erase = static_cast<bool>(predicate) && predicate(&node->value);
    } else {
      erase = predicate(&node->value);
    }
    // Values that cannot be copied or moved (entries that own their parts)
    // are never handed out: `destination` must then be null.
    if (!erase) {
      if constexpr (std::is_copy_assignable_v<V>) {
        if (destination != nullptr) *destination = node->value;
      }
      return true;
    }
    if constexpr (std::is_move_assignable_v<V>) {
      if (destination != nullptr) *destination = std::move(node->value);
    }
    *link = node->next;
    delete node;
    erased = true;
  }
  if (erased) count_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

template <typename K, typename V, typename H, typename E>
bool ConcurrentHashmap<K, V, H, E>::Erase(const K& key, V* destination) {
  return UpdateAndMaybeErase(
      key, [](V*) { return true; }, destination);
}

template <typename K, typename V, typename H, typename E>
template <typename Out, typename F, typename... Args>
bool ConcurrentHashmap<K, V, H, E>::CreateAndOrUpdateImpl(const K& key,
                                                          F& function, Out out,
                                                          Args&&... args) {
  bool created = false;
  {
    size_t hash = H()(key);
    Mutex* stripe;
    size_t chain = LockChainOf(hash, &stripe);
    StripeHolder holder(stripe);
    Node* node = *FindUnlocked(chain, key, hash);
    if (node == nullptr) {
      node = new Node(key, hash, std::forward<Args>(args)...);
      node->next = table_[chain];
      table_[chain] = node;
      created = true;
      // Counted at once, so that a throwing function cannot leave an
      // entry that the count misses.
      count_.fetch_add(1, std::memory_order_acq_rel);
    }
    if constexpr (!std::is_same_v<std::decay_t<F>, std::nullptr_t>) {
      if constexpr (std::is_constructible_v<bool, const F&>) {
        if (static_cast<bool>(function)) function(&node->value, created);
      } else {
        function(&node->value, created);
      }
    }
    if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
      if (out != nullptr) *out = node->value;
    }
  }
  if (created) MaybeResize(size());
  return created;
}

template <typename K, typename V, typename H, typename E>
template <typename F, typename... Args>
bool ConcurrentHashmap<K, V, H, E>::CreateAndOrUpdate(const K& key,
                                                      F&& function,
                                                      Args&&... args) {
  return CreateAndOrUpdateImpl(key, function, nullptr,
                               std::forward<Args>(args)...);
}

template <typename K, typename V, typename H, typename E>
template <typename F, typename... Args>
bool ConcurrentHashmap<K, V, H, E>::CreateAndOrUpdateWithShared(
    const K& key, F&& function, V* out, Args&&... args) {
  using Element = typename V::element_type;
  // Built before the lock is taken only when needed: the lambda defers it.
  struct Maker {
    std::tuple<Args&&...> arguments;
    operator V() {
      return std::apply(
          [](Args&&... a) {
            return std::make_shared<Element>(std::forward<Args>(a)...);
          },
          std::move(arguments));
    }
  };
  return CreateAndOrUpdateImpl(
      key, function, out,
      Maker{std::forward_as_tuple(std::forward<Args>(args)...)});
}

template <typename K, typename V, typename H, typename E>
template <typename F>
bool ConcurrentHashmap<K, V, H, E>::CreateAndOrUpdateAndCopy(const K& key,
                                                             F&& function,
                                                             V* out,
                                                             const V& initial) {
  return CreateAndOrUpdateImpl(key, function, out, initial);
}

template <typename K, typename V, typename H, typename E>
template <typename NodeVisitor>
void ConcurrentHashmap<K, V, H, E>::Walk(NodeVisitor&& visit) const
    NO_THREAD_SAFETY_ANALYSIS {
  StripeHolder holder(nullptr);
  holder.MoveTo(&locks_[0]);
  // Holding a stripe keeps every resize out, so the size stays put.
  size_t size = table_size_.load(std::memory_order_acquire);
  for (size_t chain = 0; chain < size; ++chain) {
    holder.MoveTo(&locks_[StripeOf(chain, size)]);
    visit(&table_[chain]);
  }
}

template <typename K, typename V, typename H, typename E>
template <typename F>
void ConcurrentHashmap<K, V, H, E>::Iterate(F&& visitor) {
  Walk([&visitor](Node** head) {
    for (Node* node = *head; node != nullptr; node = node->next) {
      visitor(&node->value, node->key);
    }
  });
}

template <typename K, typename V, typename H, typename E>
template <typename F>
void ConcurrentHashmap<K, V, H, E>::Iterate(F&& visitor) const {
  Walk([&visitor](Node** head) {
    for (const Node* node = *head; node != nullptr; node = node->next) {
      visitor(&node->value, node->key);
    }
  });
}

template <typename K, typename V, typename H, typename E>
template <typename F>
size_t ConcurrentHashmap<K, V, H, E>::IterateAndMaybeErase(F&& predicate) {
  size_t erased = 0;
  // The count is corrected also when the predicate throws half-way.
  struct CountFixer {
    std::atomic<int64_t>* count;
    size_t* erased;
    ~CountFixer() {
      count->fetch_sub(static_cast<int64_t>(*erased),
                       std::memory_order_acq_rel);
    }
  };
  {
    CountFixer fixer{&count_, &erased};
    Walk([&predicate, &erased](Node** link) {
      while (*link != nullptr) {
        Node* node = *link;
        if (predicate(&node->value, node->key)) {
          *link = node->next;
          delete node;
          ++erased;
        } else {
          link = &node->next;
        }
      }
    });
  }
  return erased;
}

template <typename K, typename V, typename H, typename E>
size_t ConcurrentHashmap<K, V, H, E>::Clear() {
  return IterateAndMaybeErase([](V*, const K&) { return true; });
}

template <typename K, typename V, typename H, typename E>
void ConcurrentHashmap<K, V, H, E>::MaybeResize(int64_t count)
    NO_THREAD_SAFETY_ANALYSIS {
  auto over_limit = [this](int64_t n, size_t size) {
    return n > 0 && static_cast<uint64_t>(n) * 1024 > load_limit_ * size;
  };
  if (!over_limit(count, table_size())) return;
  MutexLock resize_lock(&resize_mutex_);
  // Only a resize changes the size, and resizes hold resize_mutex_.
  size_t old_size = table_size();
  if (!over_limit(size(), old_size)) return;
  size_t new_size = old_size * 2;
  // Allocated before the stripes are taken; moving cannot fail.
  std::unique_ptr<Node*[]> new_table(new Node*[new_size]());
  for (size_t i = 0; i < nr_locks_; ++i) locks_[i].Lock();
  Node** old_table = table_;
  for (size_t chain = 0; chain < old_size; ++chain) {
    Node* node = old_table[chain];
    while (node != nullptr) {
      Node* next = node->next;
      size_t target = node->hash & (new_size - 1);
      node->next = new_table[target];
      new_table[target] = node;
      node = next;
    }
  }
  table_ = new_table.release();
  table_size_.store(new_size, std::memory_order_release);
  for (size_t i = 0; i < nr_locks_; ++i) locks_[i].Unlock();
  delete[] old_table;
}

template <typename K, typename V, typename H, typename E>
bool ConcurrentHashmap<K, V, H, E>::GetNextNonEmptyBucketKeyList(
    KeyWalk* walk, std::vector<K>* keys) NO_THREAD_SAFETY_ANALYSIS {
  keys->clear();
  if (walk->walk_size == 0) walk->walk_size = table_size();
  while (walk->next_chain < walk->walk_size) {
    size_t original = walk->next_chain++;
    // The chain of the original table has become the chains congruent to
    // it modulo the original size; a resize while they are read starts
    // the chain over.
    for (;;) {
      keys->clear();
      size_t size = table_size();
      bool resized = false;
      for (size_t chain = original; chain < size; chain += walk->walk_size) {
        Mutex* stripe = &locks_[StripeOf(chain, size)];
        stripe->Lock();
        if (table_size_.load(std::memory_order_relaxed) != size) {
          stripe->Unlock();
          resized = true;
          break;
        }
        for (Node* node = table_[chain]; node != nullptr; node = node->next) {
          keys->push_back(node->key);
        }
        stripe->Unlock();
      }
      if (!resized) break;
    }
    if (!keys->empty()) return true;
  }
  return false;
}

}  // namespace varnelo

#endif  // VARNELO_THREADS_CONCURRENT_HASHMAP_H_
