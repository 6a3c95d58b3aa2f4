// Copyright the libvarnelo authors.

#include "metadata_service.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "control_words.h"
#include "file_capability.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "sqlite_db.h"

namespace varnelo::cluster {

// One served method: its ids, its schema name and how it answers.
struct MetadataService::Method {
  uint32_t interface_id;
  uint32_t proc_id;
  std::string_view name;
  std::function<Reply(MetadataNamespace*, const Caller&, const Call&)> run;
};

namespace {

// The methods whose successful answers are remembered by request id: those
// that change the namespace, a file's size or its truncate epoch.
bool IsMutating(std::string_view method) {
  static constexpr std::string_view kMutating[] = {
      "setAttr",
      "mkdir",
      "unlink",
      "rmdir",
      "symlink",
      "rename",
      "link",
      "createOrOpen",
      "setXattr",
      "setXattrs",
      "removeXattr",
      "setAcl",
      "createSpecialFile",
      "ftruncate",
      "update_file_size",
  };
  for (std::string_view name : kMutating) {
    if (name == method) return true;
  }
  return false;
}

using Run =
    std::function<Reply(MetadataNamespace*, const Caller&, const Call&)>;

// A method on the parsed request; a message that does not parse is
// answered INVALID_ARGUMENTS.
template <typename Request, typename F>
Run On(F f) {
  return [f](MetadataNamespace* ns, const Caller& caller,
             const Call& call) -> Reply {
    Request request;
    if (!request.ParseFromString(call.message)) {
      return Reply::Error(pbrpc::INVALID_ARGUMENTS,
                          "request message does not parse",
                          pbrpc::POSIX_ERROR_EINVAL);
    }
    return Reply::Success(f(ns, caller, request));
  };
}

}  // namespace

Volume MakeVolume(const std::string& name, const VolumeLayout& layout,
                  const std::vector<int64_t>& devices,
                  const std::string& uuid) {
  Volume volume;
  volume.name = name;
  volume.uuid = uuid.empty() ? "uuid-" + name : uuid;
  pbrpc::FileStorageDescriptor& storage = volume.storage;
  pbrpc::OnDiskFormat* format = storage.mutable_on_disk_format();
  format->set_block_size_bytes(layout.block_size);
  format->set_object_size_bytes(layout.object_size);
  format->set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
  if (layout.encrypted) {
    format->set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  }
  pbrpc::DistributionSchema* distribution = storage.mutable_distribution();
  distribution->set_data_stripe_count(layout.data_stripes);
  distribution->set_code_stripe_count(layout.code_stripes);
  if (layout.code_stripes > 0) {
    distribution->set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
    distribution->set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
  } else {
    distribution->set_coding_method(pbrpc::DistributionSchema::NONE);
  }
  storage.set_replication_factor(layout.replicas);
  pbrpc::Segment* shape = storage.mutable_file_layout()->add_segment();
  shape->set_length(layout.segment_length > 0
                        ? layout.segment_length
                        : 1024 * layout.object_size * layout.data_stripes);
  if (layout.encrypted) {
    // Every segment of every file is a copy of this shape.
    shape->mutable_encryption_key()->set_segment_key(std::string(16, 'k') +
                                                     std::string(16, 't'));
  }
  const int32_t stripes = layout.data_stripes + layout.code_stripes;
  for (int32_t i = 0; i < stripes; ++i) {
    pbrpc::ReplicaSet* stripe = shape->add_stripe();
    stripe->set_version(1);
    for (int32_t j = 0; j < layout.replicas; ++j) {
      stripe->add_device_id(
          devices[static_cast<size_t>(i * layout.replicas + j) %
                  devices.size()]);
    }
  }
  volume.configuration.mutable_io_policy();
  if (layout.mapping_policy.has_value()) {
    volume.configuration.mutable_security_configuration()
        ->set_user_and_group_mapping_policy(*layout.mapping_policy);
  }
  return volume;
}

bool ParseVolumeLayout(std::string_view text, VolumeLayout* layout) {
  *layout = VolumeLayout();
  bool first = true;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view()
                                           : text.substr(comma + 1);
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      return false;
    }
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    if (first && key == "replicated") {
      if (!ParseNumber(value, &layout->replicas) || layout->replicas < 1 ||
          layout->replicas > 16) {
        return false;
      }
    } else if (first && key == "striped") {
      if (!ParseNumber(value, &layout->data_stripes) ||
          layout->data_stripes < 1 || layout->data_stripes > 32) {
        return false;
      }
    } else if (first && key == "rs") {
      const size_t plus = value.find('+');
      if (plus == std::string_view::npos ||
          !ParseNumber(value.substr(0, plus), &layout->data_stripes) ||
          !ParseNumber(value.substr(plus + 1), &layout->code_stripes) ||
          layout->data_stripes < 1 || layout->code_stripes < 1 ||
          layout->data_stripes + layout->code_stripes > 32) {
        return false;
      }
    } else if (key == "object") {
      if (!ParseNumber(value, &layout->object_size) ||
          layout->object_size < 512 || layout->object_size > (64 << 20)) {
        return false;
      }
    } else if (key == "block") {
      if (!ParseNumber(value, &layout->block_size) ||
          layout->block_size < 512 || layout->block_size > (1 << 20)) {
        return false;
      }
    } else if (key == "encrypted") {
      if (value != "1") {
        return false;
      }
      layout->encrypted = true;
    } else if (key == "mapping") {
      pbrpc::VolumeSecurityConfiguration::MappingPolicy policy;
      if (!pbrpc::VolumeSecurityConfiguration::MappingPolicy_Parse(
              std::string(value), &policy)) {
        return false;
      }
      layout->mapping_policy = policy;
    } else if (key == "segment") {
      if (!ParseNumber(value, &layout->segment_length) ||
          layout->segment_length <= 0) {
        return false;
      }
    } else {
      return false;
    }
    first = false;
  }
  return layout->object_size % layout->block_size == 0 &&
         (!layout->encrypted || layout->block_size == 4096) &&
         (layout->segment_length == 0 ||
          layout->segment_length %
                  (layout->object_size * layout->data_stripes) ==
              0);
}

