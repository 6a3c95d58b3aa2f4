/* Copyright the libvarnelo authors.
 *
 * The public header as an application compiles it (-std=c11 -pedantic
 * -Wall -Wextra -Werror): it declares every function with its signature,
 * and the records have the layout of the ABI. The program then looks the
 * functions up in libvarnelo.so.3 by name and version, as the dynamic
 * linker of an application built against it does. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>
#include <varnelo/varnelo.h>

#include "capi_check.h"

_Static_assert(sizeof(varnelo_iocb) == 48, "varnelo_iocb is 48 bytes");
_Static_assert(offsetof(varnelo_iocb, op) == 0, "op at 0");
_Static_assert(offsetof(varnelo_iocb, fh) == 8, "fh at 8");
_Static_assert(offsetof(varnelo_iocb, buf) == 16, "buf at 16");
_Static_assert(offsetof(varnelo_iocb, offset) == 24, "offset at 24");
_Static_assert(offsetof(varnelo_iocb, size) == 32, "size at 32");
_Static_assert(offsetof(varnelo_iocb, mode) == 40, "mode at 40");
_Static_assert(sizeof(varnelo_io_event) == 16, "varnelo_io_event is 16 bytes");
_Static_assert(offsetof(varnelo_io_event, iocb) == 0, "iocb at 0");
_Static_assert(offsetof(varnelo_io_event, error) == 8, "error at 8");
_Static_assert(offsetof(varnelo_io_event, result) == 12, "result at 12");
_Static_assert(VARNELO_AIO_READ == 0 && VARNELO_AIO_WRITE == 1 &&
                   VARNELO_AIO_FSYNC == 2 && VARNELO_AIO_SYNC_WRITE == 3 &&
                   VARNELO_AIO_FALLOCATE == 4,
               "request codes");

/* Each declaration has exactly the signature of the ABI: a mismatch is a
 * compile error here. */
struct signature_check {
  int (*create_adapter)(const char*);
  int (*create_adapter_with_options)(const char*, int, char**);
  int (*destroy_adapter)(void);
  void (*set_process_name)(const char*);
  int (*statvfs)(const char*, struct statvfs*);
  int (*access)(const char*, int);
  int (*getattr)(const char*, struct stat*);
  int (*chmod)(const char*, mode_t);
  int (*chown)(const char*, uid_t, gid_t);
  int (*utime)(const char*, const struct utimbuf*);
  int (*utimens)(const char*, const struct timespec*);
  int (*link)(const char*, const char*);
  int (*readlink)(const char*, char*, size_t);
  int (*rename)(const char*, const char*);
  int (*symlink)(const char*, const char*);
  varnelo_fh* (*create)(const char*, mode_t);
  varnelo_fh* (*create_with_filesize_estimate)(const char*, mode_t, size_t);
  varnelo_fh* (*open)(const char*, int, mode_t);
  ssize_t (*read)(varnelo_fh*, void*, off_t, size_t);
  ssize_t (*write)(varnelo_fh*, const void*, off_t, size_t, bool);
  int (*flush)(varnelo_fh*);
  int (*fsync)(varnelo_fh*);
  int (*lock)(varnelo_fh*, int, struct flock*);
  int (*truncate)(const char*, off_t);
  int (*ftruncate)(varnelo_fh*, off_t);
  int (*fallocate)(varnelo_fh*, int, off_t, off_t);
  int (*fstat)(varnelo_fh*, struct stat*);
  int (*close)(varnelo_fh*);
  int (*unlink)(const char*);
  int (*mkdir)(const char*, mode_t);
  varnelo_dh* (*opendir)(const char*);
  struct dirent* (*readdir)(varnelo_dh*);
  uint64_t (*telldir)(varnelo_dh*);
  void (*seekdir)(varnelo_dh*, uint64_t);
  int (*closedir)(varnelo_dh*);
  int (*rmdir)(const char*);
  ssize_t (*getxattr)(const char*, const char*, char*, size_t);
  ssize_t (*listxattr)(const char*, char*, size_t);
  int (*removexattr)(const char*, const char*);
  int (*setxattr)(const char*, const char*, const char*, size_t, int);
  ssize_t (*get_object_size)(varnelo_fh*);
  ssize_t (*get_number_of_storage_files)(varnelo_fh*);
  ssize_t (*get_changed_objects)(varnelo_fh*, uint64_t*, uint64_t*, int, char*,
                                 int);
  uint64_t (*get_allocated_bytes)(varnelo_fh*);
  int (*aio_setup)(int);
  int (*aio_submit)(int, varnelo_iocb*);
  int (*aio_submit_with_callback)(int, varnelo_iocb*, void (*)(void*, int),
                                  void*);
  int (*aio_getevents)(int, int, int, varnelo_io_event*, struct timespec*);
  int (*aio_destroy)(int);
};

