// Copyright the libvarnelo authors.
//
// The one libcurl share handle of the process, through which every read
// from an external location shares cookies, the DNS cache, TLS sessions and
// connections, and the table of eight mutexes that guards what it shares:
// one mutex per libcurl lock-data kind, so that the kinds never wait for one
// another.
//
//   SetUpCurlShare();                       // before each transfer
//   curl_easy_setopt(easy, CURLOPT_SHARE, GetCurlShare());
//
// Thread-safety: libcurl calls the lock callbacks from every thread that
// runs a transfer on the share; a lock and its unlock come on the same
// thread. SetUpCurlShare may be called from any thread. The table and the
// handle are made while the library loads; the handle is never cleaned up
// (a static pointer keeps it reachable), the table goes at exit (its
// mutexes from the last to the first), after which no transfer may use the
// share.

#ifndef VARNELO_FILE_CURL_SHARE_LOCKS_H_
#define VARNELO_FILE_CURL_SHARE_LOCKS_H_

#include <curl/curl.h>

#include "threads/mutex.h"

namespace varnelo {

constexpr int kCurlShareLockCount = 8;

// The table, indexed by libcurl's lock-data number.
Mutex* GetCurlShareLocks();
// The process's share handle (null when libcurl could not make one).
CURLSH* GetCurlShare();

// libcurl's lock callback: locks element `data` of the table at `user`,
// exclusively whatever `access` asks for. A number outside the table is
// ignored: libcurl passes only its own kinds.
void CurlShareLock(CURL* handle, curl_lock_data data, curl_lock_access access,
                   void* user);
void CurlShareUnlock(CURL* handle, curl_lock_data data, void* user);

// Shares cookies, DNS cache, TLS sessions and connections through the
// table's callbacks. Runs before every transfer; the options are set by the
// first call only, as they never change and libcurl's share options may
// not be set from two threads at once.
void SetUpCurlShare();

}  // namespace varnelo

#endif  // VARNELO_FILE_CURL_SHARE_LOCKS_H_
