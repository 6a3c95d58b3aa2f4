// Copyright the libvarnelo authors.

#include "threads/trace_log.h"

namespace varnelo {

TraceHandle NewTraceLog() { return std::make_shared<TraceLog>(); }

std::string TraceScope::begin_label() const {
  if (whole_labels_) return std::string(begin_);
  return std::string(begin_) + std::string(kBeginSuffix);
}

std::string TraceScope::end_label() const {
  if (whole_labels_) return std::string(end_);
  return std::string(end_) + std::string(kEndSuffix);
}

}  // namespace varnelo
