/* Copyright the libvarnelo authors.
 *
 * Start-up and tear-down through the C interface on the test cluster, in
 * the multi-volume view: a second create is EISCONN, a destroyed adapter
 * answers ENOTCONN, and a new one starts on a fresh library context. The
 * multi-volume root is answered without any volume. */

#define _DEFAULT_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <varnelo/varnelo.h>

#include "capi_check.h"

static char registry[256];

static int start_adapter(void) {
  char a[] = "--no-statuspage-server";
  char b[] = "--no-metric-pushes";
  char* options[] = {a, b};
  return varnelo_create_adapter_with_options(registry, 2, options);
}

int main(void) {
  const char* r = getenv("VARNELO_TEST_REGISTRY");
  if (r == NULL) {
    fprintf(stderr, "needs VARNELO_TEST_REGISTRY\n");
    return 2;
  }
  snprintf(registry, sizeof(registry), "%s", r);
  varnelo_set_process_name("capi-lifecycle");
  struct stat st;
  memset(&st, 0, sizeof(st));
  struct capi_case cases[] = {
      {"create", CAPI_OUTCOME(start_adapter()), 0, 0},
      {"create again", CAPI_OUTCOME(start_adapter()), -1, EISCONN},
      {"getattr of the multi-volume root", CAPI_OUTCOME(varnelo_getattr("/", &st)), 0, 0},
      {"getattr above the root", CAPI_OUTCOME(varnelo_getattr("/..", &st)), -1, EINVAL},
      {"mkdir of the multi-volume root", CAPI_OUTCOME(varnelo_mkdir("/", 0755)), -1, EINVAL},
      {"rename across volumes", CAPI_OUTCOME(varnelo_rename("/one/a", "/two/a")), -1, EXDEV},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
  CAPI_EXPECT(st.st_mode == 040777);
  CAPI_EXPECT(st.st_ino == 1);
  CAPI_EXPECT(st.st_nlink == 1);
  struct capi_case teardown[] = {
      {"destroy", CAPI_OUTCOME(varnelo_destroy_adapter()), 0, 0},
      {"getattr after destroy", CAPI_OUTCOME(varnelo_getattr("/", &st)), -1, ENOTCONN},
      {"destroy without adapter", CAPI_OUTCOME(varnelo_destroy_adapter()), 0, 0},
      {"create after destroy", CAPI_OUTCOME(start_adapter()), 0, 0},
      {"getattr after re-create", CAPI_OUTCOME(varnelo_getattr("/", &st)), 0, 0},
  };
  capi_check_cases(teardown, sizeof(teardown) / sizeof(teardown[0]));
  /* Left running: the library's tear-down at exit stops it. */
  return capi_finish();
}
