// Copyright the libvarnelo authors.

#include "rdma/ibverbs_wrapper.h"

#include <cstring>
#include <stdexcept>

#include "base/dynamic_library.h"
#include "base/log.h"
#include "base/no_destructor.h"

namespace varnelo {
namespace {

std::unique_ptr<IbVerbs>& InstalledTable() {
  static NoDestructor<std::unique_ptr<IbVerbs>> table;
  return *table;
}

// Freed at process exit with its library handle.
struct FreeAtExit {
  ~FreeAtExit() { InstalledTable().reset(); }
} free_at_exit;

template <typename Function>
void Resolve(const DynamicLibrary& library, const char* name,
             Function* member) {
  *member = reinterpret_cast<Function>(library.GetSymbol(name));
}

}  // namespace

IbVerbs::IbVerbs() = default;
IbVerbs::~IbVerbs() = default;

IbVerbs* IbVerbs::Get() { return InstalledTable().get(); }

std::unique_ptr<IbVerbs> IbVerbs::Load(const char* library_name) {
  try {
    auto table = std::make_unique<IbVerbs>();
    table->library = std::make_unique<DynamicLibrary>(library_name);
    const DynamicLibrary& library = *table->library;
#define VN_RESOLVE(name) Resolve(library, #name, &table->name)
    VN_RESOLVE(ibv_get_cq_event);
    VN_RESOLVE(ibv_ack_cq_events);
    VN_RESOLVE(ibv_modify_qp);
    VN_RESOLVE(ibv_query_gid);
    VN_RESOLVE(ibv_get_device_name);
    VN_RESOLVE(ibv_create_comp_channel);
    VN_RESOLVE(ibv_destroy_comp_channel);
    VN_RESOLVE(ibv_get_device_list);
    VN_RESOLVE(ibv_free_device_list);
    VN_RESOLVE(ibv_open_device);
    VN_RESOLVE(ibv_close_device);
    VN_RESOLVE(ibv_query_device);
    VN_RESOLVE(ibv_alloc_pd);
    VN_RESOLVE(ibv_dealloc_pd);
    VN_RESOLVE(ibv_create_cq);
    VN_RESOLVE(ibv_destroy_cq);
    VN_RESOLVE(ibv_create_qp);
    VN_RESOLVE(ibv_query_qp);
    VN_RESOLVE(ibv_destroy_qp);
    VN_RESOLVE(ibv_query_port);
    VN_RESOLVE(ibv_reg_mr);
    VN_RESOLVE(ibv_dereg_mr);
    VN_RESOLVE(ibv_create_srq);
    VN_RESOLVE(ibv_destroy_srq);
    VN_RESOLVE(ibv_wc_status_str);
#undef VN_RESOLVE
    return table;
  } catch (const std::runtime_error& error) {
    VN_LOG(kLogError) << error.what();
    return nullptr;
  }
}

void IbVerbs::Install(std::unique_ptr<IbVerbs> table) {
  InstalledTable() = std::move(table);
}

int IbVerbs::QueryPort(ibv_context* context, uint8_t port,
                       ibv_port_attr* attributes) const {
  std::memset(attributes, 0, sizeof(*attributes));
  return ibv_query_port(context, port, attributes);
}

}  // namespace varnelo
