// Copyright the libvarnelo authors.
//
// The base of every metric. A metric has a path ("/client/cache/hits":
// begins with "/", no "-"), a one-line description, a value type and a unit
// (the numbers of metrics::MetricDescription), and optional note filters
// that attach warnings to values on the metrics page. A metric enters the
// process-wide MetricRegistry once it is fully constructed and leaves it
// at the start of its destruction.
//
// Thread-safety: updates may run on any thread at any time; readers (the
// pages and the pusher) read through each kind's own synchronisation.

#ifndef VARNELO_METRICS_METRIC_H_
#define VARNELO_METRICS_METRIC_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/Metrics.pb.h"

namespace varnelo {

// Value types (metrics::MetricDescription::COUNTER, GAUGE, ...) and units
// (NO_UNIT, BYTES, ...) are those of the metrics schema.
using MetricValueType = metrics::MetricDescription::ValueType;
using MetricUnit = metrics::MetricDescription::Unit;

// False while metrics are switched off ("disable_metrics"): updates and
// resets of counters, gauges, histograms, arrays and maps do nothing.
bool MetricsEnabled();
void SetMetricsDisabled(bool disabled);

struct MetricHtmlRow {
  bool is_zero;  // the value is empty; the page may hide the row
  std::string name;
  std::string value;  // plain text or an HTML fragment
};

struct MetricNote {
  int32_t level;  // a log level; -1: no note
  std::string text;
};

// Attaches a note to values that match. Immutable after construction.
class MetricStatusPageNoteFilter {
 public:
  MetricStatusPageNoteFilter(int32_t level, std::string text)
      : level_(level), text_(std::move(text)) {}
  virtual MetricNote GetNote(uint64_t value, const std::string& qualifier);
  virtual MetricNote GetNote(uint64_t low, uint64_t high,
                             const std::string& qualifier);
  virtual ~MetricStatusPageNoteFilter() = default;
  virtual bool Matches(uint64_t value) = 0;
  virtual bool Matches(uint64_t low, uint64_t high) = 0;

 protected:
  const int32_t level_;
  const std::string text_;
};

// "Value above limit of <limit>": values above the limit (unsigned).
class MetricUpperLimit : public MetricStatusPageNoteFilter {
 public:
  MetricUpperLimit(int32_t level, uint64_t limit);
  bool Matches(uint64_t value) override { return limit_ < value; }
  bool Matches(uint64_t low, uint64_t high) override { return limit_ < low; }

 private:
  const uint64_t limit_;
};

// "Value below limit of <limit>": values below the limit (unsigned).
class MetricLowerLimit : public MetricStatusPageNoteFilter {
 public:
  MetricLowerLimit(int32_t level, uint64_t limit);
  bool Matches(uint64_t value) override { return value < limit_; }
  bool Matches(uint64_t low, uint64_t high) override { return high < limit_; }

 private:
  const uint64_t limit_;
};

using NoteFilters = std::vector<MetricStatusPageNoteFilter*>;

class Metric {
 public:
  virtual ~Metric();

  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& name() const { return name_; }
  std::string description() const { return description_; }
  MetricValueType value_type() const { return value_type_; }
  MetricUnit unit() const { return unit_; }

  virtual std::vector<std::pair<std::string, std::string>> ToKeyValue() = 0;
  // Base: one row per ToKeyValue pair, is_zero when the value is empty.
  virtual std::vector<MetricHtmlRow> ToKeyValueHtml();
  // Appends the current samples to stream->sample; sets nothing else.
  virtual void GetData(metrics::MetricStream* stream) const = 0;
  virtual void Reset() = 0;
  virtual std::vector<MetricNote> GetNotes();

  metrics::MetricDescription* ToMetricDescription(
      metrics::MetricDescription* description) const;

 protected:
  // The kind's constructor calls Register as its last step, so that no
  // reader reaches a half-built metric; its destructor calls Unregister
  // first, so that none reaches a half-destroyed one.
  Metric(std::string name, std::string description, MetricValueType value_type,
         MetricUnit unit, NoteFilters note_filters);
  void Register();
  void Unregister();

  // Notes of the filters for one value, in filter order.
  std::vector<MetricNote> NotesFor(uint64_t value,
                                   const std::string& qualifier) const;
  const NoteFilters& note_filters() const { return note_filters_; }

 private:
  const std::string name_;
  const std::string description_;
  const MetricValueType value_type_;
  const MetricUnit unit_;
  const NoteFilters note_filters_;  // owned
  bool registered_ = false;
};

// Wall-clock milliseconds of samples.
int64_t MetricNowRealtimeMillis();
// Monotonic nanoseconds of durations.
int64_t MetricNowSteadyNanos();

// A qualifier list is "name=value[,name=value...]". Values may be outside
// text and may hold "=", ":" or "/", but not ",". Throws VarneloException
// for a part without "=" (so also for a value with ",") or a label name
// with "_", "/" or ":".
void ValidateQualifiers(const std::string& qualifiers);
// The parts of a qualifier list, split as ValidateQualifiers does.
std::vector<std::string> SplitQualifiers(const std::string& qualifiers);
// Ends the process when the name contains "_", "/" or ":"; for label names
// that the library's own code chooses.
void ValidatePrometheusLabelName(const std::string& source_name);
// Validates, then replaces "-" by "_".
std::string SanitizePrometheusLabelName(const std::string& source_name);

}  // namespace varnelo

#endif  // VARNELO_METRICS_METRIC_H_