MetadataService::MetadataService(RpcPeer* peer, MetadataServiceOptions options)
    : peer_(peer),
      options_(std::move(options)),
      anchor_(std::make_shared<Anchor>()) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    namespace_ = std::make_unique<MetadataNamespace>(
        NamespaceOptions{options_.directory, options_.capability_key,
                         options_.capability_ttl_ms, options_.global_time_ms});
  }
  anchor_->service = this;
  using NS = MetadataNamespace;
  const uint32_t posix = kPosixFileInterfaceId;
  const uint32_t mrc = kMrcInterfaceId;
  static const auto* const methods = new std::vector<Method>{
      {posix, kSetAttrProc, "setAttr",
       On<pbrpc::SetAttrRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->SetAttr(c, r);
       })},
      {posix, kGetAttrProc, "getAttr",
       On<pbrpc::GetAttrRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->GetAttr(c, r);
       })},
      {posix, kReadlinkProc, "readlink",
       On<pbrpc::ReadlinkRequest>([](NS* ns, const Caller&, const auto& r) {
         return ns->Readlink(r);
       })},
      {posix, kMkdirProc, "mkdir",
       On<pbrpc::MkdirRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->Mkdir(c, r);
       })},
      {posix, kUnlinkProc, "unlink",
       On<pbrpc::UnlinkRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->Unlink(c, r);
       })},
      {posix, kRmdirProc, "rmdir",
       On<pbrpc::RmdirRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->Rmdir(c, r);
       })},
      {posix, kSymlinkProc, "symlink",
       On<pbrpc::SymlinkRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->Symlink(c, r);
       })},
      {posix, kRenameProc, "rename",
       On<pbrpc::RenameRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->Rename(c, r);
       })},
      {posix, kLinkProc, "link",
       On<pbrpc::LinkRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->Link(c, r);
       })},
      {posix, kCreateOrOpenProc, "createOrOpen",
       On<pbrpc::CreateOrOpenRequest>(
           [](NS* ns, const Caller& c, const auto& r) {
             return ns->CreateOrOpen(c, r);
           })},
      {posix, kReaddirProc, "readdir",
       On<pbrpc::ReaddirRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->Readdir(c, r);
       })},
      {posix, kSetXattrProc, "setXattr",
       On<pbrpc::SetXattrRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->SetXattr(c, r);
       })},
      {posix, kSetXattrsProc, "setXattrs",
       On<pbrpc::SetXattrsRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->SetXattrs(c, r);
       })},
      {posix, kGetXattrProc, "getXattr",
       On<pbrpc::GetXattrRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->GetXattr(c, r);
       })},
      {posix, kListXattrProc, "listXattr",
       On<pbrpc::ListXattrRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->ListXattr(c, r);
       })},
      {posix, kRemoveXattrProc, "removeXattr",
       On<pbrpc::RemoveXattrRequest>(
           [](NS* ns, const Caller& c, const auto& r) {
             return ns->RemoveXattr(c, r);
           })},
      {posix, kLookupEntryProc, "lookupEntry",
       On<pbrpc::LookupRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->Lookup(c, r);
       })},
      {posix, kForgetEntryProc, "forgetEntry",
       On<pbrpc::ForgetRequest>(
           [](NS* ns, const Caller&, const auto& r) { return ns->Forget(r); })},
      {posix, kAccessProc, "access",
       On<pbrpc::AccessRequest>([](NS* ns, const Caller& c, const auto& r) {
         ns->Access(c, r);
         return pbrpc::AccessResponse();
       })},
      {posix, kSetAclProc, "setAcl",
       On<pbrpc::SetAclRequest>([](NS* ns, const Caller& c, const auto& r) {
         ns->SetAcl(c, r);
         return pbrpc::SetAclResponse();
       })},
      {posix, kGetAclProc, "getAcl",
       On<pbrpc::GetAclRequest>([](NS* ns, const Caller& c, const auto& r) {
         return ns->GetAcl(c, r);
       })},
      {posix, kWhoAmIProc, "whoAmI",
       On<pbrpc::WhoAmIRequest>([](NS*, const Caller& c, const auto&) {
         pbrpc::WhoAmIResponse response;
         response.set_username(c.user);
         for (const std::string& group : c.groups) {
           response.add_group(group);
         }
         response.set_is_privileged(c.root());
         response.set_authenticationsource(
             pbrpc::WhoAmIResponse::TRUSTED_SERVICE);
         return response;
       })},
      {posix, kCreateSpecialFileProc, "createSpecialFile",
       On<pbrpc::CreateSpecialFileRequest>(
           [](NS* ns, const Caller& c, const auto& r) {
             return ns->CreateSpecialFile(c, r);
           })},
      {mrc, kFTruncateProc, "ftruncate",
       On<pbrpc::FTruncateRequest>([](NS* ns, const Caller&, const auto& r) {
         return ns->FTruncate(r);
       })},
      {mrc, kUpdateFileSizeProc, "update_file_size",
       On<pbrpc::UpdateFileSizeRequest>(
           [](NS* ns, const Caller&, const auto& r) {
             return ns->UpdateFileSize(r);
           })},
      {mrc, kGetOrCreateSegmentProc, "get_or_create_segment",
       On<pbrpc::GetOrCreateSegmentRequest>(
           [](NS* ns, const Caller&, const auto& r) {
             return ns->grants()->GetOrCreateSegment(r);
           })},
      {mrc, kRenewMultipleCredentialsProc, "renew_multiple_credentials",
       On<pbrpc::RenewMultipleCredentialsRequest>(
           [](NS* ns, const Caller&, const auto& r) {
             return ns->grants()->RenewMultipleCredentials(r);
           })},
      {mrc, kGetFileSizeAndTruncateEpochProc, "getFileSizeAndTruncateEpoch",
       On<pbrpc::GetFileSizeAndTruncateEpochRequest>(
           [](NS* ns, const Caller&, const auto& r) {
             return ns->grants()->GetFileSizeAndTruncateEpoch(r);
           })},
      {mrc, kRenewMultipleExternalUrlsProc, "renew_multiple_external_urls",
       On<pbrpc::RenewMultipleExternalUrlsRequest>(
           [](NS*, const Caller&, const auto& r) {
             // No file of the stand-in lives at an external location.
             pbrpc::RenewMultipleExternalUrlsResponse response;
             for (const auto& url : r.current_external_url()) {
               auto* renewed = response.add_external_url();
               renewed->set_global_file_id(url.global_file_id());
               renewed->set_permanent_error(pbrpc::INVALID_FILE_STATE);
             }
             return response;
           })},
      {kMrcManagementInterfaceId, kGetEffectiveVolumeConfigurationProcId,
       "getEffectiveVolumeConfiguration",
       On<mrc::GetEffectiveVolumeConfigurationRequest>([](NS* ns, const Caller&,
                                                          const auto& r) {
         const std::optional<Volume> volume = ns->FindVolume(r.volume_uuid());
         if (!volume.has_value()) {
           throw MetadataError(pbrpc::ENTITY_NOT_FOUND,
                               pbrpc::POSIX_ERROR_ENOENT,
                               "no volume " + r.volume_uuid());
         }
         mrc::GetEffectiveVolumeConfigurationResponse response;
         *response.mutable_configuration() = volume->configuration;
         return response;
       })},
  };
  for (const Method& method : *methods) {
    peer_->Register(method.interface_id, method.proc_id,
                    [anchor = anchor_, &method](Call& call) {
                      std::shared_lock<std::shared_mutex> lock(anchor->mu);
                      if (anchor->service == nullptr) {
                        return Reply::Error(pbrpc::INTERNAL_SERVER_ERROR,
                                            "the metadata service has gone");
                      }
                      return anchor->service->Handle(method, call);
                    });
  }
}

