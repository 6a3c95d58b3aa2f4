// Copyright the libvarnelo authors.

#include "peer_state.h"

#include <exception>

namespace varnelo::cluster {

void PeerState::Register(uint32_t interface_id, uint32_t proc_id,
                         Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[{interface_id, proc_id}] = std::move(shared);
}

void PeerState::SetChunkLayoutFor(ChunkLayoutFor layout_for) {
  auto shared = std::make_shared<const ChunkLayoutFor>(std::move(layout_for));
  std::lock_guard<std::mutex> lock(mu_);
  layout_for_ = std::move(shared);
}

ChunkLayout PeerState::ChunkLayoutOf(std::string_view header,
                                     std::string_view message) const {
  std::shared_ptr<const ChunkLayoutFor> layout_for;
  {
    std::lock_guard<std::mutex> lock(mu_);
    layout_for = layout_for_;
  }
  return layout_for != nullptr && *layout_for ? (*layout_for)(header, message)
                                              : ChunkLayout();
}

std::shared_ptr<const Handler> PeerState::FindHandlerLocked(
    const Call& call, bool* interface_known) const {
  const auto it = handlers_.find({call.interface_id(), call.proc_id()});
  if (it != handlers_.end()) {
    return it->second;
  }
  const auto first = handlers_.lower_bound({call.interface_id(), 0});
  *interface_known =
      first != handlers_.end() && first->first.first == call.interface_id();
  return nullptr;
}

Reply PeerState::Dispatch(Call* call) {
  requests.fetch_add(1, std::memory_order_relaxed);
  call->signature = CheckSignature(
      call->header,
      [this](const std::string& id) -> std::optional<std::string> {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = access_keys_.find(id);
        if (it == access_keys_.end()) {
          return std::nullopt;
        }
        return it->second;
      });
  if (call->signature == SignatureCheck::kInvalid ||
      call->signature == SignatureCheck::kUnknownKey) {
    return Reply::Error(pbrpc::AUTH_FAILED,
                        std::string("request signature ") +
                            SignatureCheckName(call->signature));
  }
  // Script and handler in one look under mu_, as every request takes it.
  std::optional<Reply> scripted;
  bool interface_known = false;
  const std::shared_ptr<const Handler> handler =
      Route(*call, &scripted, &interface_known);
  if (!scripted.has_value()) {
    return RunHandler(handler.get(), interface_known, *call);
  }
  if (scripted->kind() != Reply::Kind::kPass) {
    return *std::move(scripted);
  }
  Reply reply = RunHandler(handler.get(), interface_known, *call);
  reply.WithDelay(reply.delay() + scripted->delay());
  return reply;
}

std::shared_ptr<const Handler> PeerState::Route(const Call& call,
                                                std::optional<Reply>* scripted,
                                                bool* interface_known) {
  std::lock_guard<std::mutex> lock(mu_);
  *scripted = TakeScriptedReplyLocked(call);
  return FindHandlerLocked(call, interface_known);
}

Reply PeerState::RunHandler(const Handler* handler, bool interface_known,
                            Call& call) const {
  if (handler == nullptr) {
    return interface_known
               ? Reply::Error(pbrpc::INVALID_PROC_ID, "no such procedure")
               : Reply::Error(pbrpc::INVALID_INTERFACE_ID, "no such interface");
  }
  try {
    return (*handler)(call);
  } catch (const std::exception& e) {
    return Reply::Error(pbrpc::INTERNAL_SERVER_ERROR, e.what());
  }
}

std::optional<Reply> PeerState::TakeScriptedReplyLocked(const Call& call) {
  const MethodKey key{call.interface_id(), call.proc_id()};
  ++method_requests_[key];
  const auto script = scripts_.find(key);
  if (script != scripts_.end() && !script->second.empty()) {
    Reply reply = std::move(script->second.front());
    script->second.pop_front();
    return reply;
  }
  const auto standing = standing_replies_.find(key);
  if (standing != standing_replies_.end()) {
    return standing->second;
  }
  return std::nullopt;
}

void PeerState::Script(uint32_t interface_id, uint32_t proc_id,
                       std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  std::deque<Reply>& queue = scripts_[{interface_id, proc_id}];
  for (Reply& reply : replies) {
    queue.push_back(std::move(reply));
  }
}

void PeerState::SetStandingReply(uint32_t interface_id, uint32_t proc_id,
                                 std::optional<Reply> reply) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reply.has_value()) {
    standing_replies_.insert_or_assign({interface_id, proc_id},
                                       *std::move(reply));
  } else {
    standing_replies_.erase({interface_id, proc_id});
  }
}

void PeerState::ClearScripts() {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.clear();
  standing_replies_.clear();
}

size_t PeerState::scripted_left(uint32_t interface_id, uint32_t proc_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = scripts_.find({interface_id, proc_id});
  return it == scripts_.end() ? 0 : it->second.size();
}

int64_t PeerState::requests_for(uint32_t interface_id, uint32_t proc_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = method_requests_.find({interface_id, proc_id});
  return it == method_requests_.end() ? 0 : it->second;
}

void PeerState::AddAccessKey(std::string key_id, std::string secret) {
  std::lock_guard<std::mutex> lock(mu_);
  access_keys_[std::move(key_id)] = std::move(secret);
}

void PeerState::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = faults;
}

Faults PeerState::faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

Faults PeerState::TakeFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  const Faults taken = faults_;
  if (faults_.count > 0 && --faults_.count == 0) {
    faults_ = Faults();
  }
  return taken;
}

void PeerState::SetKeepAliveInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mu_);
  keep_alive_interval_ = interval;
}

std::chrono::milliseconds PeerState::keep_alive_interval() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keep_alive_interval_;
}

uint64_t PeerState::AddConnection(
    std::weak_ptr<PeerConnectionBase> connection) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_connection_id_++;
  connections_[id] = std::move(connection);
  return id;
}

void PeerState::RemoveConnection(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(id);
}

std::vector<std::shared_ptr<PeerConnectionBase>> PeerState::Connections()
    const {
  std::vector<std::shared_ptr<PeerConnectionBase>> open;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, weak] : connections_) {
    if (auto connection = weak.lock()) {
      open.push_back(std::move(connection));
    }
  }
  return open;
}

size_t PeerState::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

bool PeerState::TryAddReceivingThread() {
  std::lock_guard<std::mutex> lock(mu_);
  if (receiving_threads_ >= kMaxReceivingThreads) {
    return false;
  }
  ++receiving_threads_;
  return true;
}

void PeerState::ReceivingThreadEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--receiving_threads_ == 0) {
    receiving_threads_ended_.notify_all();
  }
}

void PeerState::WaitForReceivingThreads() {
  std::unique_lock<std::mutex> lock(mu_);
  receiving_threads_ended_.wait(lock, [&] { return receiving_threads_ == 0; });
}

PeerStats PeerState::stats() const {
  PeerStats s;
  s.connections_accepted = connections_accepted.load();
  s.tls_handshakes_failed = tls_handshakes_failed.load();
  s.requests = requests.load();
  s.keep_alives_received = keep_alives_received.load();
  s.responses_sent = responses_sent.load();
  s.malformed_frames = malformed_frames.load();
  s.pings_answered = pings_answered.load();
  return s;
}

}  // namespace varnelo::cluster
