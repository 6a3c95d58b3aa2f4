/* Copyright the libvarnelo authors.
 *
 * Files through the C interface on the test cluster: open and create,
 * reads and writes, access modes, sizes, allocation, truncation, locks,
 * close, the storage queries and asynchronous I/O on real files. Every
 * case compares the exact return value and errno. With the argument
 * "child" it is the second process of the lock and visibility checks. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <varnelo/varnelo.h>

#include "capi_check.h"

enum { kBlock = 4096, kInFlight = 64 };

static char registry[256];
static char volume_root[300];
static char self[PATH_MAX];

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

static void fill_pattern(char* buffer, size_t size, unsigned seed) {
  for (size_t i = 0; i < size; ++i) buffer[i] = (char)((i * 31 + seed) & 0xff);
}

static long open_outcome(varnelo_fh* fh) { return fh == NULL ? -1 : 0; }

static void check_open_and_data(void) {
  static char data[3 * kBlock];
  static char back[3 * kBlock];
  fill_pattern(data, sizeof(data), 7);
  struct stat st;
  varnelo_fh* fh = varnelo_create(on_volume("/f"), 0644);
  CAPI_EXPECT(fh != NULL);
  if (fh == NULL) return;
  struct capi_case writes[] = {
      {"write", CAPI_OUTCOME(varnelo_write(fh, data, 0, sizeof(data), false)),
       (long)sizeof(data), 0},
      {"write negative offset",
       CAPI_OUTCOME(varnelo_write(fh, data, -1, 1, false)), -1, EINVAL},
      {"write NULL buffer", CAPI_OUTCOME(varnelo_write(fh, NULL, 0, 1, false)),
       -1, EFAULT},
      {"write nothing", CAPI_OUTCOME(varnelo_write(fh, NULL, 0, 0, false)), 0,
       0},
      {"read on write-only", CAPI_OUTCOME(varnelo_read(fh, back, 0, 1)), -1,
       EPERM},
      {"fsync", CAPI_OUTCOME(varnelo_fsync(fh)), 0, 0},
      {"fstat", CAPI_OUTCOME(varnelo_fstat(fh, &st)), 0, 0},
      {"close", CAPI_OUTCOME(varnelo_close(fh)), 0, 0},
      {"close again", CAPI_OUTCOME(varnelo_close(fh)), -1, EBADF},
  };
  capi_check_cases(writes, sizeof(writes) / sizeof(writes[0]));
  CAPI_EXPECT(st.st_size == (off_t)sizeof(data));

  fh = varnelo_open(on_volume("/f"), O_RDONLY, 0);
  CAPI_EXPECT(fh != NULL);
  if (fh == NULL) return;
  struct capi_case reads[] = {
      {"read whole", CAPI_OUTCOME(varnelo_read(fh, back, 0, sizeof(back))),
       (long)sizeof(back), 0},
      {"read past the end",
       CAPI_OUTCOME(varnelo_read(fh, back, sizeof(data), 10)), 0, 0},
      {"read across the end",
       CAPI_OUTCOME(varnelo_read(fh, back, sizeof(data) - 5, 10)), 5, 0},
      {"read negative offset", CAPI_OUTCOME(varnelo_read(fh, back, -1, 1)), -1,
       EINVAL},
      {"write on read-only", CAPI_OUTCOME(varnelo_write(fh, data, 0, 1, false)),
       -1, EPERM},
      {"ftruncate on read-only", CAPI_OUTCOME(varnelo_ftruncate(fh, 0)), -1,
       EPERM},
      {"flush on read-only", CAPI_OUTCOME(varnelo_flush(fh)), 0, 0},
      {"fsync on read-only", CAPI_OUTCOME(varnelo_fsync(fh)), 0, 0},
      {"object size", CAPI_OUTCOME(varnelo_get_object_size(fh) > 0), 1, 0},
      {"storage files",
       CAPI_OUTCOME(varnelo_get_number_of_storage_files(fh) >= 1), 1, 0},
      {"changed objects negative count",
       CAPI_OUTCOME(varnelo_get_changed_objects(fh, NULL, NULL, -1, NULL, 0)),
       -1, EINVAL},
      {"changed objects NULL arrays",
       CAPI_OUTCOME(varnelo_get_changed_objects(fh, NULL, NULL, 1, NULL, 0)),
       -1, EFAULT},
      {"changed objects NULL since",
       CAPI_OUTCOME(varnelo_get_changed_objects(fh, NULL, NULL, 0, NULL, 1)),
       -1, EFAULT},
      {"close read-only", CAPI_OUTCOME(varnelo_close(fh)), 0, 0},
  };
  capi_check_cases(reads, sizeof(reads) / sizeof(reads[0]));
  CAPI_EXPECT(memcmp(data + sizeof(data) - 5, back, 5) == 0);

  struct capi_case opens[] = {
      {"open missing",
       CAPI_OUTCOME(
           open_outcome(varnelo_open(on_volume("/missing"), O_RDONLY, 0))),
       -1, ENOENT},
      {"open exclusive existing",
       CAPI_OUTCOME(open_outcome(
           varnelo_open(on_volume("/f"), O_RDWR | O_CREAT | O_EXCL, 0644))),
       -1, EEXIST},
      {"open both access modes",
       CAPI_OUTCOME(
           open_outcome(varnelo_open(on_volume("/f"), O_WRONLY | O_RDWR, 0))),
       -1, EINVAL},
      {"open in missing directory",
       CAPI_OUTCOME(open_outcome(varnelo_create(on_volume("/none/f"), 0644))),
       -1, ENOENT},
      {"open a file as a directory",
       CAPI_OUTCOME(open_outcome(
           varnelo_open(on_volume("/f"), O_RDONLY | O_DIRECTORY, 0))),
       -1, ENOTDIR},
      {"truncate a file as a directory",
       CAPI_OUTCOME(open_outcome(
           varnelo_open(on_volume("/f"), O_RDWR | O_TRUNC | O_DIRECTORY, 0))),
       -1, ENOTDIR},
  };
  capi_check_cases(opens, sizeof(opens) / sizeof(opens[0]));
  CAPI_EXPECT(varnelo_getattr(on_volume("/f"), &st) == 0 &&
              st.st_size == (off_t)sizeof(data));
}

/* A read places the bytes it returns and nothing past them: a hole inside
 * the file reads as zeros, the caller's bytes beyond the result stay as
 * they were, and a huge buffer, unusable past its first page so that any
 * touch there faults, costs nothing more. */
