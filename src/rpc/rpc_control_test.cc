// Copyright the libvarnelo authors.

#include "rpc/rpc_control.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include <time.h>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "base/scoped_tunable_for_testing.h"
#include "net/buffer_pool.h"
#include "net/busy_poll.h"
#include "net/response_data_sink.h"
#include "rpc/rpc_metrics.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace {

BufferView ToView(const google::protobuf::Message& message) {
  const std::string bytes = message.SerializePartialAsString();
  BufferView view =
      GetBufferPool()->AllocateView(static_cast<int64_t>(bytes.size()));
  view.CopyIn(Range{0, static_cast<int64_t>(bytes.size())}, bytes.data());
  return view;
}

pbrpc::RPCHeader_ErrorResponse MakeError(pbrpc::ErrorType type,
                                         const std::string& message,
                                         int posix_errno = 9999) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  error.set_posix_errno(static_cast<pbrpc::POSIXErrno>(posix_errno));
  return error;
}

// Records the cancel requests a control passes on.
class CountingCallControl : public RpcCallControl {
 public:
  void RequestCancel() override { ++cancels; }
  std::atomic<int> cancels{0};
};

class RpcControlTest : public ::testing::Test {
 protected:
  ScopedGlobalBufferPool pool_;
};

// What every layer above the RPC layer sees of a failed call.
TEST_F(RpcControlTest, ErrorResponsesMapOntoExceptionsWithTheirTexts) {
  constexpr char kServer[] = "uuid-1@10.0.0.1:32640(P)";
  struct Case {
    pbrpc::ErrorType type;
    int posix_errno;
    std::string message;
    bool posix;          // PosixErrorException, else ErrorResponseException
    int expected_errno;  // for PosixErrorException
    std::string expected_text;
    std::string expected_log;  // a fragment of the log, or empty: no line
  };
  const Case cases[] = {
      {pbrpc::ERRNO, 2, "gone", true, 2,
       "The server uuid-1@10.0.0.1:32640(P) returned an error. Error Value: "
       "POSIX_ERROR_ENOENT Error message: gone",
       ""},
      {pbrpc::ERRNO, 13, "", true, 13,
       "The server uuid-1@10.0.0.1:32640(P) returned an error. Error Value: "
       "POSIX_ERROR_EACCES Error message: none given",
       "POSIX_ERROR_EACCES Error message: none given"},
      {pbrpc::NETWORK_ERROR, 9999, "connection reset", false, 0,
       "connection reset",
       "The client encountered a communication error sending a request to "
       "the server: uuid-1@10.0.0.1:32640(P). Error: connection reset"},
      {pbrpc::IO_ERROR, 9999, "", false, 0, "none given", "Error: none given"},
      {pbrpc::CANCELLED, 9999, "", true, EINTR, "", ""},
      {pbrpc::CANCELLED, 9999, "Request cancelled", true, EINTR,
       "Request cancelled", ""},
      {pbrpc::DEVICE_FULL, 9999, "disk full", true, ENOSPC, "disk full",
       "Device reports not having enough resources at the server: "
       "uuid-1@10.0.0.1:32640(P). Error: disk full"},
      {pbrpc::OUT_OF_QUOTA, 9999, "", true, EDQUOT, "none given",
       "Out of quota: uuid-1@10.0.0.1:32640(P). Error: none given"},
      {pbrpc::REDIRECT, 2, "go there", false, 0,
       "The RPC to server uuid-1@10.0.0.1:32640(P) returned an error: "
       "REDIRECT Error: go there",
       ""},
  };
  RpcControl control;
  for (const Case& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.type) + " " + c.message);
    const pbrpc::RPCHeader_ErrorResponse error =
        MakeError(c.type, c.message, c.posix_errno);
    std::string what;
    const std::string log = test_support::LoggedBy([&] {
      try {
        control.ThrowErrorResponse(error, kServer);
      } catch (const PosixErrorException& e) {
        EXPECT_TRUE(c.posix);
        EXPECT_EQ(c.expected_errno, e.posix_errno());
        what = e.what();
      } catch (const ErrorResponseException& e) {
        EXPECT_FALSE(c.posix);
        EXPECT_EQ(c.type, e.error_type());
        EXPECT_EQ(pbrpc::POSIX_ERROR_NONE, e.posix_errno());
        what = e.what();
      }
    });
    EXPECT_EQ(c.expected_text, what);
    if (c.expected_log.empty()) {
      EXPECT_EQ("", log);
    } else {
      EXPECT_NE(std::string::npos, log.find(c.expected_log)) << log;
    }
  }
}

