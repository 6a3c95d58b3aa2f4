// Copyright the libvarnelo authors.
//
// Test-only: sets a named tunable for a scope and puts back the value it
// found, so that a test that sets one leaves the next test the value the
// process had (its default or what the binary's main set), not a default
// it never ran with.
//
//   ScopedTunable small("max_open_rows", "2");
//
// Not for concurrent use: tunables are process-wide.

#ifndef VARNELO_BASE_SCOPED_TUNABLE_FOR_TESTING_H_
#define VARNELO_BASE_SCOPED_TUNABLE_FOR_TESTING_H_

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/global_constant.h"

namespace varnelo::test_support {

class ScopedTunable {
 public:
  // An unknown name or a refused value fails the test.
  ScopedTunable(std::string name, const std::string& value)
      : name_(std::move(name)), old_(CurrentValue(name_)) {
    EXPECT_TRUE(SetGlobalConstantFromString(name_, value))
        << "tunable " << name_ << " refused " << value;
  }
  ~ScopedTunable() { SetGlobalConstantFromString(name_, old_); }
  ScopedTunable(const ScopedTunable&) = delete;
  ScopedTunable& operator=(const ScopedTunable&) = delete;

 private:
  static std::string CurrentValue(const std::string& name) {
    for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
      if (constant->name() == name) return constant->ValueToString();
    }
    ADD_FAILURE() << "no tunable " << name;
    return "";
  }

  const std::string name_;
  const std::string old_;
};

}  // namespace varnelo::test_support

#endif  // VARNELO_BASE_SCOPED_TUNABLE_FOR_TESTING_H_
