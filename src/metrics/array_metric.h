// Copyright the libvarnelo authors.
//
// A fixed number S of lock-free 64-bit cells addressed by a small integer
// key, each with a fixed label: counts per enumeration value.
//
//   static CounterArrayMetric<4> patterns("/client/file/patterns", "...",
//       {"undecided", "random", "expecting sequential", "sequential"}, {});
//   patterns.Increment(2);
//
// Each cell is spread over kStripes stripes, one chosen per thread, and
// added up when read, so that threads counting on hot paths (one
// operation counter per file-system call) do not write one shared cache
// line.

#ifndef VARNELO_METRICS_ARRAY_METRIC_H_
#define VARNELO_METRICS_ARRAY_METRIC_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/striped_counter.h"
#include "metrics/metric.h"
#include "base/log.h"

namespace varnelo {

// Thread-safety: each cell is a set of independent atomics; renderings
// read each cell once and are not a snapshot across cells, nor of the
// stripes of one cell. A key outside 0..S-1 is a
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
    if (MetricsEnabled()) {
      ThreadStripe().values[key].fetch_add(static_cast<int64_t>(n),
                                           std::memory_order_relaxed);
    }
  }
  virtual void Increment(int key) { IncrementBy(key, 1); }
  // Throws std::out_of_range for a key outside 0..S-1.
  int64_t Get(int key) const {
    if (key < 0 || key >= S) throw std::out_of_range("array metric key");
    return Sum(key);
  }

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override {
    std::string text;
    for (size_t i = 0; i < size_; ++i) {
      text += std::string(key_labels_[i]) + "=" +
              std::to_string(Sum(static_cast<int>(i))) + " ";
    }
    return {{name(), text}};
  }

  std::vector<MetricHtmlRow> ToKeyValueHtml() override {
    std::string html = "<table>";
    for (size_t i = 0; i < size_; ++i) {
      const int64_t value = Sum(static_cast<int>(i));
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
      sample->set_double_value(static_cast<double>(Sum(static_cast<int>(i))));
    }
  }

  void Reset() override {
    if (!MetricsEnabled()) return;
    for (Stripe& stripe : stripes_) {
      for (auto& cell : stripe.values) cell.store(0);
    }
  }

  std::vector<MetricNote> GetNotes() override {
    std::vector<MetricNote> notes;
    for (MetricStatusPageNoteFilter* filter : note_filters()) {
      for (size_t i = 0; i < size_; ++i) {
        MetricNote note = filter->GetNote(
            static_cast<uint64_t>(Sum(static_cast<int>(i))), key_labels_[i]);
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
    for (Stripe& stripe : stripes_) {
      for (auto& cell : stripe.values) cell.store(0);
    }
    Metric::Register();
  }

 private:
  static constexpr size_t kStripes = 8;
  struct alignas(64) Stripe {
    std::array<std::atomic<int64_t>, S> values;
  };

  Stripe& ThreadStripe() {
    return stripes_[StripedCounter::ThreadIndex(false) % kStripes];
  }
  int64_t Sum(int key) const {
    int64_t sum = 0;
    for (const Stripe& stripe : stripes_) {
      sum += stripe.values[key].load(std::memory_order_relaxed);
    }
    return sum;
  }

  const size_t size_ = S;
  const std::array<const char*, S> key_labels_;
  std::array<Stripe, kStripes> stripes_;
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
