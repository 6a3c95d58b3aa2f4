// Copyright the libvarnelo authors.
//
// Trace points: the labels that the RPC, network and data layers put on a
// message or around an operation ("rpc::Client::sendInternalRequest",
// "LowlevelAdapter::read::begin" ... "LowlevelAdapter::read::end"). This
// system keeps no traces: every type here is a no-op that callers use as
// if it recorded, so that the call sites stay where a recorder would need
// them and cost nothing.
//
//   TraceHandle trace = NewTraceLog();
//   trace->AddTracePoint("rpc::Client::sendInternalRequest");
//   request->set_trace(trace);  // shares it; the last holder frees it
//
//   void LowlevelAdapter::read(...) {
//     TraceScope scope("LowlevelAdapter::read");  // ::begin ... ::end
//     ...
//   }
//
// Thread-safety: every type may be used from any thread; none holds state
// that changes.

#ifndef VARNELO_THREADS_TRACE_LOG_H_
#define VARNELO_THREADS_TRACE_LOG_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace varnelo {

// The trace of one message: named points in the order they were passed.
// Recording a point, copying a trace and handing it on have no effect.
class TraceLog {
 public:
  // The points a trace would hold before it grows.
  static constexpr size_t kReservedPoints = 10;

  TraceLog() = default;
  TraceLog(const TraceLog&) = default;
  TraceLog& operator=(const TraceLog&) = default;

  void AddTracePoint(std::string_view /*label*/) {}
  // The points recorded: always none.
  size_t size() const { return 0; }
  bool empty() const { return true; }
};

// A shared trace: copies share it; whoever holds it last frees it.
using TraceHandle = std::shared_ptr<TraceLog>;
TraceHandle NewTraceLog();

// The calling thread's trace context: always none.
inline TraceLog* CurrentTraceContext() { return nullptr; }

// Records `label` on `trace`, which may be null; records nothing.
inline void TraceAnnotate(TraceLog* trace, std::string_view label) {
  if (trace != nullptr) trace->AddTracePoint(label);
}

// One named point of the calling thread; records nothing.
inline void TracePoint(std::string_view /*label*/) {}

// Marks the begin and the end of a block with two points. Labels are kept
// by reference: pass string literals (or text that outlives the scope).
class TraceScope {
 public:
  static constexpr std::string_view kBeginSuffix = "::begin";
  static constexpr std::string_view kEndSuffix = "::end";

  // The points "<name>::begin" and "<name>::end".
  explicit TraceScope(std::string_view name) : begin_(name), end_(name) {}
  // Labels given whole; they end in "::begin" and "::end".
  TraceScope(std::string_view begin_label, std::string_view end_label)
      : begin_(begin_label), end_(end_label), whole_labels_(true) {}

  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  // A named point between the two.
  void AddTracePoint(std::string_view label) const { TracePoint(label); }

  // The labels of the two points, built only when asked.
  std::string begin_label() const;
  std::string end_label() const;

 private:
  const std::string_view begin_;
  const std::string_view end_;
  const bool whole_labels_ = false;
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_TRACE_LOG_H_
