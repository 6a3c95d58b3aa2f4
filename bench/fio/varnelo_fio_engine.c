/* Copyright the libvarnelo authors.
 *
 * A fio external engine over the C interface of libvarnelo.so.3:
 *
 *   ioengine=external:/path/to/libvarnelo_fio.so
 *   registry=127.0.0.1:7861      (or the environment's VARNELO_FIO_REGISTRY)
 *   varnelo_async=1              (requests through varnelo_aio_*, up to
 *                                 iodepth at a time; 0: each request is a
 *                                 varnelo_read or varnelo_write)
 *   filename=/volume/file        (paths of the volume, as the C interface
 *                                 takes them)
 *
 * From the environment:
 *   VARNELO_FIO_ADAPTER_OPTIONS  more options of the adapter, separated by
 *                                spaces (e.g. "--log-file-path=/tmp/log
 *                                --log-level=INFO")
 *   VARNELO_FIO_METRICS=PREFIX   the adapter serves its status page, and
 *                                its Prometheus page is written to
 *                                PREFIX.before when the first job starts
 *                                and to PREFIX.after when the last one
 *                                ends (the RPCs the jobs sent are the
 *                                difference); PREFIX.before.cpu and
 *                                PREFIX.after.cpu get the CPU time of
 *                                this process (every thread) and of the
 *                                process VARNELO_FIO_CLUSTER_PID at the
 *                                same points, as KEY=VALUE lines in us
 *
 * The process has one adapter and the jobs run as its threads; the
 * adapter is created when first needed and destroyed by the last job's
 * cleanup. Every job has its own AIO context.
 * Built against the headers of the fio version installed, whose engine
 * interface it follows (see run_fio_bench.sh).
 */

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <varnelo/varnelo.h>

#include "fio.h"
#include "optgroup.h"

struct varnelo_fio_options {
  void* pad; /* an option at offset 0 would read as unset */
  char* registry;
  unsigned int async;
};

static struct fio_option varnelo_fio_option_list[] = {
    {
        .name = "registry",
        .lname = "varnelo registry",
        .type = FIO_OPT_STR_STORE,
        .off1 = offsetof(struct varnelo_fio_options, registry),
        .help =
            "Registry of the cluster (host:port); default VARNELO_FIO_REGISTRY",
        .category = FIO_OPT_C_ENGINE,
        .group = FIO_OPT_G_INVALID,
    },
    {
        .name = "varnelo_async",
        .lname = "varnelo asynchronous I/O",
        .type = FIO_OPT_BOOL,
        .off1 = offsetof(struct varnelo_fio_options, async),
        .help =
            "Submit requests through varnelo_aio_* (up to iodepth at a time)",
        .def = "0",
        .category = FIO_OPT_C_ENGINE,
        .group = FIO_OPT_G_INVALID,
    },
    {
        .name = NULL,
    },
};

/* One job's state. */
struct varnelo_fio_job {
  int aio;                  /* the AIO context; -1 without varnelo_async */
  varnelo_iocb* iocbs;      /* one per io_u, by its index */
  varnelo_io_event* events; /* what the last getevents collected */
  unsigned int slots;       /* entries of iocbs and of events */
  int queued;
};

/* Guards adapter_created, adapter_users and status_page_port. */
static pthread_mutex_t adapter_mutex = PTHREAD_MUTEX_INITIALIZER;
static bool adapter_created;
static int adapter_users;    /* jobs between init and cleanup */
static int status_page_port; /* 0: not known yet */

enum { kMaxAdapterOptions = 32 };

/* The adapter's options: the fixed ones, then those of
 * VARNELO_FIO_ADAPTER_OPTIONS (split in place in `extra`). Returns the
 * count. */
static int varnelo_fio_adapter_options(char* extra, char** argv) {
  static char no_status_page[] = "--no-statuspage-server";
  static char no_pushes[] = "--no-metric-pushes";
  int argc = 0;
  argv[argc++] = no_pushes;
  if (getenv("VARNELO_FIO_METRICS") == NULL) argv[argc++] = no_status_page;
  if (extra == NULL) return argc;
  char* saved = NULL;
  for (char* word = strtok_r(extra, " \t", &saved);
       word != NULL && argc < kMaxAdapterOptions;
       word = strtok_r(NULL, " \t", &saved)) {
    argv[argc++] = word;
  }
  return argc;
}

/* Writes the status page's Prometheus page to PATH; the port is asked of
 * the volume of `file` (a path "/volume/...") unless known already.
 * Called with adapter_mutex held. */
