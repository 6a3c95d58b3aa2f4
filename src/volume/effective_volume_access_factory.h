// Copyright the libvarnelo authors.
//
// EffectiveVolumeAccessFactory: turns an absolute path of the path-based
// adapter into an EffectiveVolumeAccess. With a configured volume, paths
// are relative to it (its root access is resolved once and reused); with
// several volumes, the first component names the volume; multi-tenant
// paths are resolved from the multi-volume root.
//
//   EffectiveVolumeAccessFactory factory(client, /*multi_volume=*/true, false);
//   EffectiveVolumeAccess access = factory.Create("/vol/a/b", false, true);
//   auto [parent, name] =
//   EffectiveVolumeAccessFactory::SplitPathFileName("/a/b");
//
// Paths come from applications: one that is not absolute is refused with
// PosixErrorException EINVAL rather than ending the process.
//
// Thread-safety: Create may be called from any thread at once.
// single_volume_mutex_ guards the stored root access of the configured
// volume.

#ifndef VARNELO_VOLUME_EFFECTIVE_VOLUME_ACCESS_FACTORY_H_
#define VARNELO_VOLUME_EFFECTIVE_VOLUME_ACCESS_FACTORY_H_

#include <memory>
#include <string>
#include <utility>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "volume/effective_volume_access.h"

namespace varnelo {

struct LookupResult;

class ClientImplementation;
class OperationContext;

// "/" always; in multi-tenant mode also a single component such as "/x".
bool IsVolumeRootPath(const std::string& path, bool multi_tenant);

class EffectiveVolumeAccessFactory {
 public:
  EffectiveVolumeAccessFactory(std::shared_ptr<ClientImplementation> client,
                               bool multi_volume, bool multi_tenant);

  // For the calling thread's operation context. With `open_if_required`
  // the volume is opened when needed and an unresolved volume is an error
  // (VarneloException "Open<path> has failed").
  EffectiveVolumeAccess Create(const std::string& path,
                               bool allow_multi_volume_root,
                               bool open_if_required);
  EffectiveVolumeAccess Create(const std::string& path,
                               bool allow_multi_volume_root,
                               bool open_if_required,
                               OperationContext* context);

  // "/vol/a/b" -> ("vol", "a/b"); "/" -> ("", "").
  static std::pair<std::string, std::string> SplitVolumeNamePath(
      const std::string& path);
  // "/a/b" and "/a/b/" -> ("/a", "b"); "/a" -> ("", "a"); "/" -> ("", "").
  static std::pair<std::string, std::string> SplitPathFileName(
      const std::string& path);

 private:
  EffectiveVolumeAccess Lookup(const std::string& path, bool open_if_required);
  // Continues the resolution in the root of the volume a lookup handed
  // over to (opened when needed; its root attributes are read once).
  void EnterVolume(const LookupResult& result, EffectiveVolumeAccess* access);
  std::pair<EffectiveVolumeAccess, std::string> InitialOpenVolume(
      const std::string& path, bool force_volume_open)
      EXCLUDES(single_volume_mutex_);

  const std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_;
  const bool multi_tenant_;
  Mutex single_volume_mutex_;
  EffectiveVolumeAccess single_volume_access_ GUARDED_BY(single_volume_mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_EFFECTIVE_VOLUME_ACCESS_FACTORY_H_
