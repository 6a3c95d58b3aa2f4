// Copyright the libvarnelo authors.

#include "file/pattern_detector_ng_config.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "file/pattern_detection_metrics.h"

namespace varnelo {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr char kGreater[] = "greater";
constexpr char kLess[] = "less";

constexpr int64_t kMiB = 1024 * 1024;

StreamConfig DefaultStreamConfig() {
  StreamConfig config;
  config.window_size = 8 * kMiB;
  config.prefetch_interval = milliseconds(100);
  config.prefetch_interval_high_frequency = milliseconds(10);
  config.moving_average_latency_items = 30;
  config.rate_calculation_used_history_size = 16 * kMiB;
  config.drop_stream_after = milliseconds(10000);
  config.prefetch_target_cache_duration = milliseconds(500);
  config.prefetch_to_access_ratio_limit = 0.5;
  config.max_prefetch_latency = milliseconds(300);
  config.default_pattern = AccessPattern::kRandom;
  config.rings = {RingConfig{10, 15}};
  config.range_to_initial_pattern = {
      {Range(0, 5120), AccessPattern::kRandom},
      {Range(0, 5 * kMiB), AccessPattern::kExpectingSequential}};
  config.region_sizes = {4 * kMiB, 4 * kMiB, 24 * kMiB};
  auto rule = [](const char* name, int32_t region, int32_t percent,
                 int64_t size_tracked, AccessPattern pattern) {
    return PatternDetectionRule{name,           region,       percent,
                                PercentGreater, size_tracked, SizeGreater,
                                pattern};
  };
  config.rules = {
      rule("long_running_sequential", 2, 60, 20 * kMiB,
           AccessPattern::kSequential),
      rule("last_8M_sequential", 1, 90, 8 * kMiB, AccessPattern::kSequential),
      rule("last_4M_sequential", 0, 90, 4 * kMiB, AccessPattern::kSequential),
      rule("last_8M_probably_sequential", 1, 60, 8 * kMiB,
           AccessPattern::kExpectingSequential),
      rule("last_4M_probably_sequential", 0, 70, 4 * kMiB,
           AccessPattern::kExpectingSequential),
      rule("last_1M_probably_sequential", 0, 90, 1 * kMiB,
           AccessPattern::kExpectingSequential),
  };
  return config;
}

PatternDetectorNgConfig BuildDefaultConfig() {
  PatternDetectorNgConfig config;
  config.max_streams_per_user = 3;
  config.write_sync_interleave_history_items = 30;
  config.write_sync_interleave_nr_items_undecided = 5;
  config.write_sync_interleave_threshold_percent = 60;
  config.ignore_artificial_user_id = false;
  config.read_stream = DefaultStreamConfig();
  config.write_stream = DefaultStreamConfig();
  return config;
}

// --- Reading -------------------------------------------------------------

[[noreturn]] void ThrowWrongType(const json& value, const char* expected) {
  throw json::type_error::create(
      302,
      std::string("type must be ") + expected + ", but is " + value.type_name(),
      &value);
}

// An integer field of type T: integers, or floating-point values truncated
// toward zero; for 32-bit fields also true and false. A value beyond T's
// range is refused.
template <typename T>
T ReadInteger(const json& object, const char* key) {
  const json& value = object.at(key);
  constexpr bool kTakesBooleans = sizeof(T) == sizeof(int32_t);
  if (value.is_boolean() && kTakesBooleans) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) ThrowWrongType(value, "number");
  constexpr T kMin = std::numeric_limits<T>::min();
  constexpr T kMax = std::numeric_limits<T>::max();
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    VN_CONFIG_CHECK(number >= static_cast<double>(kMin) &&
                        number < -static_cast<double>(kMin),
                    key << " is out of range: " << value.dump());
    return static_cast<T>(number);
  }
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    VN_CONFIG_CHECK(number <= static_cast<uint64_t>(kMax),
                    key << " is out of range: " << value.dump());
    return static_cast<T>(number);
  }
  const int64_t number = value.get<int64_t>();
  VN_CONFIG_CHECK(number >= kMin && number <= kMax,
                  key << " is out of range: " << value.dump());
  return static_cast<T>(number);
}

milliseconds ReadMillis(const json& object, const char* key) {
  return milliseconds(ReadInteger<int64_t>(object, key));
}