static void check_reads_touch_only_what_they_return(void) {
  enum { kHole = 2 * kBlock, kSize = kHole + 5, kAt = kHole - 2 };
  static const char data[5] = {'a', 'b', 'c', 'd', 'e'};
  static char zeros[kHole];
  static char back[3 * kBlock];
  varnelo_fh* fh = varnelo_create(on_volume("/short"), 0644);
  CAPI_EXPECT(fh != NULL);
  if (fh == NULL) return;
  CAPI_EXPECT(varnelo_write(fh, data, kHole, sizeof(data), false) ==
              (ssize_t)sizeof(data));
  CAPI_EXPECT(varnelo_close(fh) == 0);

  fh = varnelo_open(on_volume("/short"), O_RDONLY, 0);
  CAPI_EXPECT(fh != NULL);
  if (fh == NULL) return;
  memset(back, '.', sizeof(back));
  struct capi_case whole = {
      "read into a larger buffer",
      CAPI_OUTCOME(varnelo_read(fh, back, 0, sizeof(back))), kSize, 0};
  capi_check_case(&whole);
  CAPI_EXPECT(memcmp(back, zeros, kHole) == 0);
  CAPI_EXPECT(memcmp(back + kHole, data, sizeof(data)) == 0);
  int untouched = 1;
  for (size_t i = kSize; i < sizeof(back); ++i)
    untouched = untouched && back[i] == '.';
  CAPI_EXPECT(untouched);

  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  /* SIZE_MAX reads as much as one transfer takes, just under 2 GiB. */
  const size_t lengths[] = {(size_t)256 << 20, SIZE_MAX};
  for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); ++i) {
    const size_t mapped =
        lengths[i] == SIZE_MAX ? (size_t)0x80000000u : lengths[i];
    char* buffer = mmap(NULL, mapped, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    CAPI_EXPECT(buffer != MAP_FAILED);
    if (buffer == MAP_FAILED) continue;
    CAPI_EXPECT(mprotect(buffer, page, PROT_READ | PROT_WRITE) == 0);
    memset(buffer, '.', page);
    struct capi_case huge = {
        "read into a huge buffer",
        CAPI_OUTCOME(varnelo_read(fh, buffer, kAt, lengths[i])), 7, 0};
    capi_check_case(&huge);
    CAPI_EXPECT(buffer[0] == 0 && buffer[1] == 0);
    CAPI_EXPECT(memcmp(buffer + 2, data, sizeof(data)) == 0);
    untouched = 1;
    for (size_t j = 7; j < page; ++j) untouched = untouched && buffer[j] == '.';
    CAPI_EXPECT(untouched);
    /* The same read, asynchronously. */
    memset(buffer, '.', page);
    int id = varnelo_aio_setup(1);
    varnelo_iocb read = {VARNELO_AIO_READ, fh, buffer, kAt, lengths[i], 0};
    varnelo_io_event event;
    CAPI_EXPECT(varnelo_aio_submit(id, &read) == 0);
    CAPI_EXPECT(varnelo_aio_getevents(id, 1, 1, &event, NULL) == 1 &&
                event.result == 7);
    CAPI_EXPECT(varnelo_aio_destroy(id) == 0);
    CAPI_EXPECT(buffer[0] == 0 && buffer[1] == 0);
    CAPI_EXPECT(memcmp(buffer + 2, data, sizeof(data)) == 0);
    untouched = 1;
    for (size_t j = 7; j < page; ++j) untouched = untouched && buffer[j] == '.';
    CAPI_EXPECT(untouched);
    CAPI_EXPECT(munmap(buffer, mapped) == 0);
  }
  CAPI_EXPECT(varnelo_close(fh) == 0);
  CAPI_EXPECT(varnelo_unlink(on_volume("/short")) == 0);
}

