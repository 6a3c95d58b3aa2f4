// Copyright the libvarnelo authors.
//
// The landing page against metrics that go away while it renders.

#include "util/status/http_landing_page.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/scalar_metrics.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

// A metric the landing page shows that tells when the page starts reading
// it and then reads slowly, so that its owner can destroy it meanwhile.
class SlowKernelVersion : public StringMetric {
 public:
  explicit SlowKernelVersion(std::promise<void>* reading)
      : StringMetric("/client/kernel_version", "Kernel version"),
        reading_(reading) {
    Set("6.1-test");
  }

  std::vector<std::pair<std::string, std::string>> ToKeyValue() override {
    reading_->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Qualified: only the base's state is read once destruction may have
    // begun.
    return StringMetric::ToKeyValue();
  }

 private:
  std::promise<void>* const reading_;
};

TEST(HttpLandingPageConcurrentTest, MetricDestroyedDuringRenderIsReadSafely) {
  std::promise<void> reading;
  std::future<void> read_started = reading.get_future();
  auto* metric = new SlowKernelVersion(&reading);
  std::thread owner([&read_started, metric] {
    read_started.wait();
    delete metric;
  });
  StatusServer status;
  HttpLandingPage page(&status, "/", "", false);
  const std::string html = page.GenerateStatusPage("");
  owner.join();
  EXPECT_NE(std::string::npos,
            html.find("<td>Kernel version</td><td>6.1-test </td>"))
      << html;
}

}  // namespace
}  // namespace varnelo
