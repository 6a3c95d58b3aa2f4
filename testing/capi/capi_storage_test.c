/* Copyright the libvarnelo authors.
 *
 * The storage queries through the C interface on the test cluster: object
 * size, number of storage files and changed objects of files on a
 * volume of one replica (objects of 128 KiB) and on a coded volume (two
 * data stripes and one coding stripe of 64 KiB objects). Every case
 * compares the exact return value and errno. */

#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <varnelo/varnelo.h>

#include "capi_check.h"

enum { kCodedObject = 65536, kReplicatedObject = 131072 };

static char registry[256];
static char replicated_root[300];
static char coded_root[300];

static const char* under(const char* root, const char* rest) {
  static char buffers[8][PATH_MAX];
  static int next;
  char* buffer = buffers[next++ % 8];
  snprintf(buffer, PATH_MAX, "%s%s", root, rest);
  return buffer;
}

static int start_adapter(void) {
  char a[] = "--no-statuspage-server";
  char b[] = "--no-metric-pushes";
  char* options[] = {a, b};
  return varnelo_create_adapter_with_options(registry, 2, options);
}

/* A file of `size` bytes, written whole and closed, opened again for
 * reading. */
static varnelo_fh* make_file(const char* path, size_t size) {
  char* data = malloc(size);
  if (data == NULL) return NULL;
  for (size_t i = 0; i < size; ++i) data[i] = (char)(i * 13);
  varnelo_fh* fh = varnelo_create(path, 0644);
  CAPI_EXPECT(fh != NULL);
  if (fh != NULL) {
    CAPI_EXPECT(varnelo_write(fh, data, 0, size, false) == (ssize_t)size);
    CAPI_EXPECT(varnelo_close(fh) == 0);
  }
  free(data);
  return varnelo_open(path, O_RDONLY, 0);
}

static void check_object_sizes_and_storage_files(void) {
  varnelo_fh* replicated = make_file(under(replicated_root, "/r"), 10);
  varnelo_fh* coded = make_file(under(coded_root, "/c"), 3 * kCodedObject);
  CAPI_EXPECT(replicated != NULL && coded != NULL);
  if (replicated == NULL || coded == NULL) return;
  struct capi_case cases[] = {
      {"object size, one replica",
       CAPI_OUTCOME(varnelo_get_object_size(replicated)), kReplicatedObject, 0},
      {"object size, coded", CAPI_OUTCOME(varnelo_get_object_size(coded)),
       kCodedObject, 0},
      {"storage files, one replica",
       CAPI_OUTCOME(varnelo_get_number_of_storage_files(replicated)), 1, 0},
      {"storage files, coded",
       CAPI_OUTCOME(varnelo_get_number_of_storage_files(coded)), 3, 0},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
  CAPI_EXPECT(varnelo_close(replicated) == 0);
  CAPI_EXPECT(varnelo_close(coded) == 0);
}

static void check_changed_objects(void) {
  /* Two whole rows: objects 0 and 2 on the first data stripe, 1 and 3 on
   * the second. */
  varnelo_fh* fh = make_file(under(coded_root, "/changed"), 4 * kCodedObject);
  CAPI_EXPECT(fh != NULL);
  if (fh == NULL) return;
  uint64_t versions[3] = {0, 0, 0};
  uint64_t since[3] = {0, 0, 0};
  char bitmap[2] = {0, 0};
  /* All four changed since version 0. */
  struct capi_case all = {"changed since version 0",
                          CAPI_OUTCOME(varnelo_get_changed_objects(
                              fh, versions, since, 3, bitmap, 2)),
                          3, 0};
  capi_check_case(&all);
  struct capi_case bits[] = {
      {"changed objects 0 to 3", CAPI_OUTCOME((unsigned char)bitmap[0]), 0x0f,
       0},
      {"nothing behind them", CAPI_OUTCOME((unsigned char)bitmap[1]), 0, 0},
  };
  capi_check_cases(bits, sizeof(bits) / sizeof(bits[0]));
  CAPI_EXPECT(versions[0] > 0 && versions[1] > 0);

  /* Since the versions just read, nothing changed. */
  uint64_t later[3];
  memcpy(since, versions, sizeof(since));
  memset(bitmap, 0, sizeof(bitmap));
  struct capi_case none = {
      "changed since the last versions",
      CAPI_OUTCOME(varnelo_get_changed_objects(fh, later, since, 3, bitmap, 2)),
      3, 0};
  capi_check_case(&none);
  struct capi_case no_bits = {"no changed object",
                              CAPI_OUTCOME((unsigned char)bitmap[0]), 0, 0};
  capi_check_case(&no_bits);

  uint64_t zero[3] = {0, 0, 0};
  char small[1] = {0};
  struct capi_case refusals[] = {
      {"fewer entries than stripes",
       CAPI_OUTCOME(
           varnelo_get_changed_objects(fh, versions, zero, 1, bitmap, 2)),
       -1, EIO},
      {"no bitmap for a changed object",
       CAPI_OUTCOME(
           varnelo_get_changed_objects(fh, versions, zero, 3, small, 0)),
       -1, EINVAL},
      {"negative count",
       CAPI_OUTCOME(
           varnelo_get_changed_objects(fh, versions, zero, -1, bitmap, 2)),
       -1, EINVAL},
      {"negative bitmap size",
       CAPI_OUTCOME(
           varnelo_get_changed_objects(fh, versions, zero, 3, bitmap, -2)),
       -1, EINVAL},
      {"entries without arrays",
       CAPI_OUTCOME(varnelo_get_changed_objects(fh, NULL, NULL, 3, bitmap, 2)),
       -1, EFAULT},
      {"bitmap size without bitmap",
       CAPI_OUTCOME(
           varnelo_get_changed_objects(fh, versions, zero, 3, NULL, 2)),
       -1, EFAULT},
  };
  capi_check_cases(refusals, sizeof(refusals) / sizeof(refusals[0]));
  CAPI_EXPECT(small[0] == 0);
  CAPI_EXPECT(varnelo_close(fh) == 0);
}

int main(void) {
  const char* r = getenv("VARNELO_TEST_REGISTRY");
  const char* v = getenv("VARNELO_TEST_VOLUME");
  const char* c = getenv("VARNELO_TEST_CODED_VOLUME");
  if (r == NULL || v == NULL || c == NULL) {
    fprintf(stderr,
            "needs VARNELO_TEST_REGISTRY, VARNELO_TEST_VOLUME and "
            "VARNELO_TEST_CODED_VOLUME\n");
    return 2;
  }
  snprintf(registry, sizeof(registry), "%s", r);
  snprintf(replicated_root, sizeof(replicated_root), "/%s", v);
  snprintf(coded_root, sizeof(coded_root), "/%s", c);
  CAPI_EXPECT(start_adapter() == 0);
  check_object_sizes_and_storage_files();
  check_changed_objects();
  CAPI_EXPECT(varnelo_destroy_adapter() == 0);
  return capi_finish();
}
