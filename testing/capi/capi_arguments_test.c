/* Copyright the libvarnelo authors.
 *
 * What an application gets for hostile or premature calls: every exported
 * function answers with -1 (or NULL, or 0 where it cannot fail) and the
 * errno of the fault, and never ends the process. Run before any adapter
 * exists, and around a failed start-up. Built against the public header
 * alone and linked with libvarnelo.so.3. */

#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <varnelo/varnelo.h>

#include "capi_check.h"

static char long_path[PATH_MAX + 16];
static char long_name_path[300];
static char longest_name_path[300];

static void make_paths(void) {
  memset(long_path, 'a', sizeof(long_path) - 1);
  long_path[0] = '/';
  long_path[sizeof(long_path) - 1] = '\0';
  /* "/" and 256 characters: one more than a name may have. */
  long_name_path[0] = '/';
  memset(long_name_path + 1, 'n', 256);
  long_name_path[257] = '\0';
  longest_name_path[0] = '/';
  memset(longest_name_path + 1, 'n', 255);
  longest_name_path[256] = '\0';
}

static void check_before_create(void) {
  struct stat st;
  struct statvfs sv;
  struct flock lock;
  char buffer[16];
  uint64_t numbers[2], versions[2];
  /* Memory that never was a handle, and a handle-sized block already
   * freed: neither may be dereferenced (ASan would say so). */
  char not_a_handle[64];
  /* Read back through a volatile slot: to the compiler a pointer not
   * known to be freed. */
  varnelo_fh* volatile dangling_slot = (varnelo_fh*)malloc(64);
  free(dangling_slot);
  varnelo_fh* dangling = dangling_slot;
  varnelo_fh* bogus = (varnelo_fh*)not_a_handle;
  varnelo_dh* bogus_dir = (varnelo_dh*)not_a_handle;
  memset(not_a_handle, 0x5a, sizeof(not_a_handle));
  memset(&lock, 0, sizeof(lock));

  struct capi_case cases[] = {
      {"destroy without adapter", CAPI_OUTCOME(varnelo_destroy_adapter()), 0,
       0},
      {"getattr before create", CAPI_OUTCOME(varnelo_getattr("/v/f", &st)), -1,
       ENOTCONN},
      {"getattr NULL path", CAPI_OUTCOME(varnelo_getattr(NULL, &st)), -1,
       EFAULT},
      {"getattr path of PATH_MAX",
       CAPI_OUTCOME(varnelo_getattr(long_path, &st)), -1, ENAMETOOLONG},
      {"getattr 256-character name",
       CAPI_OUTCOME(varnelo_getattr(long_name_path, &st)), -1, ENAMETOOLONG},
      {"getattr 255-character name",
       CAPI_OUTCOME(varnelo_getattr(longest_name_path, &st)), -1, ENOTCONN},
      {"statvfs NULL path", CAPI_OUTCOME(varnelo_statvfs(NULL, &sv)), -1,
       EFAULT},
      {"access NULL path", CAPI_OUTCOME(varnelo_access(NULL, R_OK)), -1,
       EFAULT},
      {"chmod NULL path", CAPI_OUTCOME(varnelo_chmod(NULL, 0644)), -1, EFAULT},
      {"chown NULL path", CAPI_OUTCOME(varnelo_chown(NULL, 0, 0)), -1, EFAULT},
      {"utime NULL path", CAPI_OUTCOME(varnelo_utime(NULL, NULL)), -1, EFAULT},
      {"utimens NULL path", CAPI_OUTCOME(varnelo_utimens(NULL, NULL)), -1,
       EFAULT},
      {"link NULL new path", CAPI_OUTCOME(varnelo_link("/v/a", NULL)), -1,
       EFAULT},
      {"link NULL old path", CAPI_OUTCOME(varnelo_link(NULL, "/v/b")), -1,
       EFAULT},
      {"rename NULL old path", CAPI_OUTCOME(varnelo_rename(NULL, "/v/b")), -1,
       EFAULT},
      {"rename overlong new path",
       CAPI_OUTCOME(varnelo_rename("/v/a", long_path)), -1, ENAMETOOLONG},
      {"symlink NULL target", CAPI_OUTCOME(varnelo_symlink(NULL, "/v/l")), -1,
       EFAULT},
      {"symlink NULL link path", CAPI_OUTCOME(varnelo_symlink("../x", NULL)),
       -1, EFAULT},
      {"symlink overlong target",
       CAPI_OUTCOME(varnelo_symlink(long_path, "/v/l")), -1, ENAMETOOLONG},
      {"readlink NULL path",
       CAPI_OUTCOME(varnelo_readlink(NULL, buffer, sizeof(buffer))), -1,
       EFAULT},
      {"unlink NULL path", CAPI_OUTCOME(varnelo_unlink(NULL)), -1, EFAULT},
      {"mkdir NULL path", CAPI_OUTCOME(varnelo_mkdir(NULL, 0755)), -1, EFAULT},
      {"rmdir NULL path", CAPI_OUTCOME(varnelo_rmdir(NULL)), -1, EFAULT},
      {"truncate NULL path", CAPI_OUTCOME(varnelo_truncate(NULL, 0)), -1,
       EFAULT},
      {"truncate before create", CAPI_OUTCOME(varnelo_truncate("/v/f", 0)), -1,
       ENOTCONN},
      {"open NULL path",
       CAPI_OUTCOME(varnelo_open(NULL, O_RDONLY, 0) == NULL ? -1 : 0), -1,
       EFAULT},
      {"open before create",
       CAPI_OUTCOME(varnelo_open("/v/f", O_RDONLY, 0) == NULL ? -1 : 0), -1,
       ENOTCONN},
      {"create NULL path",
       CAPI_OUTCOME(varnelo_create(NULL, 0644) == NULL ? -1 : 0), -1, EFAULT},
      {"create overlong path",
       CAPI_OUTCOME(
           varnelo_create_with_filesize_estimate(long_path, 0644, 10) == NULL
               ? -1
               : 0),
       -1, ENAMETOOLONG},
      {"opendir NULL path",
       CAPI_OUTCOME(varnelo_opendir(NULL) == NULL ? -1 : 0), -1, EFAULT},
      {"opendir before create",
       CAPI_OUTCOME(varnelo_opendir("/v") == NULL ? -1 : 0), -1, ENOTCONN},
      {"read NULL handle",
       CAPI_OUTCOME(varnelo_read(NULL, buffer, 0, sizeof(buffer))), -1, EBADF},
      {"read foreign memory",
       CAPI_OUTCOME(varnelo_read(bogus, buffer, 0, sizeof(buffer))), -1, EBADF},
      {"read freed handle",
       CAPI_OUTCOME(varnelo_read(dangling, buffer, 0, sizeof(buffer))), -1,
       EBADF},
      {"write NULL handle",
       CAPI_OUTCOME(varnelo_write(NULL, buffer, 0, 1, false)), -1, EBADF},
      {"write foreign memory",
       CAPI_OUTCOME(varnelo_write(bogus, buffer, -1, 1, true)), -1, EBADF},
      {"flush NULL handle", CAPI_OUTCOME(varnelo_flush(NULL)), -1, EBADF},
      {"fsync foreign memory", CAPI_OUTCOME(varnelo_fsync(bogus)), -1, EBADF},
      {"lock NULL handle", CAPI_OUTCOME(varnelo_lock(NULL, F_SETLK, &lock)), -1,
       EBADF},
      {"ftruncate NULL handle", CAPI_OUTCOME(varnelo_ftruncate(NULL, -1)), -1,
       EBADF},
      {"fallocate freed handle",
       CAPI_OUTCOME(varnelo_fallocate(dangling, 0, 0, 1)), -1, EBADF},
      {"fstat NULL handle", CAPI_OUTCOME(varnelo_fstat(NULL, &st)), -1, EBADF},
      {"close NULL handle", CAPI_OUTCOME(varnelo_close(NULL)), -1, EBADF},
      {"close freed handle", CAPI_OUTCOME(varnelo_close(dangling)), -1, EBADF},
      {"object size NULL handle", CAPI_OUTCOME(varnelo_get_object_size(NULL)),
       -1, EBADF},
      {"storage files foreign memory",
       CAPI_OUTCOME(varnelo_get_number_of_storage_files(bogus)), -1, EBADF},
      {"changed objects NULL handle",
       CAPI_OUTCOME(
           varnelo_get_changed_objects(NULL, numbers, versions, -1, NULL, -1)),
       -1, EBADF},
      {"readdir NULL handle",
       CAPI_OUTCOME(varnelo_readdir(NULL) == NULL ? -1 : 0), -1, EBADF},
      {"readdir foreign memory",
       CAPI_OUTCOME(varnelo_readdir(bogus_dir) == NULL ? -1 : 0), -1, EBADF},
      {"telldir NULL handle", CAPI_OUTCOME(varnelo_telldir(NULL)), 0, 0},
      {"telldir foreign memory", CAPI_OUTCOME(varnelo_telldir(bogus_dir)), 0,
       0},
      {"closedir NULL handle", CAPI_OUTCOME(varnelo_closedir(NULL)), -1, EBADF},
      {"closedir foreign memory", CAPI_OUTCOME(varnelo_closedir(bogus_dir)), -1,
       EBADF},
      {"getxattr NULL path",
       CAPI_OUTCOME(varnelo_getxattr(NULL, "user.a", buffer, sizeof(buffer))),
       -1, EFAULT},
      {"listxattr NULL path",
       CAPI_OUTCOME(varnelo_listxattr(NULL, buffer, sizeof(buffer))), -1,
       EFAULT},
      {"removexattr NULL path",
       CAPI_OUTCOME(varnelo_removexattr(NULL, "user.a")), -1, EFAULT},
      {"setxattr NULL path",
       CAPI_OUTCOME(varnelo_setxattr(NULL, "user.a", "v", 1, 0)), -1, EFAULT},
      {"options with negative count",
       CAPI_OUTCOME(varnelo_create_adapter_with_options(NULL, -1, NULL)), -1,
       EINVAL},
      {"options with NULL vector",
       CAPI_OUTCOME(varnelo_create_adapter_with_options(NULL, 2, NULL)), -1,
       EINVAL},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));

  /* Cannot fail, and leave errno alone. */
  errno = 1234;
  CAPI_EXPECT(varnelo_get_allocated_bytes(NULL) == 0);
  CAPI_EXPECT(varnelo_get_allocated_bytes(bogus) == 0);
  varnelo_seekdir(NULL, 5);
  varnelo_seekdir(bogus_dir, 5);
  varnelo_set_process_name(NULL);
  CAPI_EXPECT(errno == 1234);
  /* Nothing was written through the foreign memory. */
  for (size_t i = 0; i < sizeof(not_a_handle); ++i) {
    if (not_a_handle[i] != 0x5a) {
      CAPI_EXPECT(!"foreign memory was written");
      break;
    }
  }
}

