// Copyright the libvarnelo authors.
//
// The stream detector's configuration: the built-in defaults, the file
// format with what it accepts and refuses, the loader's log lines, and
// hostile files.

#include "file/pattern_detector_ng_config.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "base/scoped_tunable_for_testing.h"
#include "file/sequential_stream.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace pattern_detector_ng_config_test {
namespace {

using json = nlohmann::json;
using test_support::LoggedBy;
using test_support::ScopedTunable;

constexpr int64_t kMiB = 1024 * 1024;

json DefaultJson() {
  return PatternDetectorConfigToJson(GetDefaultPatternDetectorConfig());
}

// A file of its own that goes with the test.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/pattern_detector_config_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    EXPECT_EQ(static_cast<ssize_t>(content.size()),
              write(fd, content.data(), content.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PatternDetectorConfigTest, Defaults) {
  const PatternDetectorNgConfig& config = GetDefaultPatternDetectorConfig();
  EXPECT_EQ(3, config.max_streams_per_user);
  EXPECT_EQ(30, config.write_sync_interleave_history_items);
  EXPECT_EQ(5, config.write_sync_interleave_nr_items_undecided);
  EXPECT_EQ(60, config.write_sync_interleave_threshold_percent);
  EXPECT_FALSE(config.ignore_artificial_user_id);
  for (const StreamConfig* stream :
       {&config.read_stream, &config.write_stream}) {
    EXPECT_EQ(8 * kMiB, stream->window_size);
    EXPECT_EQ(100, stream->prefetch_interval.count());
    EXPECT_EQ(10, stream->prefetch_interval_high_frequency.count());
    EXPECT_EQ(30, stream->moving_average_latency_items);
    EXPECT_EQ(16 * kMiB, stream->rate_calculation_used_history_size);
    EXPECT_EQ(10000, stream->drop_stream_after.count());
    EXPECT_EQ(500, stream->prefetch_target_cache_duration.count());
    EXPECT_DOUBLE_EQ(0.5, stream->prefetch_to_access_ratio_limit);
    EXPECT_EQ(300, stream->max_prefetch_latency.count());
    EXPECT_EQ(AccessPattern::kRandom, stream->default_pattern);
    ASSERT_EQ(1u, stream->rings.size());
    EXPECT_EQ(10, stream->rings[0].nr_blocks_exponent);
    EXPECT_EQ(15, stream->rings[0].block_size_exponent);
    ASSERT_EQ(2u, stream->range_to_initial_pattern.size());
    EXPECT_EQ(Range(0, 5120), stream->range_to_initial_pattern[0].first);
    EXPECT_EQ(AccessPattern::kRandom,
              stream->range_to_initial_pattern[0].second);
    EXPECT_EQ(Range(0, 5 * kMiB), stream->range_to_initial_pattern[1].first);
    EXPECT_EQ(AccessPattern::kExpectingSequential,
              stream->range_to_initial_pattern[1].second);
    EXPECT_EQ((std::vector<int64_t>{4 * kMiB, 4 * kMiB, 24 * kMiB}),
              stream->region_sizes);
  }
  // The rules as the page writes them, in order.
  const json rules =
      DefaultJson()["read_stream"]["pattern_detection_rules"]["rules"];
  const json expected = json::parse(R"([
    {"name": "long_running_sequential", "region": 2, "percent": 60,
     "size_tracked": 20971520, "pattern": "Sequential"},
    {"name": "last_8M_sequential", "region": 1, "percent": 90,
     "size_tracked": 8388608, "pattern": "Sequential"},
    {"name": "last_4M_sequential", "region": 0, "percent": 90,
     "size_tracked": 4194304, "pattern": "Sequential"},
    {"name": "last_8M_probably_sequential", "region": 1, "percent": 60,
     "size_tracked": 8388608, "pattern": "ExpectingSequential"},
    {"name": "last_4M_probably_sequential", "region": 0, "percent": 70,
     "size_tracked": 4194304, "pattern": "ExpectingSequential"},
    {"name": "last_1M_probably_sequential", "region": 0, "percent": 90,
     "size_tracked": 1048576, "pattern": "ExpectingSequential"}])");
  ASSERT_EQ(expected.size(), rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    json rule = expected[i];
    rule["percent_comparator"] = "greater";
    rule["size_tracked_comparator"] = "greater";
    EXPECT_EQ(rule, rules[i]) << i;
  }
}

