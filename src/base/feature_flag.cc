// Copyright the libvarnelo authors.

#include "base/feature_flag.h"

#include <cstring>
#include <unordered_map>

#include "base/log.h"
#include "base/no_destructor.h"

namespace varnelo {

namespace {

using FeatureRegistry = std::unordered_map<std::string, FeatureFlag*>;

FeatureRegistry* GetRegistry() {
  // Never destroyed: flags may be read while other units are torn down.
  static NoDestructor<FeatureRegistry> registry;
  return registry.get();
}

FeatureFlag* Find(const std::string& name) {
  FeatureRegistry* registry = GetRegistry();
  auto it = registry->find(name);
  return it == registry->end() ? nullptr : it->second;
}

}  // namespace

FeatureFlag::FeatureFlag(const char* name, bool enabled_by_default)
    : name_(name), enabled_(enabled_by_default) {
  FeatureRegistry* registry = GetRegistry();
  const std::string& flag_name = name_;
  VN_CHECK(registry->find(flag_name) == registry->end())
      << "Feature name " << flag_name << " already taken";
  VN_CHECK(registry->find(std::string(kDisableFeaturePrefix) + flag_name) ==
           registry->end())
      << "Feature name " << flag_name << " cannot be taken";
  if (flag_name.starts_with(kDisableFeaturePrefix)) {
    VN_CHECK(registry->find(flag_name.substr(strlen(kDisableFeaturePrefix))) ==
             registry->end())
        << "Feature name " << flag_name << " cannot be taken";
  }
  const bool inserted = registry->emplace(flag_name, this).second;
  VN_CHECK(inserted) << "Feature already registered";
}

void FeatureFlag::Enable() {
  VN_LOG(kLogInfo) << "Feature " << name_ << " enabled.";
  enabled_.store(true, std::memory_order_relaxed);
}

void FeatureFlag::Disable() {
  VN_LOG(kLogInfo) << "Feature " << name_ << " disabled.";
  enabled_.store(false, std::memory_order_relaxed);
}

bool FeatureFlag::ApplyByName(const std::string& text) {
  if (FeatureFlag* flag = Find(text)) {
    flag->Enable();
    return true;
  }
  if (text.starts_with(kDisableFeaturePrefix)) {
    if (FeatureFlag* flag = Find(text.substr(strlen(kDisableFeaturePrefix)))) {
      flag->Disable();
      return true;
    }
  }
  return false;
}

bool FeatureFlag::DisableByName(const std::string& name) {
  FeatureFlag* flag = Find(name);
  if (flag == nullptr) return false;
  flag->Disable();
  return true;
}

void FeatureFlag::EnableAll() {
  for (const auto& [name, flag] : *GetRegistry()) flag->Enable();
}

bool FeatureFlag::IsFeatureEnabled(const std::string& name) {
  FeatureFlag* flag = Find(name);
  return flag != nullptr && flag->IsEnabled();
}

std::vector<std::string> FeatureFlag::GetFeatureNames() {
  std::vector<std::string> names;
  for (const auto& [name, flag] : *GetRegistry()) names.push_back(name);
  return names;
}

std::vector<std::string> FeatureFlag::GetEnabledFeatures() {
  std::vector<std::string> names;
  for (const auto& [name, flag] : *GetRegistry()) {
    if (flag->IsEnabled()) names.push_back(name);
  }
  return names;
}

}  // namespace varnelo