static void varnelo_fio_write_metrics(const char* file, const char* path) {
  if (status_page_port == 0) {
    if (file == NULL) return;
    char volume[256];
    const char* end = strchr(file + 1, '/');
    const size_t length = end != NULL ? (size_t)(end - file) : strlen(file);
    if (file[0] != '/' || length >= sizeof(volume)) return;
    memcpy(volume, file, length);
    volume[length] = '\0';
    char port[32] = {0};
    if (varnelo_getxattr(volume, "varnelo.statuspage_port", port,
                         sizeof(port) - 1) < 0) {
      log_err("varnelo: the status page's port of %s: %s\n", volume,
              strerror(errno));
      return;
    }
    status_page_port = atoi(port);
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((uint16_t)status_page_port),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  FILE* out = fopen(path, "w");
  static const char request[] =
      "GET /prometheus HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (fd < 0 || out == NULL ||
      connect(fd, (struct sockaddr*)&address, sizeof(address)) != 0 ||
      write(fd, request, sizeof(request) - 1) !=
          (ssize_t)(sizeof(request) - 1)) {
    log_err("varnelo: the status page (port %d) into %s: %s\n",
            status_page_port, path, strerror(errno));
  } else {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
      fwrite(buffer, 1, (size_t)n, out);
  }
  if (out != NULL) fclose(out);
  if (fd >= 0) close(fd);
}

/* The run time of the threads of process `pid` in us
 * (/proc/PID/task/N/schedstat, in ns); 0 when it cannot be read. */
static double varnelo_fio_process_cpu_us(long pid) {
  char path[128];
  snprintf(path, sizeof(path), "/proc/%ld/task", pid);
  DIR* tasks = opendir(path);
  if (tasks == NULL) return 0;
  double ns = 0;
  const struct dirent* task;
  while ((task = readdir(tasks)) != NULL) {
    if (task->d_name[0] == '.') continue;
    char file[sizeof(path) + sizeof(task->d_name) + 16];
    snprintf(file, sizeof(file), "%s/%s/schedstat", path, task->d_name);
    FILE* in = fopen(file, "r");
    if (in == NULL) continue; /* a thread that ended meanwhile */
    unsigned long long run_ns = 0;
    if (fscanf(in, "%llu", &run_ns) == 1) ns += (double)run_ns;
    fclose(in);
  }
  closedir(tasks);
  return ns / 1000;
}

/* Writes the CPU time of this process and of VARNELO_FIO_CLUSTER_PID's
 * to PATH. */
