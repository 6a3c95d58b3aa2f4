/* Copyright the libvarnelo authors.
 *
 * The demo: what an application does with the library, step by step,
 * against a running cluster. It is built against the installed header and
 * libvarnelo.so.3 alone, as any application would be.
 *
 *   varnelo_demo REGISTRY VOLUME [VOLUME...]
 *
 * For each volume it makes a directory tree, writes and reads back files,
 * lists a directory, sets and reads extended attributes, takes a lock,
 * runs a few asynchronous requests, renames and removes; then it prints
 * the volume's statistics and a few figures of what it did from the
 * client's status page. Any failing step ends the program with the step's
 * name and the errno text.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <varnelo/varnelo.h>

enum {
  kFileBytes = 3 * 1024 * 1024 + 4321,
  kAioRequests = 8,
  kAioBytes = 65536
};

static void Fail(const char* what) {
  int error = errno;
  fprintf(stderr, "\nFAILED: %s: %s (errno %d)\n", what, strerror(error),
          error);
  exit(1);
}

static void Step(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("  ");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  fflush(stdout);
}

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "\nFAILED: %s\n", what);
    exit(1);
  }
}

static char* Path(const char* volume, const char* rest) {
  static char buffer[4][512];
  static int next = 0;
  char* path = buffer[next++ % 4];
  snprintf(path, sizeof(buffer[0]), "/%s/%s", volume, rest);
  return path;
}

/* Bytes no two offsets share within a file, so that misplaced data shows. */
static void Pattern(unsigned char* data, size_t size, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = (unsigned char)x;
  }
}

static void WriteAndReadBack(const char* path, uint32_t seed) {
  unsigned char* data = malloc(kFileBytes);
  /* Room for a read that asks for more than the file holds. */
  unsigned char* back = malloc(kFileBytes + 100);
  Check(data != NULL && back != NULL, "memory");
  Pattern(data, kFileBytes, seed);

  varnelo_fh* fh = varnelo_create(path, 0644);
  if (fh == NULL) Fail("varnelo_create");
  /* In three pieces, the last one unaligned. */
  const size_t pieces[3] = {1024 * 1024, 2 * 1024 * 1024,
                            kFileBytes - 3 * 1024 * 1024};
  size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    ssize_t n =
        varnelo_write(fh, data + offset, (off_t)offset, pieces[i], false);
    if (n < 0) Fail("varnelo_write");
    Check((size_t)n == pieces[i], "varnelo_write wrote fewer bytes than asked");
    offset += pieces[i];
  }
  if (varnelo_fsync(fh) != 0) Fail("varnelo_fsync");
  struct stat st;
  if (varnelo_fstat(fh, &st) != 0) Fail("varnelo_fstat");
  Check(st.st_size == kFileBytes, "varnelo_fstat: wrong size after the writes");
  if (varnelo_close(fh) != 0) Fail("varnelo_close");

  fh = varnelo_open(path, O_RDONLY, 0);
  if (fh == NULL) Fail("varnelo_open");
  memset(back, 0, kFileBytes);
  ssize_t n = varnelo_read(fh, back, 0, kFileBytes + 100);
  if (n < 0) Fail("varnelo_read");
  Check(n == kFileBytes, "varnelo_read: short read at the end of the file");
  Check(memcmp(data, back, kFileBytes) == 0, "varnelo_read: the data differ");
  n = varnelo_read(fh, back, kFileBytes, 10);
  if (n < 0) Fail("varnelo_read past the end");
  Check(n == 0, "varnelo_read past the end returned data");
  if (varnelo_close(fh) != 0) Fail("varnelo_close");
  Step("wrote %d bytes to %s, read them back: identical", kFileBytes, path);
  free(data);
  free(back);
}

