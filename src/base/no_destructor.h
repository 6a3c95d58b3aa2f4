// Copyright the libvarnelo authors.
//
// NoDestructor<T> holds a T that is built in place and never destroyed:
// the one way this library makes a process-wide object.
//
//   Registry& GetRegistry() {
//     static NoDestructor<Registry> registry;
//     return *registry;
//   }
//
// As a function-local static the object is made on first use, under the
// language's thread-safe initialisation, so no caller sees it half-built
// whatever the order in which units load. Because it is never destroyed,
// threads that outlive main() (pool workers, the timer wheel, handlers of
// the application's own exit) can still reach it while the process exits:
// there is no order of destruction to get wrong. What it holds stays
// reachable, so leak checkers do not report it.
//
// Thread-safety: as that of T; construction is serialised by the language.

#ifndef VARNELO_BASE_NO_DESTRUCTOR_H_
#define VARNELO_BASE_NO_DESTRUCTOR_H_

#include <new>
#include <type_traits>
#include <utility>

namespace varnelo {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // A list is passed as a T: NoDestructor<std::set<int>> s(std::set<int>{1,
  // 2}).
  explicit NoDestructor(const T& value) { new (storage_) T(value); }
  explicit NoDestructor(T&& value) { new (storage_) T(std::move(value)); }

  // Trivially destructible: the held object is deliberately left alone.
  ~NoDestructor() = default;

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const {
    return std::launder(reinterpret_cast<const T*>(storage_));
  }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace varnelo

#endif  // VARNELO_BASE_NO_DESTRUCTOR_H_
