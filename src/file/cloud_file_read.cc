// Copyright the libvarnelo authors.
//
// The range reads of CloudFile: one HTTP GET with a Range header per
// attempt, its answer checked against what was asked before any byte
// counts as read.

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/read_result.h"
#include "cache/credentials_holder.h"
#include "file/cloud_file.h"
#include "file/cloud_file_metrics.h"
#include "file/curl_share_locks.h"
#include "net/buffer_view.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/sleep.h"

namespace varnelo {

namespace {

constexpr char kCloudContentLength[] = "content-length";
constexpr char kCloudLocationIdLabel[] = "external-location-id=";
// An error document is kept for the diagnostic text up to this size.
constexpr size_t kMaxErrorDocumentBytes = 16 * 1024;
// The pause between attempts is checked for interruption this often.
constexpr int64_t kRetryPausePollMillis = 50;

// What one transfer shares with libcurl's callbacks.
struct CloudReceiveContext {
  CURL* easy = nullptr;
  ReadResultView* target = nullptr;
  // The bytes asked for: the most that a successful answer may carry.
  int64_t limit = 0;
  // Body bytes received, whatever the status.
  int64_t received = 0;
  // The first body byte as delivered to the target; null until then.
  const char* first_byte = nullptr;
  // The answer carried more than `limit` bytes; the transfer was ended.
  bool overlong = false;
  // The start of the body of an answer that is not data (an error
  // document), at most kMaxErrorDocumentBytes.
  std::string error_document;
  // The value of the first header named "content-length" in any case;
  // unset until one came.
  bool has_content_length = false;
  std::string content_length;
};

bool IsCloudDataStatus(long status) { return status == 200 || status == 206; }

long CloudResponseStatus(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// libcurl's write callback. Data answers land in the target at their
// place; no more than the range asked for is taken: a longer answer ends
// the transfer (fewer bytes taken than offered) and the attempt fails.
size_t AppendResponseData(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<CloudReceiveContext*>(user);
  const size_t n = size * count;
  if (n == 0) return 0;
  if (!IsCloudDataStatus(CloudResponseStatus(context->easy))) {
    const size_t room =
        kMaxErrorDocumentBytes -
        std::min(kMaxErrorDocumentBytes, context->error_document.size());
    context->error_document.append(data, std::min(room, n));
    context->received += static_cast<int64_t>(n);
    return n;
  }
  if (static_cast<int64_t>(n) > context->limit - context->received) {
    context->overlong = true;
    return 0;
  }
  BufferView piece = context->target->AllocateOrGetRange(
      context->received, static_cast<int64_t>(n));
  piece.CopyIn(Range(0, static_cast<int64_t>(n)), data);
  context->target->Add(context->received, piece);
  if (context->first_byte == nullptr) context->first_byte = piece.memory();
  context->received += static_cast<int64_t>(n);
  return n;
}

// libcurl's header callback: keeps the value of the first content-length
// header (the name compared without regard to case), with its leading
// blank and line end. Status lines and the empty line have no ":".
size_t CollectResponseHeader(char* data, size_t size, size_t count,
                             void* user) {
  auto* context = static_cast<CloudReceiveContext*>(user);
  const size_t n = size * count;
  if (context->has_content_length) return n;
  const std::string_view line(data, n);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  if (name.size() == sizeof(kCloudContentLength) - 1 &&
      strncasecmp(name.data(), kCloudContentLength, name.size()) == 0) {
    context->has_content_length = true;
    context->content_length = std::string(line.substr(colon + 1));
  }
  return n;
}

// The content-length value as a 32-bit count: leading blanks skipped,
// text after the digits ignored. False when it holds no digits or does
// not fit.
bool ParseCloudContentLength(const std::string& value, int64_t* length) {
  size_t at = 0;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  const size_t digits_begin = at;
  int64_t result = 0;
  while (at < value.size() &&
         std::isdigit(static_cast<unsigned char>(value[at]))) {
    result = result * 10 + (value[at] - '0');
    if (result > INT32_MAX) return false;
    ++at;
  }
  if (at == digits_begin) return false;
  *length = result;
  return true;
}

bool HasCloudHttpScheme(const std::string& url) {
  return strncasecmp(url.c_str(), "http://", 7) == 0 ||
         strncasecmp(url.c_str(), "https://", 8) == 0;
}

struct CloudCurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

ExternalErrorDocument ParseErrorDocument(const std::string& body) {
  std::istringstream input(body);
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(input, tree);
  ExternalErrorDocument document;
  document.code = tree.get<std::string>("Error.Code");
  document.message = tree.get<std::string>("Error.Message");
  return document;
}

int CloudFile::Read(ReadResultView* view, const Range& range,
                    const ReadOptions&, const IoCallback& callback) {
  if (range.Begin() < 0 || range.size() < 0 || range.size() > INT32_MAX) {
    throw PosixErrorException(
        EINVAL, "Invalid read range for external file " + global_file_id_);
  }
  int32_t count = 0;
  if (range.size() > 0) {
    VN_CHECK(view->size() >= range.size())
        << global_file_id_ << " " << range << " view " << view->size();
    float delay_s = 1.0f;
    for (int32_t attempt = 0;; ++attempt) {
      const int64_t result = ReadFromExternalLocation(view, range, attempt);
      if (result >= 0) {
        count = static_cast<int32_t>(result);
        break;
      }
      const int32_t failed = attempt + 1;
      if (failed >= MaxAttempts()) {
        throw PosixErrorException(
            EIO, "Cannot read " + global_file_id_ +
                     " from external location: gave up after " +
                     std::to_string(failed) + " attempts");
      }
      PauseBeforeRetry(static_cast<int64_t>(delay_s));
      delay_s = std::min(delay_s * 1.5f, 60.0f);
    }
  }
  if (callback) callback(count);
  return count;
}

int32_t CloudFile::MaxAttempts() const {
  if (GetRpcRetryMode() == kRpcRetryModeInteractive) {
    return std::min(options_.max_attempts, kInteractiveAttempts);
  }
  return options_.max_attempts;
}

void CloudFile::PauseBeforeRetry(int64_t seconds) const {
  const int64_t until = Clock::Get()->NowSteadyMillis() + seconds * 1000;
  while (true) {
    if (IsCurrentOperationInterrupted()) {
      throw PosixErrorException(EINTR,
                                "Operation interrupted " + global_file_id_);
    }
    const int64_t left = until - Clock::Get()->NowSteadyMillis();
    if (left <= 0) return;
    SleepForMilliseconds(std::min(left, kRetryPausePollMillis));
  }
}

int64_t CloudFile::ReadFromExternalLocation(ReadResultView* target,
                                            const Range& range,
                                            int32_t attempt) {
  CloudFileMetrics& metrics = GetCloudFileMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  SetUpCurlShare();
  std::unique_ptr<CURL, CloudCurlEasyDeleter> easy(curl_easy_init());
  if (easy == nullptr) {
    throw PosixErrorException(EIO, "Cannot read " + global_file_id_ +
                                       " from external location: no transfer "
                                       "handle");
  }
  const std::string url = credentials_->GetExternalUrl();
  if (url.empty() || !HasCloudHttpScheme(url)) {
    // The URL is a credential: it is not part of the message.
    throw PosixErrorException(
        EIO, "External location of " + global_file_id_ +
                 (url.empty() ? " has no URL" : " is not an http(s) URL"));
  }

  CloudReceiveContext context;
  context.easy = easy.get();
  context.target = target;
  context.limit = range.size();
  const std::string byte_range =
      std::to_string(range.Begin()) + "-" + std::to_string(range.last());
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (GetCurlShare() != nullptr) {
    curl_easy_setopt(handle, CURLOPT_SHARE, GetCurlShare());
  }
  curl_easy_setopt(handle, CURLOPT_RANGE, byte_range.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendResponseData);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CollectResponseHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &context);
  // Only plain and TLS HTTP, never a redirect elsewhere; no signals, as
  // transfers run on many threads; time-outs for a peer that never
  // answers or stops sending.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout_ms));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(options_.stall_timeout_s));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(options_.transfer_timeout_ms));

  const CURLcode code = curl_easy_perform(handle);
  if (context.overlong) {
    throw PosixErrorException(
        EIO, "External location sent more than the " +
                 std::to_string(range.size()) + " bytes asked for at offset " +
                 std::to_string(range.Begin()) + " of " + global_file_id_);
  }
  if (code != CURLE_OK) {
    CountCurlError(code);
    VN_LOG(kLogWarning) << "Cannot read " << global_file_id_
                        << " from external location "
                        << "due to curl error: " << curl_easy_strerror(code)
                        << ". Will retry read again.";
    return -1;
  }

  const long status = CloudResponseStatus(handle);
  CountQualified(&metrics.http_status_code,
                 "code=" + std::to_string(status) + "," +
                     kCloudLocationIdLabel + location_id_,
                 1);
  if (status == 403) {
    CountQualified(&metrics.access_forbidden,
                   kCloudLocationIdLabel + location_id_, 1);
  }
  if (status == 404) {
    throw PosixErrorException(
        ENOENT,
        "External object no longer exists on remote location for the file " +
            global_file_id_);
  }
  if (!context.has_content_length) {
    exceptions_internal::ThrowFailedCheck(
        __FILE__, __LINE__, "it != response_headers.end()",
        std::string("Response headers should contain ") + kCloudContentLength +
            " header");
  }
  int64_t announced = 0;
  if (!ParseCloudContentLength(context.content_length, &announced)) {
    throw PosixErrorException(
        EIO, "External location answered a read of " + global_file_id_ +
                 " with an unreadable " + kCloudContentLength + " header");
  }
  if (announced != context.received) {
    VN_LOG(kLogWarning) << "Read only partial response from external location"
                        << " (indicated response size: " << announced
                        << " bytes but received only: " << context.received
                        << " bytes). Will retry external location read again.";
    return -1;
  }
  CountQualified(&metrics.read_operations, "url=" + bucket_url_, 1);

  if (status == 200 && range.Begin() != 0) {
    // The server ignored the range: the body starts at the object's first
    // byte, not at the one asked for.
    throw PosixErrorException(
        EIO, "External location ignored the range of a read of " +
                 global_file_id_ + " at offset " +
                 std::to_string(range.Begin()));
  }
  if (IsCloudDataStatus(status)) {
    if (context.received < range.size()) {
      target->AddZeroRange(context.received, range.size() - context.received);
    }
    CountQualified(&metrics.bytes_read, "url=" + bucket_url_, context.received);
    return context.received;
  }

  std::ostringstream diagnostic;
  diagnostic << "Cannot read (retry: " << attempt << ") external file range "
             << range << " with the http status code: " << status;
  if (!context.error_document.empty()) {
    try {
      const ExternalErrorDocument document =
          ParseErrorDocument(context.error_document);
      diagnostic << " error code: " << document.code
                 << " message: " << document.message;
    } catch (const std::exception&) {
      // Not an error document: the status alone describes the failure.
    }
  }
  VN_LOG(kLogInfo) << global_file_id_ << ": " << diagnostic.str();
  return -1;
}

void CloudFile::CountCurlError(int code) const {
  CloudFileMetrics& metrics = GetCloudFileMetrics();
  const std::string location = kCloudLocationIdLabel + location_id_;
  CountQualified(&metrics.curl_error_codes,
                 "code=" + std::to_string(code) + "," + location, 1);
  if (code == CURLE_COULDNT_CONNECT) {
    CountQualified(&metrics.connect_errors, location, 1);
  } else if (code == CURLE_SSL_CONNECT_ERROR) {
    CountQualified(&metrics.ssl_errors, location, 1);
  }
}

void CloudFile::CountQualified(DynamicQualifiedCounterMetric* metric,
                               const std::string& qualifiers, int64_t n) {
  try {
    metric->IncrementBy(qualifiers, n);
  } catch (const VarneloException&) {
    // The location's id or bucket holds a character that a qualifier may
    // not: the read goes on uncounted.
  }
}

}  // namespace varnelo