double ReadDouble(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_number()) ThrowWrongType(value, "number");
  return value.get<double>();
}

// Compares with the names in the order Undecided, ExpectingSequential,
// Sequential, Random; anything else reads as Undecided.
AccessPattern ReadPattern(const json& value) {
  for (AccessPattern pattern :
       {AccessPattern::kUndecided, AccessPattern::kExpectingSequential,
        AccessPattern::kSequential, AccessPattern::kRandom}) {
    if (value == AccessPatternName(pattern)) return pattern;
  }
  return AccessPattern::kUndecided;
}

std::string ComparatorText(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_string()) ThrowWrongType(value, "string");
  return value.get<std::string>();
}

PercentComparator ReadPercentComparator(const json& object) {
  const std::string text = ComparatorText(object, "percent_comparator");
  if (text == kGreater) return PercentGreater;
  if (text == kLess) return PercentLess;
  throw std::runtime_error(
      "percent_comparator needs to be either 'greater' or 'less', not '" +
      text + "'.");
}

SizeComparator ReadSizeComparator(const json& object) {
  const std::string text = ComparatorText(object, "size_tracked_comparator");
  if (text == kGreater) return SizeGreater;
  if (text == kLess) return SizeLess;
  throw std::runtime_error(
      "size_tracked_comparator needs to be either 'greater' or 'less', not '" +
      text + "'.");
}

RingConfig ReadRing(const json& object) {
  RingConfig config;
  config.nr_blocks_exponent =
      ReadInteger<int32_t>(object, "nr_blocks_exponent");
  VN_CONFIG_CHECK(config.nr_blocks_exponent > 0, "");
  VN_CONFIG_CHECK(config.nr_blocks_exponent <= kMaxNrBlocksExponent, "");
  config.block_size_exponent =
      ReadInteger<int32_t>(object, "block_size_exponent");
  VN_CONFIG_CHECK(config.block_size_exponent >= 0, "");
  VN_CONFIG_CHECK(config.nr_blocks_exponent + config.block_size_exponent <=
                      kMaxRingSpanExponent,
                  "");
  return config;
}

PatternDetectionRule ReadRule(const json& object, size_t region_count) {
  PatternDetectionRule config;
  const json& name = object.at("name");
  if (!name.is_string()) ThrowWrongType(name, "string");
  config.name = name.get<std::string>();
  config.region = ReadInteger<int32_t>(object, "region");
  VN_CONFIG_CHECK(
      config.region >= 0 && static_cast<size_t>(config.region) < region_count,
      "rule " << config.name << " uses region " << config.region << " of "
              << region_count);
  config.percent = ReadInteger<int32_t>(object, "percent");
  VN_CONFIG_CHECK(config.percent >= 0 && config.percent <= 100, "");
  config.percent_comparator = ReadPercentComparator(object);
  config.size_tracked = ReadInteger<int64_t>(object, "size_tracked");
  VN_CONFIG_CHECK(config.size_tracked > 0, "");
  config.size_tracked_comparator = ReadSizeComparator(object);
  config.pattern = ReadPattern(object.at("pattern"));
  return config;
}

const json& ArrayAt(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_array()) ThrowWrongType(value, "array");
  return value;
}

void ReadRings(const json& history_tracker, StreamConfig* stream) {
  int64_t last_block_size = std::numeric_limits<int64_t>::max();
  for (const json& ring : ArrayAt(history_tracker, "rings")) {
    const RingConfig config = ReadRing(ring);
    const int64_t block_size = int64_t{1} << config.block_size_exponent;
    VN_CONFIG_CHECK(last_block_size > block_size,
                    "StreamProgressTracker block sizes have to be ordered "
                    "from biggest to smallest");
    last_block_size = block_size;
    stream->rings.push_back(config);
  }
  VN_CONFIG_CHECK(stream->rings.size() <= kMaxRings, "");
}

void ReadInitialPatterns(const json& list, StreamConfig* stream) {
  if (!list.is_array()) ThrowWrongType(list, "array");
  for (const json& entry : list) {
    if (!entry.is_array()) ThrowWrongType(entry, "array");
    const json& range = entry.at(0);
    const int64_t offset = ReadInteger<int64_t>(range, "offset");
    const int64_t length = ReadInteger<int64_t>(range, "length");
    VN_CONFIG_CHECK(
        offset >= 0 && offset <= kMaxStreamBytes && length >= 0 &&
            length <= kMaxStreamBytes,
        "initial pattern range offset " << offset << " length " << length);
    stream->range_to_initial_pattern.emplace_back(Range(offset, length),
                                                  ReadPattern(entry.at(1)));
  }
}

