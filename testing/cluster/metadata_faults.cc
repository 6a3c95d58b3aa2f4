// Copyright the libvarnelo authors.

#include "metadata_faults.h"

#include <charconv>
#include <utility>

#include "control_words.h"
#include "fault_list.h"

namespace varnelo::cluster {
namespace {

bool ParseSetting(std::string_view key, std::string_view value,
                  MetadataFault* fault) {
  int number = 0;
  if (key == "method") {
    fault->method = std::string(value);
    return !value.empty();
  }
  if (key == "skip") {
    return ParseNumber(value, &fault->skip) && fault->skip >= 0;
  }
  if (key == "count") {
    return ParseNumber(value, &fault->count) && fault->count >= -1;
  }
  if (key == "error") {
    pbrpc::ErrorType type;
    if (ParseNumber(value, &number)) {
      if (!pbrpc::ErrorType_IsValid(number)) return false;
      type = static_cast<pbrpc::ErrorType>(number);
    } else if (!pbrpc::ErrorType_Parse(std::string(value), &type)) {
      return false;
    }
    fault->error = type;
    return true;
  }
  if (key == "errno") {
    if (ParseNumber(value, &number)) {
      if (!pbrpc::POSIXErrno_IsValid(number)) return false;
      fault->posix_errno = static_cast<pbrpc::POSIXErrno>(number);
      return true;
    }
    return pbrpc::POSIXErrno_Parse(std::string(value), &fault->posix_errno) ||
           pbrpc::POSIXErrno_Parse("POSIX_ERROR_" + std::string(value),
                                   &fault->posix_errno);
  }
  if (key == "silent") {
    return ParseBool(value, &fault->silent);
  }
  if (key == "drop_connection") {
    return ParseBool(value, &fault->drop_connection);
  }
  if (key == "drop_after_run") {
    return ParseBool(value, &fault->drop_after_run);
  }
  if (key == "delay_ms") {
    int64_t ms = 0;
    if (!ParseNumber(value, &ms) || ms < 0) return false;
    fault->delay = std::chrono::milliseconds(ms);
    return true;
  }
  return false;
}

}  // namespace

bool ParseMetadataFault(std::string_view words, MetadataFault* fault,
                        std::string* error) {
  return ParseSettings(
      words,
      [fault](std::string_view key, std::string_view value) {
        return ParseSetting(key, value, fault);
      },
      "metadata fault", error);
}

void MetadataFaults::Add(MetadataFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(fault));
}

void MetadataFaults::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

std::optional<MetadataFault> MetadataFaults::Take(std::string_view method) {
  std::lock_guard<std::mutex> lock(mu_);
  return TakeMatchingFault(faults_, [method](const MetadataFault& fault) {
    return fault.method.empty() || fault.method == method;
  });
}

}  // namespace varnelo::cluster
