// Copyright the libvarnelo authors.
//
// QueuePairStatusPage: "/verbs", the queue pairs of the RDMA clients,
// device by device, for every registered repository. Listed only on the
// internal landing page while RDMA devices are open.
//
// Thread-safety: every method may be called from any thread.

#ifndef VARNELO_RDMA_QUEUE_PAIR_STATUS_PAGE_H_
#define VARNELO_RDMA_QUEUE_PAIR_STATUS_PAGE_H_

#include <string>
#include <vector>

#include "base/status_server_page.h"
#include "base/thread_annotations.h"
#include "rdma/queue_pair_repository.h"
#include "threads/mutex.h"

namespace varnelo {

class QueuePairStatusPage : public StatusServerPage {
 public:
  static QueuePairStatusPage* Get();

  QueuePairStatusPage();
  ~QueuePairStatusPage() override;

  void RegisterRepository(QueuePairRepository* repository);
  void UnregisterRepository(QueuePairRepository* repository);

  std::string GenerateStatusPage(const std::string& sub_path) override;
  bool IsHidden() override;

 private:
  Mutex mutex_;
  std::vector<QueuePairRepository*> repositories_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_QUEUE_PAIR_STATUS_PAGE_H_
