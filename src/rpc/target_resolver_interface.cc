// Copyright the libvarnelo authors.

#include "rpc/target_resolver_interface.h"

namespace varnelo {

std::string_view TargetScheme(std::string_view target) {
  return target.substr(0, target.find(':'));
}

const char* ResolveTargetResultName(ResolveTargetResult result) {
  switch (result) {
    case ResolveTargetResult::RESOLVED:
      return "RESOLVED";
    case ResolveTargetResult::NO_ENTITY:
      return "NO_ENTITY";
  }
  return "UNKNOWN";
}

}  // namespace varnelo
