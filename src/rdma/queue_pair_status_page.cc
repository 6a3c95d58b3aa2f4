// Copyright the libvarnelo authors.

#include "rdma/queue_pair_status_page.h"

#include <algorithm>

#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "rdma/verbs_contexts.h"

namespace varnelo {

QueuePairStatusPage* QueuePairStatusPage::Get() {
  static NoDestructor<QueuePairStatusPage> page;
  return page.get();
}

QueuePairStatusPage::QueuePairStatusPage()
    : StatusServerPage("/verbs", "RDMA Queue Pairs") {}

QueuePairStatusPage::~QueuePairStatusPage() = default;

void QueuePairStatusPage::RegisterRepository(QueuePairRepository* repository) {
  MutexLock lock(&mutex_);
  repositories_.push_back(repository);
}

void QueuePairStatusPage::UnregisterRepository(
    QueuePairRepository* repository) {
  MutexLock lock(&mutex_);
  auto found =
      std::find(repositories_.begin(), repositories_.end(), repository);
  if (found != repositories_.end()) repositories_.erase(found);
}

bool QueuePairStatusPage::IsHidden() { return VerbsContexts::Get() != nullptr; }

std::string QueuePairStatusPage::GenerateStatusPage(
    const std::string& /*sub_path*/) {
  std::vector<QueuePairRepository*> repositories;
  {
    MutexLock lock(&mutex_);
    repositories = repositories_;
  }
  if (repositories.empty()) return "No RDMA RPC client registered";
  VerbsContexts* contexts = VerbsContexts::Get();
  VN_CHECK(contexts != nullptr);
  std::string body;
  for (QueuePairRepository* repository : repositories) {
    for (int id = 0; id < contexts->count(); ++id) {
      body +=
          "<h3>" + HtmlEscape(contexts->GetContext(id)->ToString()) + "</h3>\n";
      body += "\n<p>\n<table class=\"mainTable\">\n";
      repository->IterateOverQueuePairs(
          id,
          [&](const std::shared_ptr<QueuePair>& queue_pair, uint32_t number) {
            // Descriptions hold "<-" and peer names: text, never markup.
            body += "<tr class=\"mainTable\"><td>" + std::to_string(number) +
                    "</td><td>" + HtmlEscape(queue_pair->ToString()) +
                    "</td></tr>";
          });
      body += "</table>\n";
    }
  }
  return body;
}

}  // namespace varnelo
