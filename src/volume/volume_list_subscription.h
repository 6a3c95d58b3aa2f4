// Copyright the libvarnelo authors.
//
// VolumeListSubscription: the registry's current list of volumes of one
// tenant domain (UUID -> mapping). By default a stream
// (dir::VolumeRegistry::streamVolumeMappings) delivers the whole list and
// then every change; when streaming is off (force polling, the feature
// flag "streaming_volume_list" off) or the registry does not know the
// stream (INVALID_PROC_ID), the list is polled with getVolumeList once a
// reader finds it older than "volume_list_ttl_s" allows: asynchronously
// while it is aging (older than the TTL - 5 s), synchronously once it has
// expired. Every change goes to the named callbacks.
//
//   auto list = std::make_shared<VolumeListSubscription>(uuid, tenant,
//                                                        registry, false);
//   list->RegisterCallback("name", [](const VolumeListSubscription::VolumeMap&)
//   {...}); list->Start(); list->MaybeRefresh();  // the first list is there
//   (or thrown)
//
// A stream that has not delivered its first list within
// initial_response_timeout_ms, or that failed and waits for its
// resubscription, is served by a poll meanwhile.
//
// Thread-safety: list_mutex_ guards the volume map, the callbacks and the
// polling state; the template's own mutex guards the stream. They are
// never held at once by this class. Callbacks run under list_mutex_ on the
// thread that changed the list (a caller of RegisterCallback or
// MaybeRefresh, or an RPC completion thread) and must not call back into
// the subscription. An exception a callback throws on a completion thread
// is logged; the callback's own state is its business.

#ifndef VARNELO_VOLUME_VOLUME_LIST_SUBSCRIPTION_H_
#define VARNELO_VOLUME_VOLUME_LIST_SUBSCRIPTION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "volume/subscription.h"

namespace varnelo {

namespace dir {
class VolumeRegistry;
}  // namespace dir

class VolumeListSubscription
    : public Subscription<dir::StreamVolumeMappingsRequest,
                          dir::StreamVolumeMappingsResponse> {
 public:
  using VolumeMap = std::unordered_map<std::string, dir::VolumeNameMapping>;
  using Callback = std::function<void(const VolumeMap&)>;

  static constexpr int64_t kDefaultInitialResponseTimeoutMs = 30000;
  // A polled list is refreshed in the background this long before it
  // expires.
  static constexpr int64_t kRefreshAheadSeconds = 5;

  // `registry` outlives the subscription. Sends nothing.
  VolumeListSubscription(std::string client_uuid, std::string tenant_domain,
                         dir::VolumeRegistry* registry, bool force_polling);
  // Ends the stream at the registry and waits for every completion.
  ~VolumeListSubscription() override;

  // Starts streaming once; does nothing when polling.
  void Start() EXCLUDES(list_mutex_);
  // Calls `callback` at once with the current map. A name registered
  // twice is an internal error.
  void RegisterCallback(std::string_view name, Callback callback)
      EXCLUDES(list_mutex_);
  void UnregisterCallback(std::string_view name) EXCLUDES(list_mutex_);
  bool NeedsRefresh() EXCLUDES(list_mutex_);
  // The next MaybeRefresh polls synchronously.
  void Invalidate() EXCLUDES(list_mutex_);
  // Makes the list current as described above; a failed synchronous poll
  // throws the RPC's exception.
  void MaybeRefresh() EXCLUDES(list_mutex_);
  std::vector<dir::VolumeNameMapping> GetVolumeMappings() EXCLUDES(list_mutex_);

  bool polling() EXCLUDES(list_mutex_);
  const std::string& tenant_domain() const { return tenant_domain_; }
  void set_initial_response_timeout_ms(int64_t ms) {
    initial_response_timeout_ms_ = ms;
  }

  // "volumeList#<tenant>#<client uuid>#<0..8192>".
  static std::string MakeStreamId(const std::string& client_uuid,
                                  const std::string& tenant_domain);

 protected:
  void SendSubscriptionRequest(const dir::StreamVolumeMappingsRequest& request,
                               RpcControl* control) override;
  void HandleResponse(const dir::StreamVolumeMappingsResponse& response,
                      bool initial) override EXCLUDES(list_mutex_);

 private:
  struct PollCall;

  // Holds list_mutex_ for its whole run.
  void RefreshCache() EXCLUDES(list_mutex_);
  void ReplaceVolumeListUnmutexed(const dir::GetVolumeListResponse& response)
      REQUIRES(list_mutex_);
  void RefreshCacheHandleResponse(PollCall* call) EXCLUDES(list_mutex_);
  // With `catch_errors`, an exception of a callback is logged.
  void CallCallbacksUnmutexed(bool catch_errors) REQUIRES(list_mutex_);
  bool IsDueUnmutexed(int64_t margin_s) REQUIRES(list_mutex_);

  const std::string client_uuid_;
  const std::string tenant_domain_;
  dir::VolumeRegistry* const registry_;
  int64_t initial_response_timeout_ms_ = kDefaultInitialResponseTimeoutMs;

  Mutex list_mutex_;
  bool polling_ GUARDED_BY(list_mutex_);
  bool started_ GUARDED_BY(list_mutex_) = false;
  bool poll_in_flight_ GUARDED_BY(list_mutex_) = false;
  // Coarse monotonic seconds of the last poll; 0: poll synchronously.
  int64_t last_refresh_s_ GUARDED_BY(list_mutex_) = 0;
  VolumeMap volumes_ GUARDED_BY(list_mutex_);
  std::map<std::string, Callback, std::less<>> callbacks_
      GUARDED_BY(list_mutex_);
  // Asynchronous polls whose completion has not run to its end.
  ReferenceCount refresh_in_flight_;
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_VOLUME_LIST_SUBSCRIPTION_H_
