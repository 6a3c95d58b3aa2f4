// Copyright the libvarnelo authors.
//
// The file-name prefetch engine with the real access-pattern detector:
// numbered series recognised and predicted with their padding, names it
// must ignore, configurations it must refuse (also ones a service could
// send to hurt it), collection of idle series under the fake clock, and a
// reconfiguration racing opens.

#include "volume/filename_prefetch_engine.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace filename_prefetch_engine_test {
namespace {

using test_support::ScopedTunable;
using ::testing::ElementsAre;
using ::testing::Pair;

const file_id_t kDirectory(42);

pbrpc::VolumePrefetchConfiguration Configuration(const std::string& regex,
                                                 int32_t index) {
  pbrpc::VolumePrefetchConfiguration configuration;
  configuration.set_file_name_regex(regex);
  configuration.set_regex_match_index(index);
  return configuration;
}

int64_t CounterValue(const char* name) {
  return static_cast<CounterMetric*>(MetricRegistry::Get()->Snapshot().at(name))
      ->Get();
}

HistogramMetric& Horizons() {
  return *static_cast<HistogramMetric*>(
      MetricRegistry::Get()->Snapshot().at("/file/file_prefetch_horizons"));
}

// What the pre-open callback was handed, in order.
struct Recorder {
  std::vector<std::pair<int, std::string>> names;
  std::vector<file_id_t> directories;
  FileNamePrefetchCallback Callback() {
    return [this](const PredictedFileNames& predicted, file_id_t directory) {
      names.insert(names.end(), predicted.begin(), predicted.end());
      directories.push_back(directory);
    };
  }
};

class FilenamePrefetchEngineTest : public ::testing::Test {
 protected:
  FilenamePrefetchEngineTest() { FakeClock::Install(); }
  ~FilenamePrefetchEngineTest() override { FakeClock::Shutdown(); }

  // No collection runs on its own while a test runs.
  ScopedTunable no_timer_gc_{"filename_prefetch_gc_interval_s", "80000"};
};

TEST_F(FilenamePrefetchEngineTest,
       ASequentialSeriesPredictsTheNextPaddedNames) {
  FilenamePrefetchEngine engine(Configuration("frame_(\\d+)\\.png", 1));
  Recorder recorder;
  const int64_t triggered = CounterValue("/file/prefetches_triggered");
  for (int i = 1; i <= 12 && recorder.names.empty(); ++i) {
    char name[32];
    snprintf(name, sizeof(name), "frame_%04d.png", i);
    engine.OnOpen(kDirectory, name, false, recorder.Callback());
  }
  ASSERT_FALSE(recorder.names.empty())
      << "no prediction for a sequential series";
  EXPECT_EQ(engine.series_count(), 1u);
  // Predictions follow the opened numbers, written as they were.
  for (const auto& [number, name] : recorder.names) {
    char expected[32];
    snprintf(expected, sizeof(expected), "frame_%04d.png", number);
    EXPECT_EQ(name, expected);
    EXPECT_GT(number, 1);
  }
  EXPECT_EQ(recorder.directories.front(), kDirectory);
  EXPECT_EQ(CounterValue("/file/prefetches_triggered"),
            triggered + static_cast<int64_t>(recorder.names.size()));

  // A completed pre-open counts as successful and keeps the series.
  const int64_t successful = CounterValue("/file/prefetches_successful");
  engine.OnOpen(kDirectory, recorder.names.front().second, true, {});
  EXPECT_EQ(CounterValue("/file/prefetches_successful"), successful + 1);
  EXPECT_EQ(engine.series_count(), 1u);
}

TEST_F(FilenamePrefetchEngineTest, GeneratedNamesFollowTheLatestOpen) {
  struct Case {
    std::vector<std::string> opened;  // in this order, one series
    int64_t next;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"frame_0007.png"}, 8, "frame_0008.png"},
      {{"frame_0009.png", "frame_0010.png"}, 11, "frame_0011.png"},
      {{"img9.jpg", "img10.jpg"}, 11, "img11.jpg"},
      // "0" is zero padded with width 1: nothing to pad.
      {{"frame_0.png"}, 12, "frame_12.png"},
      // Padding never cuts a longer number.
      {{"frame_0007.png"}, 123456, "frame_123456.png"},
  };
  for (const Case& c : cases) {
    const bool frames = c.opened[0].starts_with("frame_");
    Recorder opens;
    DirectoryPrefetchEngine series(kDirectory, frames ? "frame_" : "img",
                                   frames ? ".png" : ".jpg");
    for (const std::string& name : c.opened) {
      const std::string digits =
          name.substr(frames ? 6 : 3, name.find('.') - (frames ? 6 : 3));
      series.RecordOpen(std::stoll(digits), digits[0] == '0',
                        static_cast<int32_t>(digits.size()), opens.Callback());
    }
    EXPECT_EQ(series.MakeName(c.next), c.expected) << c.opened.back();
    Recorder predicted;
    EXPECT_EQ(
        series.PrefetchSequenceNumber(Range(c.next, 1), predicted.Callback()),
        1);
    EXPECT_THAT(predicted.names,
                ElementsAre(Pair(static_cast<int>(c.next), c.expected)));
  }
}

