// Copyright the libvarnelo authors.
//
// A fixed number S of lock-free 64-bit cells addressed by a small integer
// key, each with a fixed label: counts per enumeration value.
//
//   static CounterArrayMetric<4> patterns("/client/file/patterns", "...",
//       {"undecided", "random", "expecting sequential", "sequential"}, {});
//   patterns.Increment(2);

#ifndef VARNELO_METRICS_ARRAY_METRIC_H_
#define VARNELO_METRICS_ARRAY_METRIC_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metric.h"
#include "base/log.h"

namespace varnelo {

// Thread-safety: each cell is an independent atomic; renderings read each
// cell once and are not a snapshot across cells. A key outside 0..S-1 is a
// programming error that ends the process.
template <int S>
class CounterArrayMetric : public Metric {
 public:
  CounterArrayMetric(std::string name, std::string description,
                     std::array<const char*, S> key_labels,
                     NoteFilters note_filters)
      : CounterArrayMetric(std::move(name), std::move(description),
                           metrics::MetricDescription::COUNTER, key_labels,
                           std::move(note_filters)) {}
  ~CounterArrayMetric() override { Metric::Unregister(); }

  virtual void IncrementBy(int key, int n) {
    VN_CHECK(key >= 0 && key < S)
        << "key out of range: " << key << " for array metric of size " << S;
    if (MetricsEnabled()) values_[key].fetch_add(static_cast<int64_t>(n));
  }
  virtual void Increment(int key) { IncrementBy(key, 1); }
  int64_t Get(int key) const { return values_.at(key).load(); }

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override {
    std::string text;
    for (size_t i = 0; i < size_; ++i) {
      text += std::string(key_labels_[i]) + "=" +
              std::to_string(values_[i].load()) + " ";
    }
    return {{name(), text}};
  }

  std::vector<MetricHtmlRow> ToKeyValueHtml() override {
    std::string html = "<table>";
    for (size_t i = 0; i < size_; ++i) {
      const int64_t value = values_[i].load();
      if (value == 0) continue;
      html += "<tr><td>key=" + std::string(key_labels_[i]) + "</td><td>" +
              std::to_string(value) + "</td></tr>";
    }
    return {{false, name(), html + "</table>"}};
  }

  void GetData(metrics::MetricStream* stream) const override {
    const int64_t now = MetricNowRealtimeMillis();
    for (size_t i = 0; i < size_; ++i) {
      metrics::ValueSample* sample = stream->add_sample();
      sample->add_qualifier(key_labels_[i]);
      sample->set_timestamp_millis(now);
      sample->set_double_value(static_cast<double>(values_[i].load()));
    }
  }

  void Reset() override {
    if (!MetricsEnabled()) return;
    for (auto& cell : values_) cell.exchange(0);
  }

  std::vector<MetricNote> GetNotes() override {
    std::vector<MetricNote> notes;
    for (MetricStatusPageNoteFilter* filter : note_filters()) {
      for (size_t i = 0; i < size_; ++i) {
        MetricNote note = filter->GetNote(
            static_cast<uint64_t>(values_[i].load()), key_labels_[i]);
        if (note.level >= 0) notes.push_back(std::move(note));
      }
    }
    return notes;
  }

 protected:
  CounterArrayMetric(std::string name, std::string description,
                     MetricValueType value_type,
                     std::array<const char*, S> key_labels,
                     NoteFilters note_filters)
      : Metric(std::move(name), std::move(description), value_type,
               metrics::MetricDescription::NO_UNIT, std::move(note_filters)),
        key_labels_(key_labels) {
    for (auto& cell : values_) cell.store(0);
    Metric::Register();
  }

 private:
  const size_t size_ = S;
  const std::array<const char*, S> key_labels_;
  std::array<std::atomic<int64_t>, S> values_;
};

template <int S>
class GaugeArrayMetric : public CounterArrayMetric<S> {
 public:
  GaugeArrayMetric(std::string name, std::string description,
                   std::array<const char*, S> key_labels,
                   NoteFilters note_filters)
      : CounterArrayMetric<S>(std::move(name), std::move(description),
                              metrics::MetricDescription::GAUGE, key_labels,
                              std::move(note_filters)) {}
};

}  // namespace varnelo

#endif  // VARNELO_METRICS_ARRAY_METRIC_H_