TEST_F(RpcControlTest, ErrorWithoutServerAndDescriptionNamesTheCall) {
  RpcControl control;
  pbrpc::RPCHeader_ErrorResponse error =
      MakeError(pbrpc::INTERNAL_SERVER_ERROR, "boom");
  control.RequestCompleted(BufferView(), BufferView(), &error, "20001:5 (7) ",
                           nullptr, 10, false, 7, 0, "", false);
  try {
    control.Wait();
    FAIL() << "no exception";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(pbrpc::INTERNAL_SERVER_ERROR, e.error_type());
    EXPECT_EQ(
        "The RPC 20001:5 (7)  returned an error: INTERNAL_SERVER_ERROR "
        "Error: boom",
        std::string(e.what()));
  }
}

TEST_F(RpcControlTest, SuccessfulCallParsesTheResponseAndKeepsTheData) {
  RpcControl control;
  pbrpc::UserCredentials sent;
  sent.set_username("alice");
  sent.add_groups("staff");
  pbrpc::UserCredentials received;
  control.SetResponseMessage(&received);
  BufferView data = GetBufferPool()->AllocateView(16);
  data.FillRange(Range{0, 16}, 'x');
  control.RequestCompleted(ToView(sent), data, nullptr, "", nullptr, 1234, true,
                           42, 99, "t@h:1(P)", false);
  control.Wait();
  EXPECT_EQ("alice", received.username());
  EXPECT_EQ(16, control.data().size());
  EXPECT_EQ('x', control.data()[15]);
  EXPECT_TRUE(control.FirstAttemptWasSuccessful());
  EXPECT_EQ(1234, control.GetOverallDurationNs());
  EXPECT_EQ("t@h:1(P)", control.GetLatestTargetAndAddress());
  EXPECT_FALSE(control.has_error());
}

TEST_F(RpcControlTest, ErrorWithoutTypeCountsAsSuccess) {
  RpcControl control;
  pbrpc::UserCredentials received;
  control.SetResponseMessage(&received);
  pbrpc::RPCHeader_ErrorResponse incomplete;
  incomplete.set_error_message("no type");
  control.RequestCompleted(BufferView(), BufferView(), &incomplete);
  EXPECT_NO_THROW(control.Wait());
  EXPECT_FALSE(control.has_error());
}

// A peer's response that lacks required fields (or is garbage) is an error
// of the call, not the end of the process.
TEST_F(RpcControlTest, UnparsableResponsesBecomeInvalidArguments) {
  const std::string garbage_bytes = "\xff\xff\xff\xff";
  BufferView garbage = GetBufferPool()->AllocateView(4);
  garbage.CopyIn(Range{0, 4}, garbage_bytes.data());
  pbrpc::RPCHeader_ErrorResponse missing_type;  // error_type is required
  missing_type.set_error_message("x");
  for (BufferView bytes : {garbage, ToView(missing_type)}) {
    RpcControl control;
    pbrpc::RPCHeader_ErrorResponse response;
    control.SetResponseMessage(&response);
    control.RequestCompleted(bytes, BufferView(), nullptr);
    try {
      control.Wait();
      FAIL() << "no exception";
    } catch (const ErrorResponseException& e) {
      EXPECT_EQ(pbrpc::INVALID_ARGUMENTS, e.error_type());
      EXPECT_NE(std::string::npos,
                std::string(e.what()).find("Cannot parse message data: "));
    }
  }
}

TEST_F(RpcControlTest, ErrorCountsUnderItsCodeName) {
  rpc::RpcMetrics& metrics = rpc::GetRpcMetrics();
  const int64_t enoent = metrics.rpc_error_code.Get("code=POSIX_ERROR_ENOENT");
  const int64_t timeout = metrics.rpc_error_code.Get("code=TIMEOUT");
  for (const pbrpc::RPCHeader_ErrorResponse& error :
       {MakeError(pbrpc::ERRNO, "", 2), MakeError(pbrpc::TIMEOUT, "")}) {
    RpcControl control;
    control.RequestCompleted(BufferView(), BufferView(), &error);
    pbrpc::UserCredentials response;
    EXPECT_FALSE(control.MaterializeResponse(&response));
    EXPECT_TRUE(control.has_error());
  }
  EXPECT_EQ(enoent + 1, metrics.rpc_error_code.Get("code=POSIX_ERROR_ENOENT"));
  EXPECT_EQ(timeout + 1, metrics.rpc_error_code.Get("code=TIMEOUT"));
}