TEST_F(FilenamePrefetchEngineTest, AnEmptyRangePredictsNothing) {
  DirectoryPrefetchEngine series(kDirectory, "a_", ".txt");
  Recorder recorder;
  const int64_t triggered = CounterValue("/file/prefetches_triggered");
  EXPECT_EQ(series.PrefetchSequenceNumber(Range(5, 0), recorder.Callback()), 0);
  EXPECT_TRUE(recorder.directories.empty());
  EXPECT_EQ(CounterValue("/file/prefetches_triggered"), triggered);
  // Ranges are handed out in full, in increasing order.
  EXPECT_EQ(series.PrefetchSequenceNumber(Range(8, 3), recorder.Callback()), 3);
  EXPECT_THAT(recorder.names,
              ElementsAre(Pair(8, "a_8.txt"), Pair(9, "a_9.txt"),
                          Pair(10, "a_10.txt")));
  EXPECT_EQ(CounterValue("/file/prefetches_triggered"), triggered + 3);
}

TEST_F(FilenamePrefetchEngineTest, NamesThatDoNotFormASeriesAreIgnored) {
  struct Case {
    const char* regex;
    int32_t index;
    const char* name;
    bool with_callback;
  };
  const std::vector<Case> ignored = {
      {"frame_(\\d+)\\.png", 1, "xframe_1.png", true},     // partial match only
      {"frame_(\\d+)\\.png", 1, "frame_1.png.bak", true},  // partial match only
      {"frame_(\\d+)\\.png", 1, "frame_1.png", false},     // no callback
      {"a(\\d+)?b", 1, "ab", true},                        // group took no part
      {"f(-?\\d+)", 1, "f-3", true},                       // negative number
      {"f(\\d+)", 1, "f99999999999999999999999",
       true},                               // beyond a series' range
      {"f(\\d+)", 1, "f2147483647", true},  // beyond a series' range
  };
  for (const Case& c : ignored) {
    FilenamePrefetchEngine engine(Configuration(c.regex, c.index));
    Recorder recorder;
    engine.OnOpen(
        kDirectory, c.name, false,
        c.with_callback ? recorder.Callback() : FileNamePrefetchCallback());
    EXPECT_EQ(engine.series_count(), 0u) << c.name;
  }
  // Series differ by directory, prefix and suffix; group 0 is the whole name.
  FilenamePrefetchEngine engine(Configuration("(a|b)_(\\d+)\\.txt", 2));
  Recorder recorder;
  engine.OnOpen(kDirectory, "a_1.txt", false, recorder.Callback());
  engine.OnOpen(kDirectory, "b_1.txt", false, recorder.Callback());
  engine.OnOpen(file_id_t(43), "a_1.txt", false, recorder.Callback());
  engine.OnOpen(kDirectory, "a_2.txt", false, recorder.Callback());
  EXPECT_EQ(engine.series_count(), 3u);
  FilenamePrefetchEngine whole(Configuration("\\d+", 0));
  whole.OnOpen(kDirectory, "0042", false, recorder.Callback());
  EXPECT_EQ(whole.series_count(), 1u);
}

