// Copyright the libvarnelo authors.
//
// 64-bit values under keys of S components of type K, each component
// position with a label name: the top resource consumers and the per-pool
// task gauges.
//
//   static GaugeMapMetric<std::string, 1> running("/executor/running",
//       "Number of tasks running.", metrics::MetricDescription::NO_UNIT,
//       {"pool"});
//   running.IncrementBy({"default"}, 1);

#ifndef VARNELO_METRICS_MAP_METRIC_H_
#define VARNELO_METRICS_MAP_METRIC_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/string_utils.h"
#include "base/thread_annotations.h"
#include "metrics/metric.h"
#include "threads/mutex.h"

namespace varnelo {

// Thread-safety: mu_ (a leaf lock) is held by every update and for the
// whole of each rendering.
template <typename K, size_t S>
class CounterMapMetric : public Metric {
 public:
  using Key = std::array<K, S>;

  // Label names use "-" between words; "_", "/" or ":" end the process.
  CounterMapMetric(std::string name, std::string description,
                   MetricValueType value_type, MetricUnit unit,
                   std::array<const char*, S> key_labels)
      : Metric(std::move(name), std::move(description), value_type, unit, {}),
        key_labels_(key_labels) {
    for (const char* label : key_labels_) SanitizePrometheusLabelName(label);
    Metric::Register();
  }
  ~CounterMapMetric() override { Metric::Unregister(); }

  virtual void IncrementBy(const Key& key, int n) {
    if (!MetricsEnabled()) return;
    MutexLock lock(&mu_);
    values_[key] += static_cast<int64_t>(n);
  }
  virtual void Increment(const Key& key) { IncrementBy(key, 1); }

  void Clear() {
    if (!MetricsEnabled()) return;
    MutexLock lock(&mu_);
    values_.clear();
  }

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override {
    MutexLock lock(&mu_);
    std::string text;
    for (const auto& [key, value] : values_) {
      text += KeyText(key, ":") + "=" + std::to_string(value) + " ";
    }
    return {{name(), text}};
  }

  // Key components may come from outside (file and process names), so
  // they are HTML-escaped.
  std::vector<MetricHtmlRow> ToKeyValueHtml() override {
    MutexLock lock(&mu_);
    std::string html = "<table>";
    for (const auto& [key, value] : values_) {
      html += "<tr><td>" + HtmlEscape(KeyText(key, "=")) + "</td><td>" +
              std::to_string(value) + "</td></tr>";
    }
    return {{false, name(), html + "</table>"}};
  }

  void GetData(metrics::MetricStream* stream) const override {
    MutexLock lock(&mu_);
    const int64_t now = MetricNowRealtimeMillis();
    for (const auto& [key, value] : values_) {
      metrics::ValueSample* sample = stream->add_sample();
      for (size_t i = 0; i < S; ++i) {
        const std::string component = ToText(key[i]);
        if (!component.empty()) {
          sample->add_qualifier(std::string(key_labels_[i]) + "=" + component);
        }
      }
      sample->set_timestamp_millis(now);
      sample->set_double_value(static_cast<double>(value));
    }
  }

  void Reset() override { Clear(); }

 protected:
  mutable Mutex mu_;
  std::map<Key, int64_t> values_ GUARDED_BY(mu_);

 private:
  static std::string ToText(const std::string& s) { return s; }
  template <typename T>
  static std::string ToText(const T& v) {
    return std::to_string(v);
  }

  std::string KeyText(const Key& key, const char* separator) const {
    std::string text;
    for (size_t i = 0; i < S; ++i) {
      if (i > 0) text += ",";
      text += std::string(key_labels_[i]) + separator + ToText(key[i]);
    }
    return text;
  }

  const std::array<const char*, S> key_labels_;
};

template <typename K, size_t S>
class GaugeMapMetric : public CounterMapMetric<K, S> {
 public:
  using Key = typename CounterMapMetric<K, S>::Key;

  GaugeMapMetric(std::string name, std::string description, MetricUnit unit,
                 std::array<const char*, S> key_labels)
      : CounterMapMetric<K, S>(std::move(name), std::move(description),
                               metrics::MetricDescription::GAUGE, unit,
                               key_labels) {}

  void Set(const Key& key, int64_t value) {
    if (!MetricsEnabled()) return;
    MutexLock lock(&this->mu_);
    this->values_[key] = value;
  }

  // A gauge keeps its values.
  void Reset() override {}
};

}  // namespace varnelo

#endif  // VARNELO_METRICS_MAP_METRIC_H_
