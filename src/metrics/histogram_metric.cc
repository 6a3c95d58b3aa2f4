// Copyright the libvarnelo authors.

#include "metrics/histogram_metric.h"

#include <cstdio>
#include <limits>

#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "base/log.h"

namespace varnelo {
namespace {

constexpr char kCell[] = "<td style=\"text-align: right\">";

int64_t SaturatingCastToInt64(int64_t total) {
  const uint64_t u = static_cast<uint64_t>(total);
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - 1) {
    return total;
  }
  return std::numeric_limits<int64_t>::max();
}

std::vector<int64_t> MakeLatencyBucketsNs() {
  const int64_t us = 1000, ms = 1000 * us, s = 1000 * ms;
  return {0,       10 * us, 50 * us,  100 * us, 500 * us, 1 * ms,   2 * ms,
          3 * ms,  4 * ms,  5 * ms,   10 * ms,  15 * ms,  20 * ms,  30 * ms,
          40 * ms, 50 * ms, 100 * ms, 200 * ms, 300 * ms, 400 * ms, 500 * ms,
          1 * s,   2 * s,   3 * s,    4 * s,    5 * s,    10 * s,   20 * s,
          30 * s,  60 * s,  120 * s,  600 * s,  900 * s};
}

}  // namespace

const std::vector<int64_t>& DefaultLatencyBucketsNs() {
  static const NoDestructor<std::vector<int64_t>> buckets(
      MakeLatencyBucketsNs());
  return *buckets;
}

const std::vector<int64_t>& DefaultLatencyBucketsUs() {
  static const NoDestructor<std::vector<int64_t>> buckets([] {
    std::vector<int64_t> out;
    for (int64_t ns : DefaultLatencyBucketsNs()) out.push_back(ns / 1000);
    return out;
  }());
  return *buckets;
}

const std::vector<int64_t>& RpcProcessingTimeBucketsUs() {
  static const NoDestructor<std::vector<int64_t>> buckets(std::vector<int64_t>{
      0,       1000,    2000,    3000,     4000,      5000,      8000,
      10000,   20000,   30000,   40000,    50000,     80000,     100000,
      200000,  300000,  400000,  500000,   800000,    1000000,   2000000,
      3000000, 4000000, 5000000, 10000000, 100000000, 1000000000});
  return *buckets;
}

std::string MetricFormatDuration(int64_t ns) {
  if (ns <= 0) return "0ns";
  struct Unit {
    int64_t size;
    const char* name;
  };
  static const Unit kUnits[] = {{86400000000000, "d"},
                                {3600000000000, "h"},
                                {60000000000, "m"},
                                {1000000000, "s"},
                                {1000000, "ms"},
                                {1000, "us"},
                                {1, "ns"}};
  std::string out;
  for (const Unit& unit : kUnits) {
    const int64_t n = ns / unit.size;
    ns %= unit.size;
    if (n == 0) continue;
    if (!out.empty()) out += " ";
    out += std::to_string(n) + unit.name;
  }
  return out;
}

std::string MetricFormatLatency(int64_t ns, int width) {
  double value = 0;
  const char* unit = "ns";
  if (ns > 59999999999) {
    value = ns / 60e9;
    unit = "m ";
  } else if (ns > 999999999) {
    value = ns / 1e9;
    unit = "s ";
  } else if (ns > 999999) {
    value = ns / 1e6;
    unit = "ms";
  } else if (ns > 999) {
    value = ns / 1e3;
    unit = "us";
  } else if (ns > 0) {
    value = static_cast<double>(ns);
  }
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%*.2f%s", width - 2, value, unit);
  return buffer;
}

HistogramMetric::HistogramMetric(std::string name, std::string description,
                                 MetricUnit unit, std::vector<int64_t> bounds,
                                 NoteFilters note_filters)
    : HistogramMetric(std::move(name), std::move(description), unit,
                      std::move(bounds), std::move(note_filters),
                      NoRegistration()) {
  Register();
}

HistogramMetric::HistogramMetric(std::string name, std::string description,
                                 MetricUnit unit, std::vector<int64_t> bounds,
                                 NoteFilters note_filters, NoRegistration)
    : Metric(std::move(name), std::move(description),
             metrics::MetricDescription::COUNTER_MAP, unit,
             std::move(note_filters)),
      bounds_(std::move(bounds)) {
  VN_CHECK(!bounds_.empty()) << this->name();
  for (size_t i = 0; i < bounds_.size(); ++i) {
    buckets_.push_back(std::make_unique<StripedCounter>());
  }
}

HistogramMetric::~HistogramMetric() { Unregister(); }

size_t HistogramMetric::BucketOf(int64_t value) const {
  const size_t n = bounds_.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (value < bounds_[i + 1]) return i;
  }
  return n - 1;
}

void HistogramMetric::Add(int64_t value, int64_t count) {
  if (!MetricsEnabled()) return;
  sum_.Add(value);
  buckets_[BucketOf(value)]->Add(count);
}

void HistogramMetric::Remove(int64_t value, int64_t count) {
  if (!MetricsEnabled()) return;
  buckets_[BucketOf(value)]->Subtract(count);
  sum_.Subtract(value);
}

void HistogramMetric::Reset() {
  if (!MetricsEnabled()) return;
  sum_.Subtract(sum_.Sum());
  for (auto& bucket : buckets_) bucket->Subtract(bucket->Sum());
}

