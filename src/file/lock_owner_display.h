// Copyright the libvarnelo authors.
//
// The form in which lock owners are shown to users (the lock listing of an
// open file's client attributes): a global owner id "<client>/<pid>:<owner>"
// becomes "lock: {client: <client>, owner: <owner>, pid: <pid>}".
//
// Thread-safety: a pure function.

#ifndef VARNELO_FILE_LOCK_OWNER_DISPLAY_H_
#define VARNELO_FILE_LOCK_OWNER_DISPLAY_H_

#include <string>

namespace varnelo {

// The owner is the text after the first ":", the client the text before
// it up to its first "/", the pid what follows that "/" ("NA" without
// one). A text without ":" is returned unchanged.
std::string FormatLockOwnerForDisplay(const std::string& owner_id);

}  // namespace varnelo

#endif  // VARNELO_FILE_LOCK_OWNER_DISPLAY_H_