TEST_F(RpcControlTest, SetRequestTimeoutMsKeepsWholeSeconds) {
  RpcControl control;
  EXPECT_EQ(RPCOptions::kNotSet, control.options().request_timeout_s);
  control.SetRequestTimeoutMs(1999);
  EXPECT_EQ(1, control.options().request_timeout_s);
}

TEST_F(RpcControlTest, StreamingCallWithoutCallbackReturnsPerInterimResponse) {
  RpcControl control;
  control.AcceptInterimResponses();
  pbrpc::UserCredentials received;
  control.SetResponseMessage(&received);
  for (const char* name : {"first", "second"}) {
    pbrpc::UserCredentials part;
    part.set_username(name);
    control.AddInterimResponse(3, 0, ToView(part), BufferView(), false);
  }
  control.Wait();
  EXPECT_EQ("first", received.username());
  EXPECT_FALSE(control.IsCompleted());
  control.Wait();
  EXPECT_EQ("second", received.username());
  pbrpc::UserCredentials last;
  last.set_username("last");
  control.RequestCompleted(ToView(last), BufferView(), nullptr);
  control.Wait();
  EXPECT_EQ("last", received.username());
}

// An interim response that does not parse fails the stream: the control
// asks the call to end and Wait throws the parse error only once it has,
// so that the caller may then destroy the control. Whatever the call still
// brings (further parts, the final response, the cancellation's error) is
// dropped.
TEST_F(RpcControlTest, ThreadedUnparsableInterimResponseEndsTheCallFirst) {
  pbrpc::UserCredentials last;
  last.set_username("last");
  const BufferView last_bytes = ToView(last);
  const pbrpc::RPCHeader_ErrorResponse cancelled =
      MakeError(pbrpc::CANCELLED, "Request cancelled");
  struct Case {
    const char* name;
    bool ends_with_response;  // else with the cancellation
  };
  for (const Case& c : {Case{"ended by the final response", true},
                        Case{"ended by the cancellation", false}}) {
    SCOPED_TRACE(c.name);
    auto control = std::make_unique<RpcControl>();
    control->AcceptInterimResponses();
    pbrpc::UserCredentials received;
    control->SetResponseMessage(&received);
    CountingCallControl call;
    control->SetCallControl(&call);
    const std::string garbage = "\xff\xff\xff";
    BufferView bytes =
        GetBufferPool()->AllocateView(static_cast<int64_t>(garbage.size()));
    bytes.CopyIn(Range{0, static_cast<int64_t>(garbage.size())},
                 garbage.data());
    control->AddInterimResponse(3, 0, bytes, BufferView(), false);
    RpcControl* raw = control.get();
    std::thread completer([&, raw] {
      // Bounded: a control that never asks still gets its end.
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (call.cancels.load() == 0 &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      raw->AddInterimResponse(3, 0, last_bytes, BufferView(), false);
      raw->RequestCompleted(c.ends_with_response ? last_bytes : BufferView(),
                            BufferView(),
                            c.ends_with_response ? nullptr : &cancelled);
    });
    bool completed = false;
    try {
      control->Wait();
      ADD_FAILURE() << "an unparsable interim response was taken";
    } catch (const ErrorResponseException& e) {
      completed = control->IsCompleted();
      EXPECT_EQ(pbrpc::INVALID_ARGUMENTS, e.error_type());
      EXPECT_NE(std::string::npos,
                std::string(e.what()).find("Cannot parse message data"))
          << e.what();
    }
    EXPECT_TRUE(completed) << "Wait threw while the call ran";
    EXPECT_EQ(1, call.cancels.load());
    EXPECT_EQ(pbrpc::INVALID_ARGUMENTS, control->error().error_type());
    EXPECT_EQ("", received.username());
    completer.join();
    control.reset();
  }
}

// The callback may take the control's mutex again (here through
// IsCompleted); run under that mutex it would end the process.
TEST_F(RpcControlTest, InlineCallbackRunsOutsideTheControlsLock) {
  RpcControl control;
  bool completed_seen = false;
  control.SetCallback([&] { completed_seen = control.IsCompleted(); }, nullptr);
  control.RequestCompleted(BufferView(), BufferView(), nullptr, "", nullptr, 0,
                           true, 1, 0, "", /*run_callback_inline=*/true);
  EXPECT_TRUE(completed_seen);
}

TEST_F(RpcControlTest, ThreadedCompletionWakesTheWaiterAndRunsPooledCallback) {
  {
    RpcControl control;
    pbrpc::UserCredentials received;
    control.SetResponseMessage(&received);
    pbrpc::UserCredentials sent;
    sent.set_username("bob");
    BufferView bytes = ToView(sent);
    std::thread completer(
        [&] { control.RequestCompleted(bytes, BufferView(), nullptr); });
    control.Wait();
    completer.join();
    EXPECT_EQ("bob", received.username());
  }
  {
    RpcControl control;
    Mutex mu;
    ConditionVariable cv;
    bool ran = false;
    control.SetCallback(
        [&] {
          MutexLock lock(&mu);
          ran = control.IsCompleted();
          cv.NotifyAll();
        },
        "RpcControlTest::Callback");
    std::thread completer(
        [&] { control.RequestCompleted(BufferView(), BufferView(), nullptr); });
    completer.join();
    MutexLock lock(&mu);
    for (int i = 0; i < 600 && !ran; ++i) cv.WaitForMilliseconds(&lock, 100);
    EXPECT_TRUE(ran);
  }
}

// A caller may destroy its control as soon as Wait has returned, while the
// completing thread may still be waking it: that thread must be done with
// the control once the waiter can see the end. Heap controls make a touch
// after the free visible to the sanitizers.
TEST_F(RpcControlTest, ConcurrentCompletionLetsTheWaiterDestroyTheControl) {
  struct Case {
    const char* name;
    int interim_responses;
    bool fails;
  };
  const Case kCases[] = {
      {"plain call", 0, false},
      {"streaming call", 2, false},
      {"failed call", 0, true},
      // The waiter looks at the error after each interim wake-up while
      // the final error lands.
      {"failed streaming call", 2, true},
  };
  constexpr int kRounds = 200;
  pbrpc::UserCredentials sent;
  sent.set_username("bob");
  const BufferView bytes = ToView(sent);
  // ENOENT: an error that is not logged, however many rounds fail.
  const pbrpc::RPCHeader_ErrorResponse error =
      MakeError(pbrpc::ERRNO, "gone", ENOENT);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      auto control = std::make_unique<RpcControl>();
      control->AcceptInterimResponses();
      pbrpc::UserCredentials received;
      control->SetResponseMessage(&received);
      RpcControl* raw = control.get();
      std::thread completer([&, raw] {
        for (int i = 0; i < c.interim_responses; ++i) {
          raw->AddInterimResponse(1, 0, bytes, BufferView(), false);
        }
        raw->RequestCompleted(c.fails ? BufferView() : bytes, BufferView(),
                              c.fails ? &error : nullptr);
      });
      for (int i = 0; i < c.interim_responses; ++i) control->Wait();
      if (c.fails) {
        EXPECT_THROW(control->Wait(), PosixErrorException);
      } else {
        control->Wait();
        EXPECT_EQ("bob", received.username());
      }
      control.reset();
      completer.join();
    }
  }
}

