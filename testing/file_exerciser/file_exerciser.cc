// Copyright the libvarnelo authors.

#include "file_exerciser.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/exceptions.h"
#include "base/range.h"
#include "cache/common/read_result.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "cluster_process.h"
#include "file_model.h"
#include "io/file_segment.h"
#include "io/segment_fixture_for_testing.h"

namespace varnelo {

namespace {

constexpr size_t kMaxProblems = 5;

// Transient faults of one call each; the client retries them all.
constexpr const char* kFaults[] = {
    "data-fault method=write error=IO_ERROR count=1",
    "data-fault method=read error=IO_ERROR count=1",
    "data-fault method=read corrupt_data=1 count=1",
    "data-fault method=read bad_crc=1 count=1",
    "data-fault method=getFileSize error=IO_ERROR count=1",
    "data-fault method=truncate error=IO_ERROR count=1",
    "data-fault method=syncFile error=IO_ERROR count=1",
};

testing_segments::Geometry GeometryOf(const ExerciserOptions& options) {
  return {options.object_size, options.block_size, options.stripes, options.block_level};
}

}  // namespace

// One open file: the client, the file's segment and its reopen cycle.
class FileExerciser::Session {
 public:
  Session(uint16_t port, const ExerciserOptions& options)
      : client_(port, ClientOptions(options)),
        file_(&client_, GeometryOf(options), 1,
              options.encrypted ? testing_storage::TestCryptoSource() : nullptr),
        segment_length_(SegmentLength(options)) {}

  // Opens the file's segment (again): new storage files and caches. An
  // existing file learns its size from the stripes, given the size and
  // epoch that the metadata service would hand out.
  void Open(bool existing, int64_t file_size = 0, int64_t truncate_epoch = 0) {
    Close();
    file_.Build(0, segment_length_, existing);
    if (existing) {
      bool stripes_wrong = false;
      bool second_flag = false;
      segment()->InitializeFileSize(file_size, truncate_epoch, false, &stripes_wrong,
                                    &second_flag);
    }
  }

  // Writes back what the caches hold, unsynced, as a closing file does.
  void Close() {
    if (segment() == nullptr) return;
    segment()->Flush();
    file_.Drop();
  }

  FileSegment* segment() { return file_.segment(); }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord SizeRecord() {
    return segment()->GetFileSizeRecord();
  }

 private:
  static testing_storage::StorageClientOptions ClientOptions(const ExerciserOptions& options) {
    testing_storage::StorageClientOptions client = testing_segments::SegmentClientOptions(
        GeometryOf(options), pbrpc::IoPolicy(), options.encrypted);
    client.name = "exerciser";
    // Enough attempts to ride out a crash or restart of the service, and
    // an injected error on top, without a pause between attempts: the
    // connection's own back-off after a reset, up to a second, passes in
    // attempts that fail at once.
    client.max_attempts = 1000;
    client.retry_delay_s = options.retry_delay_s;
    client.request_timeout_s = 60;
    client.direct = !options.caching;
    return client;
  }

  // Whole rows of objects over every stripe, covering the largest file.
  static int64_t SegmentLength(const ExerciserOptions& options) {
    const int64_t row = options.object_size * options.stripes;
    return (options.max_file_size + row - 1) / row * row;
  }