std::string HistogramMetric::FormatBound(size_t i) const {
  if (i >= bounds_.size()) return "&infin;";
  switch (unit()) {
    case metrics::MetricDescription::BYTES:
      return PrintByteSize(bounds_[i], 0);
    case metrics::MetricDescription::MICROSECONDS:
      return MetricFormatDuration(bounds_[i] * 1000);
    case metrics::MetricDescription::NANOSECONDS:
      return MetricFormatDuration(bounds_[i]);
    default:
      return std::to_string(bounds_[i]);
  }
}

std::vector<std::pair<std::string, std::string>> HistogramMetric::ToKeyValue() {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    out.emplace_back(name() + "_" + std::to_string(bounds_[i]),
                     std::to_string(BucketCount(i)));
  }
  return out;
}

std::vector<MetricHtmlRow> HistogramMetric::ToKeyValueHtml() {
  const int64_t sum = Sum();
  std::string html = std::string("<table><tr>") + kCell + "Average</td>";
  int64_t total = 0;
  const size_t n = bounds_.size();
  for (size_t i = 0; i < n; ++i) {
    const int64_t count = BucketCount(i);
    if (count == 0) continue;
    const bool next_filled = i + 1 < n && BucketCount(i + 1) != 0;
    const std::string upper = next_filled ? "" : FormatBound(i + 1);
    html += kCell + FormatBound(i) + "&hellip;" + upper + "</td>";
    total += count;
  }
  html += "</tr><tr>";
  const int64_t average = total != 0 ? sum / total : 0;
  std::string average_text;
  switch (unit()) {
    case metrics::MetricDescription::MICROSECONDS:
      average_text = MetricFormatLatency(average * 1000, 8);
      break;
    case metrics::MetricDescription::NANOSECONDS:
      average_text = MetricFormatLatency(average, 8);
      break;
    case metrics::MetricDescription::BYTES:
      average_text = PrintByteSize(average, 2);
      break;
    default:
      average_text = std::to_string(average);
  }
  html += kCell + average_text + "</td>";
  for (size_t i = 0; i < n; ++i) {
    const int64_t count = BucketCount(i);
    if (count != 0) html += kCell + std::to_string(count) + "</td>";
  }
  html += "</tr></table>";
  return {{sum == 0, name(), html}};
}

void HistogramMetric::GetData(metrics::MetricStream* stream) const {
  metrics::ValueSample* sample = stream->add_sample();
  metrics::CounterMap* map = sample->mutable_counter_map();
  int64_t total = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    map->add_entry_label_definition(bounds_[i]);
    metrics::CounterMap::Entry* entry = map->add_entry();
    const int64_t count = BucketCount(i);
    entry->set_label(bounds_[i]);
    entry->set_count(count);
    total = static_cast<int64_t>(static_cast<uint64_t>(total) +
                                 static_cast<uint64_t>(count));
  }
  map->set_sample_count(SaturatingCastToInt64(total));
  map->set_sample_sum(Sum());
  sample->set_timestamp_millis(MetricNowRealtimeMillis());
}

std::vector<MetricNote> HistogramMetric::GetNotes() {
  std::vector<MetricNote> notes;
  const size_t n = bounds_.size();
  for (MetricStatusPageNoteFilter* filter : note_filters()) {
    for (size_t i = 0; i < n; ++i) {
      if (BucketCount(i) == 0) continue;
      const uint64_t low = static_cast<uint64_t>(bounds_[i]);
      const uint64_t high = i + 1 < n ? static_cast<uint64_t>(bounds_[i + 1])
                                      : std::numeric_limits<uint64_t>::max();
      MetricNote note = filter->GetNote(low, high, "");
      if (note.level >= 0) {
        notes.push_back(std::move(note));
        break;
      }
    }
  }
  return notes;
}

SizeHistogramMetric::SizeHistogramMetric(std::string name,
                                         std::string description,
                                         NoteFilters note_filters)
    : HistogramMetric(
          std::move(name), std::move(description),
          metrics::MetricDescription::BYTES,
          {0, 4096, 32768, 131072, 262144, 1048576, 2097152, 8388608, 16777216},
          std::move(note_filters), NoRegistration()) {
  Register();
}

SizeHistogramMetric::~SizeHistogramMetric() { Unregister(); }

LatencyHistogramMetric::LatencyHistogramMetric(std::string name,
                                               std::string description,
                                               NoteFilters note_filters)
    : LatencyHistogramMetric(std::move(name), std::move(description),
                             DefaultLatencyBucketsNs(),
                             std::move(note_filters)) {}

LatencyHistogramMetric::LatencyHistogramMetric(std::string name,
                                               std::string description,
                                               std::vector<int64_t> bounds,
                                               NoteFilters note_filters)
    : HistogramMetric(std::move(name), std::move(description),
                      metrics::MetricDescription::NANOSECONDS,
                      std::move(bounds), std::move(note_filters),
                      NoRegistration()) {
  Register();
}

LatencyHistogramMetric::~LatencyHistogramMetric() { Unregister(); }

LatencyHistogramMetric::ScopeTimer::ScopeTimer(LatencyHistogramMetric* metric)
    : metric_(metric), start_ns_(MetricNowSteadyNanos()) {}

LatencyHistogramMetric::ScopeTimer::~ScopeTimer() {
  if (!cancelled_) metric_->Add(MetricNowSteadyNanos() - start_ns_, 1);
}

int64_t LatencyHistogramMetric::ScopeTimer::ElapsedMillis() const {
  return (MetricNowSteadyNanos() - start_ns_) / 1000000;
}

}  // namespace varnelo