MetadataService::~MetadataService() {
  std::unique_lock<std::shared_mutex> lock(anchor_->mu);
  anchor_->service = nullptr;
}

void MetadataService::AddVolume(const Volume& volume, int32_t root_mode) {
  std::lock_guard<std::mutex> lock(mu_);
  namespace_->AddVolume(volume, root_mode);
}

int64_t MetadataService::TakeSnapshot(const std::string& volume,
                                      const std::string& name,
                                      const FreezeStorageFiles& freeze) {
  // The freeze runs under mu_: no request sees the volume between it and
  // the record.
  std::lock_guard<std::mutex> lock(mu_);
  return namespace_->TakeSnapshot(volume, name, freeze);
}

std::vector<Volume> MetadataService::volumes() {
  std::lock_guard<std::mutex> lock(mu_);
  return namespace_->Volumes();
}

bool MetadataService::CapabilityHolds(
    const pbrpc::FileAccessCapability& cap) const {
  return SignatureHolds(options_.capability_key, cap);
}

void MetadataService::Restart() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    namespace_.reset();
    namespace_ = std::make_unique<MetadataNamespace>(
        NamespaceOptions{options_.directory, options_.capability_key,
                         options_.capability_ttl_ms, options_.global_time_ms});
  }
  peer_->ResetConnections();
}

