// Copyright the libvarnelo authors.

#include "metrics/prometheus_exporter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "base/global_constant.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "base/log.h"

namespace varnelo {
namespace {

const GlobalConstant<bool>& LegacyMetrics() {
  static const NoDestructor<GlobalConstant<bool>> legacy(
      "prometheus-legacy-metrics", false,
      "Output Prometheus legacy metric format");
  return *legacy;
}
// Made while the library loads, so that the tunable can be set from the
// registry service before the page is first asked for.
[[maybe_unused]] const bool kLegacyMetricsRegisteredAtLoad =
    (LegacyMetrics(), true);

const char* UnitSuffix(MetricUnit unit) {
  switch (unit) {
    case metrics::MetricDescription::BYTES:
      return "_bytes";
    case metrics::MetricDescription::SECONDS:
      return "_seconds";
    case metrics::MetricDescription::MILLISECONDS:
      return "_millis";
    case metrics::MetricDescription::MICROSECONDS:
      return "_micros";
    case metrics::MetricDescription::NANOSECONDS:
      return "_nanos";
    default:
      return "";
  }
}

const char* UnitWord(MetricUnit unit) {
  switch (unit) {
    case metrics::MetricDescription::BYTES:
      return "bytes";
    case metrics::MetricDescription::SECONDS:
      return "seconds";
    case metrics::MetricDescription::MILLISECONDS:
      return "milliseconds";
    case metrics::MetricDescription::MICROSECONDS:
      return "microseconds";
    case metrics::MetricDescription::NANOSECONDS:
      return "nanoseconds";
    default:
      return "none";
  }
}

const char* TypeWord(MetricValueType value_type) {
  switch (value_type) {
    case metrics::MetricDescription::COUNTER:
      return "counter";
    case metrics::MetricDescription::GAUGE:
      return "gauge";
    case metrics::MetricDescription::STRING:
      return "string";
    default:
      return "histogram";
  }
}

bool IsNameChar(char c, bool allow_colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || (allow_colon && c == ':');
}

// Anything a metric or label name may not hold becomes "_".
std::string ValidName(std::string name, bool allow_colon) {
  for (char& c : name) {
    if (!IsNameChar(c, allow_colon)) c = '_';
  }
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name = "_" + name;
  return name;
}

std::string EscapeLineBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string EscapeHelp(const std::string& text) {
  return EscapeLineBreaks(ReplaceAll(text, "\\", "\\\\"));
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%f", value);
  return buffer;
}

// Adds name="value" for a "name=value" qualifier (or key="..." for a bare
// one) unless a label of that name is already in the list.
void AddLabel(const std::string& qualifier, std::set<std::string>* seen,
              std::string* labels) {
  const std::vector<std::string> parts = SplitString(qualifier, "=", false);
  std::string name;
  std::string value;
  if (parts.size() == 2) {
    ValidatePrometheusLabelName(parts[0]);
    name = ValidName(ReplaceAll(parts[0], "-", "_"), false);
    value = parts[1];
  } else if (parts.size() == 1 && !qualifier.empty()) {
    name = "key";
    value = qualifier;
  } else {
    return;
  }
  if (name == "le" || !seen->insert(name).second) return;
  if (!labels->empty()) *labels += ",";
  *labels += name + "=\"" + EscapePrometheusLabelValue(value) + "\"";
}

void WriteHistogram(const std::string& name, const std::string& labels,
                    const metrics::ValueSample& sample, std::string* out) {
  const metrics::CounterMap& map = sample.counter_map();
  std::vector<std::pair<int64_t, int64_t>> entries;
  for (const auto& entry : map.entry()) {
    entries.emplace_back(entry.label(), entry.count());
  }
  std::sort(entries.begin(), entries.end());
  const std::string timestamp = std::to_string(sample.timestamp_millis());
  int64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string le =
        i + 1 < entries.size() ? std::to_string(entries[i + 1].first) : "+Inf";
    const std::string range = labels.empty()
                                  ? "{le=\"" + le + "\"}"
                                  : "{" + labels + ",le=\"" + le + "\"}";
    if (__builtin_add_overflow(total, entries[i].second, &total)) {
      VN_LOG(kLogWarning)
          << "Metric conversion warning. Comulative count to large."
          << " Falling back to max int64. Metric: " << name
          << " Bucket: " << le;
      *out += "# " + name + "_bucket" + range + " " +
              "WARNING: Metric cumulative count overflow. Value may be "
              "larger\n";
      total = INT64_MAX;
    }
    *out += name + "_bucket" + range + " " + std::to_string(total) + " " +
            timestamp + "\n";
  }
  const std::string s = labels.empty() ? " " : "{" + labels + "} ";
  *out += name + "_sum" + s + std::to_string(map.sample_sum()) + " " +
          timestamp + "\n";
  *out += name + "_count" + s + std::to_string(map.sample_count()) + " " +
          timestamp + "\n\n";
}

// The names a family writes: itself, and for a histogram its series.
std::vector<std::string> SeriesNames(const std::string& name,
                                     MetricValueType value_type) {
  if (value_type == metrics::MetricDescription::COUNTER_MAP) {
    return {name, name + "_bucket", name + "_sum", name + "_count"};
  }
  return {name};
}

}  // namespace

