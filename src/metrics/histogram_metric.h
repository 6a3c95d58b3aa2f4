// Copyright the libvarnelo authors.
//
// Histograms: counts per bucket fixed at construction, plus the sum of all
// values. Bucket i holds [bounds[i], bounds[i+1]); the first bucket also
// takes smaller values, the last has no upper end.
//
//   static LatencyHistogramMetric latency("/client/storage/read_latency",
//                                         "Read latency", {});
//   { LatencyHistogramMetric::ScopeTimer timer(&latency); ... }

#ifndef VARNELO_METRICS_HISTOGRAM_METRIC_H_
#define VARNELO_METRICS_HISTOGRAM_METRIC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/striped_counter.h"
#include "metrics/metric.h"

namespace varnelo {

// Thread-safety: Add and Remove are lock-free striped additions; readers
// see counts and sum while they change (not one instant).
class HistogramMetric : public Metric {
 public:
  // At least one bound, ascending.
  HistogramMetric(std::string name, std::string description, MetricUnit unit,
                  std::vector<int64_t> bounds, NoteFilters note_filters);
  ~HistogramMetric() override;

  virtual void Add(int64_t value, int64_t count);
  virtual void Remove(int64_t value, int64_t count);
  void Clear() { Reset(); }

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override;
  std::vector<MetricHtmlRow> ToKeyValueHtml() override;
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override;
  std::vector<MetricNote> GetNotes() override;

  const std::vector<int64_t>& bounds() const { return bounds_; }
  int64_t BucketCount(size_t i) const { return buckets_[i]->Sum(); }
  int64_t Sum() const { return sum_.Sum(); }
  // The bucket a value falls in.
  size_t BucketOf(int64_t value) const;
  // "&infin;" past the last bound, otherwise the bound in the unit's style.
  std::string FormatBound(size_t i) const;

 protected:
  struct NoRegistration {};
  HistogramMetric(std::string name, std::string description, MetricUnit unit,
                  std::vector<int64_t> bounds, NoteFilters note_filters,
                  NoRegistration);

 private:
  const std::vector<int64_t> bounds_;
  std::vector<std::unique_ptr<StripedCounter>> buckets_;
  mutable StripedCounter sum_;
};

// Byte sizes: 0, 4 KiB, 32 KiB, 128 KiB, 256 KiB, 1 MiB, 2 MiB, 8 MiB,
// 16 MiB.
class SizeHistogramMetric : public HistogramMetric {
 public:
  SizeHistogramMetric(std::string name, std::string description,
                      NoteFilters note_filters);
  ~SizeHistogramMetric() override;
};

// Durations in nanoseconds (whatever the bounds were meant in).
class LatencyHistogramMetric : public HistogramMetric {
 public:
  LatencyHistogramMetric(std::string name, std::string description,
                         NoteFilters note_filters);
  LatencyHistogramMetric(std::string name, std::string description,
                         std::vector<int64_t> bounds, NoteFilters note_filters);
  ~LatencyHistogramMetric() override;

  // Records the lifetime of a scope, unless cancelled. May be handed to
  // another thread (an asynchronous completion); one thread at a time.
  class ScopeTimer {
   public:
    explicit ScopeTimer(LatencyHistogramMetric* metric);
    ~ScopeTimer();
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

    void Cancel() { cancelled_ = true; }
    int64_t ElapsedMillis() const;

   private:
    LatencyHistogramMetric* const metric_;
    const int64_t start_ns_;
    bool cancelled_ = false;
  };
};

// 0, 10 us, 50 us, ... 900 s: 33 bounds.
const std::vector<int64_t>& DefaultLatencyBucketsNs();
const std::vector<int64_t>& DefaultLatencyBucketsUs();
// 27 bounds from 0 to 1000000000.
const std::vector<int64_t>& RpcProcessingTimeBucketsUs();

// "1d 2h 3m 4s 5ms 6us 7ns" style; "0ns" for 0 and negative values.
std::string MetricFormatDuration(int64_t ns);
// Fixed two decimals in width-2 columns followed by a two-character unit.
std::string MetricFormatLatency(int64_t ns, int width);

}  // namespace varnelo

#endif  // VARNELO_METRICS_HISTOGRAM_METRIC_H_
