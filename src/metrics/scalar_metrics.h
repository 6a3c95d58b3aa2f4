// Copyright the libvarnelo authors.
//
// The scalar metric kinds: counters, gauges (with or without a maximum),
// strings, sets of strings and gauges computed by a callback on read.
//
//   static CounterMetric hits("/client/cache/hits", "Cache hits", {});
//   hits.Increment();

#ifndef VARNELO_METRICS_SCALAR_METRICS_H_
#define VARNELO_METRICS_SCALAR_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/striped_counter.h"
#include "base/thread_annotations.h"
#include "metrics/metric.h"
#include "threads/mutex.h"

namespace varnelo {

// Thread-safety: lock-free striped additions; the sum is read without a
// lock and is not a snapshot.
class CounterMetric : public Metric {
 public:
  CounterMetric(std::string name, std::string description,
                NoteFilters note_filters);
  CounterMetric(std::string name, std::string description, MetricUnit unit,
                NoteFilters note_filters);
  ~CounterMetric() override;

  virtual void Increment();
  void IncrementBy(int64_t n);
  int64_t Get() const { return counter_.Sum(); }

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() override;
  void GetData(metrics::MetricStream* stream) const override;
  // Subtracts the current sum; additions that land meanwhile survive.
  void Reset() override;
  std::vector<MetricNote> GetNotes() override;

 private:
  mutable StripedCounter counter_;
};

// Thread-safety: one atomic word.
class GaugeMetric : public Metric {
 public:
  GaugeMetric(std::string name, std::string description,
              NoteFilters note_filters);
  GaugeMetric(std::string name, std::string description, MetricUnit unit,
              NoteFilters note_filters);
  ~GaugeMetric() override;

  virtual void Set(int64_t value);
  void IncrementBy(int64_t n);
  void DecrementBy(int64_t n);
  int64_t Get() const { return value_.load(); }

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() override;
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override {}  // a gauge keeps its value
  std::vector<MetricNote> GetNotes() override;

 protected:
  struct NoRegistration {};
  GaugeMetric(std::string name, std::string description, MetricUnit unit,
              NoteFilters note_filters, NoRegistration);

  std::atomic<int64_t> value_{0};
};

// A gauge that also keeps its maximum ("<name>_max"); a reset sets the
// maximum to the current value. Value and maximum are two words: a reader
// may briefly see a value above the maximum.
class GaugeMetricWithStats : public GaugeMetric {
 public:
  GaugeMetricWithStats(std::string name, std::string description,
                       NoteFilters note_filters);
  GaugeMetricWithStats(std::string name, std::string description,
                       MetricUnit unit, NoteFilters note_filters);
  ~GaugeMetricWithStats() override;

  void Set(int64_t value) override;
  virtual void Increment();
  virtual void IncrementBy(int64_t n);
  void RaiseMax(int64_t value);
  int64_t GetMax() const { return max_.load(); }

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() override;
  void Reset() override;

 private:
  void RaiseMaxUnchecked(int64_t value);

  std::atomic<int64_t> max_{0};
};

// Thread-safety: mu_ is held by every operation.
class StringMetric : public Metric {
 public:
  StringMetric(std::string name, std::string description);
  ~StringMetric() override;

  void Set(const std::string& text);
  void Append(const std::string& text);

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override;
  // The text is HTML-escaped: it may come from outside (host and mount
  // names).
  std::vector<MetricHtmlRow> ToKeyValueHtml() override;
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override {}

 private:
  mutable Mutex mu_;
  bool has_value_ GUARDED_BY(mu_) = false;
  std::string text_ GUARDED_BY(mu_);
};

// Thread-safety: mu_ is held by every operation.
class StringSetMetric : public Metric {
 public:
  StringSetMetric(std::string name, std::string description);
  ~StringSetMetric() override;

  void Insert(const std::string& text);

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() override;
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override {}

 private:
  mutable Mutex mu_;
  std::set<std::string> strings_ GUARDED_BY(mu_);
};

// A gauge whose sample the callback makes on each read, on the reader's
// thread; the callback must be safe to call from there at any time.
class CallbackMetric : public Metric {
 public:
  using Callback = std::function<metrics::ValueSample()>;
  CallbackMetric(std::string name, std::string description, Callback cb);
  ~CallbackMetric() override;

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override;
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override {}

 private:
  const Callback cb_;
};

}  // namespace varnelo

#endif  // VARNELO_METRICS_SCALAR_METRICS_H_
