// Copyright the libvarnelo authors.
//
// The configuration of the stream-based pattern detector: its per-file
// settings, the settings of its streams (history rings, the initial
// patterns by position, the regions and rules of the history analysis,
// prefetch timing), the built-in defaults and the JSON file that can
// replace them.
//
//   const PatternDetectorNgConfig& config = GetPatternDetectorConfig();
//
// The file is named by the tunable "pattern_detector_ng_json_path" and read
// once per process, on first use; every problem with it (missing,
// unreadable, not JSON, a missing key, a wrong type, a failed check) is
// logged once and leaves the whole configuration at its defaults. Besides
// the checks of the format, the loader refuses what the streams could not
// use: more than kMaxRegions region sizes or none, region sizes below 1,
// rules whose region is not below the number of region sizes, ring
// exponents beyond kMaxNrBlocksExponent or whose span exceeds 2^62 bytes,
// rings whose block sizes do not strictly decrease, more than kMaxRings
// rings, counts that size allocations beyond the k...Limit bounds below,
// and sizes or durations beyond kMaxStreamBytes and kMaxDurationMs.
//
// Thread-safety: the defaults and the loaded configuration are built once
// (thread-safe) and only read afterwards.

#ifndef VARNELO_FILE_PATTERN_DETECTOR_NG_CONFIG_H_
#define VARNELO_FILE_PATTERN_DETECTOR_NG_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"

namespace varnelo {

// A ring of 2^nr_blocks_exponent blocks of 2^block_size_exponent bytes.
struct RingConfig {
  int32_t nr_blocks_exponent = 0;
  int32_t block_size_exponent = 0;
};

// A comparison of a measured value with a rule's limit: the measured value
// first.
using PercentComparator = std::function<bool(int32_t, int32_t)>;
using SizeComparator = std::function<bool(int64_t, int64_t)>;

struct PatternDetectionRule {
  std::string name;
  // Index into region_sizes.
  int32_t region = 0;
  int32_t percent = 0;
  PercentComparator percent_comparator;
  int64_t size_tracked = 0;
  SizeComparator size_tracked_comparator;
  AccessPattern pattern = AccessPattern::kUndecided;
};

struct StreamConfig {
  int64_t window_size = 0;
  std::chrono::milliseconds prefetch_interval{0};
  std::chrono::milliseconds prefetch_interval_high_frequency{0};
  int64_t moving_average_latency_items = 0;
  int64_t rate_calculation_used_history_size = 0;
  std::chrono::milliseconds drop_stream_after{0};
  std::chrono::milliseconds prefetch_target_cache_duration{0};
  double prefetch_to_access_ratio_limit = 0;
  std::chrono::milliseconds max_prefetch_latency{0};
  AccessPattern default_pattern = AccessPattern::kRandom;
  // Coarsest first.
  std::vector<RingConfig> rings;
  std::vector<std::pair<Range, AccessPattern>> range_to_initial_pattern;
  std::vector<int64_t> region_sizes;
  std::vector<PatternDetectionRule> rules;
};

struct PatternDetectorNgConfig {
  int32_t max_streams_per_user = 0;
  int32_t write_sync_interleave_history_items = 0;
  int32_t write_sync_interleave_nr_items_undecided = 0;
  int32_t write_sync_interleave_threshold_percent = 0;
  bool ignore_artificial_user_id = false;
  StreamConfig read_stream;
  StreamConfig write_stream;
};

// The history analysis uses at most this many regions.
inline constexpr size_t kMaxRegions = 8;
// Bounds of what a file may ask for.
inline constexpr int32_t kMaxNrBlocksExponent = 16;
inline constexpr int32_t kMaxRingSpanExponent = 62;
inline constexpr size_t kMaxRings = 8;
inline constexpr int32_t kMaxStreamsPerUserLimit = 1024;
inline constexpr int32_t kMaxHistoryItemsLimit = 65536;
inline constexpr int64_t kMaxLatencyItemsLimit = 65536;
// Byte counts and positions (window, region and history sizes, initial
// pattern ranges) and durations of a file stay below these, so that no
// position or nanosecond sum derived from them overflows.
inline constexpr int64_t kMaxStreamBytes = int64_t{1} << 50;
inline constexpr int64_t kMaxDurationMs = int64_t{1} << 32;

// The comparators of the file: "greater" is first > second, "less" first
// < second.
bool PercentGreater(int32_t a, int32_t b);
bool PercentLess(int32_t a, int32_t b);
bool SizeGreater(int64_t a, int64_t b);
bool SizeLess(int64_t a, int64_t b);

// The built-in configuration, built on first use.
const PatternDetectorNgConfig& GetDefaultPatternDetectorConfig();
// The configuration in use: loaded by LoadPatternDetectorConfig on the
// first call.
const PatternDetectorNgConfig& GetPatternDetectorConfig();
// The file's configuration, or a copy of the defaults (see the header).
PatternDetectorNgConfig LoadPatternDetectorConfig();

// The translation of a parsed file. Throws VarneloException for a failed
// check, std::runtime_error for a comparator text that is neither
// "greater" nor "less", and nlohmann-json's errors for missing keys and
// wrong types.
PatternDetectorNgConfig PatternDetectorConfigFromJson(
    const nlohmann::json& json);
// The configuration in the file format (without "stream_config").
nlohmann::json PatternDetectorConfigToJson(
    const PatternDetectorNgConfig& config);

// Logs "Throwing as <condition> has failed: <message>" at the Error level
// and throws VarneloException("<condition> has failed: <message>"): the
// configuration's checks name the failed condition in the exception, which
// the loader's log line repeats.
[[noreturn]] void ThrowFailedConfigCheck(const char* condition,
                                         const std::string& message);

}  // namespace varnelo

// VN_THROW_UNLESS with the condition in the exception's text (see
// ThrowFailedConfigCheck).
#define VN_CONFIG_CHECK(condition, ...)                                 \
  do {                                                                  \
    if (!(condition)) {                                                 \
      std::ostringstream vn_config_check_stream_;                       \
      vn_config_check_stream_ << __VA_ARGS__;                           \
      ::varnelo::ThrowFailedConfigCheck(#condition,                     \
                                        vn_config_check_stream_.str()); \
    }                                                                   \
  } while (false)

#endif  // VARNELO_FILE_PATTERN_DETECTOR_NG_CONFIG_H_
