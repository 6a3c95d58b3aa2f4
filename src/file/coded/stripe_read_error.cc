// Copyright the libvarnelo authors.

#include "file/coded/stripe_read_error.h"

#include <cerrno>

#include "base/log.h"
#include "ec/ec_state_holder.h"

namespace varnelo {

StripeReadVerdict ClassifyStripeReadError(pbrpc::ErrorType error_type) {
  switch (error_type) {
    case pbrpc::OBJECT_CHECKSUM_MISMATCH:
    case pbrpc::UNGRACEFULLY_CLOSED:
    case pbrpc::INCONSISTENT_FILESIZE:
    case pbrpc::DEVICE_IO_ERROR:
      return StripeReadVerdict::kNeedsRebuild;
    case pbrpc::ENTITY_NOT_FOUND:
    case pbrpc::MAJORITY_INACCESSIBLE:
      return StripeReadVerdict::kLost;
    default:
      return StripeReadVerdict::kRetry;
  }
}

void HandleStripeReadError(EcStateHolder* state, const std::string& file_id,
                           int stripe, const ErrorResponseException& error) {
  const char* reason = "Read can be retried";
  switch (ClassifyStripeReadError(error.error_type())) {
    case StripeReadVerdict::kNeedsRebuild:
      state->MarkOutdated(stripe);
      reason = "Stripe needs to be rebuilt";
      break;
    case StripeReadVerdict::kLost:
      state->MarkLost(stripe);
      reason = "Stripe is lost and needs to be rebuilt";
      break;
    case StripeReadVerdict::kRetry:
      break;
  }
  VN_LOG(kLogInfo) << "Failed to read file " << file_id
                   << " with error: " << error.what() << ". " << reason;
}

void ThrowIfFileDeleted(const VarneloException& error,
                        const std::string& file_id) {
  const auto* posix = dynamic_cast<const PosixErrorException*>(&error);
  if (posix != nullptr && posix->posix_errno() == ENOENT) {
    throw PosixErrorException(ENOENT, "File " + file_id + " has been deleted");
  }
}

ErrorResponseException AsStripeReadError(const VarneloException& error) {
  if (const auto* response =
          dynamic_cast<const ErrorResponseException*>(&error)) {
    return *response;
  }
  return ErrorResponseException(pbrpc::NOT_IMPLEMENTED, error.what(),
                                pbrpc::POSIX_ERROR_NONE);
}

}  // namespace varnelo
