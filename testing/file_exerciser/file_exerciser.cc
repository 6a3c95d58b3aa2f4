// Copyright the libvarnelo authors.

#include "file_exerciser.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/base_file.h"
#include "cache/common/file_size_sink.h"
#include "cache/common/read_result.h"
#include "cache/object_cache_io.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "cluster_process.h"

namespace varnelo {

namespace {

constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = 16 * kBlockSize;
constexpr size_t kMaxProblems = 5;
constexpr auto kTransferDeadline = std::chrono::seconds(120);

}  // namespace

// One open file: channels, credentials, the storage file and its cache.
class FileExerciser::Session {
 public:
  Session(uint16_t port, const ExerciserOptions& options)
      : options_(options), client_(port, ClientOptions(options)) {
    client_.Open(testing_storage::MakeLayout({{1, 2, 3}}),
                 pbrpc::FileAccessCapability::READ_WRITE, "exerciser-signature");
  }

  static testing_storage::StorageClientOptions ClientOptions(const ExerciserOptions& options) {
    testing_storage::StorageClientOptions client;
    client.name = "exerciser";
    // Enough attempts to ride out a crash or restart of the service and
    // one injected error per call.
    client.max_attempts = 10;
    client.retry_delay_s = 1;
    client.request_timeout_s = 60;
    client.format = testing_storage::MakeFormat(kObjectSize, kBlockSize, options.encrypted);
    client.encrypted = options.encrypted;
    client.direct = !options.caching;
    return client;
  }

  ~Session() {
    if (file_ != nullptr) {
      try {
        file_->GetObjectCacheIO()->Sync();
      } catch (const std::exception&) {
        // The run already reported its failure.
      }
      file_->CloseCache();
      file_.reset();
    }
  }

  // Opens the storage file (again): a new storage file object and cache,
  // with the size learned from the data service.
  void Open() {
    Close();
    BaseFileFactory factory = client_.Factory(
        options_.encrypted ? testing_storage::TestCryptoSource() : nullptr);
    file_.reset(factory.CreateBaseFile("exerciser-file#0,0", 0, 0, false, nullptr));
    file_->CreateObjectCacheIO(&sink_, [](const auto&) {}, [](int64_t) {}, {});
    file_->UpdateCurrentFileSizeFromStorage();
  }

  // Writes everything back first: what was acknowledged stays.
  void Close() {
    if (file_ == nullptr) return;
    cache()->Sync();
    file_->CloseCache();
    file_.reset();
  }

  ObjectCacheIO* cache() { return file_->GetObjectCacheIO(); }
  int64_t LocalSize() { return file_->GetCurrentLocalFileSize().logical_size_in_bytes(); }
  int64_t TruncateEpoch() { return file_->GetCurrentLocalFileSize().truncate_epoch(); }