void ReadDetectionRules(const json& rules_object, StreamConfig* stream) {
  for (const json& size : ArrayAt(rules_object, "region_sizes")) {
    if (!size.is_number()) ThrowWrongType(size, "number");
    const json holder = {{"region_size", size}};
    const int64_t region_size = ReadInteger<int64_t>(holder, "region_size");
    VN_CONFIG_CHECK(region_size > 0 && region_size <= kMaxStreamBytes,
                    "region size " << region_size);
    stream->region_sizes.push_back(region_size);
  }
  VN_CONFIG_CHECK(!stream->region_sizes.empty(), "");
  VN_CONFIG_CHECK(stream->region_sizes.size() <= kMaxRegions, "");
  for (const json& rule : ArrayAt(rules_object, "rules")) {
    stream->rules.push_back(ReadRule(rule, stream->region_sizes.size()));
  }
}

void CheckDuration(milliseconds duration, const char* key) {
  VN_CONFIG_CHECK(duration.count() <= kMaxDurationMs,
                  key << " is too long: " << duration.count());
}

StreamConfig ReadStream(const json& object) {
  if (!object.is_object()) ThrowWrongType(object, "object");
  StreamConfig config;
  config.window_size = ReadInteger<int64_t>(object, "window_size");
  VN_CONFIG_CHECK(config.window_size > 0, "");
  VN_CONFIG_CHECK(config.window_size <= kMaxStreamBytes, "");
  config.prefetch_interval = ReadMillis(object, "prefetch_interval_ms");
  VN_CONFIG_CHECK(config.prefetch_interval > std::chrono::milliseconds::zero(),
                  "");
  CheckDuration(config.prefetch_interval, "prefetch_interval_ms");
  config.prefetch_interval_high_frequency =
      ReadMillis(object, "prefetch_interval_high_frequency_ms");
  VN_CONFIG_CHECK(config.prefetch_interval_high_frequency >
                      std::chrono::milliseconds::zero(),
                  "");
  CheckDuration(config.prefetch_interval_high_frequency,
                "prefetch_interval_high_frequency_ms");
  config.moving_average_latency_items = ReadInteger<int64_t>(
      object.at("prefetcher"), "moving_average_latency_items");
  VN_CONFIG_CHECK(config.moving_average_latency_items > 0, "");
  VN_CONFIG_CHECK(config.moving_average_latency_items <= kMaxLatencyItemsLimit,
                  "");
  config.rate_calculation_used_history_size =
      ReadInteger<int64_t>(object, "rate_calculation_used_history_size");
  VN_CONFIG_CHECK(config.rate_calculation_used_history_size > 0, "");
  VN_CONFIG_CHECK(config.rate_calculation_used_history_size <= kMaxStreamBytes,
                  "");
  config.drop_stream_after = ReadMillis(object, "drop_stream_after_ms");
  VN_CONFIG_CHECK(config.drop_stream_after > std::chrono::milliseconds::zero(),
                  "");
  CheckDuration(config.drop_stream_after, "drop_stream_after_ms");
  config.prefetch_target_cache_duration =
      ReadMillis(object, "prefetch_target_cache_duration_ms");
  VN_CONFIG_CHECK(
      config.prefetch_target_cache_duration > std::chrono::milliseconds::zero(),
      "");
  CheckDuration(config.prefetch_target_cache_duration,
                "prefetch_target_cache_duration_ms");
  config.prefetch_to_access_ratio_limit =
      ReadDouble(object, "prefetch_to_access_ratio_limit");
  VN_CONFIG_CHECK(config.prefetch_to_access_ratio_limit > 0.0, "");
  VN_CONFIG_CHECK(std::isfinite(config.prefetch_to_access_ratio_limit), "");
  config.max_prefetch_latency = ReadMillis(object, "max_prefetch_latency_ms");
  VN_CONFIG_CHECK(
      config.max_prefetch_latency > std::chrono::milliseconds::zero(), "");
  CheckDuration(config.max_prefetch_latency, "max_prefetch_latency_ms");
  config.default_pattern = ReadPattern(object.at("default_pattern"));
  ReadRings(object.at("history_tracker"), &config);
  ReadInitialPatterns(object.at("range_to_initial_pattern"), &config);
  ReadDetectionRules(object.at("pattern_detection_rules"), &config);
  return config;
}

