// Copyright the libvarnelo authors.

#include "base/exceptions.h"
#include "base/error_response_exception.h"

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
  EXPECT_EQ(msg,
            EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST, msg)
                .what());
  EXPECT_EQ(msg, ErrorResponseException(pbrpc::ACCESS_DENIED, msg).what());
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
  EXPECT_EQ(-1,
            VarneloException("x", /*skip_backtrace=*/true).backtrace().count);
  const int count = VarneloException("x").backtrace().count;
  EXPECT_GE(count, 1);
  EXPECT_LE(count, 50);
  EXPECT_GE(MutexNotAcquiredException().backtrace().count, 1);
  EXPECT_GE(ErrorResponseException(pbrpc::RETRY, "x").backtrace().count, 1);
  EXPECT_EQ("", PosixErrorException(EIO, "x").backtrace().ToString());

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

TEST(ExceptionsTest, StreamOutputWithSchemaNames) {
  EXPECT_EQ("PosixErrorException{errno=POSIX_ERROR_ENOENT, msg=\"gone\"}",
            Print(PosixErrorException(ENOENT, "gone")));
  // EBADF has no schema name.
  EXPECT_EQ("PosixErrorException{errno=, msg=\"m\"}",
            Print(PosixErrorException(EBADF, "m")));
  EXPECT_EQ("ErrorResponseException{type=ACCESS_DENIED, msg=\"no\"}",
            Print(ErrorResponseException(pbrpc::ACCESS_DENIED, "no")));
  EXPECT_EQ(
      "ErrorResponseException{type=, msg=\"m\"}",
      Print(ErrorResponseException(static_cast<pbrpc::ErrorType>(99), "m")));
  // The derived kind prints through the base operator when seen as a base.
  const VarneloException& base = PosixErrorException(ENOENT, "m");
  EXPECT_EQ("VarneloException{msg=\"m\"}", Print(base));
}

TEST(ExceptionsTest, ErrorResponseDefaultsToNoErrno) {
  ErrorResponseException e(pbrpc::RETRY, "m");
  EXPECT_EQ(pbrpc::RETRY, e.error_type());
  EXPECT_EQ(pbrpc::POSIX_ERROR_NONE, e.posix_errno());
  EXPECT_EQ(9999, static_cast<int>(e.posix_errno()));
  EXPECT_EQ(pbrpc::POSIX_ERROR_ENOENT,
            ErrorResponseException(pbrpc::ACCESS_DENIED, "m",
                                   pbrpc::POSIX_ERROR_ENOENT)
                .posix_errno());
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
  EXPECT_TRUE(throws_as_base(
      [] { throw ErrorResponseException(pbrpc::ACCESS_DENIED, ""); }));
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