// How a waiter meets the end of its call: the answer already there when it
// waits, coming while it polls, or long after it went to sleep; a call
// that timed out; a call cancelled from another thread while the caller
// sleeps. Every wait ends with the call's outcome and soon after the call
// ended (a lost wake-up would cost the sleep slice of two seconds), and a
// waiter that slept through its call spent little CPU on it. Heap controls
// destroyed as soon as Wait returns make a late touch by the completing
// thread visible to the sanitizers.
TEST_F(RpcControlTest, ThreadedWaitEndsOnceWithTheCallsOutcome) {
  enum class Ending { kBeforeWait, kWhilePolling, kAfterSleep };
  enum class Outcome { kAnswer, kTimeout, kCancelled };
  struct Case {
    const char* name;
    Ending ending;
    Outcome outcome;
    int rounds;
  };
  const Case kCases[] = {
      {"answer before the wait", Ending::kBeforeWait, Outcome::kAnswer, 20},
      {"answer while the waiter polls", Ending::kWhilePolling, Outcome::kAnswer,
       200},
      {"answer after the waiter slept", Ending::kAfterSleep, Outcome::kAnswer,
       3},
      {"time-out after the waiter slept", Ending::kAfterSleep,
       Outcome::kTimeout, 3},
      {"cancelled while the waiter sleeps", Ending::kAfterSleep,
       Outcome::kCancelled, 3},
  };
  constexpr auto kLateEnd = std::chrono::milliseconds(40);
  constexpr auto kPromptly = std::chrono::milliseconds(1000);
  // Ends the call as cancelled from a thread of its own, as the network
  // client does: RequestCancel runs under the control's mutex.
  struct CancellableCall : RpcCallControl {
    void RequestCancel() override {
      if (cancelled.exchange(true)) return;
      finisher = std::thread([this] {
        ended_at = std::chrono::steady_clock::now();
        const pbrpc::RPCHeader_ErrorResponse error =
            MakeError(pbrpc::CANCELLED, "Request cancelled");
        control->RequestCompleted(BufferView(), BufferView(), &error);
      });
    }
    RpcControl* control = nullptr;
    std::atomic<bool> cancelled{false};
    std::chrono::steady_clock::time_point ended_at;
    std::thread finisher;
  };
  pbrpc::UserCredentials sent;
  sent.set_username("bob");
  const BufferView bytes = ToView(sent);
  const pbrpc::RPCHeader_ErrorResponse timed_out =
      MakeError(pbrpc::TIMEOUT, "request timed out");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      auto control = std::make_unique<RpcControl>();
      pbrpc::UserCredentials received;
      control->SetResponseMessage(&received);
      CancellableCall call;
      call.control = control.get();
      control->SetCallControl(&call);
      std::atomic<bool> waiting{false};
      std::chrono::steady_clock::time_point ended_at;
      RpcControl* raw = control.get();
      auto end_call = [&, raw] {
        if (c.outcome == Outcome::kCancelled) {
          raw->Cancel();
          return;
        }
        ended_at = std::chrono::steady_clock::now();
        if (c.outcome == Outcome::kTimeout) {
          raw->RequestCompleted(BufferView(), BufferView(), &timed_out);
        } else {
          raw->RequestCompleted(bytes, BufferView(), nullptr);
        }
      };
      std::thread completer;
      if (c.ending == Ending::kBeforeWait) {
        end_call();
      } else {
        completer = std::thread([&] {
          while (!waiting.load()) std::this_thread::yield();
          if (c.ending == Ending::kAfterSleep)
            std::this_thread::sleep_for(kLateEnd);
          end_call();
        });
      }
      struct timespec cpu_before;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
      waiting.store(true);
      try {
        control->Wait();
        EXPECT_EQ(Outcome::kAnswer, c.outcome);
        EXPECT_EQ("bob", received.username());
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(Outcome::kTimeout, c.outcome);
        EXPECT_EQ(pbrpc::TIMEOUT, e.error_type());
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(Outcome::kCancelled, c.outcome);
        EXPECT_EQ(EINTR, e.posix_errno());
      }
      const auto returned_at = std::chrono::steady_clock::now();
      struct timespec cpu_after;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
      control.reset();
      if (completer.joinable()) completer.join();
      if (call.finisher.joinable()) call.finisher.join();
      if (c.outcome == Outcome::kCancelled) ended_at = call.ended_at;
      EXPECT_LT(returned_at - ended_at, kPromptly);
      if (c.ending == Ending::kAfterSleep) {
        const auto cpu =
            std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
            std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec);
        EXPECT_LT(cpu, kLateEnd / 4) << "the waiter spun instead of sleeping";
      }
    }
  }
}

