// Copyright the libvarnelo authors.
//
// The process-wide registry of live metrics, by path, and of the
// process-wide qualifiers ("client-uuid", "hostname", "service-uuid") that
// label everything the process exports.
//
// Readers take a snapshot and read the metrics without the registry lock.
// To keep a metric from being destroyed under them they hold a
// MetricRegistry::ReadScope for as long as they use the snapshot's
// pointers: unregistering waits until no read scope is open.

#ifndef VARNELO_METRICS_METRIC_REGISTRY_H_
#define VARNELO_METRICS_METRIC_REGISTRY_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class Metric;

// Thread-safety: mu_ guards both maps and the reader count; every method
// may be called from any thread. A thread holding a ReadScope must not
// destroy a metric.
class MetricRegistry {
 public:
  static MetricRegistry* Get();

  // Ends the process on an empty name, one without leading "/", one with
  // "-", or one already registered.
  void Register(Metric* metric);
  // Waits for open read scopes; an absent name is no error.
  void Unregister(Metric* metric);

  // Keeps every metric of a snapshot alive while it exists.
  class ReadScope {
   public:
    ReadScope();
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
  };

  std::map<std::string, Metric*> Snapshot();
  void ResetAll();

  // The first value of a key stays.
  void AddGlobalQualifier(const std::string& key, const std::string& value);
  // "key=value" per qualifier, in key order.
  std::vector<std::string> GetGlobalQualifiers();
  void Highlight(const std::string& key, const std::string& value) {
    AddGlobalQualifier(key, value);
  }
  std::vector<std::string> HighlightedPairs() { return GetGlobalQualifiers(); }
  std::vector<std::string> GetQualifiers() { return GetGlobalQualifiers(); }

  std::vector<std::pair<std::string, std::string>> ToKeyValues();

 private:
  friend class NoDestructor<MetricRegistry>;
  MetricRegistry() = default;

  Mutex mu_;
  ConditionVariable no_readers_;
  std::map<std::string, Metric*> metrics_ GUARDED_BY(mu_);
  std::map<std::string, std::string> global_qualifiers_ GUARDED_BY(mu_);
  int readers_ GUARDED_BY(mu_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_METRICS_METRIC_REGISTRY_H_
