// Copyright the libvarnelo authors.

#include "metrics/scalar_metrics.h"

#include <cstdio>

#include "base/string_utils.h"
#include "base/log.h"

namespace varnelo {
namespace {

metrics::ValueSample* AddSample(metrics::MetricStream* stream) {
  metrics::ValueSample* sample = stream->add_sample();
  sample->set_timestamp_millis(MetricNowRealtimeMillis());
  return sample;
}

std::string JoinSet(const std::set<std::string>& strings,
                    const char* separator) {
  std::string out;
  for (const std::string& s : strings) {
    if (!out.empty()) out += separator;
    out += s;
  }
  return out;
}

}  // namespace

// ---- CounterMetric

CounterMetric::CounterMetric(std::string name, std::string description,
                             NoteFilters note_filters)
    : CounterMetric(std::move(name), std::move(description),
                    metrics::MetricDescription::NO_UNIT,
                    std::move(note_filters)) {}

CounterMetric::CounterMetric(std::string name, std::string description,
                             MetricUnit unit, NoteFilters note_filters)
    : Metric(std::move(name), std::move(description),
             metrics::MetricDescription::COUNTER, unit,
             std::move(note_filters)) {
  Register();
}

CounterMetric::~CounterMetric() { Unregister(); }

void CounterMetric::Increment() {
  if (MetricsEnabled()) counter_.Add(1);
}

void CounterMetric::IncrementBy(int64_t n) {
  if (MetricsEnabled()) counter_.Add(n);
}

std::vector<std::pair<std::string, std::string>> CounterMetric::ToKeyValue() {
  return {{name(), std::to_string(Get())}};
}

std::vector<MetricHtmlRow> CounterMetric::ToKeyValueHtml() {
  const int64_t sum = Get();
  return {{sum == 0, name(), std::to_string(sum)}};
}

void CounterMetric::GetData(metrics::MetricStream* stream) const {
  AddSample(stream)->set_double_value(static_cast<double>(Get()));
}

void CounterMetric::Reset() {
  if (MetricsEnabled()) counter_.Subtract(counter_.Sum());
}

std::vector<MetricNote> CounterMetric::GetNotes() {
  return NotesFor(static_cast<uint64_t>(Get()), "");
}

// ---- GaugeMetric

GaugeMetric::GaugeMetric(std::string name, std::string description,
                         NoteFilters note_filters)
    : GaugeMetric(std::move(name), std::move(description),
                  metrics::MetricDescription::NO_UNIT,
                  std::move(note_filters)) {}

GaugeMetric::GaugeMetric(std::string name, std::string description,
                         MetricUnit unit, NoteFilters note_filters)
    : GaugeMetric(std::move(name), std::move(description), unit,
                  std::move(note_filters), NoRegistration()) {
  Register();
}

GaugeMetric::GaugeMetric(std::string name, std::string description,
                         MetricUnit unit, NoteFilters note_filters,
                         NoRegistration)
    : Metric(std::move(name), std::move(description),
             metrics::MetricDescription::GAUGE, unit, std::move(note_filters)) {
}

GaugeMetric::~GaugeMetric() { Unregister(); }

void GaugeMetric::Set(int64_t value) {
  if (MetricsEnabled()) value_.exchange(value);
}

void GaugeMetric::IncrementBy(int64_t n) {
  if (MetricsEnabled()) value_.fetch_add(n);
}

void GaugeMetric::DecrementBy(int64_t n) {
  if (MetricsEnabled()) value_.fetch_sub(n);
}

std::vector<std::pair<std::string, std::string>> GaugeMetric::ToKeyValue() {
  return {{name(), std::to_string(Get())}};
}

std::vector<MetricHtmlRow> GaugeMetric::ToKeyValueHtml() {
  const int64_t value = Get();
  return {{value == 0, name(), std::to_string(value)}};
}

void GaugeMetric::GetData(metrics::MetricStream* stream) const {
  AddSample(stream)->set_double_value(static_cast<double>(Get()));
}

std::vector<MetricNote> GaugeMetric::GetNotes() {
  return NotesFor(static_cast<uint64_t>(Get()), "");
}

// ---- GaugeMetricWithStats

GaugeMetricWithStats::GaugeMetricWithStats(std::string name,
                                           std::string description,
                                           NoteFilters note_filters)
    : GaugeMetricWithStats(std::move(name), std::move(description),
                           metrics::MetricDescription::NO_UNIT,
                           std::move(note_filters)) {}

GaugeMetricWithStats::GaugeMetricWithStats(std::string name,
                                           std::string description,
                                           MetricUnit unit,
                                           NoteFilters note_filters)
    : GaugeMetric(std::move(name), std::move(description), unit,
                  std::move(note_filters), NoRegistration()) {
  Register();
}

GaugeMetricWithStats::~GaugeMetricWithStats() { Unregister(); }

void GaugeMetricWithStats::RaiseMaxUnchecked(int64_t value) {
  int64_t current = max_.load();
  while (value > current && !max_.compare_exchange_weak(current, value)) {
  }
}

void GaugeMetricWithStats::Set(int64_t value) {
  if (!MetricsEnabled()) return;
  value_.exchange(value);
  RaiseMaxUnchecked(value);
}

void GaugeMetricWithStats::Increment() { IncrementBy(1); }

void GaugeMetricWithStats::IncrementBy(int64_t n) {
  if (!MetricsEnabled()) return;
  const int64_t now = value_.fetch_add(n) + n;
  RaiseMaxUnchecked(now);
}

void GaugeMetricWithStats::RaiseMax(int64_t value) {
  if (MetricsEnabled()) RaiseMaxUnchecked(value);
}

std::vector<std::pair<std::string, std::string>>
GaugeMetricWithStats::ToKeyValue() {
  return {{name(), std::to_string(Get())},
          {name() + "_max", std::to_string(GetMax())}};
}

std::vector<MetricHtmlRow> GaugeMetricWithStats::ToKeyValueHtml() {
  const int64_t value = Get();
  const int64_t max = GetMax();
  return {{value == 0, name(), std::to_string(value)},
          {max == 0, name() + "_max", std::to_string(max)}};
}

void GaugeMetricWithStats::Reset() {
  if (MetricsEnabled()) max_.store(value_.load());
}

// ---- StringMetric

StringMetric::StringMetric(std::string name, std::string description)
    : Metric(std::move(name), std::move(description),
             metrics::MetricDescription::STRING,
             metrics::MetricDescription::NO_UNIT, {}) {
  Register();
}

StringMetric::~StringMetric() { Unregister(); }

void StringMetric::Set(const std::string& text) {
  MutexLock lock(&mu_);
  text_ = text;
  has_value_ = true;
}

void StringMetric::Append(const std::string& text) {
  MutexLock lock(&mu_);
  text_ += text;
  has_value_ = true;
}

std::vector<std::pair<std::string, std::string>> StringMetric::ToKeyValue() {
  MutexLock lock(&mu_);
  return {{name(), text_}};
}

std::vector<MetricHtmlRow> StringMetric::ToKeyValueHtml() {
  MutexLock lock(&mu_);
  return {{text_.empty(), name(), "<pre>" + HtmlEscape(text_) + "</pre>"}};
}

void StringMetric::GetData(metrics::MetricStream* stream) const {
  MutexLock lock(&mu_);
  if (has_value_) AddSample(stream)->set_text_value(text_);
}

// ---- StringSetMetric

StringSetMetric::StringSetMetric(std::string name, std::string description)
    : Metric(std::move(name), std::move(description),
             metrics::MetricDescription::STRING,
             metrics::MetricDescription::NO_UNIT, {}) {
  Register();
}

StringSetMetric::~StringSetMetric() { Unregister(); }

void StringSetMetric::Insert(const std::string& text) {
  MutexLock lock(&mu_);
  strings_.insert(text);
}

std::vector<std::pair<std::string, std::string>> StringSetMetric::ToKeyValue() {
  MutexLock lock(&mu_);
  return {{name(), JoinSet(strings_, ",")}};
}

std::vector<MetricHtmlRow> StringSetMetric::ToKeyValueHtml() {
  MutexLock lock(&mu_);
  return {{strings_.empty(), name(),
           "<pre>" + HtmlEscape(JoinSet(strings_, ",\n")) + "</pre>"}};
}

void StringSetMetric::GetData(metrics::MetricStream* stream) const {
  MutexLock lock(&mu_);
  if (!strings_.empty()) {
    AddSample(stream)->set_text_value(JoinSet(strings_, ", "));
  }
}

// ---- CallbackMetric

CallbackMetric::CallbackMetric(std::string name, std::string description,
                               Callback cb)
    : Metric(std::move(name), std::move(description),
             metrics::MetricDescription::GAUGE,
             metrics::MetricDescription::NO_UNIT, {}),
      cb_(std::move(cb)) {
  VN_CHECK(cb_);
  Register();
}

CallbackMetric::~CallbackMetric() { Unregister(); }

std::vector<std::pair<std::string, std::string>> CallbackMetric::ToKeyValue() {
  metrics::MetricStream stream;
  GetData(&stream);
  const metrics::ValueSample& sample = stream.sample(0);
  if (sample.has_double_value()) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%f", sample.double_value());
    return {{name(), buffer}};
  }
  if (sample.has_text_value()) return {{name(), sample.text_value()}};
  return {};
}

void CallbackMetric::GetData(metrics::MetricStream* stream) const {
  metrics::ValueSample* sample = stream->add_sample();
  *sample = cb_();
  if (!sample->has_timestamp_millis()) {
    sample->set_timestamp_millis(MetricNowRealtimeMillis());
  }
}

}  // namespace varnelo