// What the page shows loads as the same configuration.
TEST(PatternDetectorConfigTest, WrittenFormReadsBackTheSame) {
  const json written = DefaultJson();
  EXPECT_EQ(written, PatternDetectorConfigToJson(
                         PatternDetectorConfigFromJson(written)));
}

// Changes to the default file and the error each must give.
TEST(PatternDetectorConfigTest, RefusedFiles) {
  struct Case {
    const char* pointer;  // JSON pointer into the default file
    json value;           // null: the key is removed
    const char* error;
  };
  const Case cases[] = {
      {"/read_stream/window_size", 0, "config.window_size > 0 has failed: "},
      {"/write_sync_interleave_threshold_percent", 101,
       "config.write_sync_interleave_threshold_percent >= 0 && "
       "config.write_sync_interleave_threshold_percent <= 100 has failed: "},
      {"/write_sync_interleave_threshold_percent", -1,
       "config.write_sync_interleave_threshold_percent >= 0"},
      {"/max_streams_per_user", 0,
       "config.max_streams_per_user > 0 has failed: "},
      {"/write_sync_interleave_history_items", 0,
       "config.write_sync_interleave_history_items > 0"},
      {"/write_sync_interleave_nr_items_undecided", 0,
       "config.write_sync_interleave_nr_items_undecided > 0"},
      {"/read_stream/prefetch_interval_ms", 0,
       "config.prefetch_interval > std::chrono::milliseconds::zero()"},
      {"/read_stream/prefetcher/moving_average_latency_items", 0,
       "config.moving_average_latency_items > 0"},
      {"/read_stream/drop_stream_after_ms", -5,
       "config.drop_stream_after > std::chrono::milliseconds::zero()"},
      {"/read_stream/prefetch_to_access_ratio_limit", 0.0,
       "config.prefetch_to_access_ratio_limit > 0.0"},
      {"/read_stream/history_tracker/rings/0/nr_blocks_exponent", 0,
       "config.nr_blocks_exponent > 0 has failed: "},
      {"/read_stream/history_tracker/rings/0/block_size_exponent", -1,
       "config.block_size_exponent >= 0 has failed: "},
      {"/read_stream/pattern_detection_rules/rules/0/percent", 101,
       "config.percent >= 0 && config.percent <= 100"},
      {"/read_stream/pattern_detection_rules/rules/0/size_tracked", 0,
       "config.size_tracked > 0"},
      {"/read_stream/pattern_detection_rules/rules/0/percent_comparator",
       "equal",
       "percent_comparator needs to be either 'greater' or 'less', not "
       "'equal'."},
      {"/write_stream/pattern_detection_rules/rules/5/size_tracked_comparator",
       "bigger",
       "size_tracked_comparator needs to be either 'greater' or 'less', not "
       "'bigger'."},
      // Missing keys and wrong types: the JSON library's own errors.
      {"/read_stream/prefetch_interval_ms", nullptr,
       "key 'prefetch_interval_ms' not found"},
      {"/ignore_artificial_user_id", 1, "type must be boolean"},
      {"/max_streams_per_user", "3", "type must be number"},
      {"/read_stream/history_tracker/rings", json::object(),
       "type must be array"},
      {"/read_stream", 7, "type must be object"},
      {"/read_stream", "fast", "key 'stream_config' not found"},
      // What the streams could not use.
      {"/read_stream/history_tracker/rings/0/nr_blocks_exponent", 40,
       "config.nr_blocks_exponent <= kMaxNrBlocksExponent"},
      {"/read_stream/history_tracker/rings/0/block_size_exponent", 55,
       "config.nr_blocks_exponent + config.block_size_exponent <= "
       "kMaxRingSpanExponent"},
      {"/read_stream/history_tracker/rings/1",
       {{"nr_blocks_exponent", 4}, {"block_size_exponent", 15}},
       "StreamProgressTracker block sizes have to be ordered from biggest to "
       "smallest"},
      {"/read_stream/pattern_detection_rules/region_sizes", json::array(),
       "!stream->region_sizes.empty()"},
      {"/read_stream/pattern_detection_rules/region_sizes",
       json::array({1, 2, 3, 4, 5, 6, 7, 8, 9}),
       "stream->region_sizes.size() <= kMaxRegions"},
      {"/read_stream/pattern_detection_rules/region_sizes/0", 0,
       "region size 0"},
      {"/read_stream/pattern_detection_rules/rules/0/region", 3,
       "uses region 3 of 3"},
      {"/max_streams_per_user", 1 << 30,
       "config.max_streams_per_user <= kMaxStreamsPerUserLimit"},
      {"/read_stream/prefetcher/moving_average_latency_items", 1LL << 40,
       "config.moving_average_latency_items <= kMaxLatencyItemsLimit"},
      {"/read_stream/window_size", 1e300, "window_size is out of range"},
      {"/max_streams_per_user", 5000000000LL,
       "max_streams_per_user is out of range"},
      {"/read_stream/window_size", 18446744073709551615ULL,
       "window_size is out of range"},
      {"/read_stream/max_prefetch_latency_ms", 1LL << 40,
       "max_prefetch_latency_ms is too long"},
      {"/read_stream/range_to_initial_pattern/0/0/offset", -1,
       "initial pattern range offset -1"},
  };
  for (const Case& c : cases) {
    json file = DefaultJson();
    const json::json_pointer pointer(c.pointer);
    if (c.value.is_null()) {
      file[pointer.parent_pointer()].erase(pointer.back());
    } else {
      file[pointer] = c.value;
    }
    try {
      PatternDetectorConfigFromJson(file);
      ADD_FAILURE() << "accepted " << c.pointer << " = " << c.value;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error))
          << c.pointer << ": " << e.what();
    }
  }
}

