// Copyright the libvarnelo authors.

#include "base/global_constant.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "base/exceptions.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"

namespace varnelo {

namespace po = boost::program_options;

namespace {

constexpr char kNoOptionMarker[] = "featureManager";

std::string LowerCase(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool ParseBool(const std::string& text, bool* value) {
  const std::string lower = LowerCase(text);
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") {
    *value = true;
    return true;
  }
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") {
    *value = false;
    return true;
  }
  // The registry has always been able to say "true" inside longer text.
  if (text.find("true") != std::string::npos) {
    *value = true;
    return true;
  }
  return false;
}

// Decimal text with an optional leading "+" or "-" and nothing else (no
// blanks, no fraction, no exponent). A value outside T is refused; for an
// unsigned T a "-" takes the magnitude (which must fit T) modulo 2^width,
// so "-1" is the largest value. The narrow types are parsed as themselves,
// so nothing is computed in a wider or signed type that could overflow.
template <typename T>
bool ParseInteger(std::string_view text, T* value) {
  using Unsigned = std::make_unsigned_t<T>;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a second sign for a signed type; refuse it here.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  Unsigned magnitude = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, magnitude);
  if (error != std::errc() || stop != end) return false;
  if constexpr (std::is_signed_v<T>) {
    const auto max = static_cast<Unsigned>(std::numeric_limits<T>::max());
    if (magnitude > max + (negative ? 1u : 0u)) return false;
    if (!negative) {
      *value = static_cast<T>(magnitude);
    } else if (magnitude == 0) {
      *value = 0;
    } else {
      // -(magnitude - 1) - 1 reaches the minimum without overflowing.
      *value = static_cast<T>(-static_cast<T>(magnitude - 1) - 1);
    }
  } else {
    *value = negative ? static_cast<T>(Unsigned{0} - magnitude) : magnitude;
  }
  return true;
}

template <typename T>
inline constexpr bool kIsIntegerValue =
    std::is_integral_v<T> && !std::is_same_v<T, bool> &&
    !std::is_same_v<T, char>;

// The option library would read integers through boost::lexical_cast,
// which overflows on text such as "1.00000" for the narrow types; an
// integer option reads its text as SetFromString does.
template <typename T>
class IntegerOptionValue : public po::typed_value<T> {
 public:
  explicit IntegerOptionValue(T* store) : po::typed_value<T>(store) {}

  void xparse(boost::any& value_store,
              const std::vector<std::string>& tokens) const override {
    po::validators::check_first_occurrence(value_store);
    const std::string& text = po::validators::get_single_string(tokens);
    T parsed{};
    if (!ParseInteger(text, &parsed)) {
      boost::throw_exception(po::invalid_option_value(text));
    }
    value_store = parsed;
  }
};

template <typename T>
po::typed_value<T>* OptionValue(T* store) {
  if constexpr (kIsIntegerValue<T>) {
    return new IntegerOptionValue<T>(store);
  } else {
    return po::value<T>(store);
  }
}

template <typename T>
bool ParseValue(const std::string& text, T* value) {
  if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(text, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    *value = text;
    return true;
  } else if constexpr (std::is_same_v<T, char>) {
    if (text.size() != 1) return false;
    *value = text[0];
    return true;
  } else if constexpr (kIsIntegerValue<T>) {
    return ParseInteger(text, value);
  } else {
    try {
      *value = boost::lexical_cast<T>(text);
      return true;
    } catch (const boost::bad_lexical_cast&) {
      return false;
    }
  }
}

template <typename T>
std::string ToText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, char>) {
    return std::to_string(static_cast<int>(value));
  } else {
    // Integers in decimal, float and double as printf's "%f".
    return std::to_string(value);
  }
}

std::string SignificantDigits(double value, int digits) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%.*g", digits, value);
  return buffer;
}