static void check_sizes_and_allocation(void) {
  static char zeros[kBlock];
  static char back[kBlock];
  static char data[kBlock];
  fill_pattern(data, sizeof(data), 3);
  struct stat st;
  varnelo_fh* fh = varnelo_open(on_volume("/g"), O_RDWR | O_CREAT, 0600);
  CAPI_EXPECT(fh != NULL);
  if (fh == NULL) return;
  CAPI_EXPECT(varnelo_write(fh, data, 0, sizeof(data), true) ==
              (ssize_t)sizeof(data));
  struct capi_case cases[] = {
      {"keep size alone",
       CAPI_OUTCOME(varnelo_fallocate(fh, FALLOC_FL_KEEP_SIZE, 0, 10 * kBlock)),
       0, 0},
      {"fstat after keep size",
       CAPI_OUTCOME(varnelo_fstat(fh, &st) == 0 && st.st_size == kBlock), 1, 0},
      {"allocate", CAPI_OUTCOME(varnelo_fallocate(fh, 0, 0, 2 * kBlock)), 0, 0},
      {"fstat after allocate",
       CAPI_OUTCOME(varnelo_fstat(fh, &st) == 0 && st.st_size == 2 * kBlock), 1,
       0},
      {"punch hole",
       CAPI_OUTCOME(varnelo_fallocate(
           fh, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, kBlock)),
       0, 0},
      {"read hole", CAPI_OUTCOME(varnelo_read(fh, back, 0, kBlock)), kBlock, 0},
      {"fallocate unknown mode",
       CAPI_OUTCOME(varnelo_fallocate(fh, 0x10, 0, kBlock)), -1, EOPNOTSUPP},
      {"fallocate zero length", CAPI_OUTCOME(varnelo_fallocate(fh, 0, 0, 0)),
       -1, EINVAL},
      {"ftruncate", CAPI_OUTCOME(varnelo_ftruncate(fh, 100)), 0, 0},
      {"ftruncate negative", CAPI_OUTCOME(varnelo_ftruncate(fh, -1)), -1,
       EINVAL},
      {"fstat after ftruncate",
       CAPI_OUTCOME(varnelo_fstat(fh, &st) == 0 && st.st_size == 100), 1, 0},
      {"truncate by path", CAPI_OUTCOME(varnelo_truncate(on_volume("/g"), 50)),
       0, 0},
      {"getattr after truncate",
       CAPI_OUTCOME(varnelo_getattr(on_volume("/g"), &st) == 0 &&
                    st.st_size == 50),
       1, 0},
      {"close", CAPI_OUTCOME(varnelo_close(fh)), 0, 0},
      {"unlink", CAPI_OUTCOME(varnelo_unlink(on_volume("/g"))), 0, 0},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
  CAPI_EXPECT(memcmp(back, zeros, sizeof(zeros)) == 0);
}

static long size_by_path(const char* path) {
  struct stat st;
  return varnelo_getattr(path, &st) == 0 ? (long)st.st_size : -1;
}

/* Truncation by path of files nobody holds open: an empty one grows and
 * shrinks back, as a written one does. */
static void check_truncate_closed_files(void) {
  static char data[kBlock];
  fill_pattern(data, sizeof(data), 5);
  varnelo_fh* empty = varnelo_create(on_volume("/t_empty"), 0644);
  CAPI_EXPECT(empty != NULL && varnelo_close(empty) == 0);
  varnelo_fh* written = varnelo_create(on_volume("/t_written"), 0644);
  CAPI_EXPECT(written != NULL);
  if (written == NULL) return;
  CAPI_EXPECT(varnelo_write(written, data, 0, sizeof(data), false) ==
              (ssize_t)sizeof(data));
  CAPI_EXPECT(varnelo_close(written) == 0);
  struct capi_case cases[] = {
      {"grow empty",
       CAPI_OUTCOME(varnelo_truncate(on_volume("/t_empty"), 1234567)), 0, 0},
      {"size after growing empty",
       CAPI_OUTCOME(size_by_path(on_volume("/t_empty"))), 1234567, 0},
      {"shrink grown",
       CAPI_OUTCOME(varnelo_truncate(on_volume("/t_empty"), 567)), 0, 0},
      {"size after shrinking",
       CAPI_OUTCOME(size_by_path(on_volume("/t_empty"))), 567, 0},
      {"to zero", CAPI_OUTCOME(varnelo_truncate(on_volume("/t_empty"), 0)), 0,
       0},
      {"size after zero", CAPI_OUTCOME(size_by_path(on_volume("/t_empty"))), 0,
       0},
      {"grow again", CAPI_OUTCOME(varnelo_truncate(on_volume("/t_empty"), 10)),
       0, 0},
      {"size after growing again",
       CAPI_OUTCOME(size_by_path(on_volume("/t_empty"))), 10, 0},
      {"grow written",
       CAPI_OUTCOME(varnelo_truncate(on_volume("/t_written"), 3 * kBlock)), 0,
       0},
      {"size of grown written",
       CAPI_OUTCOME(size_by_path(on_volume("/t_written"))), 3 * kBlock, 0},
      {"shrink written",
       CAPI_OUTCOME(varnelo_truncate(on_volume("/t_written"), 100)), 0, 0},
      {"size of shrunk written",
       CAPI_OUTCOME(size_by_path(on_volume("/t_written"))), 100, 0},
      {"unlink empty", CAPI_OUTCOME(varnelo_unlink(on_volume("/t_empty"))), 0,
       0},
      {"unlink written", CAPI_OUTCOME(varnelo_unlink(on_volume("/t_written"))),
       0, 0},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

static void check_locks_in_process(varnelo_fh* fh) {
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 100;
  struct capi_case take = {
      "set write lock", CAPI_OUTCOME(varnelo_lock(fh, F_SETLK, &lock)), 0, 0};
  capi_check_case(&take);
  struct flock probe = lock;
  probe.l_pid = 4711;
  struct capi_case own = {
      "test own lock", CAPI_OUTCOME(varnelo_lock(fh, F_GETLK, &probe)), 0, 0};
  capi_check_case(&own);
  CAPI_EXPECT(probe.l_type == F_UNLCK);
  CAPI_EXPECT(probe.l_pid == 4711);
  struct flock from_end = lock;
  from_end.l_whence = SEEK_END;
  struct flock bad_type = lock;
  bad_type.l_type = 3;
  struct capi_case refused[] = {
      {"lock from the end", CAPI_OUTCOME(varnelo_lock(fh, F_SETLK, &from_end)),
       -1, EINVAL},
      {"lock of type 3", CAPI_OUTCOME(varnelo_lock(fh, F_SETLK, &bad_type)), -1,
       EINVAL},
      {"lock NULL record", CAPI_OUTCOME(varnelo_lock(fh, F_SETLK, NULL)), -1,
       EFAULT},
      {"lock other command", CAPI_OUTCOME(varnelo_lock(fh, F_GETFL, &lock)), -1,
       EINVAL},
  };
  capi_check_cases(refused, sizeof(refused) / sizeof(refused[0]));
}

/* The second process: sees the first one's lock as a conflict and the
 * file it wrote and closed whole. */
static int run_child(void) {
  if (start_adapter() != 0) return 3;
  varnelo_fh* fh = varnelo_open(on_volume("/shared"), O_RDWR, 0);
  CAPI_EXPECT(fh != NULL);
  if (fh == NULL) return capi_finish();
  struct flock probe;
  memset(&probe, 0, sizeof(probe));
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 10;
  probe.l_len = 10;
  CAPI_EXPECT(varnelo_lock(fh, F_GETLK, &probe) == 0);
  CAPI_EXPECT(probe.l_type == F_WRLCK);
  CAPI_EXPECT(probe.l_start == 0);
  CAPI_EXPECT(probe.l_len == 100);
  struct flock take = probe;
  take.l_type = F_WRLCK;
  take.l_start = 10;
  take.l_len = 10;
  struct capi_case conflict = {"conflicting lock",
                               CAPI_OUTCOME(varnelo_lock(fh, F_SETLK, &take)),
                               -1, EAGAIN};
  capi_check_case(&conflict);
  static char data[3 * kBlock];
  static char back[3 * kBlock];
  fill_pattern(data, sizeof(data), 11);
  CAPI_EXPECT(varnelo_read(fh, back, 0, sizeof(back)) == (ssize_t)sizeof(back));
  CAPI_EXPECT(memcmp(data, back, sizeof(data)) == 0);
  CAPI_EXPECT(varnelo_close(fh) == 0);
  CAPI_EXPECT(varnelo_destroy_adapter() == 0);
  return capi_finish();
}

/* A process that writes, syncs part, writes more and exits without
 * closing or destroying anything. */
static int run_leaver(void) {
  if (start_adapter() != 0) return 3;
  static char data[2 * kBlock];
  fill_pattern(data, sizeof(data), 5);
  varnelo_fh* fh = varnelo_create(on_volume("/left"), 0644);
  if (fh == NULL) return 4;
  if (varnelo_write(fh, data, 0, kBlock, false) != kBlock) return 5;
  if (varnelo_fsync(fh) != 0) return 6;
  if (varnelo_write(fh, data + kBlock, kBlock, kBlock, false) != kBlock)
    return 7;
  exit(0);
}

static void check_exit_without_destroy(void) {
  pid_t child = fork();
  if (child == 0) {
    char* argv[] = {self, (char*)"leaver", NULL};
    execv(self, argv);
    _exit(127);
  }
  int status = 0;
  CAPI_EXPECT(waitpid(child, &status, 0) == child);
  CAPI_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  static char data[2 * kBlock];
  static char back[2 * kBlock];
  fill_pattern(data, sizeof(data), 5);
  varnelo_fh* fh = varnelo_open(on_volume("/left"), O_RDONLY, 0);
  CAPI_EXPECT(fh != NULL);
  if (fh == NULL) return;
  /* What fsync acknowledged, and what the exit flushed. */
  CAPI_EXPECT(varnelo_read(fh, back, 0, sizeof(back)) == (ssize_t)sizeof(back));
  CAPI_EXPECT(memcmp(data, back, sizeof(data)) == 0);
  CAPI_EXPECT(varnelo_close(fh) == 0);
}

static void check_two_processes(void) {
  static char data[3 * kBlock];
  fill_pattern(data, sizeof(data), 11);
  varnelo_fh* writer = varnelo_create(on_volume("/shared"), 0666);
  CAPI_EXPECT(writer != NULL);
  if (writer == NULL) return;
  CAPI_EXPECT(varnelo_write(writer, data, 0, sizeof(data), false) ==
              (ssize_t)sizeof(data));
  CAPI_EXPECT(varnelo_close(writer) == 0);
  varnelo_fh* holder = varnelo_open(on_volume("/shared"), O_RDWR, 0);
  CAPI_EXPECT(holder != NULL);
  if (holder == NULL) return;
  check_locks_in_process(holder);
  pid_t child = fork();
  if (child == 0) {
    char* argv[] = {self, (char*)"child", NULL};
    execv(self, argv);
    _exit(127);
  }
  int status = 0;
  CAPI_EXPECT(waitpid(child, &status, 0) == child);
  CAPI_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CAPI_EXPECT(varnelo_close(holder) == 0);
}

static void check_aio_on_files(void) {
  static char data[kInFlight][kBlock];
  static char back[kInFlight][kBlock];
  static varnelo_iocb writes[kInFlight];
  static varnelo_iocb reads[kInFlight];
  static varnelo_io_event events[kInFlight];
  varnelo_fh* fh = varnelo_open(on_volume("/aio"), O_RDWR | O_CREAT, 0644);
  CAPI_EXPECT(fh != NULL);
  if (fh == NULL) return;
  int id = varnelo_aio_setup(kInFlight);
  for (int i = 0; i < kInFlight; ++i) {
    fill_pattern(data[i], kBlock, (unsigned)i);
    writes[i] = (varnelo_iocb){VARNELO_AIO_WRITE,   fh,     data[i],
                               (int64_t)i * kBlock, kBlock, 0};
    CAPI_EXPECT(varnelo_aio_submit(id, &writes[i]) == 0);
  }
  CAPI_EXPECT(varnelo_aio_getevents(id, kInFlight, kInFlight, events, NULL) ==
              kInFlight);
  for (int i = 0; i < kInFlight; ++i)
    CAPI_EXPECT(events[i].result == kBlock && events[i].error == 0);
  varnelo_iocb sync = {VARNELO_AIO_FSYNC, fh, NULL, 0, 0, 0};
  CAPI_EXPECT(varnelo_aio_submit(id, &sync) == 0);
  CAPI_EXPECT(varnelo_aio_getevents(id, 1, 1, events, NULL) == 1 &&
              events[0].result == 0);
  for (int i = 0; i < kInFlight; ++i) {
    reads[i] = (varnelo_iocb){VARNELO_AIO_READ,    fh,     back[i],
                              (int64_t)i * kBlock, kBlock, 0};
    CAPI_EXPECT(varnelo_aio_submit(id, &reads[i]) == 0);
  }
  CAPI_EXPECT(varnelo_aio_getevents(id, kInFlight, kInFlight, events, NULL) ==
              kInFlight);
  for (int i = 0; i < kInFlight; ++i) {
    CAPI_EXPECT(events[i].result == kBlock);
    long index = events[i].iocb - reads;
    CAPI_EXPECT(index >= 0 && index < kInFlight &&
                memcmp(back[index], data[index], kBlock) == 0);
  }
  CAPI_EXPECT(varnelo_aio_destroy(id) == 0);

  /* Depth 1: the read starts only after the write before it finished, so
   * it sees the new data. */
  int serial = varnelo_aio_setup(1);
  static char fresh[kBlock];
  fill_pattern(fresh, kBlock, 99);
  varnelo_iocb write = {VARNELO_AIO_SYNC_WRITE, fh, fresh, 0, kBlock, 0};
  varnelo_iocb read = {VARNELO_AIO_READ, fh, back[0], 0, kBlock, 0};
  CAPI_EXPECT(varnelo_aio_submit(serial, &write) == 0);
  CAPI_EXPECT(varnelo_aio_submit(serial, &read) == 0);
  CAPI_EXPECT(varnelo_aio_getevents(serial, 2, 2, events, NULL) == 2);
  CAPI_EXPECT(memcmp(back[0], fresh, kBlock) == 0);
  CAPI_EXPECT(varnelo_aio_destroy(serial) == 0);

  /* A read on a write-only handle fails in its event. */
  varnelo_fh* write_only = varnelo_open(on_volume("/aio"), O_WRONLY, 0);
  int other = varnelo_aio_setup(2);
  varnelo_iocb refused = {VARNELO_AIO_READ, write_only, back[0], 0, kBlock, 0};
  CAPI_EXPECT(varnelo_aio_submit(other, &refused) == 0);
  CAPI_EXPECT(varnelo_aio_getevents(other, 1, 1, events, NULL) == 1);
  CAPI_EXPECT(events[0].result == -EPERM && events[0].error == EPERM);
  CAPI_EXPECT(varnelo_aio_destroy(other) == 0);
  CAPI_EXPECT(varnelo_close(write_only) == 0);
  CAPI_EXPECT(varnelo_close(fh) == 0);
}

int main(int argc, char** argv) {
  const char* r = getenv("VARNELO_TEST_REGISTRY");
  const char* v = getenv("VARNELO_TEST_VOLUME");
  if (r == NULL || v == NULL) {
    fprintf(stderr, "needs VARNELO_TEST_REGISTRY and VARNELO_TEST_VOLUME\n");
    return 2;
  }
  snprintf(registry, sizeof(registry), "%s", r);
  snprintf(volume_root, sizeof(volume_root), "/%s", v);
  snprintf(self, sizeof(self), "%s", argv[0]);
  if (argc > 1 && strcmp(argv[1], "child") == 0) return run_child();
  if (argc > 1 && strcmp(argv[1], "leaver") == 0) return run_leaver();
  CAPI_EXPECT(start_adapter() == 0);
  check_open_and_data();
  check_sizes_and_allocation();
  check_truncate_closed_files();
  check_reads_touch_only_what_they_return();
  check_two_processes();
  check_aio_on_files();
  check_exit_without_destroy();
  CAPI_EXPECT(varnelo_destroy_adapter() == 0);
  return capi_finish();
}
