// Copyright the libvarnelo authors.
//
// The demo program: shows what the library can do so far.

#include <cstdio>

int main() {
  std::printf("libvarnelo %s\n", VARNELO_VERSION_STRING);
  return 0;
}
