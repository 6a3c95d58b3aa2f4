// Copyright the libvarnelo authors.

#include "metrics/qualified_metrics.h"

#include "base/string_utils.h"

namespace varnelo {

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(
    std::string name, std::string description)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(description),
                                    metrics::MetricDescription::COUNTER,
                                    metrics::MetricDescription::NO_UNIT) {}

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(
    std::string name, std::string description, MetricUnit unit)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(description),
                                    metrics::MetricDescription::COUNTER, unit) {
}

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(
    std::string name, std::string description, MetricValueType value_type,
    MetricUnit unit)
    : Metric(std::move(name), std::move(description), value_type, unit, {}) {
  Register();
}

DynamicQualifiedCounterMetric::~DynamicQualifiedCounterMetric() {
  Unregister();
}

void DynamicQualifiedCounterMetric::IncrementBy(const std::string& qualifiers,
                                                int64_t n) {
  ValidateQualifiers(qualifiers);
  MutexLock lock(&mu_);
  values_[qualifiers] += n;
}

int64_t DynamicQualifiedCounterMetric::Get(
    const std::string& qualifiers) const {
  ValidateQualifiers(qualifiers);
  MutexLock lock(&mu_);
  auto it = values_.find(qualifiers);
  return it == values_.end() ? 0 : it->second;
}

std::vector<MetricHtmlRow> DynamicQualifiedCounterMetric::ToKeyValueHtml() {
  MutexLock lock(&mu_);
  std::string html = "<table>";
  for (const auto& [qualifiers, value] : values_) {
    html += "<tr><td>" + HtmlEscape(qualifiers) + "</td><td>" +
            std::to_string(value) + "</td></tr>";
  }
  return {{values_.empty(), name(), html + "</table>"}};
}

void DynamicQualifiedCounterMetric::GetData(
    metrics::MetricStream* stream) const {
  MutexLock lock(&mu_);
  for (const auto& [qualifiers, value] : values_) {
    metrics::ValueSample* sample = stream->add_sample();
    for (const std::string& part : SplitQualifiers(qualifiers)) {
      sample->add_qualifier(part);
    }
    sample->set_double_value(static_cast<double>(value));
    sample->set_timestamp_millis(MetricNowRealtimeMillis());
  }
}

void DynamicQualifiedCounterMetric::Reset() {
  MutexLock lock(&mu_);
  values_.clear();
}

DynamicQualifiedGaugeMetric::DynamicQualifiedGaugeMetric(
    std::string name, std::string description)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(description),
                                    metrics::MetricDescription::GAUGE,
                                    metrics::MetricDescription::NO_UNIT) {}

DynamicQualifiedGaugeMetric::DynamicQualifiedGaugeMetric(
    std::string name, std::string description, MetricUnit unit)
    : DynamicQualifiedCounterMetric(std::move(name), std::move(description),
                                    metrics::MetricDescription::GAUGE, unit) {}

void DynamicQualifiedGaugeMetric::Set(const std::string& qualifiers,
                                      int64_t value) {
  ValidateQualifiers(qualifiers);
  MutexLock lock(&mu_);
  SetUnmutexed(qualifiers, value);
}

}  // namespace varnelo