TEST_F(RpcControlTest, CancelReachesTheRunningCallOnly) {
  RpcControl control;
  CountingCallControl call;
  control.Cancel();  // nothing registered yet
  control.SetCallControl(&call);
  control.Cancel();
  EXPECT_EQ(1, call.cancels.load());
  pbrpc::RPCHeader_ErrorResponse cancelled =
      MakeError(pbrpc::CANCELLED, "Request cancelled");
  control.RequestCompleted(BufferView(), BufferView(), &cancelled);
  control.Cancel();  // the call has ended and is forgotten
  EXPECT_EQ(1, call.cancels.load());
  try {
    control.Wait();
    FAIL() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINTR, e.posix_errno());
  }
}

// An operation interrupted while its caller waits keeps asking the call
// to cancel until the call has ended.
TEST_F(RpcControlTest, ThreadedInterruptedWaitRequestsCancel) {
  RpcControl control;
  pbrpc::UserCredentials received;
  control.SetResponseMessage(&received);
  struct EndingCall : RpcCallControl {
    void RequestCancel() override {
      if (ended.exchange(true)) return;
      // Ends the call from another thread, as the network client would.
      finisher = std::thread([this] {
        pbrpc::RPCHeader_ErrorResponse error =
            MakeError(pbrpc::CANCELLED, "Request cancelled");
        control->RequestCompleted(BufferView(), BufferView(), &error);
      });
    }
    RpcControl* control = nullptr;
    std::atomic<bool> ended{false};
    std::thread finisher;
  } call;
  call.control = &control;
  control.SetCallControl(&call);
  OperationContext context;
  context.SetInterrupted(true);
  OperationContext::SetCurrent(&context);
  EXPECT_THROW(control.Wait(), PosixErrorException);
  OperationContext::ClearCurrent();
  call.finisher.join();
}

