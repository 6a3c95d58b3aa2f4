// Copyright the libvarnelo authors.
//
// VerbsContext: one opened port of one RDMA device with its protection
// domain, the GID index to use, the port's MTU and link layer. The device
// context and protection domain are released by Shutdown, never by
// destruction (a failed set-up may discard contexts without releasing).
//
// Thread-safety: set up and shut down on one thread; read-only between.

#ifndef VARNELO_RDMA_VERBS_CONTEXT_H_
#define VARNELO_RDMA_VERBS_CONTEXT_H_

#include <cstdint>
#include <string>

#include "rdma/global_id_selection.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/rdma_config.h"

namespace varnelo {

class VerbsContext {
 public:
  static constexpr int TEST_PORT = 1;
  static constexpr int TEST_GID_INDEX = 3;
  static constexpr int kTestMtu = IBV_MTU_4096;

  VerbsContext(int id, std::string description,
               const FlowLabelConfig* flow_label);

  // Opens the chosen device and allocates the protection domain; false,
  // after an Error line, when either fails.
  bool Initialize(const ChosenConfiguration& chosen);
  // Takes a simulated device context instead of a real one.
  ibv_context* InitializeForTest();
  void Shutdown();

  int id() const { return id_; }
  ibv_context* context() const { return context_; }
  ibv_pd* pd() const { return pd_; }
  int ib_port() const;
  uint8_t link_layer() const { return link_layer_; }
  int gid_index() const { return gid_index_; }
  int mtu() const { return mtu_; }
  const FlowLabelConfig& flow_label() const { return *flow_label_; }
  // The description, then the device, port and GID index in use.
  std::string ToString() const;

 private:
  const int id_;
  ibv_context* context_ = nullptr;
  ibv_pd* pd_ = nullptr;
  int ib_port_ = RdmaConfig::PORT_UNSPECIFIED;
  uint8_t link_layer_ = 0;
  int gid_index_ = -1;
  int mtu_ = IBV_MTU_256;
  std::string description_;
  std::string device_name_;
  const FlowLabelConfig* const flow_label_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_VERBS_CONTEXT_H_
