/* Copyright the libvarnelo authors.
 *
 * Start-up and tear-down through the C interface on the test cluster, in
 * the multi-volume view: a second create is EISCONN, a destroyed adapter
 * answers ENOTCONN, and a new one starts on a fresh library context. The
 * multi-volume root is answered without any volume. */

#define _DEFAULT_SOURCE
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <varnelo/varnelo.h>

#include "capi_check.h"

static char registry[256];

static int start_adapter_with(const char* extra) {
  char a[] = "--no-statuspage-server";
  char b[] = "--no-metric-pushes";
  char c[64];
  snprintf(c, sizeof(c), "%s", extra != NULL ? extra : "");
  char* options[] = {a, b, c};
  return varnelo_create_adapter_with_options(registry, extra != NULL ? 3 : 2,
                                             options);
}

static int start_adapter(void) { return start_adapter_with(NULL); }

/* The multi-volume root lists ".", ".." (whose inode is 0) and the
 * volumes; positions count from 0, and the end leaves errno alone. */
static void check_root_listing(const char* volume) {
  varnelo_dh* dh = varnelo_opendir("/");
  CAPI_EXPECT(dh != NULL);
  if (dh == NULL) return;
  CAPI_EXPECT(varnelo_telldir(dh) == 0);
  const char* want[] = {".", "..", volume};
  for (int i = 0; i < 3; ++i) {
    struct dirent* entry = varnelo_readdir(dh);
    CAPI_EXPECT(entry != NULL);
    if (entry == NULL) break;
    CAPI_EXPECT(strcmp(entry->d_name, want[i]) == 0);
    CAPI_EXPECT(entry->d_off == i);
    CAPI_EXPECT(entry->d_type == DT_UNKNOWN);
    CAPI_EXPECT(entry->d_ino == (i == 1 ? 0u : 1u));
    CAPI_EXPECT(varnelo_telldir(dh) == (uint64_t)(i + 1));
  }
  errno = 4321;
  CAPI_EXPECT(varnelo_readdir(dh) == NULL);
  CAPI_EXPECT(errno == 4321);
  varnelo_seekdir(dh, 1);
  struct dirent* again = varnelo_readdir(dh);
  CAPI_EXPECT(again != NULL && strcmp(again->d_name, "..") == 0);
  struct capi_case close = {"closedir", CAPI_OUTCOME(varnelo_closedir(dh)), 0,
                            0};
  capi_check_case(&close);
  struct capi_case closed = {"readdir after closedir",
                             CAPI_OUTCOME(varnelo_readdir(dh) == NULL ? -1 : 0),
                             -1, EBADF};
  capi_check_case(&closed);
}

int main(void) {
  const char* r = getenv("VARNELO_TEST_REGISTRY");
  const char* volume = getenv("VARNELO_TEST_VOLUME");
  if (r == NULL || volume == NULL) {
    fprintf(stderr, "needs VARNELO_TEST_REGISTRY and VARNELO_TEST_VOLUME\n");
    return 2;
  }
  snprintf(registry, sizeof(registry), "%s", r);
  varnelo_set_process_name("capi-lifecycle");
  struct stat st;
  memset(&st, 0, sizeof(st));
  struct capi_case cases[] = {
      {"create", CAPI_OUTCOME(start_adapter()), 0, 0},
      {"create again", CAPI_OUTCOME(start_adapter()), -1, EISCONN},
      {"getattr of the multi-volume root",
       CAPI_OUTCOME(varnelo_getattr("/", &st)), 0, 0},
      {"getattr above the root", CAPI_OUTCOME(varnelo_getattr("/..", &st)), -1,
       EINVAL},
      {"mkdir of the multi-volume root", CAPI_OUTCOME(varnelo_mkdir("/", 0755)),
       -1, EIO},
      {"rename across volumes",
       CAPI_OUTCOME(varnelo_rename("/one/a", "/two/a")), -1, EXDEV},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
  CAPI_EXPECT(st.st_mode == 040777);
  CAPI_EXPECT(st.st_ino == 1);
  CAPI_EXPECT(st.st_nlink == 1);
  check_root_listing(volume);
  char value[8];
  struct capi_case root_xattrs[] = {
      {"getxattr on the multi-volume root",
       CAPI_OUTCOME(varnelo_getxattr("/", "user.a", value, sizeof(value))), -1,
       ENODATA},
      {"listxattr on the multi-volume root",
       CAPI_OUTCOME(varnelo_listxattr("/", value, sizeof(value))), -1, EIO},
      {"setxattr on the multi-volume root",
       CAPI_OUTCOME(varnelo_setxattr("/", "user.a", "v", 1, 0)), -1, EIO},
      {"removexattr on the multi-volume root",
       CAPI_OUTCOME(varnelo_removexattr("/", "user.a")), -1, EIO},
      {"getxattr empty name",
       CAPI_OUTCOME(varnelo_getxattr("/", "", value, sizeof(value))), -1,
       ERANGE},
      {"getxattr NULL name",
       CAPI_OUTCOME(varnelo_getxattr("/", NULL, value, sizeof(value))), -1,
       EFAULT},
      {"getxattr NULL buffer",
       CAPI_OUTCOME(varnelo_getxattr("/", "user.a", NULL, 8)), -1, EFAULT},
      {"setxattr bad flags",
       CAPI_OUTCOME(varnelo_setxattr("/", "user.a", "v", 1, 4)), -1, EINVAL},
  };
  capi_check_cases(root_xattrs, sizeof(root_xattrs) / sizeof(root_xattrs[0]));
  struct capi_case teardown[] = {
      {"destroy", CAPI_OUTCOME(varnelo_destroy_adapter()), 0, 0},
      {"getattr after destroy", CAPI_OUTCOME(varnelo_getattr("/", &st)), -1,
       ENOTCONN},
      {"destroy without adapter", CAPI_OUTCOME(varnelo_destroy_adapter()), 0,
       0},
      {"create after destroy", CAPI_OUTCOME(start_adapter()), 0, 0},
      {"getattr after re-create", CAPI_OUTCOME(varnelo_getattr("/", &st)), 0,
       0},
      {"destroy before disabling xattrs",
       CAPI_OUTCOME(varnelo_destroy_adapter()), 0, 0},
      {"create without xattrs",
       CAPI_OUTCOME(start_adapter_with("--disable-xattrs")), 0, 0},
      {"getxattr disabled",
       CAPI_OUTCOME(varnelo_getxattr("/", "user.a", value, sizeof(value))), -1,
       ENOSYS},
      {"listxattr disabled",
       CAPI_OUTCOME(varnelo_listxattr("/", value, sizeof(value))), -1, ENOSYS},
      {"setxattr disabled",
       CAPI_OUTCOME(varnelo_setxattr("/", "user.a", "v", 1, 0)), -1, ENOSYS},
      {"removexattr disabled", CAPI_OUTCOME(varnelo_removexattr("/", "user.a")),
       -1, ENOSYS},
  };
  capi_check_cases(teardown, sizeof(teardown) / sizeof(teardown[0]));
  /* Left running: the library's tear-down at exit stops it. */
  return capi_finish();
}