static void varnelo_fio_write_cpu(const char* path) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double own_us =
      (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
      (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  const char* cluster = getenv("VARNELO_FIO_CLUSTER_PID");
  FILE* out = fopen(path, "w");
  if (out == NULL) {
    log_err("varnelo: %s: %s\n", path, strerror(errno));
    return;
  }
  fprintf(out, "client_cpu_us=%.0f\n", own_us);
  if (cluster != NULL) {
    fprintf(out, "cluster_cpu_us=%.0f\n",
            varnelo_fio_process_cpu_us(atol(cluster)));
  }
  fclose(out);
}

/* PREFIX.suffix of VARNELO_FIO_METRICS; the port is asked of the volume
 * of the first file of `td` (the files are gone by the job's cleanup,
 * when the port is known). */
static void varnelo_fio_metrics_point(struct thread_data* td,
                                      const char* suffix) {
  const char* prefix = getenv("VARNELO_FIO_METRICS");
  if (prefix == NULL) return;
  char path[4096];
  snprintf(path, sizeof(path), "%s.%s", prefix, suffix);
  char cpu_path[4200];
  snprintf(cpu_path, sizeof(cpu_path), "%s.cpu", path);
  const char* file =
      td->files_index > 0 && td->files != NULL ? td->files[0]->file_name : NULL;
  /* The status page's answer costs CPU too: it stays outside. */
  if (strcmp(suffix, "before") == 0) {
    varnelo_fio_write_metrics(file, path);
    varnelo_fio_write_cpu(cpu_path);
  } else {
    varnelo_fio_write_cpu(cpu_path);
    varnelo_fio_write_metrics(file, path);
  }
}

/* Creates the process's adapter unless it exists; fio asks for file sizes
 * before a job's init. */
static int varnelo_fio_ensure_adapter(struct thread_data* td) {
  struct varnelo_fio_options* o = td->eo;
  const char* registry =
      o->registry != NULL ? o->registry : getenv("VARNELO_FIO_REGISTRY");
  if (registry == NULL) {
    log_err("varnelo: no registry (option registry or VARNELO_FIO_REGISTRY)\n");
    return 1;
  }
  int result = 0;
  pthread_mutex_lock(&adapter_mutex);
  if (!adapter_created) {
    const char* extra = getenv("VARNELO_FIO_ADAPTER_OPTIONS");
    char* words = extra != NULL ? strdup(extra) : NULL;
    char* argv[kMaxAdapterOptions];
    const int argc = varnelo_fio_adapter_options(words, argv);
    varnelo_set_process_name("fio");
    const int created =
        varnelo_create_adapter_with_options(registry, argc, argv);
    free(words);
    if (created == 0) {
      adapter_created = true;
    } else {
      log_err("varnelo: varnelo_create_adapter(%s): %s\n", registry,
              strerror(errno));
      result = 1;
    }
  }
  pthread_mutex_unlock(&adapter_mutex);
  return result;
}

/* One process holds one adapter: the jobs run as its threads. */
static int varnelo_fio_setup(struct thread_data* td) {
  td->o.use_thread = 1;
  return 0;
}

static int varnelo_fio_init(struct thread_data* td) {
  struct varnelo_fio_options* o = td->eo;
  if (varnelo_fio_ensure_adapter(td) != 0) return 1;
  pthread_mutex_lock(&adapter_mutex);
  if (adapter_users++ == 0) varnelo_fio_metrics_point(td, "before");
  pthread_mutex_unlock(&adapter_mutex);

  struct varnelo_fio_job* job = calloc(1, sizeof(*job));
  job->aio = -1;
  if (o->async) {
    job->aio = varnelo_aio_setup((int)td->o.iodepth);
    if (job->aio < 0) {
      log_err("varnelo: varnelo_aio_setup: %s\n", strerror(errno));
      return 1;
    }
  }
  td->io_ops_data = job;
  return 0;
}

static void varnelo_fio_cleanup(struct thread_data* td) {
  struct varnelo_fio_job* job = td->io_ops_data;
  if (job == NULL) return;
  if (job->aio >= 0 && varnelo_aio_destroy(job->aio) != 0) {
    log_err("varnelo: varnelo_aio_destroy: %s\n", strerror(errno));
  }
  free(job->iocbs);
  free(job->events);
  free(job);
  td->io_ops_data = NULL;
  pthread_mutex_lock(&adapter_mutex);
  if (--adapter_users == 0 && adapter_created) {
    varnelo_fio_metrics_point(td, "after");
    const int error = varnelo_destroy_adapter();
    if (error != 0)
      log_err("varnelo: varnelo_destroy_adapter: %s\n", strerror(-error));
    adapter_created = false;
    status_page_port = 0;
  }
  pthread_mutex_unlock(&adapter_mutex);
}

static int varnelo_fio_open_file(struct thread_data* td, struct fio_file* f) {
  const int flags =
      td_write(td) ? (td_read(td) ? O_RDWR : O_WRONLY) | O_CREAT : O_RDONLY;
  varnelo_fh* fh = varnelo_open(f->file_name, flags, 0644);
  if (fh == NULL) {
    td_verror(td, errno, "varnelo_open");
    return 1;
  }
  FILE_SET_ENG_DATA(f, fh);
  return 0;
}

static int varnelo_fio_close_file(struct thread_data* td, struct fio_file* f) {
  varnelo_fh* fh = FILE_ENG_DATA(f);
  if (fh == NULL) return 0;
  if (varnelo_close(fh) != 0) {
    td_verror(td, errno, "varnelo_close");
    return 1;
  }
  FILE_SET_ENG_DATA(f, NULL);
  return 0;
}

static int varnelo_fio_unlink_file(struct thread_data* td, struct fio_file* f) {
  if (varnelo_unlink(f->file_name) != 0 && errno != ENOENT) {
    td_verror(td, errno, "varnelo_unlink");
    return 1;
  }
  return 0;
}

static int varnelo_fio_get_file_size(struct thread_data* td,
                                     struct fio_file* f) {
  struct stat st;
  if (fio_file_size_known(f)) return 0;
  if (varnelo_fio_ensure_adapter(td) != 0) return 1;
  if (varnelo_getattr(f->file_name, &st) == 0) {
    f->real_file_size = st.st_size;
  } else if (errno == ENOENT && td_write(td)) {
    f->real_file_size = 0;
  } else {
    td_verror(td, errno, "varnelo_getattr");
    return 1;
  }
  fio_file_set_size_known(f);
  return 0;
}

static void varnelo_fio_set_result(struct io_u* io_u, long long result) {
  if (result < 0) {
    io_u->error = errno;
  } else if ((unsigned long long)result != io_u->xfer_buflen) {
    io_u->resid = io_u->xfer_buflen - (unsigned long long)result;
    io_u->error = 0;
  }
}

static enum fio_q_status varnelo_fio_queue(struct thread_data* td,
                                           struct io_u* io_u) {
  struct varnelo_fio_job* job = td->io_ops_data;
  varnelo_fh* fh = FILE_ENG_DATA(io_u->file);
  fio_ro_check(td, io_u);
  if (job->aio < 0) {
    long long result = 0;
    switch (io_u->ddir) {
      case DDIR_READ:
        result = varnelo_read(fh, io_u->xfer_buf, (off_t)io_u->offset,
                              io_u->xfer_buflen);
        break;
      case DDIR_WRITE:
        result = varnelo_write(fh, io_u->xfer_buf, (off_t)io_u->offset,
                               io_u->xfer_buflen, false);
        break;
      case DDIR_SYNC:
      case DDIR_DATASYNC:
        result = varnelo_fsync(fh);
        break;
      default:
        errno = EINVAL;
        result = -1;
    }
    varnelo_fio_set_result(io_u, result);
    return FIO_Q_COMPLETED;
  }
  if (job->iocbs == NULL) {
    /* The io_us exist once the first is queued. */
    job->slots = td->io_u_all.nr;
    job->iocbs = calloc(job->slots, sizeof(*job->iocbs));
    job->events = calloc(job->slots, sizeof(*job->events));
  }
  if (io_u->index >= job->slots) {
    io_u->error = EINVAL;
    return FIO_Q_COMPLETED;
  }
  varnelo_iocb* iocb = &job->iocbs[io_u->index];
  memset(iocb, 0, sizeof(*iocb));
  switch (io_u->ddir) {
    case DDIR_READ:
      iocb->op = VARNELO_AIO_READ;
      break;
    case DDIR_WRITE:
      iocb->op = VARNELO_AIO_WRITE;
      break;
    case DDIR_SYNC:
    case DDIR_DATASYNC:
      iocb->op = VARNELO_AIO_FSYNC;
      break;
    default:
      io_u->error = EINVAL;
      return FIO_Q_COMPLETED;
  }
  iocb->fh = fh;
  iocb->buf = io_u->xfer_buf;
  iocb->offset = (int64_t)io_u->offset;
  iocb->size = io_u->xfer_buflen;
  if (varnelo_aio_submit(job->aio, iocb) != 0) {
    io_u->error = errno;
    return FIO_Q_COMPLETED;
  }
  ++job->queued;
  return FIO_Q_QUEUED;
}

static int varnelo_fio_getevents(struct thread_data* td, unsigned int min,
                                 unsigned int max, const struct timespec* t) {
  struct varnelo_fio_job* job = td->io_ops_data;
  struct timespec timeout;
  if (max > (unsigned int)job->queued) max = (unsigned int)job->queued;
  if (min > max) min = max;
  if (max == 0) return 0;
  if (t != NULL) timeout = *t;
  const int n = varnelo_aio_getevents(job->aio, (int)min, (int)max, job->events,
                                      t != NULL ? &timeout : NULL);
  if (n < 0) return -errno;
  job->queued -= n;
  return n;
}

static struct io_u* varnelo_fio_event(struct thread_data* td, int event) {
  struct varnelo_fio_job* job = td->io_ops_data;
  const varnelo_io_event* e = &job->events[event];
  struct io_u* io_u = td->io_u_all.io_us[e->iocb - job->iocbs];
  if (e->error != 0) {
    io_u->error = e->error;
  } else if (io_u->ddir == DDIR_READ || io_u->ddir == DDIR_WRITE) {
    if ((unsigned long long)e->result != io_u->xfer_buflen) {
      io_u->resid = io_u->xfer_buflen - (unsigned long long)e->result;
    }
  }
  return io_u;
}

struct ioengine_ops ioengine = {
    .name = "varnelo",
    .version = FIO_IOOPS_VERSION,
    .setup = varnelo_fio_setup,
    .init = varnelo_fio_init,
    .cleanup = varnelo_fio_cleanup,
    .queue = varnelo_fio_queue,
    .getevents = varnelo_fio_getevents,
    .event = varnelo_fio_event,
    .open_file = varnelo_fio_open_file,
    .close_file = varnelo_fio_close_file,
    .unlink_file = varnelo_fio_unlink_file,
    .get_file_size = varnelo_fio_get_file_size,
    .flags = FIO_DISKLESSIO | FIO_NODISKUTIL,
    .options = varnelo_fio_option_list,
    .option_struct_size = sizeof(struct varnelo_fio_options),
};
