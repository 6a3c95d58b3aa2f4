// Copyright the libvarnelo authors.
//
// Named tunables. A GlobalConstant<T> is a typed process-wide setting with a
// name, a default and a help text, declared as a namespace-scope object next
// to the code that reads it:
//
//   GlobalConstant<int> threads_default("threads.default", 24,
//                                       "Number of threads for the default
//                                       executor");
//   ... threads_default.Get() ...
//
// Every tunable registers itself by name in one process-wide registry and,
// unless its name contains "featureManager", becomes an option of the hidden
// group "Internal Options", so it can be set wherever options are accepted.
// It can also be set by name from text (SetGlobalConstantFromString), which
// applies the registry service's overrides.
//
// Tunables must have static storage duration: the registry and the option
// group keep pointers to them until the process ends and nothing is ever
// removed. Both registries are created on first use and never destroyed.
//
// Thread-safety: registration happens during static initialisation. Values
// change only while the options are stored at start-up and when overrides
// are applied; numeric and bool values are read and overridden as relaxed
// atomics, so an override from the registry may race with readers. A
// std::string tunable guards its value with its own mutex, so Get() returns a
// copy that is never torn by a concurrent override.

#ifndef VARNELO_BASE_GLOBAL_CONSTANT_H_
#define VARNELO_BASE_GLOBAL_CONSTANT_H_

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>

// Declared only: the option library's header costs every file that reads
// a tunable a second of compile time; the few that use the option group
// include it themselves.
namespace boost::program_options {
class options_description;
}  // namespace boost::program_options

namespace varnelo {

// The type-independent face of a tunable, used by the registry, the
// constants page and the start-up log.
class GlobalConstantInterface {
 public:
  // The current value as text.
  virtual std::string ValueToString() const = 0;
  // Parses `text` and stores it as the new value; false (value unchanged)
  // when the text is no valid value of the type.
  virtual bool SetFromString(const std::string& text) = 0;
  virtual std::string DefaultValueToString() const = 0;
  // Whether the current value equals the default (a NaN never does).
  virtual bool IsDefault() const = 0;
  virtual std::string name() const = 0;
  virtual ~GlobalConstantInterface();
};

// Orders tunables by name in plain byte order.
struct GlobalConstantNameLess {
  bool operator()(const GlobalConstantInterface* a,
                  const GlobalConstantInterface* b) const;
};
using GlobalConstantSet =
    std::set<GlobalConstantInterface*, GlobalConstantNameLess>;

// The registry of all tunables, iterated in name order.
GlobalConstantSet* GetGlobalConstants();

// The option group "Internal Options" with one option per tunable (except
// those whose name contains "featureManager"). The option table parses it
// but does not print it as help.
boost::program_options::options_description& GetInternalOptionsDescription();

// Adds `constant` to the registry. Throws std::invalid_argument
// ("GlobalConstant with name <name> already exists") for a taken name.
void RegisterGlobalConstant(GlobalConstantInterface* constant);

// SetFromString of the tunable named exactly `name`; false when there is
// none or it rejects the text.
bool SetGlobalConstantFromString(const std::string& name,
                                 const std::string& value);

// The default of the tunable named `name` as text. Throws VarneloException
// for a name that no tunable has (names may come from users or services).
std::string GetGlobalConstantDefaultValue(const std::string& name);

namespace global_constant_internal {
struct NoMutex {};
}  // namespace global_constant_internal

// T is one of bool, int, long, unsigned int, unsigned short, unsigned long,
// char, float, double and std::string.
//
// Text forms: bool "1"/"0"; integers in decimal; char as its code in
// decimal ('#' is "35"); float and double with six decimals; strings as
// they are. Parsing from text, here and as an option: integers take
// decimal digits with an optional leading "+" or "-", the whole text, no
// blanks, fraction or exponent, and must fit the type, except that "-"
// before a magnitude that fits an unsigned type wraps ("-1" is its largest
// value); floating-point numbers follow boost::lexical_cast (the whole
// text, no blanks, range-checked; inf, infinity and nan as well);
// char takes exactly one character; a string takes any text; bool takes
// true/false, 1/0, yes/no and on/off in any case, and keeps taking any text
// that contains "true" as true; other text is rejected.
template <typename T>
class GlobalConstant : private GlobalConstantInterface {
 public:
  // Throws std::invalid_argument when the name is taken.
  GlobalConstant(const char* name, T default_value, const char* help);
  ~GlobalConstant() override;

  GlobalConstant(const GlobalConstant&) = delete;
  GlobalConstant& operator=(const GlobalConstant&) = delete;

  // The current value; a copy taken under the mutex for strings.
  T Get() const {
    if constexpr (kIsString) {
      std::lock_guard<std::mutex> lock(mu_);
      return value_;
    } else {
      static_assert(alignof(T) >= std::atomic_ref<T>::required_alignment);
      return std::atomic_ref<T>(const_cast<T&>(value_))
          .load(std::memory_order_relaxed);
    }
  }

  // The address of the current value, stable for the tunable's lifetime,
  // for readers that want to follow later changes.
  const T* GetPointer() const requires(!std::is_same_v<T, std::string>) {
    return &value_;
  }

 private:
  static constexpr bool kIsString = std::is_same_v<T, std::string>;

  std::string ValueToString() const override;
  bool SetFromString(const std::string& text) override;
  std::string DefaultValueToString() const override;
  bool IsDefault() const override;
  std::string name() const override { return name_; }

  void Store(T value);

  const std::string name_;
  // Written only by Store (the option library's notifier, SetFromString):
  // atomically for scalars, under mu_ for strings.
  T value_;
  const T default_;
  // Guards value_ of string tunables against concurrent overrides.
  mutable std::conditional_t<kIsString, std::mutex,
                             global_constant_internal::NoMutex>
      mu_;
};

extern template class GlobalConstant<bool>;
extern template class GlobalConstant<int>;
extern template class GlobalConstant<long>;
extern template class GlobalConstant<unsigned int>;
extern template class GlobalConstant<unsigned short>;
extern template class GlobalConstant<unsigned long>;
extern template class GlobalConstant<char>;
extern template class GlobalConstant<float>;
extern template class GlobalConstant<double>;
extern template class GlobalConstant<std::string>;

}  // namespace varnelo

#endif  // VARNELO_BASE_GLOBAL_CONSTANT_H_