int64_t MetadataService::replayed_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return replayed_calls_;
}

int64_t MetadataService::calls(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

Reply MetadataService::Handle(const Method& method, Call& call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_[std::string(method.name)];
  }
  const std::optional<MetadataFault> fault = faults_.Take(method.name);
  if (fault.has_value()) {
    if (fault->drop_connection) {
      return Reply::Reset();
    }
    if (fault->silent) {
      return Reply::None();
    }
    if (fault->error.has_value()) {
      return std::move(
          Reply::Error(*fault->error,
                       "injected " + std::string(method.name) + " error",
                       fault->posix_errno)
              .WithDelay(fault->delay));
    }
  }
  Reply reply = Reply::None();
  {
    std::lock_guard<std::mutex> lock(mu_);
    reply = RunOrReplayUnmutexed(method, call);
  }
  if (fault.has_value()) {
    if (fault->drop_after_run) {
      return Reply::Reset();
    }
    reply.WithDelay(fault->delay);
  }
  return reply;
}

Reply MetadataService::RunOrReplayUnmutexed(const Method& method,
                                            const Call& call) {
  const bool mutating = IsMutating(method.name);
  const RequestKey key = RequestKeyOf(call);
  const auto now = std::chrono::steady_clock::now();
  if (mutating) {
    std::optional<Reply> earlier = answered_.Find(key, call.message, now);
    if (earlier.has_value()) {
      ++replayed_calls_;
      return std::move(*earlier);
    }
  }
  const Caller caller =
      CallerOf(call.header.request_header().delegation_credentials());
  try {
    Reply reply = method.run(namespace_.get(), caller, call);
    if (mutating) {
      answered_.Remember(key, call.message, reply, now);
    }
    return reply;
  } catch (const MetadataError& e) {
    return Reply::Error(e.type(), e.what(), e.posix_errno());
  } catch (const SqliteError& e) {
    return Reply::Error(pbrpc::INTERNAL_SERVER_ERROR, e.what(),
                        pbrpc::POSIX_ERROR_EIO);
  }
}

}  // namespace varnelo::cluster
