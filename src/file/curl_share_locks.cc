// Copyright the libvarnelo authors.

#include "file/curl_share_locks.h"

#include <mutex>

#include "base/thread_annotations.h"

namespace varnelo {

namespace {

// Built while the library loads. The compiler registers the array's
// destruction with the at-exit routines right after building it, before
// the share handle below exists; at exit it destroys the elements from
// the last to the first.
Mutex curl_share_locks[kCurlShareLockCount];

// Never cleaned up: a transfer on a thread that outlives the end of main
// may still hold it, and the process's end gives its memory back. This
// static pointer keeps it and its caches reachable, so the leak checker
// does not count it.
CURLSH* const curl_share = curl_share_init();

std::once_flag curl_share_set_up;

Mutex* Element(curl_lock_data data, void* user) {
  const int index = static_cast<int>(data);
  if (user == nullptr || index < 0 || index >= kCurlShareLockCount) {
    return nullptr;
  }
  return &static_cast<Mutex*>(user)[index];
}

}  // namespace

Mutex* GetCurlShareLocks() { return curl_share_locks; }

CURLSH* GetCurlShare() { return curl_share; }

// The lock is held across the callback's return, until libcurl calls the
// unlock callback: beyond what the analysis can follow.
void CurlShareLock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) NO_THREAD_SAFETY_ANALYSIS {
  Mutex* mutex = Element(data, user);
  if (mutex != nullptr) mutex->Lock();
}

void CurlShareUnlock(CURL*, curl_lock_data data,
                     void* user) NO_THREAD_SAFETY_ANALYSIS {
  Mutex* mutex = Element(data, user);
  if (mutex != nullptr) mutex->Unlock();
}

void SetUpCurlShare() {
  if (curl_share == nullptr) return;
  // libcurl's share options are plain writes into the handle: two reads
  // setting them at once would race. They never change, so the first
  // call sets them and the others wait for it.
  std::call_once(curl_share_set_up, [] {
    curl_share_setopt(curl_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(curl_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(curl_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(curl_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(curl_share, CURLSHOPT_LOCKFUNC, CurlShareLock);
    curl_share_setopt(curl_share, CURLSHOPT_UNLOCKFUNC, CurlShareUnlock);
    curl_share_setopt(curl_share, CURLSHOPT_USERDATA, &curl_share_locks[0]);
  });
}

}  // namespace varnelo