static const struct signature_check kSignatures = {
    varnelo_create_adapter,
    varnelo_create_adapter_with_options,
    varnelo_destroy_adapter,
    varnelo_set_process_name,
    varnelo_statvfs,
    varnelo_access,
    varnelo_getattr,
    varnelo_chmod,
    varnelo_chown,
    varnelo_utime,
    varnelo_utimens,
    varnelo_link,
    varnelo_readlink,
    varnelo_rename,
    varnelo_symlink,
    varnelo_create,
    varnelo_create_with_filesize_estimate,
    varnelo_open,
    varnelo_read,
    varnelo_write,
    varnelo_flush,
    varnelo_fsync,
    varnelo_lock,
    varnelo_truncate,
    varnelo_ftruncate,
    varnelo_fallocate,
    varnelo_fstat,
    varnelo_close,
    varnelo_unlink,
    varnelo_mkdir,
    varnelo_opendir,
    varnelo_readdir,
    varnelo_telldir,
    varnelo_seekdir,
    varnelo_closedir,
    varnelo_rmdir,
    varnelo_getxattr,
    varnelo_listxattr,
    varnelo_removexattr,
    varnelo_setxattr,
    varnelo_get_object_size,
    varnelo_get_number_of_storage_files,
    varnelo_get_changed_objects,
    varnelo_get_allocated_bytes,
    varnelo_aio_setup,
    varnelo_aio_submit,
    varnelo_aio_submit_with_callback,
    varnelo_aio_getevents,
    varnelo_aio_destroy};

static const char* const kVersion0Functions[] = {
    "varnelo_create_adapter",
    "varnelo_destroy_adapter",
    "varnelo_set_process_name",
    "varnelo_statvfs",
    "varnelo_access",
    "varnelo_getattr",
    "varnelo_chmod",
    "varnelo_chown",
    "varnelo_utime",
    "varnelo_utimens",
    "varnelo_link",
    "varnelo_readlink",
    "varnelo_rename",
    "varnelo_symlink",
    "varnelo_create",
    "varnelo_create_with_filesize_estimate",
    "varnelo_open",
    "varnelo_read",
    "varnelo_write",
    "varnelo_flush",
    "varnelo_fsync",
    "varnelo_lock",
    "varnelo_truncate",
    "varnelo_ftruncate",
    "varnelo_fallocate",
    "varnelo_fstat",
    "varnelo_close",
    "varnelo_unlink",
    "varnelo_mkdir",
    "varnelo_opendir",
    "varnelo_readdir",
    "varnelo_telldir",
    "varnelo_seekdir",
    "varnelo_closedir",
    "varnelo_rmdir",
    "varnelo_getxattr",
    "varnelo_listxattr",
    "varnelo_removexattr",
    "varnelo_setxattr",
    "varnelo_get_object_size",
    "varnelo_get_number_of_storage_files",
    "varnelo_get_changed_objects",
    "varnelo_get_allocated_bytes",
    "varnelo_aio_setup",
    "varnelo_aio_submit",
    "varnelo_aio_submit_with_callback",
    "varnelo_aio_getevents",
    "varnelo_aio_destroy"};

size_t capi_strict_record_sizes(void);

int main(void) {
  CAPI_EXPECT(capi_strict_record_sizes() == 64);
  void* library = dlopen("libvarnelo.so.3", RTLD_NOW | RTLD_LOCAL);
  CAPI_EXPECT(library != NULL);
  if (library == NULL) return capi_finish();
  const size_t n = sizeof(kVersion0Functions) / sizeof(kVersion0Functions[0]);
  CAPI_EXPECT(n == 48);
  for (size_t i = 0; i < n; ++i) {
    void* found = dlvsym(library, kVersion0Functions[i], "VARNELO_0.0");
    if (found == NULL)
      fprintf(stderr, "no %s@VARNELO_0.0\n", kVersion0Functions[i]);
    CAPI_EXPECT(found != NULL);
  }
  void* with_options =
      dlvsym(library, "varnelo_create_adapter_with_options", "VARNELO_3.0");
  CAPI_EXPECT(with_options != NULL);
  CAPI_EXPECT(dlvsym(library, "varnelo_create_adapter_with_options",
                     "VARNELO_0.0") == NULL);
  /* The program's own bindings, made by the dynamic linker from the
   * versions recorded at link time, are the versioned functions. */
  void* linked_open;
  void* linked_with_options;
  memcpy(&linked_open, &kSignatures.open, sizeof(linked_open));
  memcpy(&linked_with_options, &kSignatures.create_adapter_with_options,
         sizeof(linked_with_options));
  CAPI_EXPECT(dlvsym(library, "varnelo_open", "VARNELO_0.0") == linked_open);
  CAPI_EXPECT(with_options == linked_with_options);
  return capi_finish();
}
