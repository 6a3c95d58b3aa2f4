// Copyright the libvarnelo authors.
//
// What a coded segment learns from a failed read of one of its stripes.
// A read that fails is never the end of the read: the caller reconstructs
// the bytes from the other stripes. The error only says whether the
// stripe itself is damaged (it becomes OUTDATED and needs a rebuild), gone
// (LOST), or merely did not answer this time (unchanged, tried again).
// The one exception is a file that was deleted (another client removed
// it while this one holds it open): the data service answers ENOENT, no
// other stripe holds the bytes either, and the read fails with ENOENT.
//
//   try { ... cache->Read(...) ... }
//   catch (const VarneloException& e) {
//     ThrowIfFileDeleted(e, file_id);
//     HandleStripeReadError(&state, file_id, stripe, AsStripeReadError(e));
//   }
//
// Thread-safety: the state holder locks itself; the functions keep no
// state.

#ifndef VARNELO_FILE_STRIPE_READ_ERROR_H_
#define VARNELO_FILE_STRIPE_READ_ERROR_H_

#include <string>

#include "base/error_response_exception.h"
#include "base/exceptions.h"

namespace varnelo {

class EcStateHolder;

// The verdicts, as logged.
enum class StripeReadVerdict {
  kNeedsRebuild,  // "Stripe needs to be rebuilt": OUTDATED
  kLost,          // "Stripe is lost and needs to be rebuilt": LOST
  kRetry,         // "Read can be retried": no change
};

// The verdict for an error type of a data service's answer.
StripeReadVerdict ClassifyStripeReadError(pbrpc::ErrorType error_type);

// Logs the failure at Info ("Failed to read file <file> with error: ...")
// and marks the stripe as the verdict says. `state` must be initialised.
void HandleStripeReadError(EcStateHolder* state, const std::string& file_id,
                           int stripe, const ErrorResponseException& error);

// Throws PosixErrorException ENOENT ("File <file_id> has been deleted")
// when `error` is a data service's ENOENT: the stripe's storage file was
// deleted with the file. Returns for any other error.
void ThrowIfFileDeleted(const VarneloException& error,
                        const std::string& file_id);

// The error of any failed stripe read as a data service's answer: an
// ErrorResponseException as it is, anything else (a POSIX error, a broken
// answer) as NOT_IMPLEMENTED with its text, which leaves the stripe as it
// is.
ErrorResponseException AsStripeReadError(const VarneloException& error);

}  // namespace varnelo

#endif  // VARNELO_FILE_STRIPE_READ_ERROR_H_