static void ListDirectory(const char* path, int expected) {
  varnelo_dh* dh = varnelo_opendir(path);
  if (dh == NULL) Fail("varnelo_opendir");
  int entries = 0;
  char names[256] = "";
  errno = 0;
  struct dirent* entry;
  while ((entry = varnelo_readdir(dh)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    ++entries;
    if (strlen(names) + strlen(entry->d_name) + 2 < sizeof(names)) {
      if (names[0] != '\0') strcat(names, " ");
      strcat(names, entry->d_name);
    }
  }
  if (errno != 0) Fail("varnelo_readdir");
  varnelo_closedir(dh);
  Check(entries == expected, "varnelo_readdir: wrong number of entries");
  Step("listed %s: %s", path, names);
}

static void ExtendedAttributes(const char* path) {
  static const char kValue[] = "demo value";
  if (varnelo_setxattr(path, "user.demo", kValue, sizeof(kValue) - 1, 0) != 0) {
    Fail("varnelo_setxattr");
  }
  char value[64];
  ssize_t n = varnelo_getxattr(path, "user.demo", value, sizeof(value));
  if (n < 0) Fail("varnelo_getxattr");
  Check(
      n == (ssize_t)sizeof(kValue) - 1 && memcmp(value, kValue, (size_t)n) == 0,
      "varnelo_getxattr: wrong value");
  char list[1024];
  n = varnelo_listxattr(path, list, sizeof(list));
  if (n < 0) Fail("varnelo_listxattr");
  int found = 0;
  for (ssize_t at = 0; at < n; at += (ssize_t)strlen(list + at) + 1) {
    if (strcmp(list + at, "user.demo") == 0) found = 1;
  }
  Check(found, "varnelo_listxattr: user.demo missing");
  if (varnelo_removexattr(path, "user.demo") != 0) Fail("varnelo_removexattr");
  n = varnelo_getxattr(path, "user.demo", value, sizeof(value));
  Check(n < 0 && errno == ENODATA, "varnelo_getxattr after removal");
  Step("set, listed, read and removed the attribute user.demo of %s", path);
}

static void Lock(const char* path) {
  varnelo_fh* fh = varnelo_open(path, O_RDWR, 0);
  if (fh == NULL) Fail("varnelo_open for a lock");
  struct flock lock = {
      .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 4096};
  if (varnelo_lock(fh, F_SETLK, &lock) != 0) Fail("varnelo_lock F_SETLK");
  struct flock probe = {
      .l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1};
  if (varnelo_lock(fh, F_GETLK, &probe) != 0) Fail("varnelo_lock F_GETLK");
  struct flock unlock = {
      .l_type = F_UNLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 4096};
  if (varnelo_lock(fh, F_SETLK, &unlock) != 0) Fail("varnelo_lock F_UNLCK");
  if (varnelo_close(fh) != 0) Fail("varnelo_close after the lock");
  Step("locked bytes 0-4095 of %s for writing, tested and unlocked", path);
}

static void AsynchronousIo(const char* path) {
  static unsigned char out[kAioRequests][kAioBytes];
  static unsigned char in[kAioRequests][kAioBytes];
  varnelo_fh* fh = varnelo_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fh == NULL) Fail("varnelo_open for AIO");
  int id = varnelo_aio_setup(4);
  if (id < 0) Fail("varnelo_aio_setup");
  varnelo_iocb requests[kAioRequests];
  varnelo_io_event events[kAioRequests];
  for (int i = 0; i < kAioRequests; ++i) {
    Pattern(out[i], kAioBytes, 1000 + (uint32_t)i);
    requests[i] = (varnelo_iocb){.op = VARNELO_AIO_WRITE,
                                 .fh = fh,
                                 .buf = out[i],
                                 .offset = (int64_t)i * kAioBytes,
                                 .size = kAioBytes};
    if (varnelo_aio_submit(id, &requests[i]) != 0)
      Fail("varnelo_aio_submit (write)");
  }
  int got = varnelo_aio_getevents(id, kAioRequests, kAioRequests, events, NULL);
  if (got < 0) Fail("varnelo_aio_getevents (writes)");
  Check(got == kAioRequests, "varnelo_aio_getevents: too few write events");
  for (int i = 0; i < got; ++i) {
    errno = events[i].error;
    if (events[i].result != kAioBytes) Fail("an asynchronous write");
  }
  for (int i = 0; i < kAioRequests; ++i) {
    requests[i] = (varnelo_iocb){.op = VARNELO_AIO_READ,
                                 .fh = fh,
                                 .buf = in[i],
                                 .offset = (int64_t)i * kAioBytes,
                                 .size = kAioBytes};
    if (varnelo_aio_submit(id, &requests[i]) != 0)
      Fail("varnelo_aio_submit (read)");
  }
  got = varnelo_aio_getevents(id, kAioRequests, kAioRequests, events, NULL);
  if (got < 0) Fail("varnelo_aio_getevents (reads)");
  Check(got == kAioRequests, "varnelo_aio_getevents: too few read events");
  for (int i = 0; i < got; ++i) {
    errno = events[i].error;
    if (events[i].result != kAioBytes) Fail("an asynchronous read");
  }
  for (int i = 0; i < kAioRequests; ++i) {
    Check(memcmp(out[i], in[i], kAioBytes) == 0,
          "asynchronous read: the data differ");
  }
  if (varnelo_aio_destroy(id) != 0) Fail("varnelo_aio_destroy");
  if (varnelo_close(fh) != 0) Fail("varnelo_close after AIO");
  Step("%d asynchronous writes and %d reads of %d bytes on %s: identical",
       kAioRequests, kAioRequests, kAioBytes, path);
}

