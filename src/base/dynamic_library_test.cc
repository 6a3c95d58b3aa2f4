// Copyright the libvarnelo authors.

#include "base/dynamic_library.h"

#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(DynamicLibraryTest, ResolvesAFunctionThatWorks) {
  DynamicLibrary libc("libc.so.6");
  auto* getpid_fn = reinterpret_cast<pid_t (*)()>(libc.GetSymbol("getpid"));
  ASSERT_NE(nullptr, getpid_fn);
  EXPECT_EQ(::getpid(), getpid_fn());
}

TEST(DynamicLibraryTest, MissingLibraryNamesOnlyThePath) {
  try {
    DynamicLibrary library("libvarnelo-does-not-exist.so.1");
    FAIL() << "loaded a library that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Failed to load library libvarnelo-does-not-exist.so.1",
                 e.what());
  }
}

TEST(DynamicLibraryTest, MissingFunctionCarriesTheLoaderMessage) {
  DynamicLibrary libc("libc.so.6");
  try {
    libc.GetSymbol("varnelo_no_such_function");
    FAIL() << "resolved a function that does not exist";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_EQ(0u, message.find(
                      "Failed to resolve function varnelo_no_such_function: "))
        << message;
    // The loader's own text follows and names the symbol again.
    EXPECT_NE(std::string::npos,
              message.find("varnelo_no_such_function",
                           sizeof("Failed to resolve function")))
        << message;
  }
}

}  // namespace
}  // namespace varnelo
