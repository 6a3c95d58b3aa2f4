// Copyright the libvarnelo authors.

#include "metrics/metric.h"

#include "base/global_constant.h"
#include "base/no_destructor.h"
#include "metrics/metric_registry.h"
#include "time/clock.h"
#include "base/log.h"
#include "base/exceptions.h"
#include "base/string_utils.h"

namespace varnelo {
namespace {
// Read on every update, so an override by the registry service takes
// effect at once.
// Never destroyed: static metrics are updated from exit-time destructors.
const GlobalConstant<bool>& DisableMetrics() {
  static const NoDestructor<GlobalConstant<bool>> disable_metrics(
      "disable_metrics", false, "Disable all metrics.");
  return *disable_metrics;
}
// Made while the library loads, so that the switch is among the tunables
// that the registry service and the constants page see from the start.
[[maybe_unused]] const bool kDisableMetricsRegisteredAtLoad =
    (DisableMetrics(), true);
}  // namespace

bool MetricsEnabled() { return !DisableMetrics().Get(); }
void SetMetricsDisabled(bool disabled) {
  DisableMetrics();
  SetGlobalConstantFromString("disable_metrics", disabled ? "true" : "false");
}

int64_t MetricNowRealtimeMillis() { return Clock::Get()->NowRealtimeMillis(); }
int64_t MetricNowSteadyNanos() { return Clock::Get()->NowSteadyNanos(); }

MetricNote MetricStatusPageNoteFilter::GetNote(uint64_t value,
                                               const std::string& qualifier) {
  if (!Matches(value)) return {-1, ""};
  std::string text = text_ + " current value: ";
  if (!qualifier.empty()) text += qualifier + "=";
  return {level_, text + std::to_string(value)};
}

MetricNote MetricStatusPageNoteFilter::GetNote(uint64_t low, uint64_t high,
                                               const std::string& qualifier) {
  if (!Matches(low, high)) return {-1, ""};
  std::string text = text_ + " current value: ";
  if (!qualifier.empty()) text += qualifier + "=";
  return {level_,
          text + "(" + std::to_string(low) + ";" + std::to_string(high) + ")"};
}

MetricUpperLimit::MetricUpperLimit(int32_t level, uint64_t limit)
    : MetricStatusPageNoteFilter(
          level, "Value above limit of " + std::to_string(limit)),
      limit_(limit) {}

MetricLowerLimit::MetricLowerLimit(int32_t level, uint64_t limit)
    : MetricStatusPageNoteFilter(
          level, "Value below limit of " + std::to_string(limit)),
      limit_(limit) {}

Metric::Metric(std::string name, std::string description,
               MetricValueType value_type, MetricUnit unit,
               NoteFilters note_filters)
    : name_(std::move(name)),
      description_(std::move(description)),
      value_type_(value_type),
      unit_(unit),
      note_filters_(std::move(note_filters)) {}

Metric::~Metric() {
  Unregister();
  for (MetricStatusPageNoteFilter* filter : note_filters_) delete filter;
}

void Metric::Register() {
  MetricRegistry::Get()->Register(this);
  registered_ = true;
}

void Metric::Unregister() {
  if (!registered_) return;
  registered_ = false;
  MetricRegistry::Get()->Unregister(this);
}

std::vector<MetricHtmlRow> Metric::ToKeyValueHtml() {
  std::vector<MetricHtmlRow> rows;
  for (auto& [key, value] : ToKeyValue()) {
    rows.push_back({value.empty(), key, value});
  }
  return rows;
}

std::vector<MetricNote> Metric::GetNotes() { return {}; }

std::vector<MetricNote> Metric::NotesFor(uint64_t value,
                                         const std::string& qualifier) const {
  std::vector<MetricNote> notes;
  for (MetricStatusPageNoteFilter* filter : note_filters_) {
    MetricNote note = filter->GetNote(value, qualifier);
    if (note.level >= 0) notes.push_back(std::move(note));
  }
  return notes;
}

metrics::MetricDescription* Metric::ToMetricDescription(
    metrics::MetricDescription* description) const {
  description->set_name(name_);
  description->set_value_type(
      static_cast<metrics::MetricDescription::ValueType>(value_type_));
  description->set_unit(static_cast<metrics::MetricDescription::Unit>(unit_));
  return description;
}

std::vector<std::string> SplitQualifiers(const std::string& qualifiers) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = qualifiers.find(',', start);
    if (comma == std::string::npos) {
      // The text after the last comma counts only when it is not empty; a
      // list without a comma is always one part.
      if (start == 0 || start < qualifiers.size()) {
        parts.push_back(qualifiers.substr(start));
      }
      return parts;
    }
    parts.push_back(qualifiers.substr(start, comma - start));
    start = comma + 1;
  }
}

void ValidateQualifiers(const std::string& qualifiers) {
  // Label values are often a peer's or a user's text (a volume name, a
  // target address); one with a "," splits into a part that fails here,
  // which the caller must be able to handle, so every fault throws.
  for (const std::string& qualifier : SplitQualifiers(qualifiers)) {
    const size_t equals = qualifier.find('=');
    VN_THROW_UNLESS(equals != std::string::npos,
                    "Qualifier \"" << EscapeForMessage(qualifier)
                                   << "\" has no \"=\" in list \""
                                   << EscapeForMessage(qualifiers) << '"');
    const std::string_view label(qualifier.data(), equals);
    VN_THROW_UNLESS(label.find_first_of("_/:") == std::string_view::npos,
                    "Label name \""
                        << EscapeForMessage(label)
                        << "\" contains \"_\", \"/\" or \":\" in list \""
                        << EscapeForMessage(qualifiers) << '"');
  }
}

void ValidatePrometheusLabelName(const std::string& source_name) {
  VN_CHECK(source_name.find("_") == std::string::npos) << source_name;
  VN_CHECK(source_name.find("/") == std::string::npos) << source_name;
  VN_CHECK(source_name.find(":") == std::string::npos) << source_name;
}

std::string SanitizePrometheusLabelName(const std::string& source_name) {
  ValidatePrometheusLabelName(source_name);
  std::string out = source_name;
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

}  // namespace varnelo