static void Namespace(const char* volume) {
  if (varnelo_rename(Path(volume, "demo/a/first"),
                     Path(volume, "demo/a/renamed")) != 0) {
    Fail("varnelo_rename");
  }
  struct stat st;
  Check(varnelo_getattr(Path(volume, "demo/a/first"), &st) != 0 &&
            errno == ENOENT,
        "the old name is still there after the rename");
  if (varnelo_getattr(Path(volume, "demo/a/renamed"), &st) != 0)
    Fail("varnelo_getattr");
  Check(st.st_size == kFileBytes, "the renamed file has the wrong size");
  if (varnelo_symlink("renamed", Path(volume, "demo/a/link")) != 0)
    Fail("varnelo_symlink");
  char target[64];
  /* 0, and the target as a string cut to fit the buffer. */
  if (varnelo_readlink(Path(volume, "demo/a/link"), target, sizeof(target)) !=
      0) {
    Fail("varnelo_readlink");
  }
  Check(strcmp(target, "renamed") == 0, "varnelo_readlink: wrong target");
  if (varnelo_chmod(Path(volume, "demo/a/renamed"), 0600) != 0)
    Fail("varnelo_chmod");
  if (varnelo_getattr(Path(volume, "demo/a/renamed"), &st) != 0)
    Fail("varnelo_getattr");
  Check((st.st_mode & 07777) == 0600, "varnelo_chmod: the mode did not change");
  if (varnelo_truncate(Path(volume, "demo/a/renamed"), 1000) != 0)
    Fail("varnelo_truncate");
  if (varnelo_getattr(Path(volume, "demo/a/renamed"), &st) != 0)
    Fail("varnelo_getattr");
  Check(st.st_size == 1000, "varnelo_truncate: wrong size");
  Step("renamed, linked, changed the mode of and truncated demo/a/renamed");

  const char* files[] = {"demo/a/link", "demo/a/renamed", "demo/a/second",
                         "demo/aio"};
  for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); ++i) {
    if (varnelo_unlink(Path(volume, files[i])) != 0) Fail("varnelo_unlink");
  }
  if (varnelo_rmdir(Path(volume, "demo/a/b")) != 0) Fail("varnelo_rmdir");
  if (varnelo_rmdir(Path(volume, "demo/a")) != 0) Fail("varnelo_rmdir");
  if (varnelo_rmdir(Path(volume, "demo")) != 0) Fail("varnelo_rmdir");
  Check(varnelo_getattr(Path(volume, "demo"), &st) != 0 && errno == ENOENT,
        "the demo directory is still there");
  Step("removed every file and directory the demo made");
}

static void Statistics(const char* volume) {
  struct statvfs vfs;
  if (varnelo_statvfs(Path(volume, ""), &vfs) != 0) Fail("varnelo_statvfs");
  Step("statvfs: block size %lu, %llu of %llu blocks free, %llu files free",
       (unsigned long)vfs.f_bsize, (unsigned long long)vfs.f_bfree,
       (unsigned long long)vfs.f_blocks, (unsigned long long)vfs.f_ffree);
}

static void Volume(const char* volume, uint32_t seed) {
  printf("\nVolume %s\n", volume);
  if (varnelo_mkdir(Path(volume, "demo"), 0755) != 0) Fail("varnelo_mkdir");
  if (varnelo_mkdir(Path(volume, "demo/a"), 0755) != 0) Fail("varnelo_mkdir");
  if (varnelo_mkdir(Path(volume, "demo/a/b"), 0755) != 0) Fail("varnelo_mkdir");
  Step("made the directories demo, demo/a and demo/a/b");
  WriteAndReadBack(Path(volume, "demo/a/first"), seed);
  WriteAndReadBack(Path(volume, "demo/a/second"), seed + 1);
  ListDirectory(Path(volume, "demo/a"), 3);
  ExtendedAttributes(Path(volume, "demo/a/first"));
  Lock(Path(volume, "demo/a/first"));
  AsynchronousIo(Path(volume, "demo/aio"));
  Namespace(volume);
  Statistics(volume);
}

/* The sum of the values of the Prometheus page's lines of the metric `name`
 * (with the label key="`key`" when key is not NULL). A line is the name,
 * its labels in braces, the value and a time stamp. */
