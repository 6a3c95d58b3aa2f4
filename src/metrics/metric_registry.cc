// Copyright the libvarnelo authors.

#include "metrics/metric_registry.h"

#include <cstdio>
#include <cstdlib>

#include "base/backtrace.h"
#include "base/no_destructor.h"
#include "metrics/metric.h"
#include "base/log.h"

namespace varnelo {

MetricRegistry* MetricRegistry::Get() {
  // Never deleted: static metrics of any unit unregister at exit in an
  // order nobody controls.
  static NoDestructor<MetricRegistry> registry;
  return registry.get();
}

void MetricRegistry::Register(Metric* metric) {
  VN_CHECK(!metric->name().empty()) << metric->name();
  VN_CHECK(metric->name()[0] == '/') << metric->name();
  VN_CHECK(metric->name().find("-") == std::string::npos) << metric->name();
  MutexLock lock(&mu_);
  if (!metrics_.emplace(metric->name(), metric).second) {
    std::printf("Metric %s was already registered\n", metric->name().c_str());
    std::fflush(stdout);
    PrintStackTrace(stdout);
    std::abort();
  }
}

void MetricRegistry::Unregister(Metric* metric) {
  MutexLock lock(&mu_);
  auto it = metrics_.find(metric->name());
  if (it != metrics_.end() && it->second == metric) metrics_.erase(it);
  while (readers_ > 0) no_readers_.Wait(&lock);
}

MetricRegistry::ReadScope::ReadScope() {
  MetricRegistry* registry = Get();
  MutexLock lock(&registry->mu_);
  ++registry->readers_;
}

MetricRegistry::ReadScope::~ReadScope() {
  MetricRegistry* registry = Get();
  MutexLock lock(&registry->mu_);
  if (--registry->readers_ == 0) registry->no_readers_.NotifyAll();
}

std::map<std::string, Metric*> MetricRegistry::Snapshot() {
  MutexLock lock(&mu_);
  return metrics_;
}

void MetricRegistry::ResetAll() {
  MutexLock lock(&mu_);
  for (auto& [name, metric] : metrics_) metric->Reset();
}

void MetricRegistry::AddGlobalQualifier(const std::string& key,
                                        const std::string& value) {
  MutexLock lock(&mu_);
  global_qualifiers_.emplace(key, value);
}

std::vector<std::string> MetricRegistry::GetGlobalQualifiers() {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [key, value] : global_qualifiers_) {
    out.push_back(key + "=" + value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> MetricRegistry::ToKeyValues() {
  MutexLock lock(&mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, metric] : metrics_) {
    for (auto& pair : metric->ToKeyValue()) out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace varnelo
