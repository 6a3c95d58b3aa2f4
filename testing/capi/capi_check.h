/* Copyright the libvarnelo authors.
 *
 * The checks of the C programs that test the C interface as an application
 * sees it: each outcome is a return value and errno, compared with the
 * expected pair; the program ends with the line "N passed, N failed" and
 * exits non-zero when a check failed. */

#ifndef VARNELO_TESTING_CAPI_CAPI_CHECK_H_
#define VARNELO_TESTING_CAPI_CAPI_CHECK_H_

#include <errno.h>
#include <stdio.h>
#include <string.h>

struct capi_outcome {
  long result;
  int error;
};

struct capi_case {
  const char* name;
  struct capi_outcome got;
  long want_result;
  int want_errno; /* compared only when want_result is -1 */
};

static int capi_passed;
static int capi_failed;

static inline struct capi_outcome capi_outcome_of(long result) {
  struct capi_outcome outcome;
  outcome.result = result;
  outcome.error = errno;
  return outcome;
}

/* errno is cleared first, so that an errno left from before never passes
 * as the call's. */
#define CAPI_OUTCOME(call) (errno = 0, capi_outcome_of((long)(call)))

static inline void capi_check_case(const struct capi_case* c) {
  int ok = c->got.result == c->want_result &&
           (c->want_result != -1 || c->got.error == c->want_errno);
  if (ok) {
    ++capi_passed;
  } else {
    ++capi_failed;
    fprintf(stderr,
            "FAILED %s: got %ld (errno %d %s), want %ld (errno %d %s)\n",
            c->name, c->got.result, c->got.error, strerror(c->got.error),
            c->want_result, c->want_errno, strerror(c->want_errno));
  }
}

static inline void capi_check_cases(const struct capi_case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) capi_check_case(&cases[i]);
}

#define CAPI_EXPECT(condition)                                               \
  do {                                                                       \
    if (condition) {                                                         \
      ++capi_passed;                                                         \
    } else {                                                                 \
      ++capi_failed;                                                         \
      fprintf(stderr, "FAILED %s:%d: %s\n", __FILE__, __LINE__, #condition); \
    }                                                                        \
  } while (0)

static inline int capi_finish(void) {
  printf("%d passed, %d failed\n", capi_passed, capi_failed);
  return capi_failed == 0 ? 0 : 1;
}

#endif /* VARNELO_TESTING_CAPI_CAPI_CHECK_H_ */
