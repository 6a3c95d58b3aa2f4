// Copyright the libvarnelo authors.

#include "base/exceptions.h"

#include <cerrno>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

template <typename T>
std::string Print(const T& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

TEST(ExceptionsTest, WhatIsTheMessageOfEveryKind) {
  const std::string msg = "a \"quoted\" message";
  EXPECT_EQ(msg, VarneloException(msg).what());
  EXPECT_EQ(msg, PosixErrorException(ENOENT, msg).what());
  EXPECT_EQ(msg, EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                                  msg)
                     .what());
  EXPECT_EQ(msg, ErrorResponseException(1, msg).what());
  EXPECT_EQ(msg, ClientStoppedException(msg).what());
  EXPECT_EQ(msg, InvalidCommandLineParametersException(msg).what());
  EXPECT_EQ(msg, InvalidURLException(msg).what());
  EXPECT_EQ(msg, InconsistentFileSizeException(msg).what());
  EXPECT_STREQ("Could not acquire lock", MutexNotAcquiredException().what());
}

TEST(ExceptionsTest, BacktraceCapturedOnlyWhereWanted) {
  EXPECT_EQ(-1, PosixErrorException(EIO, "x").backtrace().count);
  EXPECT_EQ(-1, EcErrorException(EAGAIN, EcErrorException::LEASE_LOCKED, "x")
                    .backtrace()
                    .count);
  EXPECT_EQ(-1, VarneloException("x", /*skip_backtrace=*/true).backtrace().count);
  const int count = VarneloException("x").backtrace().count;
  EXPECT_GE(count, 1);
  EXPECT_LE(count, 50);
  EXPECT_GE(MutexNotAcquiredException().backtrace().count, 1);

  // The stack lives inside the object, so a copy carries it.
  VarneloException original("x");
  VarneloException copy = original;
  ASSERT_EQ(original.backtrace().count, copy.backtrace().count);
  EXPECT_EQ(original.backtrace().frames[0], copy.backtrace().frames[0]);
}

TEST(ExceptionsTest, StreamOutputOfNamedKinds) {
  EXPECT_EQ("VarneloException{msg=\"say \"hi\"\"}",
            Print(VarneloException("say \"hi\"")));
  EXPECT_EQ("MutexNotAcquiredException{msg=\"Could not acquire lock\"}",
            Print(MutexNotAcquiredException()));
  EXPECT_EQ("ClientStoppedException{msg=\"RPC client stopped\"}",
            Print(ClientStoppedException("RPC client stopped")));
  EXPECT_EQ("InvalidURLException{msg=\"u\"}", Print(InvalidURLException("u")));
  EXPECT_EQ("InvalidCommandLineParametersException{msg=\"c\"}",
            Print(InvalidCommandLineParametersException("c")));
  EXPECT_EQ("InconsistentFileSizeException{msg=\"s\"}",
            Print(InconsistentFileSizeException("s")));
}

TEST(ExceptionsTest, ErrorResponseDefaultsToNoErrno) {
  ErrorResponseException e(1, "m");
  EXPECT_EQ(9999, static_cast<int>(e.posix_errno()));
  EXPECT_EQ(ENOENT,
            static_cast<int>(ErrorResponseException(1, "m", ENOENT).posix_errno()));
}

TEST(ExceptionsTest, HandlersCatchTheFamily) {
  try {
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST, "ec");
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
    EXPECT_EQ(3, dynamic_cast<const EcErrorException&>(e).ec_error());
  }
  auto throws_as_base = [](auto&& thrower) {
    try {
      thrower();
    } catch (const VarneloException&) {
      return true;
    } catch (...) {
      return false;
    }
    return false;
  };
  EXPECT_TRUE(throws_as_base([] { throw PosixErrorException(1, ""); }));
  EXPECT_TRUE(throws_as_base([] { throw ErrorResponseException(1, ""); }));
  EXPECT_TRUE(throws_as_base([] { throw ClientStoppedException(""); }));
  EXPECT_TRUE(throws_as_base([] { throw InvalidURLException(""); }));
  EXPECT_TRUE(throws_as_base([] { throw MutexNotAcquiredException(); }));
  EXPECT_TRUE(
      throws_as_base([] { throw InvalidCommandLineParametersException(""); }));
  EXPECT_FALSE(throws_as_base([] { throw std::runtime_error(""); }));
}

TEST(ExceptionsTest, ThrowUnlessFormatsStreamMessage) {
  int value = 7;
  try {
    VN_THROW_UNLESS(value < 5, "value " << value << " too big");
    FAIL() << "did not throw";
  } catch (const VarneloException& e) {
    EXPECT_STREQ("value 7 too big", e.what());
  }
  EXPECT_NO_THROW(VN_THROW_UNLESS(value > 5, "unused"));
}

}  // namespace
}  // namespace varnelo
