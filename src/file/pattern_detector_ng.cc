// Copyright the libvarnelo authors.

#include "file/pattern_detector_ng.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "time/clock.h"

namespace varnelo {

namespace {

// Whether (offset, length) is a byte range of a file whose end fits a file
// offset.
bool IsFileRange(int64_t offset, int64_t length) {
  return offset >= 0 && length >= 0 &&
         offset <= std::numeric_limits<int64_t>::max() - length;
}

}  // namespace

int AccessPatternToEvictScore(AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::kUndecided:
      return 2;
    case AccessPattern::kRandom:
      return 3;
    case AccessPattern::kExpectingSequential:
      return 1;
    case AccessPattern::kSequential:
      return 0;
  }
  VN_LOG(kLogEmergency) << "Got invalid access pattern " << pattern;
  return 3;
}

PatternDetectorNg::PatternDetectorNg(const PatternDetectorNgConfig& config)
    : config_(config),
      write_sync_history_(static_cast<size_t>(
          std::max(config.write_sync_interleave_history_items, 1))) {
  VN_CHECK(config_.max_streams_per_user > 0) << config_.max_streams_per_user;
}

SequentialStream& PatternDetectorNg::GetOrCreateStream(StreamMap* streams,
                                                       uint64_t user_id,
                                                       const Range& range) {
  if (config_.ignore_artificial_user_id) user_id = 0;
  const size_t max_streams = static_cast<size_t>(config_.max_streams_per_user);
  auto [entry, created] = streams->try_emplace(user_id);
  std::vector<SequentialStream>& streams_of_id = entry->second;
  if (created) streams_of_id.reserve(max_streams);
  for (SequentialStream& stream : streams_of_id) {
    if (stream.Matches(range)) return stream;
  }
  if (streams_of_id.size() < max_streams) {
    streams_of_id.emplace_back(config_.read_stream);
    streams_of_id.back().Reset(range);
    return streams_of_id.back();
  }
  const int64_t now = Clock::Get()->SteadyNanos();
  auto evict_stream = streams_of_id.begin();
  VN_CHECK(evict_stream != streams_of_id.end()) << id_;
  for (auto other = evict_stream + 1; other != streams_of_id.end(); ++other) {
    const bool candidate_expired = evict_stream->IsExpired(now);
    const bool other_expired = other->IsExpired(now);
    const bool older = other->GetLastAccess() < evict_stream->GetLastAccess();
    if (candidate_expired) {
      if (other_expired && older) evict_stream = other;
    } else if (other_expired) {
      evict_stream = other;
    } else if (AccessPatternToEvictScore(other->GetAccessPattern()) >
                   AccessPatternToEvictScore(
                       evict_stream->GetAccessPattern()) ||
               older) {
      evict_stream = other;
    }
  }
  evict_stream->Reset(range);
  return *evict_stream;
}

std::pair<PrefetchOperation::Range, AccessPattern>
PatternDetectorNg::RecordReadOperation(uint64_t user_id, int64_t offset,
                                       int64_t length,
                                       std::future<int64_t> latency_ns) {
  if (!IsFileRange(offset, length)) {
    return {PrefetchOperation::Range(), AccessPattern::kRandom};
  }
  MutexLock lock(&read_mutex_);
  try {
    SequentialStream& stream =
        GetOrCreateStream(&read_streams_, user_id, Range(offset, length));
    if (preopen_prefetch_ != nullptr) {
      stream.AddInFlightPrefetch(std::move(preopen_prefetch_));
      preopen_prefetch_.reset();
    }
    stream.RecordRead(Range(offset, length), std::move(latency_ns));
    const AccessPattern pattern = stream.GetAccessPattern();
    const int64_t file_size = file_size_.load();
    VN_CHECK(file_size != -1) << "file_size_ " << file_size;
    return {stream.GetPrefetch(file_size), pattern};
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Pattern detection of a read failed: " << e.what();
    return {PrefetchOperation::Range(), AccessPattern::kRandom};
  }
}

AccessPattern PatternDetectorNg::RecordWriteOperation(uint64_t user_id,
                                                      int64_t offset,
                                                      int64_t length,
                                                      bool direct) {
  {
    MutexLock lock(&write_sync_mutex_);
    write_sync_history_.Add(kWriteItem);
  }
  if (direct || !IsFileRange(offset, length)) return AccessPattern::kRandom;
  MutexLock lock(&write_mutex_);
  try {
    SequentialStream& stream =
        GetOrCreateStream(&write_streams_, user_id, Range(offset, length));
    stream.RecordAccess(Range(offset, length));
    return stream.GetAccessPattern();
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Pattern detection of a write failed: " << e.what();
    return AccessPattern::kRandom;
  }
}

void PatternDetectorNg::RecordSyncOperation() {
  MutexLock lock(&write_sync_mutex_);
  write_sync_history_.Add(kSyncItem);
}

WriteSyncInterleave PatternDetectorNg::GetWriteSyncInterleave() {
  MutexLock lock(&write_sync_mutex_);
  return GetWriteSyncInterleaveUnmutexed();
}

WriteSyncInterleave PatternDetectorNg::GetWriteSyncInterleaveUnmutexed() {
  if (write_sync_history_.count() <
      static_cast<size_t>(
          std::max(config_.write_sync_interleave_nr_items_undecided, 1))) {
    return WriteSyncInterleave::kUndecided;
  }
  return config_.write_sync_interleave_threshold_percent <
                 write_sync_history_.GetAverage()
             ? WriteSyncInterleave::kInterleaved
             : WriteSyncInterleave::kUnsynced;
}

void PatternDetectorNg::RemoveUser(uint64_t user_id) {
  if (config_.ignore_artificial_user_id) return;
  {
    MutexLock lock(&read_mutex_);
    read_streams_.erase(user_id);
  }
  MutexLock lock(&write_mutex_);
  write_streams_.erase(user_id);
}

void PatternDetectorNg::SetPreopenPrefetch(
    std::shared_ptr<PrefetchOperation> operation) {
  MutexLock lock(&read_mutex_);
  preopen_prefetch_ = std::move(operation);
}

void PatternDetectorNg::AddStreamsJson(const StreamMap& streams,
                                       nlohmann::json* json) {
  for (const auto& [user_id, streams_of_id] : streams) {
    nlohmann::json statuses;
    for (const SequentialStream& stream : streams_of_id) {
      nlohmann::json status = stream.GetStatusJson();
      if (!status.is_null()) statuses.push_back(std::move(status));
    }
    (*json)[std::to_string(user_id)] = std::move(statuses);
  }
}

nlohmann::json PatternDetectorNg::GetStatusJson() {
  nlohmann::json json = nlohmann::json::object();
  {
    MutexLock lock(&write_sync_mutex_);
    if (!write_sync_history_.empty()) {
      json["write_sync_percent"] = write_sync_history_.GetAverage();
      const WriteSyncInterleave interleave = GetWriteSyncInterleaveUnmutexed();
      json["write_sync_interleaved"] =
          interleave == WriteSyncInterleave::kUndecided     ? "undecided"
          : interleave == WriteSyncInterleave::kInterleaved ? "interleaved"
                                                            : "unsynced";
    }
  }
  {
    MutexLock lock(&read_mutex_);
    AddStreamsJson(read_streams_, &json["streams"]["read"]);
  }
  MutexLock lock(&write_mutex_);
  AddStreamsJson(write_streams_, &json["streams"]["write"]);
  return json;
}

}  // namespace varnelo