 private:
  const ExerciserOptions options_;
  testing_storage::StorageClient client_;
  testing_storage::NullSink sink_;
  std::unique_ptr<BaseFile> file_;
};

std::vector<std::string> FileExerciser::ClusterFlags(const std::string& directory) {
  // The three devices share one directory: the replicas of one replica
  // set, so that a failover finds the same data.
  return {"--registry", "--data-service=1:" + directory, "--data-service=2:" + directory,
          "--data-service=3:" + directory};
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
  std::vector<char> model(options_.max_file_size, 0);
  int64_t size = 0;
  int64_t epoch = 0;
  int64_t op = 0;
  auto problem = [&](const std::string& text) {
    if (result.problems.size() < kMaxProblems) {
      result.problems.push_back("operation " + std::to_string(op) + ": " + text);
    }
  };

  auto session = std::make_unique<Session>(cluster_->tcp_port(), options_);
  auto pattern_for = [&] {
    return static_cast<AccessPattern>(uniform(0, 3));
  };
  auto direct_for = [&] { return !options_.caching || uniform(0, 3) == 0; };

  // Both per object piece, in file offsets.
  auto for_each_piece = [](int64_t begin, int64_t end, auto&& body) {
    for (int64_t offset = begin; offset < end;) {
      const int64_t object_no = offset / kObjectSize;
      const int64_t in_object = offset % kObjectSize;
      const int64_t length = std::min(end - offset, kObjectSize - in_object);
      body(offset, object_no, in_object, length);
      offset += length;
    }
  };

  auto check_size = [&](const char* when) {
    const int64_t local = session->LocalSize();
    if (local != size) {
      ++result.mismatches;
      problem(std::string("size after ") + when + " is " + std::to_string(local) +
              ", the model says " + std::to_string(size));
    }
  };

  try {
    session->Open();
    check_size("open");
    for (op = 0; op < options_.operations && result.mismatches == 0; ++op) {
      ++result.operations;
      const int64_t kind = uniform(0, 99);
      if (kind < 40) {  // write
        ++result.writes;
        const int64_t begin = uniform(0, options_.max_file_size - 1);
        const int64_t length =
            std::min(options_.max_file_size - begin, uniform(1, 3 * kBlockSize));
        std::string data(length, '\0');
        const char base = static_cast<char>(uniform(1, 255));
        for (int64_t i = 0; i < length; ++i) data[i] = static_cast<char>(base + i * 7);
        const bool direct = direct_for();
        const AccessPattern pattern = pattern_for();
        for_each_piece(begin, begin + length, [&](int64_t offset, int64_t object_no,
                                                  int64_t in_object, int64_t n) {
          std::promise<int64_t> written;
          std::future<int64_t> done = written.get_future();
          session->cache()->Write(object_no, Range(in_object, n), data.data() + (offset - begin),
                                  /*sync=*/false, direct,
                                  [&written](int64_t count) { written.set_value(count); },
                                  false, std::nullopt, pattern);
          if (done.wait_for(kTransferDeadline) != std::future_status::ready) {
            throw std::runtime_error("write did not complete");
          }
          const int64_t count = done.get();
          if (count != n) {
            throw std::runtime_error("write of " + std::to_string(n) + " bytes at " +
                                     std::to_string(offset) + " returned " +
                                     std::to_string(count));
          }
        });
        std::copy(data.begin(), data.end(), model.begin() + begin);
        size = std::max(size, begin + length);
      } else if (kind < 80) {  // read
        ++result.reads;
        const int64_t begin = uniform(0, options_.max_file_size - 1);
        const int64_t length =
            std::min(options_.max_file_size - begin, uniform(1, 4 * kBlockSize));
        const bool direct = direct_for();
        const AccessPattern pattern = pattern_for();
        for_each_piece(begin, begin + length, [&](int64_t offset, int64_t object_no,
                                                  int64_t in_object, int64_t n) {
          std::string out(n, '\x77');
          ReadResultCollector collector(n, out.data());
          const int64_t count = session->cache()->Read(object_no, Range(in_object, n),
                                                       collector.GetView(), direct, 0, {},
                                                       pattern, nullptr);
          // A stripe may count a read of its end-of-file object short (the
          // segment above counts up to its known size); the view holds zeros
          // after the count, so the bytes are checked all the same.
          const int64_t valid = std::clamp<int64_t>(size - offset, 0, n);
          if (count < 0 || count > n) {
            ++result.mismatches;
            problem("read of " + std::to_string(n) + " bytes at " + std::to_string(offset) +
                    " returned " + std::to_string(count));
            return;
          }
          for (int64_t i = 0; i < valid; ++i) {
            if (out[i] != model[offset + i]) {
              ++result.mismatches;
              std::ostringstream text;
              text << "byte " << offset + i << " reads " << int(uint8_t(out[i]))
                   << ", the model holds " << int(uint8_t(model[offset + i]))
                   << (direct ? " (direct)" : " (cached)");
              problem(text.str());
              return;
            }
          }
        });
      } else if (kind < 86) {  // truncate
        ++result.truncates;
        const int64_t new_size = uniform(0, options_.max_file_size);
        epoch = std::max(epoch, session->TruncateEpoch()) + 1;
        session->cache()->Truncate(new_size, epoch);
        if (new_size < size) std::fill(model.begin() + new_size, model.begin() + size, 0);
        size = new_size;
        check_size("truncate");
      } else if (kind < 94) {  // sync
        ++result.syncs;
        session->cache()->Sync();
      } else if (kind < 97) {  // reopen
        ++result.reopens;
        session->Open();
        check_size("reopen");
      } else if (options_.restarts && kind < 99) {
        // Only synced data survives a crash, so sync first: every write
        // the model holds must then come back.
        session->cache()->Sync();
        if (uniform(0, 3) == 0) {
          ++result.restarts;
          cluster_->Restart();
        } else {
          ++result.crashes;
          cluster_->Control("data-crash");
        }
      } else if (options_.faults) {
        ++result.faults;
        static const char* const kFaults[] = {
            "data-fault method=write error=IO_ERROR count=1",
            "data-fault method=read error=IO_ERROR count=1",
            "data-fault method=read corrupt_data=1 count=1",
            "data-fault method=read bad_crc=1 count=1",
            "data-fault method=getFileSize error=IO_ERROR count=1",
            "data-fault method=truncate error=IO_ERROR count=1",
        };
        cluster_->Control(kFaults[uniform(0, std::size(kFaults) - 1)]);
      }
    }
    if (result.mismatches == 0) {
      session->Open();
      check_size("the final reopen");
      for_each_piece(0, size, [&](int64_t offset, int64_t object_no, int64_t in_object,
                                  int64_t n) {
        std::string out(n, '\x77');
        ReadResultCollector collector(n, out.data());
        session->cache()->Read(object_no, Range(in_object, n), collector.GetView(),
                               /*direct=*/true, 0, {}, AccessPattern::kSequential, nullptr);
        if (!std::equal(out.begin(), out.end(), model.begin() + offset)) {
          ++result.mismatches;
          problem("object " + std::to_string(object_no) + " differs after the final reopen");
        }
      });
    }
  } catch (const std::exception& e) {
    ++result.failures;
    problem(std::string("failed: ") + e.what());
  }
  session.reset();
  cluster_->Control("data-clear");
  return result;
}

}  // namespace varnelo