static double Metric(const char* page, const char* name, const char* key) {
  char label[64] = "";
  if (key != NULL) snprintf(label, sizeof(label), "key=\"%s\"", key);
  size_t length = strlen(name);
  double sum = 0;
  for (const char* line = page; line != NULL && *line != '\0';) {
    const char* end = strchr(line, '\n');
    size_t size = end != NULL ? (size_t)(end - line) : strlen(line);
    if (size > length && strncmp(line, name, length) == 0 &&
        (line[length] == ' ' || line[length] == '{')) {
      char text[1024];
      if (size >= sizeof(text)) size = sizeof(text) - 1;
      memcpy(text, line, size);
      text[size] = '\0';
      char* stamp = strrchr(text, ' ');
      if (stamp != NULL && (key == NULL || strstr(text, label) != NULL)) {
        *stamp = '\0';
        char* value = strrchr(text, ' ');
        if (value != NULL) sum += strtod(value + 1, NULL);
      }
    }
    line = end != NULL ? end + 1 : NULL;
  }
  return sum;
}

/* The status page's address, from the client's own attribute, and a few
 * figures of what the demo did, from its Prometheus page. */
static void StatusPage(const char* volume) {
  char port_text[16] = "";
  ssize_t n = varnelo_getxattr(Path(volume, ""), "varnelo.statuspage_port",
                               port_text, sizeof(port_text) - 1);
  if (n < 0) Fail("varnelo_getxattr varnelo.statuspage_port");
  port_text[n] = '\0';
  printf("\nStatus page: http://127.0.0.1:%s/ (metrics at /prometheus)\n",
         port_text);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket");
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((uint16_t)atoi(port_text))};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&address, sizeof(address)) != 0)
    Fail("connect to the status page");
  static const char kRequest[] =
      "GET /prometheus HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, kRequest, sizeof(kRequest) - 1) !=
      (ssize_t)sizeof(kRequest) - 1)
    Fail("write");
  static char page[4 << 20];
  size_t size = 0;
  ssize_t got;
  while (size < sizeof(page) - 1 &&
         (got = read(fd, page + size, sizeof(page) - 1 - size)) > 0) {
    size += (size_t)got;
  }
  close(fd);
  page[size] = '\0';
  char* body = strstr(page, "\r\n\r\n");
  Check(strncmp(page, "HTTP/1.", 7) == 0 && strstr(page, " 200 ") != NULL &&
            body != NULL,
        "the status page did not answer /prometheus");
  body += 4;
  const double opened =
      Metric(body, "varnelo_client_filesystem_operations_total", "create") +
      Metric(body, "varnelo_client_filesystem_operations_total", "open");
  const double written =
      Metric(body, "varnelo_client_write_size_bytes_sum", NULL);
  const double stored =
      Metric(body, "varnelo_client_storage_bytes_written", NULL);
  const double read = Metric(body, "varnelo_client_read_size_bytes_sum", NULL);
  const double fetched =
      Metric(body, "varnelo_client_storage_bytes_read", NULL);
  const double rpcs = Metric(body, "varnelo_rpc_client_rpc_sent", NULL);
  const double encrypted =
      Metric(body, "varnelo_rpc_client_connections_encrypted", NULL);
  const double plain =
      Metric(body, "varnelo_rpc_client_connections_plaintext", NULL);
  Step("files opened   %10.0f", opened);
  Step("bytes written  %10.0f  (%.0f to the data services)", written, stored);
  Step("bytes read     %10.0f  (%.0f from the data services)", read, fetched);
  Step("RPCs sent      %10.0f", rpcs);
  Step("connections    %10.0f  (%.0f encrypted)", encrypted + plain, encrypted);
  Check(opened > 0 && written > 0 && stored > 0 && read > 0 && fetched > 0 &&
            rpcs > 0,
        "the Prometheus page does not show what the demo did");
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s REGISTRY VOLUME [VOLUME...]\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("Connecting to the registry at %s\n", argv[1]);
  varnelo_set_process_name("varnelo_demo");
  if (varnelo_create_adapter(argv[1]) != 0) Fail("varnelo_create_adapter");
  for (int i = 2; i < argc; ++i) Volume(argv[i], 17u * (uint32_t)i);
  StatusPage(argv[2]);
  int result = varnelo_destroy_adapter();
  if (result != 0) {
    errno = -result;
    Fail("varnelo_destroy_adapter");
  }
  printf("\nAll steps passed on %d volume%s.\n", argc - 2, argc > 3 ? "s" : "");
  return 0;
}