static void check_failed_start_up(void) {
  char option[] = "--no-such-option-anywhere";
  char* bad_options[] = {option, NULL};
  char* hole_options[] = {option, NULL};
  struct capi_case cases[] = {
      {"options with a NULL entry",
       CAPI_OUTCOME(varnelo_create_adapter_with_options(NULL, 2, hole_options)),
       -1, EINVAL},
      {"unknown option",
       CAPI_OUTCOME(
           varnelo_create_adapter_with_options("127.0.0.1:1", 1, bad_options)),
       -1, EINVAL},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
  /* A failed option parse leaves the context uninitialised: the next try
   * parses again rather than answering EISCONN. */
  struct capi_case again = {"unknown option again",
                            CAPI_OUTCOME(varnelo_create_adapter_with_options(
                                "127.0.0.1:1", 1, bad_options)),
                            -1, EINVAL};
  capi_check_case(&again);
  struct capi_case still = {"getattr after failed create",
                            CAPI_OUTCOME(varnelo_getattr("/v/f", NULL)), -1,
                            ENOTCONN};
  capi_check_case(&still);
  struct capi_case destroy = {"destroy after failed create",
                              CAPI_OUTCOME(varnelo_destroy_adapter()), 0, 0};
  capi_check_case(&destroy);
  struct capi_case twice = {"destroy twice",
                            CAPI_OUTCOME(varnelo_destroy_adapter()), 0, 0};
  capi_check_case(&twice);
}

int main(void) {
  make_paths();
  check_before_create();
  check_failed_start_up();
  return capi_finish();
}
