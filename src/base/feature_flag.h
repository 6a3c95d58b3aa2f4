// Copyright the libvarnelo authors.
//
// Feature flags: named on/off switches, each a namespace-scope object next
// to the code that tests it:
//
//   FeatureFlag new_net_client("new_net_client", false);
//   if (new_net_client.IsEnabled()) ...
//
// The user switches them with the option `features`: names separated by
// ":", "no" before a name disables it, "all" enables every flag. No
// registered name may be the disabling form of another; a taken name is a
// programming error that ends the process while the library initialises.
//
// Flags must have static storage duration; the registry keeps pointers to
// them until the process ends and is never destroyed itself.
//
// Thread-safety: registration happens during static initialisation (one
// thread). Switching happens while the options are processed at start-up;
// the state is atomic, so a flag may be read from any thread at any time.

#ifndef VARNELO_BASE_FEATURE_FLAG_H_
#define VARNELO_BASE_FEATURE_FLAG_H_

#include <atomic>
#include <string>
#include <vector>

namespace varnelo {

// A name that begins with this is the disabling form of the rest.
inline constexpr char kDisableFeaturePrefix[] = "no";

class FeatureFlag {
 public:
  // Registers the flag; a name that is taken, whose disabling form is
  // taken, or that is the disabling form of a taken name ends the process.
  FeatureFlag(const char* name, bool enabled_by_default);

  FeatureFlag(const FeatureFlag&) = delete;
  FeatureFlag& operator=(const FeatureFlag&) = delete;

  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  const std::string& name() const { return name_; }

  // Applies one entry of the `features` list: a flag's exact name enables
  // it, "no" and a flag's name disables it (each logged at Info). False,
  // with nothing changed, when no flag answers to `text`.
  static bool ApplyByName(const std::string& text);
  // Disables the flag of exactly this name; false when there is none.
  static bool DisableByName(const std::string& name);
  // Enables every registered flag.
  static void EnableAll();
  // The state of the flag of exactly this name; false when there is none.
  static bool IsFeatureEnabled(const std::string& name);
  // Names of all flags, and of the enabled ones, in registry order.
  static std::vector<std::string> GetFeatureNames();
  static std::vector<std::string> GetEnabledFeatures();

 private:
  void Enable();
  void Disable();

  const std::string name_;
  std::atomic<bool> enabled_;
};

}  // namespace varnelo

#endif  // VARNELO_BASE_FEATURE_FLAG_H_
