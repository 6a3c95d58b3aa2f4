// Copyright the libvarnelo authors.

#include "threads/trace_log.h"

#include <string>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(TraceLogTest, RecordsNothingWhateverIsPassed) {
  TraceLog trace;
  for (size_t i = 0; i <= TraceLog::kReservedPoints; ++i) {
    trace.AddTracePoint("rpc::Client::sendInternalRequest");
  }
  TraceAnnotate(&trace, "RpcTargetSelector::ResolveCurrentTarget found target");
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(0u, trace.size());
  TraceLog copy = trace;
  EXPECT_TRUE(copy.empty());
  // Without a trace an annotation is no error.
  TraceAnnotate(nullptr, "RpcControl::Wait done");
  TraceAnnotate(CurrentTraceContext(), "RpcControl::Parse response");
  EXPECT_EQ(nullptr, CurrentTraceContext());
}

TEST(TraceLogTest, HandleIsFreedByItsLastHolder) {
  TraceHandle trace = NewTraceLog();
  std::weak_ptr<TraceLog> watch = trace;
  TraceHandle request_copy = trace;
  trace.reset();
  EXPECT_FALSE(watch.expired());
  request_copy->AddTracePoint("rpc::ClientRequest::RequestCompleted");
  request_copy.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(TraceScopeTest, PointNamesEndInBeginAndEnd) {
  const TraceScope named("CodedSegment::CommitEcState");
  EXPECT_EQ("CodedSegment::CommitEcState::begin", named.begin_label());
  EXPECT_EQ("CodedSegment::CommitEcState::end", named.end_label());
  const TraceScope whole("ClientImplementation::GetVolume 666::begin",
                         "ClientImplementation::GetVolume 666::end");
  EXPECT_EQ("ClientImplementation::GetVolume 666::begin", whole.begin_label());
  EXPECT_EQ("ClientImplementation::GetVolume 666::end", whole.end_label());
  whole.AddTracePoint("ClientImplementation::GetVolume 666 resolved");
  TracePoint("LowlevelAdapter::read");
}

}  // namespace
}  // namespace varnelo