// The default as the option's help shows it.
template <typename T>
std::string OptionDefaultText(const T& value) {
  if constexpr (std::is_same_v<T, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_same_v<T, float>) {
    return SignificantDigits(value, 9);
  } else if constexpr (std::is_same_v<T, double>) {
    return SignificantDigits(value, 17);
  } else {
    return ToText(value);
  }
}

GlobalConstantSet::const_iterator FindByName(const std::string& name) {
  GlobalConstantSet* constants = GetGlobalConstants();
  return std::find_if(
      constants->begin(), constants->end(),
      [&name](const GlobalConstantInterface* c) { return c->name() == name; });
}

}  // namespace

GlobalConstantInterface::~GlobalConstantInterface() = default;

bool GlobalConstantNameLess::operator()(
    const GlobalConstantInterface* a, const GlobalConstantInterface* b) const {
  return a->name() < b->name();
}

GlobalConstantSet* GetGlobalConstants() {
  // Never destroyed: tunables of other units may be read during exit.
  static NoDestructor<GlobalConstantSet> constants;
  return constants.get();
}

po::options_description& GetInternalOptionsDescription() {
  static NoDestructor<po::options_description> description("Internal Options");
  return *description;
}

void RegisterGlobalConstant(GlobalConstantInterface* constant) {
  if (!GetGlobalConstants()->insert(constant).second) {
    throw std::invalid_argument("GlobalConstant with name " + constant->name() +
                                " already exists");
  }
}

bool SetGlobalConstantFromString(const std::string& name,
                                 const std::string& value) {
  auto constant = FindByName(name);
  if (constant == GetGlobalConstants()->end()) return false;
  return (*constant)->SetFromString(value);
}

std::string GetGlobalConstantDefaultValue(const std::string& name) {
  auto constant = FindByName(name);
  // The name may be a user's or a service's text.
  VN_THROW_UNLESS(
      constant != GetGlobalConstants()->end(),
      "No GlobalConstant with name \"" << EscapeForMessage(name) << '"');
  return (*constant)->DefaultValueToString();
}

template <typename T>
GlobalConstant<T>::GlobalConstant(const char* name, T default_value,
                                  const char* help)
    : name_(name), value_(default_value), default_(std::move(default_value)) {
  // Registered first: a taken name throws before the option group could
  // keep a pointer into this object.
  RegisterGlobalConstant(this);
  if (name_.find(kNoOptionMarker) == std::string::npos) {
    GetInternalOptionsDescription().add_options()(
        name_.c_str(),
        // Stored through Store, as another thread (a pool started at
        // static initialisation) may read the value while options load.
        OptionValue<T>(nullptr)
            ->default_value(default_, OptionDefaultText(default_))
            ->notifier([this](const T& value) { Store(value); }),
        help);
  }
}

template <typename T>
GlobalConstant<T>::~GlobalConstant() = default;

template <typename T>
std::string GlobalConstant<T>::ValueToString() const {
  return ToText(Get());
}

template <typename T>
bool GlobalConstant<T>::SetFromString(const std::string& text) {
  T parsed{};
  if (!ParseValue(text, &parsed)) return false;
  Store(std::move(parsed));
  return true;
}

template <typename T>
void GlobalConstant<T>::Store(T value) {
  if constexpr (kIsString) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(value);
  } else {
    std::atomic_ref<T>(value_).store(value, std::memory_order_relaxed);
  }
}

template <typename T>
std::string GlobalConstant<T>::DefaultValueToString() const {
  return ToText(default_);
}

template <typename T>
bool GlobalConstant<T>::IsDefault() const {
  return Get() == default_;
}

template class GlobalConstant<bool>;
template class GlobalConstant<int>;
template class GlobalConstant<long>;
template class GlobalConstant<unsigned int>;
template class GlobalConstant<unsigned short>;
template class GlobalConstant<unsigned long>;
template class GlobalConstant<char>;
template class GlobalConstant<float>;
template class GlobalConstant<double>;
template class GlobalConstant<std::string>;

}  // namespace varnelo