void SetPrometheusLegacyMetrics(bool legacy) {
  LegacyMetrics();
  SetGlobalConstantFromString("prometheus-legacy-metrics",
                              legacy ? "true" : "false");
}

std::string EscapePrometheusLabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return EscapeLineBreaks(out);
}

std::string ConvertToPrometheusMetricNameIdiomatic(const std::string& path,
                                                   MetricUnit unit) {
  VN_CHECK(!path.empty() && path[0] == '/') << "Invalid metric name: " << path;
  std::string name = "varnelo_" + path.substr(1);
  for (char& c : name) {
    if (c == '/' || c == '(' || c == ')') c = '_';
  }
  return ValidName(name + UnitSuffix(unit), false);
}

std::string ConvertToPrometheusMetricNameLegacy(const std::string& path) {
  VN_CHECK(!path.empty() && path[0] == '/') << "Invalid metric name: " << path;
  std::string name = path.substr(1);
  for (char& c : name) {
    if (c == '/') c = ':';
    if (c == '(' || c == ')') c = '_';
  }
  return ValidName(name, true);
}

std::string RenderPrometheusText(
    const std::map<std::string, Metric*>& metrics,
    const std::vector<std::string>& global_qualifiers, bool legacy_names) {
  std::set<std::string> used_names;
  std::string out;
  for (const auto& [path, metric] : metrics) {
    metrics::MetricDescription description;
    metric->ToMetricDescription(&description);
    const MetricValueType value_type = description.value_type();
    const MetricUnit unit = description.unit();
    if (value_type != metrics::MetricDescription::COUNTER &&
        value_type != metrics::MetricDescription::GAUGE &&
        value_type != metrics::MetricDescription::STRING &&
        value_type != metrics::MetricDescription::COUNTER_MAP) {
      continue;
    }
    metrics::MetricStream stream;
    metric->GetData(&stream);
    if (stream.sample_size() == 0) continue;

    const std::string base =
        legacy_names ? ConvertToPrometheusMetricNameLegacy(path)
                     : ConvertToPrometheusMetricNameIdiomatic(path, unit);
    std::string name = base;
    for (int n = 2;; ++n) {
      bool clash = false;
      for (const std::string& series : SeriesNames(name, value_type)) {
        clash = clash || used_names.count(series) > 0;
      }
      if (!clash) break;
      name = base + "_" + std::to_string(n);
    }
    for (const std::string& series : SeriesNames(name, value_type)) {
      used_names.insert(series);
    }

    const bool is_string = value_type == metrics::MetricDescription::STRING;
    const std::string comment = is_string ? "# " : "";
    std::string notes;
    for (const MetricNote& note : metric->GetNotes()) {
      notes += "# NOTE " + name + " " + LogLevelName(note.level) + " " +
               EscapeLineBreaks(note.text) + "\n";
    }
    if (!notes.empty()) out += comment + notes;
    out += comment + "# UNIT " + name + " " + UnitWord(unit) + "\n";
    out += comment + "# HELP " + name + " " +
           EscapeHelp(metric->description()) + "\n";
    out += comment + "# TYPE " + name + " " + TypeWord(value_type) + "\n";

    for (const metrics::ValueSample& sample : stream.sample()) {
      std::set<std::string> seen;
      std::string labels;
      for (const std::string& qualifier : global_qualifiers) {
        if (SplitString(qualifier, "=", false).size() == 2) {
          AddLabel(qualifier, &seen, &labels);
        }
      }
      for (const std::string& qualifier : sample.qualifier()) {
        AddLabel(qualifier, &seen, &labels);
      }
      const std::string braces = labels.empty() ? "" : "{" + labels + "} ";
      const std::string timestamp = std::to_string(sample.timestamp_millis());
      if (value_type == metrics::MetricDescription::COUNTER_MAP) {
        WriteHistogram(name, labels, sample, &out);
        out += "\n";
      } else if (is_string) {
        out += "# " + name + " " + braces + "\"" +
               EscapePrometheusLabelValue(sample.text_value()) + "\" " +
               timestamp + "\n\n";
      } else {
        out += name + " " + braces + FormatValue(sample.double_value()) + " " +
               timestamp + "\n\n";
      }
    }
  }
  return out;
}

std::string RenderPrometheusText() {
  MetricRegistry::ReadScope scope;
  MetricRegistry* registry = MetricRegistry::Get();
  return RenderPrometheusText(registry->Snapshot(),
                              registry->GetGlobalQualifiers(),
                              LegacyMetrics().Get());
}

PrometheusMetricsExporterPage* PrometheusMetricsExporterPage::Get() {
  static NoDestructor<PrometheusMetricsExporterPage> page;
  return page.get();
}

PrometheusMetricsExporterPage::PrometheusMetricsExporterPage()
    : StatusServerPage("/prometheus", "Prometheus") {}

std::string PrometheusMetricsExporterPage::GenerateText(const std::string&) {
  return RenderPrometheusText();
}

}  // namespace varnelo
