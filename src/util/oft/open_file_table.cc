// Copyright the libvarnelo authors.

#include "util/oft/open_file_table.h"

#include "base/log.h"
#include "base/no_destructor.h"
#include "time/clock.h"

namespace varnelo {

std::atomic<OpenFileTableStatusPage*> OpenFileTableStatusPage::instance_{
    nullptr};

OpenFileTableStatusPage::OpenFileTableStatusPage()
    : StatusServerPage("/oft", "Open File Table"),
      maps_(this),
      analysis_(&maps_),
      rendering_(&maps_) {}

OpenFileTableStatusPage::~OpenFileTableStatusPage() {
  OpenFileTableStatusPage* self = this;
  instance_.compare_exchange_strong(self, nullptr);
  // Timer callbacks refer to this table: none may run once it is gone.
  analysis_.CancelTimers();
}

OpenFileTableStatusPage* OpenFileTableStatusPage::Get() {
  OpenFileTableStatusPage* started = instance_.load();
  if (started != nullptr) return started;
  static NoDestructor<OpenFileTableStatusPage> built_in;
  return built_in.get();
}

void OpenFileTableStatusPage::Start() {
  MutexLock lock(&mu_);
  if (analysis_disabled_) return;
  OpenFileTableStatusPage* expected = nullptr;
  if (analysis_running_ || !instance_.compare_exchange_strong(expected, this)) {
    VN_LOG(kLogInfo) << "Disabling OFT analysis as multiple adapters are used";
    analysis_disabled_ = true;
    analysis_running_ = false;
    analysis_.DropAnalyzeTimer();
    instance_.store(nullptr);
    return;
  }
  analysis_running_ = true;
  analysis_.StartTimers("OpenFileTableStatusPage::AnalyzePeriodically",
                        "OpenFileTableStatusPage::ResolveProcessNames");
}

void OpenFileTableStatusPage::Stop() {
  MutexLock lock(&mu_);
  if (analysis_disabled_) return;
  // A second stop is a programming error.
  VN_CHECK(analysis_running_) << "instance_ != nullptr";
  OpenFileTableStatusPage* self = this;
  instance_.compare_exchange_strong(self, nullptr);
  analysis_running_ = false;
  analysis_.CancelTimers();
}

void OpenFileTableStatusPage::StopTimer() {
  MutexLock lock(&mu_);
  if (analysis_disabled_) return;
  VN_CHECK(analysis_running_) << "instance_ != nullptr";
  analysis_.CancelAnalyzeTimer();
}

bool OpenFileTableStatusPage::analysis_disabled() {
  MutexLock lock(&mu_);
  return analysis_disabled_;
}

void OpenFileTableStatusPage::Analyze() {
  analysis_.Analyze(Clock::Get()->NowSteadyMillis());
}

std::string OpenFileTableStatusPage::GetCss() {
  return StatusServerPage::GetCss() + OpenFileRendering::ExtraCss();
}

PageFormat OpenFileTableStatusPage::GetFormat(const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

std::string OpenFileTableStatusPage::GenerateStatusPage(
    const std::string& sub_path) {
  // Never in the middle of an analysis run.
  MutexLock lock(analysis_.mutex());
  const int64_t now_realtime = Clock::Get()->NowRealtimeMillis();
  const int64_t now_steady = Clock::Get()->NowSteadyMillis();
  std::string body;
  if (instance_.load() != nullptr) body += rendering_.RenderLevels();
  return body + rendering_.RenderFiles(now_realtime, now_steady);
}

std::string OpenFileTableStatusPage::GenerateJson(const std::string& sub_path) {
  return rendering_.RenderJson();
}

}  // namespace varnelo