TEST(PatternDetectorConfigTest, AcceptedVariants) {
  json file = DefaultJson();
  file["read_stream"]["default_pattern"] = "sequential";  // not a name
  file["read_stream"]["window_size"] = 1048576.9;         // truncated
  file["max_streams_per_user"] = true;                    // 32 bits: 1
  file["write_sync_interleave_threshold_percent"] = 59.99;
  file["read_stream"]["pattern_detection_rules"]["rules"][1]["pattern"] = 3;
  file["read_stream"]["pattern_detection_rules"]["rules"][2]
      ["percent_comparator"] = "less";
  file["unknown_key"] = "ignored";
  json fast = file["read_stream"];
  fast["window_size"] = 4096;
  file["write_stream"] = "fast";
  file["stream_config"] = {{"fast", fast}};
  const PatternDetectorNgConfig config = PatternDetectorConfigFromJson(file);
  EXPECT_EQ(AccessPattern::kUndecided, config.read_stream.default_pattern);
  EXPECT_EQ(1048576, config.read_stream.window_size);
  EXPECT_EQ(1, config.max_streams_per_user);
  EXPECT_EQ(59, config.write_sync_interleave_threshold_percent);
  EXPECT_EQ(AccessPattern::kUndecided, config.read_stream.rules[1].pattern);
  EXPECT_EQ(4096, config.write_stream.window_size);
  const json written = PatternDetectorConfigToJson(config);
  EXPECT_EQ("less", written["read_stream"]["pattern_detection_rules"]["rules"]
                           [2]["percent_comparator"]);
  EXPECT_FALSE(written.contains("stream_config"));
  // A comparator that is neither of the two is shown as "unknown".
  PatternDetectorNgConfig odd = config;
  odd.read_stream.rules[0].percent_comparator = [](int32_t, int32_t) {
    return true;
  };
  EXPECT_EQ("unknown", PatternDetectorConfigToJson(
                           odd)["read_stream"]["pattern_detection_rules"]
                               ["rules"][0]["percent_comparator"]);
}

