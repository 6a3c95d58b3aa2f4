// Copyright the libvarnelo authors.

#include "rpc/rpc_status_page.h"

#include <algorithm>
#include <utility>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/system_info.h"
#include "net/buffer_pool.h"
#include "rpc/common/secret_replace_printer.h"
#include "time/clock.h"

namespace varnelo {

GlobalConstant<long> rpc_trace_size(
    "rpc_trace_size", 50,
    "Defines how many RPCs are kept in history if RPC status page is enabled");
GlobalConstant<int> rpc_status_page_verbosity(
    "rpc_status_page_verbosity", 1,
    "Verbosity of the RPC status page, higher number is more details, 0-3");

namespace {

constexpr size_t kInitialHashSlots = 1024;
constexpr int kStripesPerCpu = 20;
constexpr size_t kMaxStripes = 1024;

size_t NumberOfStripes() {
  const int cpus = std::max(1, GetNumberOfUsableCpus());
  return std::min(kMaxStripes, static_cast<size_t>(cpus) * kStripesPerCpu);
}

int64_t NowNanos() { return Clock::Get()->SteadyNanos(); }

}  // namespace

RpcStatusPage* RpcStatusPage::Get() {
  // A construction that throws is tried again by the next call.
  static RpcStatusPage page(rpc_trace_size.Get());
  return &page;
}

RpcStatusPage::RpcStatusPage(long history_size)
    : StatusServerPage("/rpc", "RPCs"),
      calls_(NumberOfStripes(), kInitialHashSlots),
      history_size_(std::max(0L, history_size)) {
  if (history_size_ > 0) {
    // Throws std::runtime_error for more than 65535 nodes.
    with_retries_or_error_ =
        std::make_unique<History>(static_cast<size_t>(history_size_));
    without_retries_ =
        std::make_unique<History>(static_cast<size_t>(history_size_));
  }
  // Records hold requests and so pool buffers: the pool must be there.
  GetBufferPool();
}

RpcStatusPage::~RpcStatusPage() {
  with_retries_or_error_.reset();
  without_retries_.reset();
}

void RpcStatusPage::ApplyConfiguredVerbosity() {
  Get()->SetVerbosity(rpc_status_page_verbosity.Get());
}

void RpcStatusPage::RegisterRpcAttempt(
    uint32_t call_id, steady_ns_t start_time, const char* name,
    uint32_t attempt_call_id, const std::string& target,
    std::shared_ptr<rpc::ClientRequestData> request, long timeout_ms) {
  const int32_t level = verbosity();
  if (level == kVerbosityOff) return;
  if (level == kVerbosityRetried && attempt_call_id == call_id) return;
  const int64_t now = NowNanos();
  calls_.CreateAndOrUpdate(
      CallIdPlusStartTime{call_id, start_time},
      [&](RpcStatusInfo* info, bool /*created*/) {
        info->attempts.push_back(RpcStatusInfo::Attempt{
            target, now, 0, attempt_call_id, std::string(), timeout_ms});
        if (level == kVerbosityEverything && !info->HasRequestText()) {
          info->CaptureRequest();
        }
      },
      name, std::move(request));
}

void RpcStatusPage::CompleteAttempt(
    uint32_t call_id, steady_ns_t start_time, const char* name,
    const std::shared_ptr<rpc::ClientRequestData>& request, int64_t end_time_ns,
    const pbrpc::RPCHeader_ErrorResponse* error) {
  if (verbosity() == kVerbosityOff) return;
  const CallIdPlusStartTime key{call_id, start_time};
  if (error == nullptr) {
    calls_.Update(key, [end_time_ns](RpcStatusInfo* info) {
      if (!info->attempts.empty()) info->attempts.back().end_ns = end_time_ns;
    });
    return;
  }
  const int64_t now = NowNanos();
  // Error responses carry no secrets of the request; the redacting
  // printer shows them as they are all the same.
  const std::string error_text =
      rpc::SecretReplacedDebugString(*error, /*single_line=*/false);
  calls_.CreateAndOrUpdate(
      key,
      [&](RpcStatusInfo* info, bool created) {
        if (created || info->attempts.empty()) {
          info->attempts.push_back(
              RpcStatusInfo::Attempt{RpcStatusInfo::kUnknownTarget, now, 0,
                                     call_id, std::string(), 0});
        }
        RpcStatusInfo::Attempt& last = info->attempts.back();
        last.end_ns = end_time_ns;
        last.error = error_text;
        if (!info->HasRequestText()) info->CaptureRequest();
      },
      name, request);
}

void RpcStatusPage::RpcCompleted(uint32_t call_id, steady_ns_t start_time,
                                 bool is_interim_response,
                                 const google::protobuf::Message* response) {
  const int32_t level = verbosity();
  if (level == kVerbosityOff) return;
  const CallIdPlusStartTime key{call_id, start_time};
  History* history = nullptr;
  const bool present = calls_.Update(key, [&](RpcStatusInfo* info) {
    if (is_interim_response) info->streaming = true;
    const bool retries_or_error = info->HasRetriesOrError();
    if (response != nullptr && (level == kVerbosityEverything ||
                                retries_or_error || info->streaming)) {
      info->CaptureResponse(*response);
      if (!info->HasRequestText()) info->CaptureRequest();
    }
    history = retries_or_error ? with_retries_or_error_.get()
                               : without_retries_.get();
  });
  if (!present || is_interim_response) return;
  if (history == nullptr) {
    // No history is kept: the call is done with.
    calls_.Erase(key);
    return;
  }
  AddToHistory(history, key);
}

void RpcStatusPage::AddToHistory(History* history,
                                 const CallIdPlusStartTime& key) {
  while (!history->bounded_push(key)) {
    CallIdPlusStartTime oldest;
    if (!history->pop(oldest)) continue;
    if (!calls_.Erase(oldest)) {
      VN_LOG(kLogInfo) << "Cannot remove old RPC in status page (call_id="
                       << oldest.call_id << "): call id not registered";
    }
  }
}

void RpcStatusPage::Clear() { calls_.Clear(); }

void RpcStatusPage::SwitchOff() {
  SetVerbosity(kVerbosityOff);
  CallIdPlusStartTime discarded;
  for (History* history :
       {with_retries_or_error_.get(), without_retries_.get()}) {
    if (history == nullptr) continue;
    while (history->pop(discarded)) {
    }
  }
  calls_.Clear();
}

}  // namespace varnelo