TEST_F(RpcControlTest, CancelAndWaitDropsTheUnparsedResponse) {
  RpcControl control;
  CountingCallControl call;
  control.SetCallControl(&call);
  pbrpc::UserCredentials sent;
  sent.set_username("x");
  BufferView bytes = ToView(sent);
  std::thread completer([&] {
    while (call.cancels.load() == 0) std::this_thread::yield();
    control.RequestCompleted(bytes, BufferView(), nullptr);
  });
  control.CancelAndWait();
  completer.join();
  EXPECT_TRUE(control.IsCompleted());
  // The destructor's check that the response was taken holds.
}

// A caller's sink with memory of its own that records what it was told.
// A cancelled streaming call may still have interim responses queued when
// its caller cancels and waits: the wait is for the end of the call, after
// which the caller may destroy the control, not for the next response.
TEST_F(RpcControlTest, ThreadedCancelAndWaitOfAStreamWaitsForTheEnd) {
  pbrpc::UserCredentials sent;
  sent.set_username("x");
  const BufferView bytes = ToView(sent);
  auto control = std::make_unique<RpcControl>();
  control->AcceptInterimResponses();
  CountingCallControl call;
  control->SetCallControl(&call);
  control->AddInterimResponse(1, 0, bytes, BufferView(), false);
  RpcControl* raw = control.get();
  std::thread completer([&call, raw] {
    while (call.cancels.load() == 0) std::this_thread::yield();
    // Late enough that a wait that ended on the queued response has
    // returned long before.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pbrpc::RPCHeader_ErrorResponse cancelled =
        MakeError(pbrpc::CANCELLED, "Request cancelled");
    raw->RequestCompleted(BufferView(), BufferView(), &cancelled);
  });
  control->CancelAndWait();
  const bool completed = control->IsCompleted();
  // Joined before the control goes, whatever the wait did.
  completer.join();
  EXPECT_TRUE(completed);
}

class RecordingSink : public rpc::ResponseDataSink {
 public:
  explicit RecordingSink(int64_t size, bool takes = true)
      : memory_(GetBufferPool()->AllocateView(size)), takes_(takes) {}
  BufferView DataDestination(int64_t length) override {
    destinations.push_back(length);
    if (!takes_ || length != memory_.size()) return BufferView();
    return memory_.CreateView(Range{0, length});
  }
  void DataArrived(int64_t received) override { arrived.push_back(received); }

  std::vector<int64_t> destinations;
  std::vector<int64_t> arrived;

 private:
  BufferView memory_;
  const bool takes_;
};