  testing_storage::StorageClient client_;
  testing_segments::SegmentFile file_;
  const int64_t segment_length_;
};

std::vector<std::string> FileExerciser::ClusterFlags(const std::string& directory,
                                                     const ExerciserOptions& options) {
  std::vector<std::string> flags = {"--registry"};
  for (int device = 1; device <= options.stripes; ++device) {
    flags.push_back("--data-service=" + std::to_string(device) + ":" + directory + "/" +
                    std::to_string(device));
  }
  return flags;
}

FileExerciser::FileExerciser(cluster::ClusterProcess* cluster,
                             const ExerciserOptions& options)
    : cluster_(cluster), options_(options) {}

FileExerciser::~FileExerciser() = default;

ExerciserResult FileExerciser::Run() {
  ExerciserResult result;
  std::mt19937_64 random(options_.seed);
  auto uniform = [&](int64_t low, int64_t high) {  // [low, high]
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  const int64_t max_size = options_.max_file_size;
  // Pieces up to a little over two objects: they cross objects, chunks
  // and stripes.
  const int64_t max_length = 2 * options_.object_size + options_.block_size;
  FileModel model(max_size);
  int64_t epoch = 0;
  int64_t op = 0;
  auto problem = [&](const std::string& text) {
    if (result.problems.size() < kMaxProblems) {
      result.problems.push_back("operation " + std::to_string(op) + ": " + text);
    }
  };
  auto pattern_for = [&] { return static_cast<AccessPattern>(uniform(0, 3)); };
  auto direct_for = [&] { return !options_.caching || uniform(0, 3) == 0; };

  auto session = std::make_unique<Session>(cluster_->tcp_port(), options_);

  // A read checked against the model: the count may lie anywhere a crash
  // leaves the size, every byte counted must be one the model allows.
  auto check_read = [&](int64_t begin, int64_t length, bool direct, AccessPattern pattern,
                        const char* when) {
    std::string out(length, '\x77');
    ReadResultCollector collector(length, out.data());
    const int64_t count = session->segment()->Read(Range(begin, length), collector.GetView(),
                                                   direct, nullptr, pattern, nullptr);
    const auto [least, most] = model.ReadCountBounds(begin, length);
    if (count < least || count > most) {
      ++result.mismatches;
      problem(std::string(when) + ": read of " + std::to_string(length) + " bytes at " +
              std::to_string(begin) + " counted " + std::to_string(count) +
              ", the model says " + std::to_string(least) + " to " + std::to_string(most));
      return;
    }
    for (int64_t i = 0; i < count; ++i) {
      if (!model.Allows(begin + i, out[i])) {
        ++result.mismatches;
        std::ostringstream text;
        text << when << ": byte " << begin + i << " reads " << int(uint8_t(out[i]))
             << (direct ? " (direct)" : " (cached)") << "; the model: "
             << model.Describe(begin + i);
        problem(text.str());
        return;
      }
    }
  };

  auto check_size = [&](const char* when) {
    const int64_t size = session->SizeRecord().logical_size_in_bytes();
    if (size != model.size()) {
      ++result.mismatches;
      problem(std::string("size after ") + when + " is " + std::to_string(size) +
              ", the model says " + std::to_string(model.size()));
    }
  };

  // A reopened file takes the size the data service reports, which a
  // crash may have cut short.
  auto reopen = [&](const char* when) {
    session->Open(/*existing=*/true, model.size(), epoch);
    model.Reopen();
    const int64_t size = session->SizeRecord().logical_size_in_bytes();
    if (!model.AdoptSize(size)) {
      ++result.mismatches;
      problem(std::string("size after ") + when + " is " + std::to_string(size) +
              ", the model says " + std::to_string(model.min_size()) + " to " +
              std::to_string(model.size()));
    }
  };

  try {
    session->Open(/*existing=*/false);
    for (op = 0; op < options_.operations && result.mismatches == 0; ++op) {
      ++result.operations;
      const int64_t crash_weight = options_.restarts ? options_.crashes_per_mille : 0;
      const int64_t fault_weight = options_.faults ? 30 : 0;
      const int64_t kind = uniform(0, 940 + crash_weight + fault_weight - 1);
      if (kind < 400) {
        ++result.writes;
        const int64_t begin = uniform(0, max_size - 1);
        const int64_t length = std::min(max_size - begin, uniform(1, max_length));
        std::string data(length, '\0');
        const char base = static_cast<char>(uniform(1, 255));
        for (int64_t i = 0; i < length; ++i) data[i] = static_cast<char>(base + i * 7);
        const bool sync = uniform(0, 9) == 0;
        session->segment()->Write(Range(begin, length), data.data(), sync, direct_for(),
                                  nullptr, false, std::nullopt, pattern_for());
        model.Write(begin, data, sync);
      } else if (kind < 750) {
        ++result.reads;
        const int64_t begin = uniform(0, max_size - 1);
        const int64_t length = std::min(max_size - begin, uniform(1, max_length));
        check_read(begin, length, direct_for(), pattern_for(), "read");
      } else if (kind < 800) {
        ++result.truncates;
        const int64_t new_size = uniform(0, max_size);
        epoch = std::max(epoch, session->SizeRecord().truncate_epoch()) + 1;
        session->segment()->Truncate(new_size, epoch);
        model.Truncate(new_size);
        check_size("truncate");
      } else if (kind < 870) {
        ++result.syncs;
        // A sync that cannot vouch for what a crash may have taken fails;
        // the application learns that the range is uncertain.
        bool synced = false;
        try {
          session->segment()->Sync();
          synced = true;
        } catch (const PosixErrorException& e) {
          if (e.posix_errno() != EIO) throw;
          ++result.failed_syncs;
        }
        if (synced) {
          model.Sync();
        } else {
          model.SyncFailed();
        }
      } else if (kind < 910) {
        ++result.flushes;
        session->segment()->Flush();
      } else if (kind < 940) {
        ++result.reopens;
        reopen("reopen");
      } else if (kind < 940 + crash_weight) {
        // No sync first: what was written since the last one may be lost.
        if (model.has_pending()) ++result.unsynced_crashes;
        if (uniform(0, 7) == 0) {
          ++result.restarts;
          cluster_->Restart();
        } else {
          ++result.crashes;
          cluster_->Control("data-crash");
        }
        model.Crash();
      } else {
        ++result.faults;
        cluster_->Control(kFaults[uniform(0, std::size(kFaults) - 1)]);
      }
    }
    if (result.mismatches == 0) {
      // Everything once more from the data service, after a last crash
      // that loses what was never synced.
      if (options_.restarts) {
        cluster_->Control("data-crash");
        model.Crash();
      }
      reopen("the final reopen");
      for (int64_t begin = 0; begin < model.size() && result.mismatches == 0;
           begin += max_length) {
        check_read(begin, std::min(max_length, model.size() - begin), /*direct=*/true,
                   AccessPattern::kSequential, "the final read");
      }
    }
  } catch (const std::exception& e) {
    ++result.failures;
    problem(std::string("failed: ") + e.what());
  }
  try {
    session.reset();
  } catch (const std::exception& e) {
    ++result.failures;
    problem(std::string("closing failed: ") + e.what());
  }
  cluster_->Control("data-clear");
  return result;
}

}  // namespace varnelo
