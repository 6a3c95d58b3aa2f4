// Copyright the libvarnelo authors.

#include "base/global_constant.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "base/exceptions.h"
#include "gtest/gtest.h"

namespace varnelo {
namespace {

namespace po = boost::program_options;

GlobalConstant<bool> test_bool("test.gc.bool", false, "a bool");
GlobalConstant<int> test_int("test.gc.int", 24, "an int");
GlobalConstant<long> test_long("test.gc.long", 600, "a long");
GlobalConstant<unsigned int> test_uint("test.gc.uint", 7, "an unsigned int");
GlobalConstant<unsigned short> test_ushort("test.gc.ushort", 8,
                                           "an unsigned short");
GlobalConstant<unsigned long> test_ulong("test.gc.ulong", 9,
                                         "an unsigned long");
GlobalConstant<char> test_char("test.gc.char", '#', "a char");
GlobalConstant<float> test_float("test.gc.float", 0.5f, "a float");
GlobalConstant<double> test_double("test.gc.double", 1.25, "a double");
GlobalConstant<std::string> test_string("test.gc.string", "abc", "a string");
GlobalConstant<float> test_nan("test.gc.nan",
                               std::numeric_limits<float>::quiet_NaN(), "NaN");
// Differs from test_int only in letter case: a distinct tunable.
GlobalConstant<int> test_int_upper("TEST.gc.int", 1, "upper case");
GlobalConstant<int> test_manager("test.featureManager.x", 3, "no option");

GlobalConstantInterface* Find(const std::string& name) {
  for (GlobalConstantInterface* c : *GetGlobalConstants()) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

struct ParseCase {
  std::string name;
  std::string text;
  bool accepted;
  std::string value_after;  // ValueToString after the call
};

// Each case starts from the tunable's default.
TEST(GlobalConstantTest, SetFromStringTable) {
  const ParseCase cases[] = {
      {"test.gc.bool", "true", true, "1"},
      {"test.gc.bool", "istrue", true, "1"},
      {"test.gc.bool", "true1", true, "1"},
      {"test.gc.bool", "1", true, "1"},
      {"test.gc.bool", "True", true, "1"},
      {"test.gc.bool", "yes", true, "1"},
      {"test.gc.bool", "on", true, "1"},
      {"test.gc.bool", "false", true, "0"},
      {"test.gc.bool", "0", true, "0"},
      {"test.gc.bool", "", false, "0"},
      {"test.gc.bool", "maybe", false, "0"},
      {"test.gc.int", "+12", true, "12"},
      {"test.gc.int", "-12", true, "-12"},
      {"test.gc.int", "12abc", false, "24"},
      {"test.gc.int", " 12", false, "24"},
      {"test.gc.int", "12 ", false, "24"},
      {"test.gc.int", "3000000000", false, "24"},
      {"test.gc.int", "", false, "24"},
      {"test.gc.int", "0x10", false, "24"},
      {"test.gc.long", "-9223372036854775808", true, "-9223372036854775808"},
      {"test.gc.long", "9223372036854775808", false, "600"},
      {"test.gc.long", "+", false, "600"},
      {"test.gc.long", "1e3", false, "600"},
      {"test.gc.uint", "4294967295", true, "4294967295"},
      {"test.gc.uint", "4294967296", false, "7"},
      {"test.gc.uint", "-1", true, "4294967295"},
      {"test.gc.ushort", "65535", true, "65535"},
      {"test.gc.ushort", "65536", false, "8"},
      {"test.gc.ushort", "x", false, "8"},
      {"test.gc.ulong", "-1", true, "18446744073709551615"},
      {"test.gc.ulong", "1.0", false, "9"},
      {"test.gc.char", "#", true, "35"},
      {"test.gc.char", "A", true, "65"},
      {"test.gc.char", "", false, "35"},
      {"test.gc.char", "##", false, "35"},
      {"test.gc.float", "inf", true, "inf"},
      {"test.gc.float", "-Infinity", true, "-inf"},
      {"test.gc.float", "1e3", true, "1000.000000"},
      {"test.gc.float", "1e", false, "0.500000"},
      {"test.gc.float", "1.5x", false, "0.500000"},
      {"test.gc.float", "", false, "0.500000"},
      {"test.gc.double", ".5", true, "0.500000"},
      {"test.gc.double", "3e8", true, "300000000.000000"},
      {"test.gc.double", "-2", true, "-2.000000"},
      {"test.gc.double", " 1", false, "1.250000"},
      {"test.gc.double", "1e+", false, "1.250000"},
      {"test.gc.string", "", true, ""},
      {"test.gc.string", "any text = ok", true, "any text = ok"},
  };
  for (const ParseCase& c : cases) {
    GlobalConstantInterface* constant = Find(c.name);
    ASSERT_NE(nullptr, constant) << c.name;
    // The char's text form is its code, so it is reset from the character.
    const std::string reset =
        c.name == "test.gc.char" ? "#" : constant->DefaultValueToString();
    ASSERT_TRUE(constant->SetFromString(reset)) << c.name;
    ASSERT_TRUE(constant->IsDefault()) << c.name;
    EXPECT_EQ(c.accepted, SetGlobalConstantFromString(c.name, c.text))
        << c.name << " <- \"" << c.text << '"';
    EXPECT_EQ(c.value_after, constant->ValueToString())
        << c.name << " <- \"" << c.text << '"';
  }
}

// Integer texts, through SetFromString and through the option library,
// which must agree. Each case starts from the tunable's default.
TEST(GlobalConstantTest, IntegerTextsTable) {
  const ParseCase cases[] = {
      // int, default 24.
      {"test.gc.int", "2147483647", true, "2147483647"},
      {"test.gc.int", "-2147483648", true, "-2147483648"},
      {"test.gc.int", "2147483648", false, "24"},
      {"test.gc.int", "-2147483649", false, "24"},
      {"test.gc.int", "99999999999999999999999", false, "24"},
      {"test.gc.int", "+0", true, "0"},
      {"test.gc.int", "-0", true, "0"},
      {"test.gc.int", "007", true, "7"},
      {"test.gc.int", "1.00000", false, "24"},
      {"test.gc.int", "1e3", false, "24"},
      {"test.gc.int", "12abc", false, "24"},
      {"test.gc.int", " 12", false, "24"},
      {"test.gc.int", "12 ", false, "24"},
      {"test.gc.int", "\t12", false, "24"},
      {"test.gc.int", "12\n", false, "24"},
      {"test.gc.int", "", false, "24"},
      {"test.gc.int", "+", false, "24"},
      {"test.gc.int", "-", false, "24"},
      {"test.gc.int", "+-1", false, "24"},
      {"test.gc.int", "-+1", false, "24"},
      {"test.gc.int", "--1", false, "24"},
      {"test.gc.int", "0x10", false, "24"},
      {"test.gc.int", "\xef\xbc\x91", false, "24"},  // a full-width 1
      // long, default 600.
      {"test.gc.long", "9223372036854775807", true, "9223372036854775807"},
      {"test.gc.long", "-9223372036854775808", true, "-9223372036854775808"},
      {"test.gc.long", "9223372036854775808", false, "600"},
      {"test.gc.long", "-9223372036854775809", false, "600"},
      {"test.gc.long", "1.00000", false, "600"},
      // unsigned int, default 7: "-" wraps a magnitude that fits.
      {"test.gc.uint", "0", true, "0"},
      {"test.gc.uint", "4294967295", true, "4294967295"},
      {"test.gc.uint", "4294967296", false, "7"},
      {"test.gc.uint", "-1", true, "4294967295"},
      {"test.gc.uint", "-4294967295", true, "1"},
      {"test.gc.uint", "-4294967296", false, "7"},
      {"test.gc.uint", "1.00000", false, "7"},
      // unsigned short, default 8.
      {"test.gc.ushort", "0", true, "0"},
      {"test.gc.ushort", "65535", true, "65535"},
      {"test.gc.ushort", "+65535", true, "65535"},
      {"test.gc.ushort", "65536", false, "8"},
      {"test.gc.ushort", "100000", false, "8"},
      {"test.gc.ushort", "1.00000", false, "8"},
      {"test.gc.ushort", "1.0", false, "8"},
      {"test.gc.ushort", "1e5", false, "8"},
      {"test.gc.ushort", "-1", true, "65535"},
      {"test.gc.ushort", "-65535", true, "1"},
      {"test.gc.ushort", "-65536", false, "8"},
      {"test.gc.ushort", " 1", false, "8"},
      {"test.gc.ushort", "", false, "8"},
      // unsigned long, default 9.
      {"test.gc.ulong", "18446744073709551615", true, "18446744073709551615"},
      {"test.gc.ulong", "18446744073709551616", false, "9"},
      {"test.gc.ulong", "-1", true, "18446744073709551615"},
      {"test.gc.ulong", "-18446744073709551615", true, "1"},
      {"test.gc.ulong", "-18446744073709551616", false, "9"},
      {"test.gc.ulong", "1.00000", false, "9"},
  };
  for (const ParseCase& c : cases) {
    GlobalConstantInterface* constant = Find(c.name);
    ASSERT_NE(nullptr, constant) << c.name;
    const std::string where = c.name + " <- \"" + c.text + '"';

    ASSERT_TRUE(constant->SetFromString(constant->DefaultValueToString()));
    EXPECT_EQ(c.accepted, SetGlobalConstantFromString(c.name, c.text)) << where;
    EXPECT_EQ(c.value_after, constant->ValueToString()) << where;

    ASSERT_TRUE(constant->SetFromString(constant->DefaultValueToString()));
    const std::string option = "--" + c.name + "=" + c.text;
    const char* argv[] = {"prog", option.c_str()};
    po::variables_map vm;
    if (c.accepted) {
      po::store(
          po::parse_command_line(2, argv, GetInternalOptionsDescription()), vm);
      po::notify(vm);
    } else {
      EXPECT_THROW(po::store(po::parse_command_line(
                                 2, argv, GetInternalOptionsDescription()),
                             vm),
                   po::error)  // the empty text fails the option syntax first
          << "option " << where;
    }
    EXPECT_EQ(c.value_after, constant->ValueToString()) << "option " << where;
  }
}

TEST(GlobalConstantTest, NanIsNeverDefault) {
  ASSERT_TRUE(SetGlobalConstantFromString("test.gc.float", "NAN"));
  EXPECT_TRUE(std::isnan(test_float.Get()));
  EXPECT_FALSE(Find("test.gc.float")->IsDefault());
  EXPECT_FALSE(Find("test.gc.nan")->IsDefault());
  ASSERT_TRUE(SetGlobalConstantFromString("test.gc.float", "0.5"));
  EXPECT_TRUE(Find("test.gc.float")->IsDefault());
}

TEST(GlobalConstantTest, TextForms) {
  EXPECT_EQ("0.500000", Find("test.gc.float")->DefaultValueToString());
  EXPECT_EQ("35", Find("test.gc.char")->DefaultValueToString());
  EXPECT_EQ("0", Find("test.gc.bool")->DefaultValueToString());
  EXPECT_EQ("abc", GetGlobalConstantDefaultValue("test.gc.string"));
  EXPECT_EQ("24", GetGlobalConstantDefaultValue("test.gc.int"));
}

// The name may be a user's or a service's text: an unknown one is an error
// for the caller.
TEST(GlobalConstantTest, DefaultOfUnknownNameThrows) {
  for (const char* name :
       {"test.gc.nothing", "test.GC.int", "", "test.gc.int "}) {
    EXPECT_THROW(GetGlobalConstantDefaultValue(name), VarneloException) << name;
  }
  EXPECT_EQ("1", GetGlobalConstantDefaultValue("TEST.gc.int"));
}

TEST(GlobalConstantTest, RegistryIsOrderedAndNamesAreExact) {
  std::vector<std::string> names;
  for (GlobalConstantInterface* c : *GetGlobalConstants()) {
    names.push_back(c->name());
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(nullptr, Find("TEST.gc.int"));

  EXPECT_FALSE(SetGlobalConstantFromString("test.gc.missing", "1"));
  EXPECT_FALSE(SetGlobalConstantFromString("test.gc.INT", "1"));
  EXPECT_FALSE(SetGlobalConstantFromString("test.gc.in", "1"));
  EXPECT_EQ(1, test_int_upper.Get());
}

TEST(GlobalConstantTest, DuplicateNameThrows) {
  try {
    GlobalConstant<long> duplicate("test.gc.int", 1, "again");
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("GlobalConstant with name test.gc.int already exists",
                 e.what());
  }
  // The failed constructor left neither the registry nor the options
  // pointing at it.
  EXPECT_EQ("24", Find("test.gc.int")->DefaultValueToString());
  EXPECT_EQ(1u, GetGlobalConstants()->count(Find("test.gc.int")));
}

TEST(GlobalConstantTest, FeatureManagerNamesHaveNoOption) {
  po::options_description& options = GetInternalOptionsDescription();
  std::ostringstream help;
  help << options;
  EXPECT_EQ(0u, help.str().find("Internal Options:"));
  EXPECT_NE(nullptr, options.find_nothrow("test.gc.int", false));
  EXPECT_EQ(nullptr, options.find_nothrow("test.featureManager.x", false));
  ASSERT_TRUE(SetGlobalConstantFromString("test.featureManager.x", "4"));
  EXPECT_EQ(4, test_manager.Get());
}

TEST(GlobalConstantTest, OptionsStoreIntoTheTunables) {
  const char* argv[] = {"prog", "--test.gc.int=77", "--test.gc.bool",
                        "true", "--test.gc.char=@", "--test.gc.string=xyz"};
  po::variables_map vm;
  po::store(po::parse_command_line(6, argv, GetInternalOptionsDescription()),
            vm);
  po::notify(vm);
  EXPECT_EQ(77, test_int.Get());
  EXPECT_TRUE(test_bool.Get());
  EXPECT_EQ('@', test_char.Get());
  EXPECT_EQ("xyz", test_string.Get());
  // Options not given are stored with their defaults.
  EXPECT_EQ(600, test_long.Get());

  const char* bad[] = {"prog", "--test.gc.int=12abc"};
  po::variables_map vm2;
  EXPECT_THROW(
      po::store(po::parse_command_line(2, bad, GetInternalOptionsDescription()),
                vm2),
      po::invalid_option_value);
}

TEST(GlobalConstantTest, OptionShowsDefaultText) {
  po::options_description& options = GetInternalOptionsDescription();
  EXPECT_NE(
      std::string::npos,
      options.find("test.gc.float", false).format_parameter().find("0.5"));
  EXPECT_NE(
      std::string::npos,
      options.find("test.gc.char", false).format_parameter().find("(=#)"));
}

TEST(GlobalConstantTest, PointerFollowsChanges) {
  const bool* flag = test_bool.GetPointer();
  ASSERT_TRUE(SetGlobalConstantFromString("test.gc.bool", "false"));
  EXPECT_FALSE(*flag);
  ASSERT_TRUE(SetGlobalConstantFromString("test.gc.bool", "true"));
  EXPECT_TRUE(*flag);
}

// Overrides of a string tunable may arrive while other threads read it.
TEST(GlobalConstantConcurrentTest, StringOverrideWhileReading) {
  const std::string long_a(200, 'a');
  const std::string long_b(300, 'b');
  ASSERT_TRUE(SetGlobalConstantFromString("test.gc.string", long_a));
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      SetGlobalConstantFromString("test.gc.string", i % 2 ? long_a : long_b);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string value = test_string.Get();
    ASSERT_TRUE(value == long_a || value == long_b) << value;
  }
  writer.join();
  ASSERT_TRUE(SetGlobalConstantFromString("test.gc.string", "abc"));
}

// The registry's overrides of numeric tunables may also arrive while other
// threads read them (ThreadSanitizer checks this one).
TEST(GlobalConstantConcurrentTest, NumericOverrideWhileReading) {
  ASSERT_TRUE(SetGlobalConstantFromString("test.gc.long", "1"));
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) {
      SetGlobalConstantFromString("test.gc.long",
                                  i % 2 ? "1" : "1099511627776");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const long value = test_long.Get();
    ASSERT_TRUE(value == 1 || value == 1099511627776L) << value;
  }
  writer.join();
  ASSERT_TRUE(SetGlobalConstantFromString("test.gc.long", "600"));
}

}  // namespace
}  // namespace varnelo