TEST_F(FilenamePrefetchEngineTest, BadConfigurationsAreRefused) {
  EXPECT_THROW(FilenamePrefetchEngine(Configuration("frame_(\\d+", 1)),
               boost::regex_error);
  EXPECT_THROW(FilenamePrefetchEngine(Configuration("frame_(\\d+)", 2)),
               VarneloException);
  EXPECT_THROW(FilenamePrefetchEngine(Configuration("frame_(\\d+)", -1)),
               VarneloException);

  // A refused reconfiguration keeps the expression in use.
  FilenamePrefetchEngine engine(Configuration("f(\\d+)", 1));
  EXPECT_THROW(engine.SetConfiguration(Configuration("g(\\d+", 1)),
               boost::regex_error);
  EXPECT_THROW(engine.SetConfiguration(Configuration("g(\\d+)", 7)),
               VarneloException);
  EXPECT_EQ(engine.configuration().file_name_regex(), "f(\\d+)");
  Recorder recorder;
  engine.OnOpen(kDirectory, "f1", false, recorder.Callback());
  EXPECT_EQ(engine.series_count(), 1u);
  // A good one applies to the next open; the series stay.
  engine.SetConfiguration(Configuration("g(\\d+)", 1));
  engine.OnOpen(kDirectory, "f2", false, recorder.Callback());
  engine.OnOpen(kDirectory, "g2", false, recorder.Callback());
  EXPECT_EQ(engine.series_count(), 2u);
}

TEST_F(FilenamePrefetchEngineTest,
       AMatchTooComplexForTheExpressionEngineIsSkipped) {
  // Exponential backtracking: the expression engine gives up with an
  // exception, which must not leave OnOpen.
  const std::string regex = "(x+x+)+y(\\d+)";
  const std::string name = std::string(40, 'x');
  ASSERT_ANY_THROW(
      boost::regex_match(name, boost::regex(regex, boost::regex::perl)));
  FilenamePrefetchEngine engine(Configuration(regex, 2));
  Recorder recorder;
  EXPECT_NO_THROW(engine.OnOpen(kDirectory, name, false, recorder.Callback()));
  EXPECT_EQ(engine.series_count(), 0u);
}

TEST_F(FilenamePrefetchEngineTest, IdleSeriesAreCollectedWithTheirHorizons) {
  ScopedTunable threshold("filename_prefetch_gc_threshold_s", "120");
  FakeClock::SetNowSeconds(1000);
  const int64_t horizon_sum = Horizons().Sum();
  FilenamePrefetchEngine engine(Configuration("frame_(\\d+)\\.png", 1));
  Recorder recorder;
  for (int i = 1; i <= 12 && recorder.names.empty(); ++i) {
    engine.OnOpen(kDirectory, "frame_" + std::to_string(i) + ".png", false,
                  recorder.Callback());
  }
  ASSERT_FALSE(recorder.names.empty());
  EXPECT_GT(Horizons().Sum(), horizon_sum)
      << "a sequential window has a horizon";
  engine.OnOpen(file_id_t(7), "frame_1.png", true,
                {});  // made by a completed pre-open
  EXPECT_EQ(engine.series_count(), 2u);

  FakeClock::SetNowSeconds(1000 + 120);
  engine.GarbageCollect();
  EXPECT_EQ(engine.series_count(), 2u) << "idle for exactly the threshold";
  FakeClock::SetNowSeconds(1000 + 121);
  engine.GarbageCollect();
  EXPECT_EQ(engine.series_count(), 0u);
  EXPECT_EQ(Horizons().Sum(), horizon_sum);
  // A completed pre-open of a dropped series starts it anew.
  engine.OnOpen(kDirectory, "frame_13.png", true, {});
  EXPECT_EQ(engine.series_count(), 1u);
}

TEST_F(FilenamePrefetchEngineTest, ReconfigurationRacesOpens) {
  FilenamePrefetchEngine engine(Configuration("f(\\d+)", 1));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> predictions{0};
  std::atomic<int64_t> opens{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 3; ++t) {
    openers.emplace_back([&, t] {
      const FileNamePrefetchCallback callback =
          [&](const PredictedFileNames& names, file_id_t) {
            predictions += static_cast<int64_t>(names.size());
          };
      for (int i = 1; !stop.load(); ++i) {
        std::string name = i % 2 ? "f" : "g";
        name += std::to_string(i % 1000);
        engine.OnOpen(file_id_t(static_cast<uint64_t>(t + 1)), name, false,
                      callback);
        ++opens;
      }
    });
  }
  for (int i = 0; i < 200 || opens.load() < 3000; ++i) {
    engine.SetConfiguration(Configuration(i % 2 ? "f(\\d+)" : "g(\\d+)", 1));
  }
  stop.store(true);
  for (std::thread& opener : openers) opener.join();
  EXPECT_GT(engine.series_count(), 0u);
}

}  // namespace
}  // namespace filename_prefetch_engine_test
}  // namespace varnelo