// A stream section: an object, or the name of one in "stream_config".
StreamConfig ReadStreamSection(const json& top, const char* key) {
  const json& section = top.at(key);
  if (section.is_string()) {
    return ReadStream(top.at("stream_config").at(section.get<std::string>()));
  }
  return ReadStream(section);
}

// --- Writing -------------------------------------------------------------

const char* ComparatorName(const PercentComparator& comparator) {
  using Function = bool (*)(int32_t, int32_t);
  const Function* target = comparator.target<Function>();
  if (target != nullptr && *target == PercentGreater) return kGreater;
  if (target != nullptr && *target == PercentLess) return kLess;
  return "unknown";
}

const char* ComparatorName(const SizeComparator& comparator) {
  using Function = bool (*)(int64_t, int64_t);
  const Function* target = comparator.target<Function>();
  if (target != nullptr && *target == SizeGreater) return kGreater;
  if (target != nullptr && *target == SizeLess) return kLess;
  return "unknown";
}

const char* PatternText(AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::kUndecided:
    case AccessPattern::kRandom:
    case AccessPattern::kExpectingSequential:
    case AccessPattern::kSequential:
      return AccessPatternName(pattern);
  }
  return AccessPatternName(AccessPattern::kUndecided);
}

json StreamToJson(const StreamConfig& config) {
  json rings = json::array();
  for (const RingConfig& ring : config.rings) {
    rings.push_back({{"nr_blocks_exponent", ring.nr_blocks_exponent},
                     {"block_size_exponent", ring.block_size_exponent}});
  }
  json initial = json::array();
  for (const auto& [range, pattern] : config.range_to_initial_pattern) {
    initial.push_back(
        json::array({json{{"offset", range.Begin()}, {"length", range.size()}},
                     PatternText(pattern)}));
  }
  json rules = json::array();
  for (const PatternDetectionRule& rule : config.rules) {
    rules.push_back(
        {{"name", rule.name},
         {"region", rule.region},
         {"percent", rule.percent},
         {"percent_comparator", ComparatorName(rule.percent_comparator)},
         {"size_tracked", rule.size_tracked},
         {"size_tracked_comparator",
          ComparatorName(rule.size_tracked_comparator)},
         {"pattern", PatternText(rule.pattern)}});
  }
  return json{
      {"window_size", config.window_size},
      {"prefetch_interval_ms", config.prefetch_interval.count()},
      {"prefetch_interval_high_frequency_ms",
       config.prefetch_interval_high_frequency.count()},
      {"prefetcher",
       {{"moving_average_latency_items", config.moving_average_latency_items}}},
      {"rate_calculation_used_history_size",
       config.rate_calculation_used_history_size},
      {"drop_stream_after_ms", config.drop_stream_after.count()},
      {"prefetch_target_cache_duration_ms",
       config.prefetch_target_cache_duration.count()},
      {"prefetch_to_access_ratio_limit", config.prefetch_to_access_ratio_limit},
      {"max_prefetch_latency_ms", config.max_prefetch_latency.count()},
      {"default_pattern", PatternText(config.default_pattern)},
      {"history_tracker", {{"rings", rings}}},
      {"range_to_initial_pattern", initial},
      {"pattern_detection_rules",
       {{"region_sizes", config.region_sizes}, {"rules", rules}}},
  };
}

}  // namespace

void ThrowFailedConfigCheck(const char* condition, const std::string& message) {
  VN_LOG(kLogError) << "Throwing as " << condition
                    << " has failed: " << message;
  throw VarneloException(std::string(condition) + " has failed: " + message);
}

bool PercentGreater(int32_t a, int32_t b) { return a > b; }
bool PercentLess(int32_t a, int32_t b) { return a < b; }
bool SizeGreater(int64_t a, int64_t b) { return a > b; }
bool SizeLess(int64_t a, int64_t b) { return a < b; }

