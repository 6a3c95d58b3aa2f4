// Copyright the libvarnelo authors.

#include "util/oft/usage_counter.h"

#include "time/clock.h"

namespace varnelo {

HierarchicalCounter::HierarchicalCounter(
    Type type, const std::string& name, int32_t id,
    std::shared_ptr<HierarchicalCounter> parent, int64_t now)
    : type_(type),
      created_at_(now),
      name_(name),
      name_resolved_(!name.empty()),
      id_(id),
      last_update_(now),
      sampled_at_(now),
      parent_(std::move(parent)) {
  for (auto& r : rates_) r.store(0);
}

HierarchicalCounter::~HierarchicalCounter() = default;

void HierarchicalCounter::MarkUpdated(int64_t now) {
  if (last_update_.load(std::memory_order_relaxed) != now) {
    last_update_.store(now, std::memory_order_relaxed);
  }
}

void HierarchicalCounter::BeginIo(int64_t bytes) {
  counters_[kIoOperations].Add(1);
  counters_[kBytes].Add(bytes);
  MarkUpdated(Clock::Get()->NowSteadyMillis());
  int32_t now_in_flight = in_flight_.fetch_add(1) + 1;
  if (now_in_flight > max_in_flight_.load(std::memory_order_relaxed)) {
    max_in_flight_.store(now_in_flight, std::memory_order_relaxed);
  }
}

void HierarchicalCounter::EndIo() { in_flight_.fetch_sub(1); }

void HierarchicalCounter::Count(CounterKind kind) {
  counters_[kind].Add(1);
  MarkUpdated(Clock::Get()->NowSteadyMillis());
}

void HierarchicalCounter::UpdateRates() {
  int64_t interval = last_update_.load() - sampled_at_;
  for (int k = 0; k < kNumCounters; ++k) {
    if (interval < 0) {
      rates_[k].store(0);
    } else if (interval >= 100) {
      int64_t rate = (counters_[k].Sum() - sampled_[k]) * 1000 / interval;
      if (rate >= 0) rates_[k].store(rate);
    }
  }
}

int64_t HierarchicalCounter::GetRate(int kind) const {
  return rates_[kind].load(std::memory_order_relaxed);
}

int64_t HierarchicalCounter::GetTotal(int kind) const {
  return counters_[kind].Sum();
}

int64_t HierarchicalCounter::CurrentRate(int kind) const {
  int64_t interval = last_update_.load() - sampled_at_;
  if (interval < 0) return 0;
  if (interval < 100) return -1;
  return (counters_[kind].Sum() - sampled_[kind]) * 1000 / interval;
}

bool HierarchicalCounter::IsBusy() const {
  for (int k = 0; k < kNumCounters; ++k) {
    if (GetRate(k) > kBusyThresholds[k]) return true;
  }
  return false;
}

void HierarchicalCounter::Sample(int64_t now) {
  for (int k = 0; k < kNumCounters; ++k) sampled_[k] = counters_[k].Sum();
  sampled_at_ = now;
}

void HierarchicalCounter::AddWithAncestors(const Values& amounts, int64_t now) {
  bool any = false;
  for (int64_t a : amounts) any = any || a != 0;
  if (!any) return;
  std::shared_ptr<HierarchicalCounter> keep;
  for (HierarchicalCounter* node = this; node != nullptr;) {
    for (int k = 0; k < kNumCounters; ++k) {
      if (amounts[k] != 0) node->counters_[k].Add(amounts[k]);
    }
    node->last_update_.store(now);
    keep = node->parent();
    node = keep.get();
  }
}

void HierarchicalCounter::AddWithAncestors(int kind, int64_t amount,
                                           int64_t now) {
  Values amounts{};
  amounts[kind] = amount;
  AddWithAncestors(amounts, now);
}

void HierarchicalCounter::CarryToAncestors(int64_t now) {
  std::shared_ptr<HierarchicalCounter> parent = this->parent();
  if (!parent) return;
  Values delta{};
  for (int k = 0; k < kNumCounters; ++k) {
    int64_t value = counters_[k].Sum();
    delta[k] = value - carried_[k];
    carried_[k] = value;
  }
  parent->AddWithAncestors(delta, now);
}

void HierarchicalCounter::CarryCounterToAncestors(int64_t now, int kind) {
  std::shared_ptr<HierarchicalCounter> parent = this->parent();
  if (!parent) return;
  int64_t value = counters_[kind].Sum();
  int64_t delta = value - carried_[kind];
  carried_[kind] = value;
  parent->AddWithAncestors(kind, delta, now);
}

void HierarchicalCounter::AddOpenFile() { AddToOpenCounts(1); }

void HierarchicalCounter::RemoveOpenFile() { AddToOpenCounts(-1); }

void HierarchicalCounter::AddToOpenCounts(int64_t delta) {
  std::shared_ptr<HierarchicalCounter> keep;
  for (HierarchicalCounter* node = this; node != nullptr;) {
    node->open_count_.fetch_add(delta);
    keep = node->parent();
    node = keep.get();
  }
}

std::shared_ptr<HierarchicalCounter> HierarchicalCounter::parent() const {
  MutexLock lock(&mu_);
  return parent_;
}

void HierarchicalCounter::SetParent(
    std::shared_ptr<HierarchicalCounter> parent) {
  std::shared_ptr<HierarchicalCounter> old;
  {
    MutexLock lock(&mu_);
    old = std::move(parent_);
    parent_ = std::move(parent);
  }
  // The old parent may be destroyed here, outside the lock.
}

std::array<std::string, 5> HierarchicalCounter::GetLabels() const {
  std::array<std::string, 5> labels;
  std::shared_ptr<HierarchicalCounter> parent = this->parent();
  if (parent) labels = parent->GetLabels();
  std::string own = name();
  if (own.empty()) own = id_ <= 0 ? "unknown" : std::to_string(id_);
  for (std::string& label : labels) {
    if (label.empty()) {
      label = own;
      break;
    }
  }
  return labels;
}

std::string HierarchicalCounter::name() const {
  MutexLock lock(&mu_);
  return name_;
}

void HierarchicalCounter::SetResolvedName(const std::string& name) {
  {
    MutexLock lock(&mu_);
    name_ = name;
  }
  name_resolved_.store(true);
}

}  // namespace varnelo
