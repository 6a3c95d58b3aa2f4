/* Copyright the libvarnelo authors.
 *
 * A start that fails leaves a process that exits as any other: nothing of
 * it runs on, and exit() has nothing of it to tear down. Each round is a
 * process of its own (this program again, as a child), which must end
 * with status 0, and soon: a child that hangs in its exit or is killed by
 * a signal fails the round.
 *
 *   capi_start_failure_test
 *       50 rounds, ten at a time, of a start against a registry nobody
 *       listens on (--max-attempts=3: EAGAIN), then exit; the same in
 *       processes forked from this one without exec, whose retries need
 *       the library's threads made after the fork: this process, which
 *       only loaded the library, runs none of them.
 *   capi_start_failure_test --on-cluster    (under run_with_cluster.sh)
 *       one process fails a start, then starts against the cluster, works
 *       and stops; with the cluster's TLS endpoint, rounds of a start
 *       refused for a CA that did not sign the registry's certificate,
 *       then exit; a start left running at exit flushes what it wrote.
 *   capi_start_failure_test --forked-idle SECONDS    (on a cluster)
 *       two processes forked from this one start, idle for SECONDS, stop
 *       and exit. Seventy-five seconds take a stream of theirs through a
 *       failure and its retries; too long for a test entry, the target
 *       capi_forked_idle_check runs it. */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <varnelo/varnelo.h>

#include "capi_check.h"

enum {
  kRounds = 50,
  kRoundsAtOnce = 10,
  kWrongCaRounds = 4,
  kForkedRounds = 4,
  /* What a child may take to start, fail and exit, under a sanitizer on a
   * busy machine; one that hangs is killed after it. */
  kChildLimitMs = 40000,
  kExitBadStart = 3,
  kExitUsage = 2,
};

/* A loopback port that nothing listens on. */
static int closed_port(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = -1;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&address, sizeof(address)) == 0 &&
      getsockname(fd, (struct sockaddr*)&address, &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

/* Starts with the options every test client here uses (no status page
 * port, no metric pushes: children start side by side) and `extra`. */
static int start_with(const char* registry, const char* extra) {
  char a[] = "--no-statuspage-server";
  char b[] = "--no-metric-pushes";
  char c[512];
  snprintf(c, sizeof(c), "%s", extra != NULL ? extra : "");
  char* options[] = {a, b, c};
  return varnelo_create_adapter_with_options(registry, extra != NULL ? 3 : 2,
                                             options);
}

/* A child's part: the start must fail; then main returns, and exit()
 * runs. */
static int child_failed_start(const char* registry, const char* extra) {
  char bound[] = "--max-attempts=3";
  char option[512];
  snprintf(option, sizeof(option), "%s", extra != NULL ? extra : "");
  char* options[] = {bound, option};
  errno = 0;
  int result = varnelo_create_adapter_with_options(
      registry, extra != NULL ? 2 : 1, options);
  if (result != -1 || errno == 0) {
    fprintf(stderr, "start gave %d (errno %d), want a failure\n", result,
            errno);
    return kExitBadStart;
  }
  if (extra == NULL && errno != EAGAIN) {
    fprintf(stderr, "start failed with errno %d, want EAGAIN\n", errno);
    return kExitBadStart;
  }
  return 0;
}

/* The child's pid, started as this program with `args` (at most 3). */
static pid_t spawn_self(const char* a, const char* b, const char* c) {
  pid_t pid = fork();
  if (pid == 0) {
    char* const argv[] = {(char*)"capi_start_failure_test", (char*)a, (char*)b,
                          (char*)c, NULL};
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  return pid;
}

/* Waits for the child's end, for at most `limit_ms`: true when it exited
 * with status 0. A child still running then is killed and reported. */
static int child_ended_well(pid_t pid, int limit_ms, const char* what) {
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    perror("pidfd_open");
    return 0;
  }
  struct pollfd ended = {pidfd, POLLIN, 0};
  int ready = poll(&ended, 1, limit_ms);
  close(pidfd);
  if (ready != 1) {
    fprintf(stderr, "%s: child %d did not end within %d ms\n", what, (int)pid,
            limit_ms);
    kill(pid, SIGKILL);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 0;
  if (ready != 1) return 0;
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "%s: child %d killed by signal %d\n", what, (int)pid,
            WTERMSIG(status));
    return 0;
  }
  if (WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: child %d exited with %d\n", what, (int)pid,
            WEXITSTATUS(status));
    return 0;
  }
  return 1;
}

