// Copyright the libvarnelo authors.
//
// Counters and gauges keyed by a qualifier list chosen at run time
// ("volume-uuid=<uuid>", "code=5", "a=1,b=2"). Every call validates the
// list first and throws VarneloException, changing nothing, for a part
// without "=" or a label name with "_", "/" or ":". Values are often a
// peer's or a user's text: one holding "," makes the list invalid, so the
// caller that builds a list from such text must handle the exception. The
// list, unchanged, is the key: "a=1,b=2" and "b=2,a=1" are two entries.

#ifndef VARNELO_METRICS_QUALIFIED_METRICS_H_
#define VARNELO_METRICS_QUALIFIED_METRICS_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "metrics/metric.h"
#include "threads/mutex.h"

namespace varnelo {

// Thread-safety: mu_ guards the entries. Updates are not gated by
// "disable_metrics".
class DynamicQualifiedCounterMetric : public Metric {
 public:
  DynamicQualifiedCounterMetric(std::string name, std::string description);
  DynamicQualifiedCounterMetric(std::string name, std::string description,
                                MetricUnit unit);
  DynamicQualifiedCounterMetric(std::string name, std::string description,
                                MetricValueType value_type, MetricUnit unit);
  ~DynamicQualifiedCounterMetric() override;

  void IncrementBy(const std::string& qualifiers, int64_t n);
  int64_t Get(const std::string& qualifiers) const;

  // Nothing: the values are only in the HTML and the samples.
  std::vector<std::pair<std::string, std::string>> ToKeyValue() override {
    return {};
  }
  // Qualifier values may come from outside; they are HTML-escaped.
  std::vector<MetricHtmlRow> ToKeyValueHtml() override;
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override;

 protected:
  void SetUnmutexed(const std::string& qualifiers, int64_t value)
      REQUIRES(mu_) {
    values_[qualifiers] = value;
  }
  mutable Mutex mu_;

 private:
  std::unordered_map<std::string, int64_t> values_ GUARDED_BY(mu_);
};

class DynamicQualifiedGaugeMetric : public DynamicQualifiedCounterMetric {
 public:
  DynamicQualifiedGaugeMetric(std::string name, std::string description);
  DynamicQualifiedGaugeMetric(std::string name, std::string description,
                              MetricUnit unit);

  void Set(const std::string& qualifiers, int64_t value);
  void Decrement(const std::string& qualifiers) { IncrementBy(qualifiers, -1); }
  void DecrementBy(const std::string& qualifiers, int64_t n) {
    IncrementBy(qualifiers, -n);
  }
};

}  // namespace varnelo

#endif  // VARNELO_METRICS_QUALIFIED_METRICS_H_
