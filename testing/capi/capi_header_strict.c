/* Copyright the libvarnelo authors.
 *
 * The public header compiles on its own in strict C11, without any
 * feature-test macro, and gives the records their ABI sizes and the
 * extended-attribute flags there too. */

#include <varnelo/varnelo.h>

_Static_assert(sizeof(varnelo_iocb) == 48, "varnelo_iocb is 48 bytes");
_Static_assert(sizeof(varnelo_io_event) == 16, "varnelo_io_event is 16 bytes");
/* The flags of varnelo_setxattr come with the header. */
_Static_assert(XATTR_CREATE == 1 && XATTR_REPLACE == 2,
               "the header defines the varnelo_setxattr flags");

/* Referenced by the test's main, so that this unit is linked. */
size_t capi_strict_record_sizes(void);
size_t capi_strict_record_sizes(void) {
  return sizeof(varnelo_iocb) + sizeof(varnelo_io_event);
}
