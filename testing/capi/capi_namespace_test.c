/* Copyright the libvarnelo authors.
 *
 * Start-up, tear-down, attributes and namespace operations through the C
 * interface on the test cluster, in the multi-volume view (no volume
 * configured: the first path component names the volume). Every case
 * compares the exact return value and errno. */

#define _DEFAULT_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <varnelo/varnelo.h>

#include "capi_check.h"

static char registry[256];
static char volume_root[300];

/* "/<volume>" followed by `rest`, in one of a few rotating buffers. */
static const char* on_volume(const char* rest) {
  static char buffers[8][PATH_MAX];
  static int next;
  char* buffer = buffers[next++ % 8];
  snprintf(buffer, PATH_MAX, "%s%s", volume_root, rest);
  return buffer;
}

static int start_adapter(void) {
  char a[] = "--no-statuspage-server";
  char b[] = "--no-metric-pushes";
  char* options[] = {a, b};
  return varnelo_create_adapter_with_options(registry, 2, options);
}

static void check_lifecycle(void) {
  struct capi_case first = {"create", CAPI_OUTCOME(start_adapter()), 0, 0};
  capi_check_case(&first);
  struct capi_case second = {"create again", CAPI_OUTCOME(start_adapter()), -1,
                             EISCONN};
  capi_check_case(&second);
}

static void check_attributes(void) {
  struct stat st;
  /* What the root does not have is 0, not what the structure held. */
  memset(&st, 0x5a, sizeof(st));
  struct capi_case root = {"getattr of the multi-volume root",
                           CAPI_OUTCOME(varnelo_getattr("/", &st)), 0, 0};
  capi_check_case(&root);
  CAPI_EXPECT(st.st_mode == 040777);
  CAPI_EXPECT(st.st_ino == 1);
  CAPI_EXPECT(st.st_nlink == 1);
  CAPI_EXPECT(st.st_size == 0 && st.st_blocks == 0 && st.st_blksize == 0);
  CAPI_EXPECT(st.st_rdev == 0 && st.st_atime == 0 && st.st_mtime > 0);
  struct statvfs sv;
  memset(&sv, 0, sizeof(sv));
  struct capi_case root_stats = {"statvfs of the multi-volume root",
                                 CAPI_OUTCOME(varnelo_statvfs("/", &sv)), 0, 0};
  capi_check_case(&root_stats);
  CAPI_EXPECT(sv.f_bsize > 0 && sv.f_blocks > 0 && sv.f_namemax > 0);
  errno = 0;
  CAPI_EXPECT(varnelo_create("/", 0644) == NULL && errno == EIO);
  memset(&st, 0, sizeof(st));
  struct capi_case volume = {"getattr of the volume",
                             CAPI_OUTCOME(varnelo_getattr(volume_root, &st)), 0,
                             0};
  capi_check_case(&volume);
  CAPI_EXPECT(S_ISDIR(st.st_mode));
  CAPI_EXPECT(st.st_ino == 1);
}

