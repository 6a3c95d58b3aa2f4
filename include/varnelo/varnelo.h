/* Copyright the libvarnelo authors.
 *
 * The C interface of libvarnelo.so.3: files and directories of the
 * cluster's volumes, from inside the application's own process.
 *
 *   if (varnelo_create_adapter("registry.example:7861") != 0) ...errno...
 *   varnelo_fh* fh = varnelo_open("/volume/dir/file", O_RDONLY, 0);
 *   ssize_t n = varnelo_read(fh, buffer, 0, sizeof(buffer));
 *   varnelo_close(fh);
 *   varnelo_destroy_adapter();
 *
 * Conventions, unless a function says otherwise:
 *   - Functions returning int or ssize_t return 0 (or a count) on success
 *     and -1 with errno set on failure; functions returning a handle
 *     return NULL with errno set.
 *   - Before varnelo_create_adapter succeeded, and after
 *     varnelo_destroy_adapter, file-system calls fail with ENOTCONN.
 *   - A NULL path, name or buffer where one is needed gives EFAULT; a path
 *     of PATH_MAX bytes or more, or a component of more than NAME_MAX
 *     bytes, gives ENAMETOOLONG; a path outside the prefix named by the
 *     environment variable VARNELO_STRIP_PATH gives EINVAL.
 *   - A NULL, unknown or already closed handle gives EBADF, also while
 *     another thread closes it.
 *   - A call that succeeds leaves errno as it was.
 *   - An exported call made from inside another one on the same thread
 *     (a completion callback excepted) fails with EDEADLK.
 *   - Transfers of more than 0x7ffff000 bytes are cut to that size, as
 *     the kernel cuts read(2) and write(2).
 *   - Paths name a volume first ("/volume/...") unless the adapter was
 *     given a volume; then "/" is that volume's root.
 *
 * Thread-safety: any thread may call any function at any time, except
 * that varnelo_create_adapter, varnelo_create_adapter_with_options,
 * varnelo_destroy_adapter and varnelo_set_process_name must not overlap
 * any other call. Closing a handle waits for the calls on it that are
 * under way (asynchronous requests included); calls on it that begin once
 * the close has begun fail with EBADF.
 */

#ifndef VARNELO_VARNELO_H_
#define VARNELO_VARNELO_H_

#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h> /* XATTR_CREATE, XATTR_REPLACE */
#include <time.h>
#include <utime.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An open file; made by varnelo_open and the create functions, freed by a
 * successful varnelo_close. */
typedef struct varnelo_fh varnelo_fh;
/* An open directory; made by varnelo_opendir, freed by varnelo_closedir. */
typedef struct varnelo_dh varnelo_dh;

/* ---- Set-up and tear-down --------------------------------------------- */

/* Parses the options (VARNELO_CLIENT_OPTIONS, the file of the option cfg,
 * /etc/varnelo/client.cfg) and starts the client against the registry
 * (comma-separated hosts, each "[scheme://]host[:port]"; NULL or "" take
 * it from the options). EISCONN when already created; EINVAL for a bad
 * option, its reason on standard error; otherwise the errno of a failed
 * start, whose reason is on standard error too and in the log: the
 * systemd journal ("journalctl -t varnelo-libvarnelo"), and the file of
 * the option log-file-path when set; where no journal runs,
 * log-file-path=/dev/stderr (or log-file-path=/dev/stdout) shows the log
 * on standard error (or output). An unreachable registry is retried, and
 * logged from its first failed attempt on, for as many attempts as the
 * option max-attempts allows (for every call; 0, the default: for ever),
 * then EAGAIN. A start that fails leaves nothing running (the process
 * exits as any other) and may be tried again. */
int varnelo_create_adapter(const char* registry);
/* As varnelo_create_adapter, with argc option arguments first ("--name=value"
 * or "--name value"; argv[0] is an option too, not a program name).
 * EINVAL for a negative argc, or NULL argv or entries with argc above 0. */
int varnelo_create_adapter_with_options(const char* registry, int argc,
                                        char** argv);
/* Drains the asynchronous I/O contexts, flushes and closes what is open and
 * stops the client. Returns 0, or the negated errno value itself (it does
 * not set errno): then nothing was torn down and it may be called again.
 * 0 at once when nothing was created. */
int varnelo_destroy_adapter(void);
/* The name reported with every call (a copy is kept); set it before
 * varnelo_create_adapter to name the client. NULL is ignored. */
void varnelo_set_process_name(const char* name);

/* ---- Paths ---------------------------------------------------------- */

/* Without a configured volume, "/" answers the totals of the client's
 * volumes. */
