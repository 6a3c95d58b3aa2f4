// Copyright the libvarnelo authors.

#include "rdma/verbs_context.h"

#include <cerrno>

#include "base/log.h"
#include "base/string_utils.h"
#include "rdma/mock_ibverbs.h"

namespace varnelo {

VerbsContext::VerbsContext(int id, std::string description,
                           const FlowLabelConfig* flow_label)
    : id_(id), description_(std::move(description)), flow_label_(flow_label) {}

bool VerbsContext::Initialize(const ChosenConfiguration& chosen) {
  VN_CHECK(context_ == nullptr);
  IbVerbs* verbs = IbVerbs::Get();
  device_name_ = chosen.device->name;
  context_ = verbs->ibv_open_device(chosen.device);
  if (context_ == nullptr) {
    VN_LOG(kLogError) << "Couldn't get context for device " << device_name_;
    return false;
  }
  ib_port_ = chosen.port;
  gid_index_ = chosen.gid_index;
  ibv_device_attr device_attr{};
  VN_CHECK(IbVerbs::Get()->ibv_query_device(context_, &device_attr) == 0);
  ibv_port_attr port_attr;
  const int result =
      verbs->QueryPort(context_, static_cast<uint8_t>(ib_port_), &port_attr);
  if (result != 0) {
    VN_LOG(kLogError) << "Could not query port " << ib_port_ << ": "
                      << ErrnoToString(result);
    VN_CHECK(IbVerbs::Get()->ibv_close_device(context_) == 0);
    context_ = nullptr;
    return false;
  }
  mtu_ = port_attr.active_mtu;
  link_layer_ = port_attr.link_layer;
  VN_LOG(kLogInfo) << "Using device " << device_name_ << " port " << ib_port_
                   << " gid index " << gid_index_ << " mtu type " << mtu_;
  VN_LOG(kLogInfo) << "Device has "
                   << static_cast<int>(device_attr.phys_port_cnt)
                   << " ports with limits max_qp " << device_attr.max_qp
                   << ", max_qp_wr " << device_attr.max_qp_wr << ", max_cq "
                   << device_attr.max_cq << ", max_cqe " << device_attr.max_cqe
                   << ", max_srq " << device_attr.max_srq << ", max_srq_wr "
                   << device_attr.max_srq_wr << ", max_sge "
                   << device_attr.max_sge << ", max_qp_rd_atom "
                   << device_attr.max_qp_rd_atom << ", max_res_rd_atom "
                   << device_attr.max_res_rd_atom << ", max_qp_init_rd_atom "
                   << device_attr.max_qp_init_rd_atom << ", max_mr "
                   << device_attr.max_mr << ", max_mr_size "
                   << device_attr.max_mr_size;
  pd_ = verbs->ibv_alloc_pd(context_);
  if (pd_ == nullptr) {
    VN_LOG(kLogError) << "Could not allocate PD";
    return false;
  }
  return true;
}

ibv_context* VerbsContext::InitializeForTest() {
  if (IbVerbs::Get() == nullptr) {
    auto table = std::make_unique<IbVerbs>();
    FillSimulatedIbVerbs(table.get());
    IbVerbs::Install(std::move(table));
  }
  context_ = CreateFakeContext();
  device_name_ = "simulated";
  ib_port_ = TEST_PORT;
  gid_index_ = TEST_GID_INDEX;
  mtu_ = kTestMtu;
  link_layer_ = IBV_LINK_LAYER_INFINIBAND;
  pd_ = IbVerbs::Get()->ibv_alloc_pd(context_);
  VN_CHECK(pd_ != nullptr);
  return context_;
}

void VerbsContext::Shutdown() {
  if (pd_ != nullptr) {
    VN_CHECK(IbVerbs::Get()->ibv_dealloc_pd(pd_) == 0) << ErrnoToString(errno);
  }
  if (context_ != nullptr) {
    VN_CHECK(IbVerbs::Get()->ibv_close_device(context_) == 0);
  }
}

int VerbsContext::ib_port() const {
  VN_CHECK(ib_port_ != RdmaConfig::PORT_UNSPECIFIED);
  return ib_port_;
}

std::string VerbsContext::ToString() const {
  return description_ + " / device " + device_name_ + ", port " +
         std::to_string(ib_port_) + " GID index " + std::to_string(gid_index_);
}

}  // namespace varnelo