static void check_namespace(void) {
  /* "/<volume>/" and a name of 255, or 256, characters. */
  char name255[PATH_MAX];
  char name256[PATH_MAX];
  const size_t head = strlen(volume_root) + 1;
  memcpy(name255, volume_root, head - 1);
  name255[head - 1] = '/';
  memset(name255 + head, 'n', 256);
  memcpy(name256, name255, head + 256);
  name255[head + 255] = '\0';
  name256[head + 256] = '\0';
  char link_target[16];
  char short_target[3];
  memset(link_target, 'x', sizeof(link_target));
  memset(short_target, 'x', sizeof(short_target));
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  const struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  struct stat st;
  struct statvfs sv;

  struct capi_case cases[] = {
      {"mkdir", CAPI_OUTCOME(varnelo_mkdir(on_volume("/d"), 0755)), 0, 0},
      {"mkdir existing", CAPI_OUTCOME(varnelo_mkdir(on_volume("/d"), 0755)), -1,
       EEXIST},
      {"mkdir below", CAPI_OUTCOME(varnelo_mkdir(on_volume("/d/sub"), 0700)), 0,
       0},
      {"mkdir 255-character name", CAPI_OUTCOME(varnelo_mkdir(name255, 0755)),
       0, 0},
      {"mkdir 256-character name", CAPI_OUTCOME(varnelo_mkdir(name256, 0755)),
       -1, ENAMETOOLONG},
      {"mkdir in missing parent",
       CAPI_OUTCOME(varnelo_mkdir(on_volume("/none/x"), 0755)), -1, ENOENT},
      {"getattr through dot-dot",
       CAPI_OUTCOME(varnelo_getattr(on_volume("/d/sub/../sub"), &st)), 0, 0},
      {"getattr above the root",
       CAPI_OUTCOME(varnelo_getattr(on_volume("/../../x"), &st)), -1, EINVAL},
      {"getattr missing",
       CAPI_OUTCOME(varnelo_getattr(on_volume("/missing"), &st)), -1, ENOENT},
      {"getattr unknown volume",
       CAPI_OUTCOME(varnelo_getattr("/no-such-volume/x", &st)), -1, ENOENT},
      {"rename", CAPI_OUTCOME(varnelo_rename(on_volume("/d"), on_volume("/e"))),
       0, 0},
      {"getattr renamed source",
       CAPI_OUTCOME(varnelo_getattr(on_volume("/d"), &st)), -1, ENOENT},
      {"getattr renamed target",
       CAPI_OUTCOME(varnelo_getattr(on_volume("/e/sub"), &st)), 0, 0},
      {"rename across volumes",
       CAPI_OUTCOME(varnelo_rename(on_volume("/e"), "/other/e")), -1, EXDEV},
      {"link across volumes",
       CAPI_OUTCOME(varnelo_link(on_volume("/e"), "/other/e")), -1, EXDEV},
      {"symlink relative target",
       CAPI_OUTCOME(varnelo_symlink("../x", on_volume("/l"))), 0, 0},
      {"readlink whole",
       CAPI_OUTCOME(
           varnelo_readlink(on_volume("/l"), link_target, sizeof(link_target))),
       0, 0},
      {"readlink cut",
       CAPI_OUTCOME(varnelo_readlink(on_volume("/l"), short_target,
                                     sizeof(short_target))),
       0, 0},
      {"chown keeping both of a missing file",
       CAPI_OUTCOME(varnelo_chown(on_volume("/missing"), (uid_t)-1, (gid_t)-1)),
       0, 0},
      {"utimens omitting both of a missing file",
       CAPI_OUTCOME(varnelo_utimens(on_volume("/missing"), omit)), 0, 0},
      {"readlink size 0",
       CAPI_OUTCOME(varnelo_readlink(on_volume("/l"), link_target, 0)), -1,
       EINVAL},
      {"chmod", CAPI_OUTCOME(varnelo_chmod(on_volume("/e"), 0700)), 0, 0},
      {"utimens", CAPI_OUTCOME(varnelo_utimens(on_volume("/e"), times)), 0, 0},
      {"access existing", CAPI_OUTCOME(varnelo_access(on_volume("/e"), F_OK)),
       0, 0},
      {"access missing",
       CAPI_OUTCOME(varnelo_access(on_volume("/missing"), F_OK)), -1, ENOENT},
      {"access bad mode", CAPI_OUTCOME(varnelo_access(on_volume("/e"), 0100)),
       -1, EINVAL},
      {"statvfs", CAPI_OUTCOME(varnelo_statvfs(volume_root, &sv)), 0, 0},
      {"truncate negative", CAPI_OUTCOME(varnelo_truncate(on_volume("/e"), -1)),
       -1, EINVAL},
      {"rmdir not empty", CAPI_OUTCOME(varnelo_rmdir(on_volume("/e"))), -1,
       ENOTEMPTY},
      {"rmdir below", CAPI_OUTCOME(varnelo_rmdir(on_volume("/e/sub"))), 0, 0},
      {"rmdir", CAPI_OUTCOME(varnelo_rmdir(on_volume("/e"))), 0, 0},
      {"rmdir again", CAPI_OUTCOME(varnelo_rmdir(on_volume("/e"))), -1, ENOENT},
      {"unlink link", CAPI_OUTCOME(varnelo_unlink(on_volume("/l"))), 0, 0},
      {"unlink again", CAPI_OUTCOME(varnelo_unlink(on_volume("/l"))), -1,
       ENOENT},
      {"rmdir 255-character name", CAPI_OUTCOME(varnelo_rmdir(name255)), 0, 0},
      {"mkdir at the multi-volume root",
       CAPI_OUTCOME(varnelo_mkdir("/newvolume", 0755)), -1, EIO},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
  CAPI_EXPECT(memcmp(link_target, "../x\0xx", 7) == 0);
  CAPI_EXPECT(memcmp(short_target, "..\0", 3) == 0);
  CAPI_EXPECT(sv.f_files == (fsfilcnt_t)INT64_MAX);
  CAPI_EXPECT(sv.f_bfree == sv.f_bavail);
}

/* A volume's root lists "." and ".." once each. */
static void check_volume_root_listing(void) {
  varnelo_dh* dh = varnelo_opendir(volume_root);
  CAPI_EXPECT(dh != NULL);
  if (dh == NULL) return;
  int dots = 0;
  int dot_dots = 0;
  for (struct dirent* entry = varnelo_readdir(dh); entry != NULL;
       entry = varnelo_readdir(dh)) {
    if (strcmp(entry->d_name, ".") == 0) ++dots;
    if (strcmp(entry->d_name, "..") == 0) ++dot_dots;
  }
  CAPI_EXPECT(dots == 1);
  CAPI_EXPECT(dot_dots == 1);
  CAPI_EXPECT(varnelo_closedir(dh) == 0);
}

static long make_empty_file(const char* path) {
  varnelo_fh* fh = varnelo_create(path, 0644);
  if (fh == NULL) return -1;
  return varnelo_close(fh);
}

static void check_renames(void) {
  struct stat st;
  struct capi_case cases[] = {
      {"mkdir", CAPI_OUTCOME(varnelo_mkdir(on_volume("/r"), 0755)), 0, 0},
      {"mkdir below", CAPI_OUTCOME(varnelo_mkdir(on_volume("/r/a"), 0755)), 0,
       0},
      {"create", CAPI_OUTCOME(make_empty_file(on_volume("/r/f"))), 0, 0},
      {"create another", CAPI_OUTCOME(make_empty_file(on_volume("/r/g"))), 0,
       0},
      {"rename onto itself",
       CAPI_OUTCOME(varnelo_rename(on_volume("/r/f"), on_volume("/r/./f/"))), 0,
       0},
      {"getattr after rename onto itself",
       CAPI_OUTCOME(varnelo_getattr(on_volume("/r/f"), &st)), 0, 0},
      {"rename directory, trailing slashes",
       CAPI_OUTCOME(varnelo_rename(on_volume("/r/a/"), on_volume("/r/b/"))), 0,
       0},
      {"getattr old directory name",
       CAPI_OUTCOME(varnelo_getattr(on_volume("/r/a"), &st)), -1, ENOENT},
      {"rename into a directory",
       CAPI_OUTCOME(varnelo_rename(on_volume("/r/f"), on_volume("/r/b/f"))), 0,
       0},
      {"getattr moved file",
       CAPI_OUTCOME(varnelo_getattr(on_volume("/r/b/f"), &st)), 0, 0},
      {"rename a file onto a directory",
       CAPI_OUTCOME(varnelo_rename(on_volume("/r/g"), on_volume("/r/b"))), -1,
       EISDIR},
      {"rename a directory into itself",
       CAPI_OUTCOME(varnelo_rename(on_volume("/r/b"), on_volume("/r/b/c"))), -1,
       EINVAL},
      {"rename a missing entry",
       CAPI_OUTCOME(varnelo_rename(on_volume("/r/none"), on_volume("/r/x"))),
       -1, ENOENT},
      {"rename into a missing directory",
       CAPI_OUTCOME(varnelo_rename(on_volume("/r/g"), on_volume("/r/none/g"))),
       -1, ENOENT},
      {"rename a volume's top directory",
       CAPI_OUTCOME(varnelo_rename(volume_root, "/renamed")), -1, EIO},
      {"rename above the root",
       CAPI_OUTCOME(varnelo_rename(on_volume("/r/g"), on_volume("/../../g"))),
       -1, EINVAL},
      {"unlink moved file", CAPI_OUTCOME(varnelo_unlink(on_volume("/r/b/f"))),
       0, 0},
      {"unlink", CAPI_OUTCOME(varnelo_unlink(on_volume("/r/g"))), 0, 0},
      {"rmdir below", CAPI_OUTCOME(varnelo_rmdir(on_volume("/r/b"))), 0, 0},
      {"rmdir", CAPI_OUTCOME(varnelo_rmdir(on_volume("/r"))), 0, 0},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

static void check_attribute_changes(void) {
  struct stat st;
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  CAPI_EXPECT(varnelo_mkdir(on_volume("/attrs"), 0755) == 0);
  CAPI_EXPECT(varnelo_chmod(on_volume("/attrs"), 0711) == 0);
  CAPI_EXPECT(varnelo_utimens(on_volume("/attrs"), times) == 0);
  memset(&st, 0, sizeof(st));
  CAPI_EXPECT(varnelo_getattr(on_volume("/attrs"), &st) == 0);
  CAPI_EXPECT((st.st_mode & 07777) == 0711);
  CAPI_EXPECT(S_ISDIR(st.st_mode));
  CAPI_EXPECT(st.st_mtime == 1200000000);
  CAPI_EXPECT(st.st_atime == 1000000000);
  CAPI_EXPECT(st.st_ino > 1);
  char value[16];
  char list[64];
  memset(value, '#', sizeof(value));
  struct capi_case xattrs[] = {
      {"setxattr",
       CAPI_OUTCOME(
           varnelo_setxattr(on_volume("/attrs"), "user.color", "blue", 4, 0)),
       0, 0},
      {"setxattr create existing",
       CAPI_OUTCOME(
           varnelo_setxattr(on_volume("/attrs"), "user.color", "red", 3, 1)),
       -1, EEXIST},
      {"getxattr size",
       CAPI_OUTCOME(
           varnelo_getxattr(on_volume("/attrs"), "user.color", NULL, 0)),
       4, 0},
      {"getxattr small buffer",
       CAPI_OUTCOME(
           varnelo_getxattr(on_volume("/attrs"), "user.color", value, 3)),
       -1, ERANGE},
      {"getxattr",
       CAPI_OUTCOME(varnelo_getxattr(on_volume("/attrs"), "user.color", value,
                                     sizeof(value))),
       4, 0},
      {"getxattr missing",
       CAPI_OUTCOME(varnelo_getxattr(on_volume("/attrs"), "user.none", value,
                                     sizeof(value))),
       -1, ENODATA},
      {"listxattr",
       CAPI_OUTCOME(varnelo_listxattr(on_volume("/attrs"), list, sizeof(list)) >
                    0),
       1, 0},
      {"removexattr",
       CAPI_OUTCOME(varnelo_removexattr(on_volume("/attrs"), "user.color")), 0,
       0},
      {"getxattr removed",
       CAPI_OUTCOME(varnelo_getxattr(on_volume("/attrs"), "user.color", value,
                                     sizeof(value))),
       -1, ENODATA},
  };
  capi_check_cases(xattrs, sizeof(xattrs) / sizeof(xattrs[0]));
  /* The value without a NUL, and nothing written past it or on ERANGE. */
  CAPI_EXPECT(memcmp(value, "blue", 4) == 0 && value[4] == '#');
  CAPI_EXPECT(varnelo_rmdir(on_volume("/attrs")) == 0);
}

static void check_teardown(void) {
  struct stat st;
  struct capi_case cases[] = {
      {"destroy", CAPI_OUTCOME(varnelo_destroy_adapter()), 0, 0},
      {"getattr after destroy", CAPI_OUTCOME(varnelo_getattr(volume_root, &st)),
       -1, ENOTCONN},
      {"create after destroy", CAPI_OUTCOME(start_adapter()), 0, 0},
      {"getattr after re-create",
       CAPI_OUTCOME(varnelo_getattr(volume_root, &st)), 0, 0},
      {"destroy again", CAPI_OUTCOME(varnelo_destroy_adapter()), 0, 0},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

int main(void) {
  const char* r = getenv("VARNELO_TEST_REGISTRY");
  const char* v = getenv("VARNELO_TEST_VOLUME");
  if (r == NULL || v == NULL) {
    fprintf(stderr, "needs VARNELO_TEST_REGISTRY and VARNELO_TEST_VOLUME\n");
    return 2;
  }
  snprintf(registry, sizeof(registry), "%s", r);
  snprintf(volume_root, sizeof(volume_root), "/%s", v);
  check_lifecycle();
  check_attributes();
  check_namespace();
  check_volume_root_listing();
  check_renames();
  check_attribute_changes();
  check_teardown();
  return capi_finish();
}