// The transport is handed the control's own sink, which must give it the
// caller's memory, or none, exactly as the caller's sink would.
TEST_F(RpcControlTest, TransportSinkPassesEverythingToTheCallersSink) {
  {
    RpcControl control;
    EXPECT_EQ(nullptr, control.response_data_sink());
  }
  struct Case {
    const char* name;
    int64_t sink_size;
    int64_t length;
    bool takes;
    bool gets_memory;
  };
  const Case kCases[] = {
      {"small answer", 4096, 4096, true, true},
      {"large answer", 1 << 20, 1 << 20, true, true},
      {"sink refuses", 1 << 20, 1 << 20, false, false},
      {"length does not fit", 4096, 1 << 20, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RpcControl control;
    RecordingSink sink(c.sink_size, c.takes);
    control.SetResponseDataSink(&sink);
    rpc::ResponseDataSink* transport = control.response_data_sink();
    ASSERT_NE(nullptr, transport);
    const BufferView destination = transport->DataDestination(c.length);
    EXPECT_EQ(c.gets_memory ? c.length : 0, destination.size());
    transport->DataArrived(c.length / 2);
    transport->DataArrived(c.length);
    EXPECT_EQ(std::vector<int64_t>{c.length}, sink.destinations);
    EXPECT_EQ((std::vector<int64_t>{c.length / 2, c.length}), sink.arrived);
    control.RequestCompleted(BufferView(), BufferView(), nullptr);
    control.Wait();
  }
}

// A large answer's arrival wakes a sleeping waiter before the call ends;
// the waiter then polls, and sleeps again when the end is slow to come.
// Neither wake-up may be lost (a lost one costs the waiter the whole sleep
// slice of two seconds) nor touch the control after the waiter destroyed
// it. Heap controls make such a touch visible to the sanitizers.
TEST_F(RpcControlTest, ArrivingAnswerWakesTheWaiterWithoutLosingTheEnd) {
  struct Case {
    const char* name;
    std::chrono::microseconds before_arrival;
    std::chrono::microseconds before_end;
  };
  const Case kCases[] = {
      {"arrives and ends at once", std::chrono::microseconds(0),
       std::chrono::microseconds(0)},
      {"arrives while the waiter sleeps, ends at once",
       std::chrono::microseconds(5000), std::chrono::microseconds(0)},
      {"ends long after the arrival", std::chrono::microseconds(5000),
       std::chrono::microseconds(20000)},
  };
  constexpr int kRounds = 20;
  constexpr int64_t kLength = 1 << 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      auto control = std::make_unique<RpcControl>();
      RecordingSink sink(kLength);
      control->SetResponseDataSink(&sink);
      RpcControl* raw = control.get();
      std::thread completer([&, raw] {
        std::this_thread::sleep_for(c.before_arrival);
        rpc::ResponseDataSink* transport = raw->response_data_sink();
        const BufferView destination = transport->DataDestination(kLength);
        transport->DataArrived(kLength);
        std::this_thread::sleep_for(c.before_end);
        raw->RequestCompleted(BufferView(), destination, nullptr);
      });
      const auto start = std::chrono::steady_clock::now();
      control->Wait();
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::seconds(1));
      EXPECT_EQ(kLength, control->data().size());
      control.reset();
      completer.join();
    }
  }
}

// A waiter polls before it sleeps, unless the call layer has said that the
// attempt went out over a socket: such an answer is a round trip away, and
// polling for it only burns the caller's CPU. The window here is far longer
// than the answer takes, so a waiter that polls spins until the answer
// comes, and one that does not sleeps through it.
TEST_F(RpcControlTest, ThreadedWaiterForASocketAnswerSleepsWithoutPolling) {
  test_support::ScopedTunable window("rpc_client_busy_poll_us", "2000000");
  if (rpc::BusyPollNanos() == 0) GTEST_SKIP() << "no polling on one CPU";
  constexpr auto kAnswerAfter = std::chrono::milliseconds(100);
  struct Case {
    const char* name;
    bool round_trip_away;
  };
  const Case kCases[] = {
      {"attempt over a socket", true},
      {"attempt of unknown transport", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto control = std::make_unique<RpcControl>();
    if (c.round_trip_away) control->NoteAnswerIsRoundTripAway();
    RpcControl* raw = control.get();
    std::thread completer([raw, kAnswerAfter] {
      std::this_thread::sleep_for(kAnswerAfter);
      raw->RequestCompleted(BufferView(), BufferView(), nullptr);
    });
    struct timespec cpu_before;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
    control->Wait();
    struct timespec cpu_after;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
    control.reset();
    completer.join();
    const auto cpu =
        std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
        std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec);
    if (c.round_trip_away) {
      EXPECT_LT(cpu, kAnswerAfter / 4) << "the waiter polled for the answer";
    } else {
      // Bounded low: a loaded machine gives a spinning thread only a slice
      // of the wait, and a waiter that sleeps at once spends microseconds.
      EXPECT_GT(cpu, kAnswerAfter / 100) << "the waiter did not poll at all";
    }
  }
}

TEST_F(RpcControlTest, WaitWithCallbackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RpcControl control;
        control.SetCallback([] {}, nullptr);
        control.WaitInternal();
      },
      "cb_ == nullptr");
}

}  // namespace
}  // namespace varnelo