/* Threads of this process whose name the library gave them ("V-..."). */
static int library_threads(void) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return -1;
  struct dirent* entry;
  while ((entry = readdir(tasks)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    char path[300];
    snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name);
    FILE* comm = fopen(path, "r");
    char name[32] = {0};
    if (comm != NULL) {
      if (fgets(name, sizeof(name), comm) == NULL) name[0] = '\0';
      fclose(comm);
    }
    if (strncmp(name, "V-", 2) == 0) ++count;
  }
  closedir(tasks);
  return count;
}

static void run_unreachable_rounds(void) {
  int port = closed_port();
  CAPI_EXPECT(port > 0);
  char registry[64];
  snprintf(registry, sizeof(registry), "127.0.0.1:%d", port);
  for (int round = 0; round < kRounds; round += kRoundsAtOnce) {
    pid_t children[kRoundsAtOnce];
    for (int i = 0; i < kRoundsAtOnce; ++i) {
      children[i] = spawn_self("--child-failed-start", registry, NULL);
      CAPI_EXPECT(children[i] > 0);
    }
    for (int i = 0; i < kRoundsAtOnce; ++i) {
      if (children[i] <= 0) continue;
      CAPI_EXPECT(child_ended_well(children[i], kChildLimitMs,
                                   "start against a closed port"));
    }
  }
  /* Forked without exec: the child has the library as loaded here. */
  CAPI_EXPECT(library_threads() == 0);
  pid_t forked[kForkedRounds];
  for (int i = 0; i < kForkedRounds; ++i) {
    forked[i] = fork();
    if (forked[i] == 0) exit(child_failed_start(registry, NULL));
    CAPI_EXPECT(forked[i] > 0);
  }
  for (int i = 0; i < kForkedRounds; ++i) {
    if (forked[i] <= 0) continue;
    CAPI_EXPECT(child_ended_well(forked[i], kChildLimitMs,
                                 "forked start against a closed port"));
  }
}