int varnelo_statvfs(const char* path, struct statvfs* buf);
/* mode: F_OK or any of R_OK, W_OK, X_OK; other bits give EINVAL. */
int varnelo_access(const char* path, int mode);
/* st_ino is the file's id within its volume; st_dev is left untouched,
 * every other field is written. */
int varnelo_getattr(const char* path, struct stat* buf);
int varnelo_chmod(const char* path, mode_t mode);
int varnelo_chown(const char* path, uid_t uid, gid_t gid);
/* times NULL: both times become now. */
int varnelo_utime(const char* path, const struct utimbuf* times);
/* times[0] access, times[1] modification; NULL: both now; UTIME_NOW and
 * UTIME_OMIT as for utimensat(2). */
int varnelo_utimens(const char* path, const struct timespec times[2]);
/* EXDEV when the two paths lie on different volumes. */
int varnelo_link(const char* oldpath, const char* newpath);
/* Places the target in buf as a NUL-terminated string, cut to size - 1
 * bytes without notice, and returns 0 (not the length). EINVAL for a size
 * of 0. */
int varnelo_readlink(const char* path, char* buf, size_t size);
/* EXDEV when the two paths lie on different volumes. */
int varnelo_rename(const char* oldpath, const char* newpath);
/* The target is stored as given; only linkpath is a path of the volume. */
int varnelo_symlink(const char* target, const char* linkpath);
int varnelo_unlink(const char* path);
int varnelo_mkdir(const char* path, mode_t mode);
int varnelo_rmdir(const char* path);
/* Sets the length to size, which must not be negative (EINVAL). */
int varnelo_truncate(const char* path, off_t size);

/* ---- Files ---------------------------------------------------------- */

/* As open(2) with O_WRONLY | O_CREAT | O_TRUNC. */
varnelo_fh* varnelo_create(const char* path, mode_t mode);
/* As varnelo_create; the estimate of the final size helps place the file. */
varnelo_fh* varnelo_create_with_filesize_estimate(const char* path, mode_t mode,
                                                  size_t filesize_estimate);
/* flags as for open(2); mode applies when O_CREAT creates the file. */
varnelo_fh* varnelo_open(const char* path, int flags, mode_t mode);
/* Reads up to size bytes at offset into buf; returns the number read (0 at
 * the end of the file). EINVAL for a negative offset; EPERM on a handle
 * opened write-only. */
ssize_t varnelo_read(varnelo_fh* fh, void* buf, off_t offset, size_t size);
/* Writes size bytes from buf at offset; sync waits until they are stored.
 * Returns the number written. EINVAL for a negative offset; EPERM on a
 * handle opened read-only; EFBIG when the data would end past the largest
 * file the file's layout can hold. */
ssize_t varnelo_write(varnelo_fh* fh, const void* buf, off_t offset,
                      size_t size, bool sync);
/* Sends buffered data of the handle to storage. */
int varnelo_flush(varnelo_fh* fh);
/* Stores the file's data and size durably; what it acknowledges survives
 * the application's exit. */
int varnelo_fsync(varnelo_fh* fh);
/* Record locks as fcntl(2): cmd F_GETLK, F_SETLK or F_SETLKW; lock->l_whence
 * must be SEEK_SET (EINVAL otherwise). Every handle of the process is one
 * owner; F_GETLK reports another process's lock as a conflict. EAGAIN for
 * a conflict under F_SETLK. */
int varnelo_lock(varnelo_fh* fh, int cmd, struct flock* lock);
/* EFBIG for a size past the largest file the file's layout can hold. */
int varnelo_ftruncate(varnelo_fh* fh, off_t size);
/* mode 0 extends the file to at least offset + length; FALLOC_FL_KEEP_SIZE
 * (1) alone does nothing and returns 0; with FALLOC_FL_PUNCH_HOLE (2) the
 * range reads as zeros (past the file's size it is a hole already, so a
 * punch costs what the file holds). EINVAL for a negative offset or a
 * length below 1; EFBIG when offset + length passes the largest file the
 * file's layout can hold; EOPNOTSUPP for other mode bits. */
int varnelo_fallocate(varnelo_fh* fh, int mode, off_t offset, off_t length);
int varnelo_fstat(varnelo_fh* fh, struct stat* buf);
/* Flushes, releases the handle's locks and closes. On failure (-1, errno)
 * the handle stays open and valid: call varnelo_close again. */
int varnelo_close(varnelo_fh* fh);

/* ---- Directories ---------------------------------------------------- */

varnelo_dh* varnelo_opendir(const char* path);
/* The next entry, including "." and ".."; NULL at the end of the directory,
 * leaving errno unchanged, or NULL with errno set on failure. The record
 * belongs to the handle and is overwritten by the next call. d_type is
 * DT_UNKNOWN; names longer than 255 bytes are cut to 255. */
