// Copyright the libvarnelo authors.
//
// IbVerbs: the process-wide table of the verbs functions that the RDMA
// transport calls. The library is never linked: the table is filled at
// run time from libibverbs.so.1 (Load) or by the simulated provider, and
// every verbs call of the transport goes through IbVerbs::Get(). The verbs
// that the library defines inline (polling, notification requests and
// posting) go through the operation table of the device context instead,
// so a provider supplies them with the contexts it hands out.
//
// The verbs header turns ibv_query_port and ibv_reg_mr into macros over
// inline wrappers; this header removes those macros so that the members
// below hold, and callers call, the library's real entry points. Use
// QueryPort rather than the member: it clears the attributes first, which
// the library's entry point does not do for the fields it does not know.
//
// Thread-safety: install before any RDMA thread starts; afterwards the
// table is read concurrently and must not be replaced.

#ifndef VARNELO_RDMA_IBVERBS_WRAPPER_H_
#define VARNELO_RDMA_IBVERBS_WRAPPER_H_

#include <infiniband/verbs.h>

#include <memory>

#undef ibv_query_port
#undef ibv_reg_mr

namespace varnelo {

class DynamicLibrary;

struct IbVerbs {
  IbVerbs();
  ~IbVerbs();

  // Members in the order in which they are resolved.
  int (*ibv_get_cq_event)(ibv_comp_channel*, ibv_cq**, void**) = nullptr;
  void (*ibv_ack_cq_events)(ibv_cq*, unsigned int) = nullptr;
  int (*ibv_modify_qp)(ibv_qp*, ibv_qp_attr*, int) = nullptr;
  int (*ibv_query_gid)(ibv_context*, uint8_t, int, ibv_gid*) = nullptr;
  const char* (*ibv_get_device_name)(ibv_device*) = nullptr;
  ibv_comp_channel* (*ibv_create_comp_channel)(ibv_context*) = nullptr;
  int (*ibv_destroy_comp_channel)(ibv_comp_channel*) = nullptr;
  ibv_device** (*ibv_get_device_list)(int*) = nullptr;
  void (*ibv_free_device_list)(ibv_device**) = nullptr;
  ibv_context* (*ibv_open_device)(ibv_device*) = nullptr;
  int (*ibv_close_device)(ibv_context*) = nullptr;
  int (*ibv_query_device)(ibv_context*, ibv_device_attr*) = nullptr;
  ibv_pd* (*ibv_alloc_pd)(ibv_context*) = nullptr;
  int (*ibv_dealloc_pd)(ibv_pd*) = nullptr;
  ibv_cq* (*ibv_create_cq)(ibv_context*, int, void*, ibv_comp_channel*,
                           int) = nullptr;
  int (*ibv_destroy_cq)(ibv_cq*) = nullptr;
  ibv_qp* (*ibv_create_qp)(ibv_pd*, ibv_qp_init_attr*) = nullptr;
  int (*ibv_query_qp)(ibv_qp*, ibv_qp_attr*, int, ibv_qp_init_attr*) = nullptr;
  int (*ibv_destroy_qp)(ibv_qp*) = nullptr;
  int (*ibv_query_port)(ibv_context*, uint8_t, ibv_port_attr*) = nullptr;
  ibv_mr* (*ibv_reg_mr)(ibv_pd*, void*, size_t, int) = nullptr;
  int (*ibv_dereg_mr)(ibv_mr*) = nullptr;
  ibv_srq* (*ibv_create_srq)(ibv_pd*, ibv_srq_init_attr*) = nullptr;
  int (*ibv_destroy_srq)(ibv_srq*) = nullptr;
  const char* (*ibv_wc_status_str)(ibv_wc_status) = nullptr;

  // The library the members came from; empty for the simulated provider.
  std::unique_ptr<DynamicLibrary> library;

  // The installed table, or null before any installation.
  static IbVerbs* Get();
  // A table from libibverbs.so.1, owned by the caller, or null after
  // logging why at Error. Never throws.
  static std::unique_ptr<IbVerbs> Load(
      const char* library_name = "libibverbs.so.1");
  // Installs `table`; the one installed before is freed, closing its
  // library.
  static void Install(std::unique_ptr<IbVerbs> table);

  // The port's attributes through the table, cleared first.
  int QueryPort(ibv_context* context, uint8_t port,
                ibv_port_attr* attributes) const;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_IBVERBS_WRAPPER_H_