/* A start that fails, then one that works, in one process. */
static void check_fail_then_succeed(const char* registry) {
  int port = closed_port();
  char nowhere[64];
  snprintf(nowhere, sizeof(nowhere), "127.0.0.1:%d", port);
  struct stat st;
  struct capi_case cases[] = {
      {"start against a closed port",
       CAPI_OUTCOME(start_with(nowhere, "--max-attempts=3")), -1, EAGAIN},
      {"getattr after the failed start",
       CAPI_OUTCOME(varnelo_getattr("/", &st)), -1, ENOTCONN},
      {"start against a closed port again",
       CAPI_OUTCOME(start_with(nowhere, "--max-attempts=3")), -1, EAGAIN},
      {"start against the cluster", CAPI_OUTCOME(start_with(registry, NULL)), 0,
       0},
      {"getattr of the root", CAPI_OUTCOME(varnelo_getattr("/", &st)), 0, 0},
      {"destroy", CAPI_OUTCOME(varnelo_destroy_adapter()), 0, 0},
      {"start against a closed port after a destroy",
       CAPI_OUTCOME(start_with(nowhere, "--max-attempts=3")), -1, EAGAIN},
      {"destroy after a failed start", CAPI_OUTCOME(varnelo_destroy_adapter()),
       0, 0},
      {"getattr after that destroy", CAPI_OUTCOME(varnelo_getattr("/", &st)),
       -1, ENOTCONN},
  };
  capi_check_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

static void run_wrong_ca_rounds(const char* tls_registry,
                                const char* certificates) {
  char registry[256];
  snprintf(registry, sizeof(registry), "pbrpcs://%s", tls_registry);
  char ca[512];
  snprintf(ca, sizeof(ca), "--ca-file=%s/other_ca.pem", certificates);
  for (int round = 0; round < kWrongCaRounds; ++round) {
    pid_t child = spawn_self("--child-failed-start", registry, ca);
    CAPI_EXPECT(child > 0);
    if (child > 0) {
      CAPI_EXPECT(child_ended_well(child, kChildLimitMs,
                                   "start refused for a wrong CA"));
    }
  }
}

/* A child's part: writes a file and leaves the client running; the exit
 * stops it, which flushes the file. */
static int child_exit_while_running(const char* registry, const char* path) {
  if (start_with(registry, NULL) != 0) return kExitBadStart;
  varnelo_fh* fh = varnelo_create(path, 0644);
  if (fh == NULL || varnelo_write(fh, "left at exit", 0, 12, false) != 12) {
    return kExitBadStart;
  }
  return 0;
}

static void check_exit_while_running(const char* registry, const char* volume) {
  char path[256];
  snprintf(path, sizeof(path), "/%s/left_at_exit_%d", volume, (int)getpid());
  pid_t child = spawn_self("--child-exit-while-running", registry, path);
  CAPI_EXPECT(child > 0);
  if (child <= 0) return;
  CAPI_EXPECT(child_ended_well(child, kChildLimitMs, "exit while running"));
  CAPI_EXPECT(start_with(registry, NULL) == 0);
  char text[16] = {0};
  varnelo_fh* fh = varnelo_open(path, O_RDONLY, 0);
  CAPI_EXPECT(fh != NULL);
  if (fh != NULL) {
    CAPI_EXPECT(varnelo_read(fh, text, 0, sizeof(text)) == 12);
    CAPI_EXPECT(memcmp(text, "left at exit", 12) == 0);
    CAPI_EXPECT(varnelo_close(fh) == 0);
  }
  CAPI_EXPECT(varnelo_destroy_adapter() == 0);
}

/* Two processes forked from this one, which has not started the client,
 * each start, idle, stop and exit. */
static void run_forked_idle(const char* registry, int seconds) {
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = fork();
    if (children[i] == 0) {
      int status = start_with(registry, NULL) == 0 ? 0 : kExitBadStart;
      if (status == 0) {
        sleep((unsigned)seconds);
        if (varnelo_destroy_adapter() != 0) status = kExitBadStart;
      }
      exit(status);
    }
    CAPI_EXPECT(children[i] > 0);
  }
  for (int i = 0; i < 2; ++i) {
    if (children[i] <= 0) continue;
    CAPI_EXPECT(child_ended_well(children[i], seconds * 1000 + kChildLimitMs,
                                 "forked idle client"));
  }
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--child-failed-start") == 0) {
    return child_failed_start(argv[2], argc >= 4 ? argv[3] : NULL);
  }
  if (argc >= 4 && strcmp(argv[1], "--child-exit-while-running") == 0) {
    return child_exit_while_running(argv[2], argv[3]);
  }
  if (argc == 1) {
    run_unreachable_rounds();
    return capi_finish();
  }
  const char* registry = getenv("VARNELO_TEST_REGISTRY");
  const char* volume = getenv("VARNELO_TEST_VOLUME");
  if (registry == NULL || volume == NULL) {
    fprintf(stderr, "needs VARNELO_TEST_REGISTRY and VARNELO_TEST_VOLUME\n");
    return kExitUsage;
  }
  if (argc == 2 && strcmp(argv[1], "--on-cluster") == 0) {
    check_fail_then_succeed(registry);
    const char* tls_registry = getenv("VARNELO_TEST_TLS_REGISTRY");
    const char* certificates = getenv("VARNELO_TEST_CERTIFICATES");
    CAPI_EXPECT(tls_registry != NULL && certificates != NULL);
    if (tls_registry != NULL && certificates != NULL) {
      run_wrong_ca_rounds(tls_registry, certificates);
    }
    check_exit_while_running(registry, volume);
    return capi_finish();
  }
  if (argc == 3 && strcmp(argv[1], "--forked-idle") == 0) {
    run_forked_idle(registry, atoi(argv[2]));
    return capi_finish();
  }
  fprintf(stderr, "usage: %s [--on-cluster | --forked-idle SECONDS]\n",
          argv[0]);
  return kExitUsage;
}
