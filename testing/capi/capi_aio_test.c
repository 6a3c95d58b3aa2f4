/* Copyright the libvarnelo authors.
 *
 * The asynchronous I/O contexts as an application sees them, before any
 * adapter exists: ids, argument errors, the completion queue, callbacks,
 * time-outs, destruction with work outstanding and the cap on worker
 * threads. Requests that need no file (unknown operations, allocations
 * that keep the size, anything without a running client) complete at
 * once with their result. */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <varnelo/varnelo.h>

#include "capi_check.h"

enum { kRequests = 64 };

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int count_threads(void) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return -1;
  struct dirent* entry;
  while ((entry = readdir(tasks)) != NULL) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

static varnelo_iocb request(int32_t op, int32_t mode) {
  varnelo_iocb iocb;
  memset(&iocb, 0, sizeof(iocb));
  iocb.op = op;
  iocb.mode = mode;
  iocb.size = 4096;
  return iocb;
}

static void check_arguments(int id) {
  varnelo_io_event events[2];
  varnelo_iocb iocb = request(7, 0);
  struct timespec bad_timeout = {0, 2000000000L};
  struct timespec negative_timeout = {-1, 0};
  struct capi_case cases[] = {
      {"setup depth 0", CAPI_OUTCOME(varnelo_aio_setup(0)), -1, EINVAL},
      {"setup negative depth", CAPI_OUTCOME(varnelo_aio_setup(-5)), -1, EINVAL},
      {"getevents nr 0",
       CAPI_OUTCOME(varnelo_aio_getevents(id, 0, 0, events, NULL)), -1, EINVAL},
      {"getevents nr below min_nr",
       CAPI_OUTCOME(varnelo_aio_getevents(id, 2, 1, events, NULL)), -1, EINVAL},
      {"getevents NULL events",
       CAPI_OUTCOME(varnelo_aio_getevents(id, 0, 1, NULL, NULL)), -1, EINVAL},
      {"getevents nanoseconds out of range",
       CAPI_OUTCOME(varnelo_aio_getevents(id, 1, 1, events, &bad_timeout)), -1,
       EINVAL},
      {"getevents negative timeout",
       CAPI_OUTCOME(varnelo_aio_getevents(id, 1, 1, events, &negative_timeout)),
       -1, EINVAL},
      {"getevents unknown id",
       CAPI_OUTCOME(varnelo_aio_getevents(9999, 0, 1, events, NULL)), -1,
       EINVAL},
      {"submit unknown id", CAPI_OUTCOME(varnelo_aio_submit(9999, &iocb)), -1,
       EINVAL},
      {"submit NULL request", CAPI_OUTCOME(varnelo_aio_submit(id, NULL)), -1,
       EFAULT},
      {"callback submit NULL callback",
       CAPI_OUTCOME(varnelo_aio_submit_with_callback(id, &iocb, NULL, NULL)),
       -1, EFAULT},
      {"destroy unknown id", CAPI_OUTCOME(varnelo_aio_destroy(9999)), -1,
       EINVAL},
      {"destroy negative id", CAPI_OUTCOME(varnelo_aio_destroy(-1)), -1,
       EINVAL},
      {"getevents empty min_nr 0",
       CAPI_OUTCOME(varnelo_aio_getevents(id, 0, 2, events, NULL)), 0, 0},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

static void check_timeout(int id) {
  varnelo_io_event event;
  struct timespec timeout = {0, 50 * 1000 * 1000};
  double begin = now_seconds();
  int got = varnelo_aio_getevents(id, 1, 1, &event, &timeout);
  double waited = now_seconds() - begin;
  CAPI_EXPECT(got == 0);
  CAPI_EXPECT(waited >= 0.045);
  CAPI_EXPECT(waited < 5.0);
}

/* Each request's event carries the request and its result. */
static void check_immediate_results(int id) {
  varnelo_iocb unknown = request(7, 0);
  varnelo_iocb negative_op = request(-1, 0);
  varnelo_iocb keep_size = request(VARNELO_AIO_FALLOCATE, 1);
  varnelo_iocb bad_mode = request(VARNELO_AIO_FALLOCATE, 8);
  varnelo_iocb read = request(VARNELO_AIO_READ, 0);
  varnelo_iocb* submitted[] = {&unknown, &negative_op, &keep_size, &bad_mode,
                               &read};
  const int want[] = {-EINVAL, -EINVAL, 0, -EOPNOTSUPP, -ENOTCONN};
  const int n = (int)(sizeof(submitted) / sizeof(submitted[0]));
  for (int i = 0; i < n; ++i)
    CAPI_EXPECT(varnelo_aio_submit(id, submitted[i]) == 0);
  varnelo_io_event events[8];
  int got = 0;
  while (got < n) {
    int r = varnelo_aio_getevents(id, 1, 8 - got, events + got, NULL);
    CAPI_EXPECT(r >= 1);
    if (r < 1) return;
    got += r;
  }
  CAPI_EXPECT(got == n);
  for (int i = 0; i < n; ++i) {
    int found = 0;
    for (int j = 0; j < got; ++j) {
      if (events[j].iocb != submitted[i]) continue;
      found = 1;
      CAPI_EXPECT(events[j].result == want[i]);
      CAPI_EXPECT(events[j].error == (want[i] < 0 ? -want[i] : 0));
    }
    CAPI_EXPECT(found);
  }
}

static void check_destroy_with_uncollected_event(void) {
  int id = varnelo_aio_setup(2);
  CAPI_EXPECT(id >= 0);
  varnelo_iocb unknown = request(7, 0);
  CAPI_EXPECT(varnelo_aio_submit(id, &unknown) == 0);
  varnelo_io_event event;
  /* Wait for the event to be queued without taking it: a time-out of a
   * whole getevents would take it, so poll the destroy instead. */
  struct capi_case busy = {"destroy with an uncollected event",
                           CAPI_OUTCOME(varnelo_aio_destroy(id)), -1, EAGAIN};
  capi_check_case(&busy);
  CAPI_EXPECT(varnelo_aio_getevents(id, 1, 1, &event, NULL) == 1);
  CAPI_EXPECT(event.iocb == &unknown && event.result == -EINVAL);
  struct capi_case done = {"destroy after collecting",
                           CAPI_OUTCOME(varnelo_aio_destroy(id)), 0, 0};
  capi_check_case(&done);
  struct capi_case gone = {"destroy again",
                           CAPI_OUTCOME(varnelo_aio_destroy(id)), -1, EINVAL};
  capi_check_case(&gone);
}

struct callback_record {
  pthread_mutex_t mutex;
  pthread_cond_t done;
  int calls;
  int wrong_results;
  int not_on_pool;
  int resubmit_failures;
  int destroy_refused;
  int resubmitted;
  int id;
};

static struct callback_record record = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, 0, 0, -1};
static varnelo_iocb resubmitted;

static void on_complete(void* arg, int result) {
  struct callback_record* r = (struct callback_record*)arg;
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  pthread_mutex_lock(&r->mutex);
  if (result != -EINVAL) ++r->wrong_results;
  if (strncmp(name, "V-tp-aio_", 9) != 0) ++r->not_on_pool;
  /* Callbacks run on several workers at once: exactly one resubmits. */
  int first = !r->resubmitted;
  r->resubmitted = 1;
  pthread_mutex_unlock(&r->mutex);
  if (first) {
    /* A callback may call the library, but not tear it down under itself. */
    resubmitted = request(7, 0);
    if (varnelo_aio_submit(r->id, &resubmitted) != 0) ++r->resubmit_failures;
    if (varnelo_destroy_adapter() == -EDEADLK) r->destroy_refused = 1;
  }
  pthread_mutex_lock(&r->mutex);
  ++r->calls;
  pthread_cond_broadcast(&r->done);
  pthread_mutex_unlock(&r->mutex);
}

static void check_many_in_flight(void) {
  int id = varnelo_aio_setup(kRequests);
  CAPI_EXPECT(id >= 0);
  record.id = id;
  static varnelo_iocb queued[kRequests];
  static varnelo_iocb called[kRequests];
  for (int i = 0; i < kRequests; ++i) {
    queued[i] = request(7, 0);
    called[i] = request(7, 0);
    CAPI_EXPECT(varnelo_aio_submit(id, &queued[i]) == 0);
    CAPI_EXPECT(varnelo_aio_submit_with_callback(id, &called[i], on_complete,
                                                 &record) == 0);
  }
  /* The events of the queued requests and of the one a callback added. */
  static varnelo_io_event events[kRequests + 1];
  int got = 0;
  while (got < kRequests + 1) {
    int r = varnelo_aio_getevents(id, kRequests + 1 - got, kRequests + 1 - got,
                                  events + got, NULL);
    CAPI_EXPECT(r > 0);
    if (r <= 0) break;
    got += r;
  }
  CAPI_EXPECT(got == kRequests + 1);
  static int seen[kRequests];
  int strays = 0;
  for (int j = 0; j < got; ++j) {
    if (events[j].iocb == &resubmitted) continue;
    long index = events[j].iocb - queued;
    if (index < 0 || index >= kRequests || seen[index]) {
      ++strays;
    } else {
      seen[index] = 1;
    }
    CAPI_EXPECT(events[j].result == -EINVAL && events[j].error == EINVAL);
  }
  CAPI_EXPECT(strays == 0);
  pthread_mutex_lock(&record.mutex);
  while (record.calls < kRequests)
    pthread_cond_wait(&record.done, &record.mutex);
  pthread_mutex_unlock(&record.mutex);
  CAPI_EXPECT(record.calls == kRequests);
  CAPI_EXPECT(record.wrong_results == 0);
  CAPI_EXPECT(record.not_on_pool == 0);
  CAPI_EXPECT(record.resubmit_failures == 0);
  CAPI_EXPECT(record.destroy_refused == 1);
  /* The last callback may still be returning. */
  int destroyed = -1;
  for (int tries = 0; tries < 1000 && destroyed != 0; ++tries) {
    destroyed = varnelo_aio_destroy(id);
    if (destroyed != 0) usleep(1000);
  }
  CAPI_EXPECT(destroyed == 0);
}

static void check_worker_cap(void) {
  int before = count_threads();
  int id = varnelo_aio_setup(INT_MAX);
  CAPI_EXPECT(id >= 0);
  int during = count_threads();
  CAPI_EXPECT(during - before <= 64);
  CAPI_EXPECT(during - before >= 1);
  CAPI_EXPECT(varnelo_aio_destroy(id) == 0);
}

int main(void) {
  /* Ids count from 0 in a fresh library context. */
  int first = varnelo_aio_setup(4);
  int second = varnelo_aio_setup(1);
  CAPI_EXPECT(first == 0);
  CAPI_EXPECT(second == 1);
  check_arguments(first);
  check_timeout(first);
  check_immediate_results(first);
  check_immediate_results(second);
  check_destroy_with_uncollected_event();
  check_many_in_flight();
  check_worker_cap();
  CAPI_EXPECT(varnelo_aio_destroy(first) == 0);
  CAPI_EXPECT(varnelo_aio_destroy(second) == 0);
  /* A new library context counts from 0 again. */
  CAPI_EXPECT(varnelo_destroy_adapter() == 0);
  int fresh = varnelo_aio_setup(1);
  CAPI_EXPECT(fresh == 0);
  /* Left for the library's tear-down at exit, with an event queued. */
  static varnelo_iocb left = {7, NULL, NULL, 0, 0, 0};
  CAPI_EXPECT(varnelo_aio_submit(fresh, &left) == 0);
  return capi_finish();
}
