// Copyright the libvarnelo authors.

#include "net/connection_repository.h"

#include <algorithm>
#include <utility>

#include "base/exceptions.h"
#include "net/client_request.h"
#include "time/clock.h"

namespace varnelo::rpc {

namespace {

void RefuseUnencrypted(const ClientRequest& request) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(pbrpc::ACCESS_DENIED);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message("Target " + request.target_descriptor().ToString() +
                          " requires encryption-in-transit, but " +
                          " this client does not have a TLS setup. " +
                          "Provide at least a CA when starting this client.");
  request.callback()->OnFailure(error, /*run_inline=*/false,
                                /*from_server=*/false);
}

ClientStoppedException StoppedError() {
  return ClientStoppedException("The network client was stopped");
}

}  // namespace

ConnectionRepository::Link::Link(ConnectionRepository* repository)
    : repository_(repository) {}

void ConnectionRepository::Link::Resend(
    const std::shared_ptr<ClientRequest>& request) {
  ConnectionRepository* repository;
  {
    MutexLock lock(&mutex_);
    if (repository_ == nullptr) throw StoppedError();
    repository = repository_;
    ++resending_;
  }
  struct Done {
    Link* link;
    ~Done() {
      MutexLock lock(&link->mutex_);
      if (--link->resending_ == 0) link->idle_.NotifyAll();
    }
  } done{this};
  repository->sendRequest(request);
}

void ConnectionRepository::Link::Detach() {
  MutexLock lock(&mutex_);
  repository_ = nullptr;
  while (resending_ > 0) idle_.Wait(&lock);
}

ConnectionRepository::ConnectionRepository(
    int32_t linger_timeout_s, std::shared_ptr<TargetConnectionFactory> factory)
    : linger_timeout_s_(linger_timeout_s),
      pools_(DefaultStripeLockCount()),
      connection_factory_(std::move(factory)),
      link_(std::make_shared<Link>(this)) {}

ConnectionRepository::~ConnectionRepository() {
  stopped_ = true;
  link_->Detach();
  StopPools();
}

void ConnectionRepository::sendRequest(
    const std::shared_ptr<ClientRequest>& request) {
  const TargetDescriptor& target = request->target_descriptor();
  if (target.encrypt_traffic() && !connection_factory_->HasTlsSetup()) {
    RefuseUnencrypted(*request);
    return;
  }
  // A pool that retired after the lookup refuses the request; it is then
  // forgotten here (the periodic run may not have got to it yet) and the
  // next lookup makes a fresh one.
  for (;;) {
    std::shared_ptr<TargetConnectionPool> pool = FindOrCreatePool(target);
    if (pool->TrySendRequest(request)) return;
    ErasePool(pool);
  }
}

std::shared_ptr<TargetConnectionPool>
ConnectionRepository::GetTargetConnectionPool(const TargetDescriptor& target) {
  return FindOrCreatePool(target);
}

std::shared_ptr<TargetConnectionPool> ConnectionRepository::FindOrCreatePool(
    const TargetDescriptor& target) {
  if (stopped_.load()) throw StoppedError();
  std::weak_ptr<Link> link = link_;
  TargetConnectionPool::ResendFunction resend =
      [link](const std::shared_ptr<ClientRequest>& request) {
        std::shared_ptr<Link> alive = link.lock();
        if (alive == nullptr) throw StoppedError();
        alive->Resend(request);
      };
  std::shared_ptr<TargetConnectionPool> pool;
  pools_.CreateAndOrUpdateWithShared(target, nullptr, &pool, target,
                                     connection_factory_, std::move(resend));
  return pool;
}

void ConnectionRepository::ErasePool(
    const std::shared_ptr<TargetConnectionPool>& pool) {
  pools_.UpdateAndMaybeErase(
      pool->descriptor(),
      [&pool](std::shared_ptr<TargetConnectionPool>* entry) {
        return entry->get() == pool.get();
      });
}

std::vector<std::shared_ptr<TargetConnectionPool>>
ConnectionRepository::SnapshotPools() {
  std::vector<std::shared_ptr<TargetConnectionPool>> pools;
  pools_.Iterate([&pools](std::shared_ptr<TargetConnectionPool>* pool,
                          const TargetDescriptor&) { pools.push_back(*pool); });
  return pools;
}

void ConnectionRepository::RunPeriodicChecks() {
  const int64_t cutoff = Clock::Get()->SteadyCoarseNanos() -
                         int64_t{linger_timeout_s_} * kNanosPerSecond;
  // The connections' checks may fail requests, whose callbacks may send
  // again: they run with no lock of the map or of a pool held.
  for (const auto& pool : SnapshotPools()) pool->CheckConnections(cutoff);

  std::vector<std::shared_ptr<TargetConnection>> released;
  pools_.IterateAndMaybeErase(
      [&released](std::shared_ptr<TargetConnectionPool>* pool,
                  const TargetDescriptor&) {
        return (*pool)->RemoveClosedConnections(&released);
      });
  // `released` destroys the dropped connections here, without locks.
}

void ConnectionRepository::Stop() {
  stopped_ = true;
  StopPools();
}

void ConnectionRepository::StopPools() {
  // Each pool waits for its connections' closes without the map's locks.
  for (const auto& pool : SnapshotPools()) pool->Stop();
}

bool ConnectionRepository::MaybeCancelRequest(
    uint32_t call_id, const std::string& received_on,
    const std::string& received_on_debug, const std::string& response) {
  for (const auto& pool : SnapshotPools()) {
    if (pool->MaybeCancelRequest(call_id, received_on, received_on_debug,
                                 response)) {
      return true;
    }
  }
  return false;
}

}  // namespace varnelo::rpc
