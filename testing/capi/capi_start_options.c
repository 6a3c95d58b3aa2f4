/* Copyright the libvarnelo authors.
 *
 * Starts the client against the registry of its first argument with the
 * other arguments as options, as an application would, and prints the
 * outcome ("result R errno E") on standard output, then tears down what
 * is left. Exits 0 when the start failed with EAGAIN (the registry could
 * not be reached within the attempts the options allow), 1 otherwise. */

#include <errno.h>
#include <stdio.h>
#include <varnelo/varnelo.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s REGISTRY [OPTION...]\n", argv[0]);
    return 2;
  }
  errno = 0;
  const int result =
      varnelo_create_adapter_with_options(argv[1], argc - 2, argv + 2);
  const int error = errno;
  printf("result %d errno %d\n", result, error);
  varnelo_destroy_adapter();
  return result == -1 && error == EAGAIN ? 0 : 1;
}