struct dirent* varnelo_readdir(varnelo_dh* dh);
/* The position of the next entry: 0 after opening, k + 1 after the entry
 * at k; 0 for a NULL or unknown handle. Cannot fail. */
uint64_t varnelo_telldir(varnelo_dh* dh);
/* Makes the entry at position the next one. Cannot fail. */
void varnelo_seekdir(varnelo_dh* dh, uint64_t position);
int varnelo_closedir(varnelo_dh* dh);

/* ---- Extended attributes -------------------------------------------- */

/* size 0 returns the value's length without copying. ERANGE when the
 * value does not fit; ENODATA when it is absent; ENOSYS when the option
 * disable-xattrs is set. Nothing but the value is ever written to value. */
ssize_t varnelo_getxattr(const char* path, const char* name, char* value,
                         size_t size);
/* The names, each followed by a NUL; size 0 returns the length needed.
 * Listing, setting and removing are EIO on the multi-volume root "/". */
ssize_t varnelo_listxattr(const char* path, char* list, size_t size);
int varnelo_removexattr(const char* path, const char* name);
/* flags: 0, XATTR_CREATE (1) or XATTR_REPLACE (2). */
int varnelo_setxattr(const char* path, const char* name, const char* value,
                     size_t size, int flags);

/* ---- Storage queries ------------------------------------------------ */

/* The size of the file's storage objects in bytes. */
ssize_t varnelo_get_object_size(varnelo_fh* fh);
/* The number of storage objects that hold the file. */
ssize_t varnelo_get_number_of_storage_files(varnelo_fh* fh);
/* Fills at most max_objects entries of object_numbers and versions with
 * the objects changed since the version named by the text since (length
 * since_length) and returns their number. EINVAL for negative counts;
 * EFAULT for NULL arrays with a count above 0, or a NULL since with a
 * length above 0. */
ssize_t varnelo_get_changed_objects(varnelo_fh* fh, uint64_t* object_numbers,
                                    uint64_t* versions, int max_objects,
                                    char* since, int since_length);
/* Bytes of storage the file occupies; 0 on any failure (errno unchanged). */
uint64_t varnelo_get_allocated_bytes(varnelo_fh* fh);

/* ---- Asynchronous I/O ----------------------------------------------- */

enum {
  VARNELO_AIO_READ = 0,
  VARNELO_AIO_WRITE = 1,
  VARNELO_AIO_FSYNC = 2,
  VARNELO_AIO_SYNC_WRITE = 3,
  VARNELO_AIO_FALLOCATE = 4
};

/* A request; the application owns it and keeps it and its buffer unchanged
 * and valid until its completion is delivered. A request that starts after
 * its file was closed completes with EBADF. */
typedef struct varnelo_iocb {
  int32_t op;     /* VARNELO_AIO_* */
  varnelo_fh* fh; /* an open file */
  void* buf;      /* destination of a read, source of a write */
  int64_t offset; /* file offset */
  uint64_t size;  /* bytes to transfer; length of an allocation */
  int32_t mode;   /* allocation mode, as varnelo_fallocate's */
} varnelo_iocb;

/* A completion. */
typedef struct varnelo_io_event {
  varnelo_iocb* iocb; /* the request as submitted */
  int32_t error;      /* 0, or the positive errno of a failure */
  int32_t result;     /* bytes transferred, 0, or the negated errno */
} varnelo_io_event;

/* Makes a context that runs up to depth requests at a time and returns its
 * id (0, 1, ... in the order of creation). EINVAL for a depth below 1. */
int varnelo_aio_setup(int depth);
/* Queues a request; its event is collected with varnelo_aio_getevents.
 * EINVAL for an unknown id; EFAULT for a NULL request. The request itself
 * is checked when it runs: its event then carries the error. */
int varnelo_aio_submit(int id, varnelo_iocb* iocb);
/* As varnelo_aio_submit; instead of an event, callback(arg, result) runs
 * once, on a thread of the context, where it may call the library. */
int varnelo_aio_submit_with_callback(int id, varnelo_iocb* iocb,
                                     void (*callback)(void*, int), void* arg);
/* Waits for at least min_nr events (at most until timeout passes, when it
 * is not NULL) and writes up to nr events; returns their number, which is
 * below min_nr only when the timeout passed. EINVAL for an unknown id,
 * nr of 0 or below min_nr, NULL events, or a malformed timeout. */
int varnelo_aio_getevents(int id, int min_nr, int nr, varnelo_io_event* events,
                          struct timespec* timeout);
/* Removes a context. EAGAIN (nothing changes) while requests are not yet
 * delivered or events not yet collected; EINVAL for an unknown id. Calls
 * on the context that race with its removal fail with EINVAL. */
int varnelo_aio_destroy(int id);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARNELO_VARNELO_H_ */