const PatternDetectorNgConfig& GetDefaultPatternDetectorConfig() {
  static const NoDestructor<PatternDetectorNgConfig> config(
      BuildDefaultConfig());
  return *config;
}

const PatternDetectorNgConfig& GetPatternDetectorConfig() {
  static const NoDestructor<PatternDetectorNgConfig> config(
      LoadPatternDetectorConfig());
  return *config;
}

PatternDetectorNgConfig PatternDetectorConfigFromJson(const json& top) {
  if (!top.is_object()) ThrowWrongType(top, "object");
  PatternDetectorNgConfig config;
  config.max_streams_per_user =
      ReadInteger<int32_t>(top, "max_streams_per_user");
  VN_CONFIG_CHECK(config.max_streams_per_user > 0, "");
  VN_CONFIG_CHECK(config.max_streams_per_user <= kMaxStreamsPerUserLimit, "");
  config.write_sync_interleave_history_items =
      ReadInteger<int32_t>(top, "write_sync_interleave_history_items");
  VN_CONFIG_CHECK(config.write_sync_interleave_history_items > 0, "");
  VN_CONFIG_CHECK(
      config.write_sync_interleave_history_items <= kMaxHistoryItemsLimit, "");
  config.write_sync_interleave_nr_items_undecided =
      ReadInteger<int32_t>(top, "write_sync_interleave_nr_items_undecided");
  VN_CONFIG_CHECK(config.write_sync_interleave_nr_items_undecided > 0, "");
  config.write_sync_interleave_threshold_percent =
      ReadInteger<int32_t>(top, "write_sync_interleave_threshold_percent");
  VN_CONFIG_CHECK(config.write_sync_interleave_threshold_percent >= 0 &&
                      config.write_sync_interleave_threshold_percent <= 100,
                  "");
  const json& ignore = top.at("ignore_artificial_user_id");
  if (!ignore.is_boolean()) ThrowWrongType(ignore, "boolean");
  config.ignore_artificial_user_id = ignore.get<bool>();
  config.read_stream = ReadStreamSection(top, "read_stream");
  config.write_stream = ReadStreamSection(top, "write_stream");
  return config;
}

json PatternDetectorConfigToJson(const PatternDetectorNgConfig& config) {
  return json{
      {"max_streams_per_user", config.max_streams_per_user},
      {"write_sync_interleave_history_items",
       config.write_sync_interleave_history_items},
      {"write_sync_interleave_nr_items_undecided",
       config.write_sync_interleave_nr_items_undecided},
      {"write_sync_interleave_threshold_percent",
       config.write_sync_interleave_threshold_percent},
      {"ignore_artificial_user_id", config.ignore_artificial_user_id},
      {"read_stream", StreamToJson(config.read_stream)},
      {"write_stream", StreamToJson(config.write_stream)},
  };
}

PatternDetectorNgConfig LoadPatternDetectorConfig() {
  const std::string path =
      GetPatternDetectionMetrics().pattern_detector_ng_json_path.Get();
  if (path.empty()) return GetDefaultPatternDetectorConfig();
  std::ifstream file(path);
  if (!file.is_open()) {
    VN_LOG(kLogError) << "Failed to open pattern detector configuration at '"
                      << path
                      << "'. Please check the file path. Using default "
                         "configuration now.";
    return GetDefaultPatternDetectorConfig();
  }
  json parsed;
  try {
    // Reads one value; text after it is left unread.
    file >> parsed;
  } catch (const json::exception& e) {
    VN_LOG(kLogError) << "Failed to parse json pattern detector configuration "
                         "at '"
                      << path << "': " << e.what()
                      << ". Using default configuration now.";
    return GetDefaultPatternDetectorConfig();
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Failed to read/parse json pattern detector "
                         "configuration at '"
                      << path << "': " << e.what()
                      << ". Using default configuration now.";
    return GetDefaultPatternDetectorConfig();
  }
  try {
    PatternDetectorNgConfig config = PatternDetectorConfigFromJson(parsed);
    VN_LOG(kLogInfo) << "Pattern Detector uses custom configuration from json "
                        "file '"
                     << path << "'.";
    return config;
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Failed to translate parsed json to pattern detector "
                         "configuration at '"
                      << path << "': " << e.what()
                      << ". Using default configuration now.";
    return GetDefaultPatternDetectorConfig();
  }
}

}  // namespace varnelo