// The loader's outcomes: the defaults and exactly one line for every
// problem, the file's configuration and an Info line otherwise.
TEST(PatternDetectorConfigTest, LoaderLogsAndFallsBack) {
  auto load = [](const std::string& path, PatternDetectorNgConfig* config) {
    ScopedTunable tunable("pattern_detector_ng_json_path", path);
    return LoggedBy([config] { *config = LoadPatternDetectorConfig(); });
  };
  PatternDetectorNgConfig config;
  EXPECT_EQ("", load("", &config));
  EXPECT_EQ(3, config.max_streams_per_user);

  std::string lines = load("/nonexistent/pattern.json", &config);
  EXPECT_NE(std::string::npos,
            lines.find("Failed to open pattern detector configuration at "
                       "'/nonexistent/pattern.json'. Please check the file "
                       "path. Using default configuration now."))
      << lines;

  json zero_window = DefaultJson();
  zero_window["read_stream"]["window_size"] = 0;
  TempFile refused(zero_window.dump());
  lines = load(refused.path(), &config);
  EXPECT_NE(std::string::npos,
            lines.find("Throwing as config.window_size > 0 has failed: \n"))
      << lines;
  EXPECT_NE(std::string::npos,
            lines.find("Failed to translate parsed json to pattern detector "
                       "configuration at '" +
                       refused.path() +
                       "': config.window_size > 0 has failed: . Using "
                       "default configuration now."))
      << lines;
  EXPECT_EQ(8 * kMiB, config.read_stream.window_size);

  TempFile broken("{\"max_streams_per_user\": ");
  lines = load(broken.path(), &config);
  EXPECT_NE(std::string::npos,
            lines.find("Failed to parse json pattern detector configuration "
                       "at '" +
                       broken.path() + "': "))
      << lines;

  json custom = DefaultJson();
  custom["max_streams_per_user"] = 7;
  TempFile accepted(custom.dump(2) + "\nnot json after the value");
  lines = load(accepted.path(), &config);
  EXPECT_NE(std::string::npos,
            lines.find("Pattern Detector uses custom configuration from json "
                       "file '" +
                       accepted.path() + "'."))
      << lines;
  EXPECT_EQ(7, config.max_streams_per_user);
}

// Whatever a file holds, the loader answers with a configuration and the
// streams can use what it accepts. Run under ASan.
TEST(PatternDetectorConfigTest, HostileFiles) {
  std::vector<std::string> files = {
      "",
      "null",
      std::string(1, '\0'),
      std::string(200000, '[') + std::string(200000, ']'),
      std::string(100000, '{'),
      "{\"max_streams_per_user\": 1e400}",
      "{\"max_streams_per_user\": -9223372036854775809}",
      "\xff\xfe\x00\x01 garbage",
      "[" + std::string(1 << 20, '1') + "]",
  };
  const std::string text = DefaultJson().dump();
  std::mt19937 random(52);
  for (int i = 0; i < 3000; ++i) {
    std::string mutated = text;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % mutated.size();
      switch (random() % 4) {
        case 0:
          mutated[at] = static_cast<char>(random());
          break;
        case 1:
          mutated.erase(at, 1 + random() % 8);
          break;
        case 2:
          mutated.insert(at, std::to_string(static_cast<int>(random())));
          break;
        default:
          mutated.insert(at, "-9");
          break;
      }
      if (mutated.empty()) mutated.push_back('{');
    }
    files.push_back(mutated);
  }
  int accepted = 0;
  for (const std::string& file : files) {
    const json parsed = json::parse(file, nullptr, /*allow_exceptions=*/false);
    try {
      const PatternDetectorNgConfig config =
          PatternDetectorConfigFromJson(parsed);
      ++accepted;
      SequentialStream stream(config.read_stream);
      for (int64_t offset = 0; offset < 64 * kMiB; offset += 4 * kMiB) {
        stream.Reset(Range(offset, kMiB));
        stream.RecordAccess(Range(offset, kMiB));
        stream.GetPrefetch(128 * kMiB);
      }
    } catch (const std::exception&) {
    }
  }
  EXPECT_GT(accepted, 0) << "some mutations keep the file valid";
  // And through the loader, logged and falling back.
  TempFile deep(files[3]);
  ScopedTunable tunable("pattern_detector_ng_json_path", deep.path());
  PatternDetectorNgConfig config;
  LoggedBy([&config] { config = LoadPatternDetectorConfig(); });
  EXPECT_EQ(3, config.max_streams_per_user);
}

}  // namespace
}  // namespace pattern_detector_ng_config_test
}  // namespace varnelo
