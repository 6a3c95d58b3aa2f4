// Copyright the libvarnelo authors.
//
// The simulated verbs provider: an in-process stand-in for the verbs
// library that lets the verbs contexts, the completion handler, the
// registered buffers and the queue pairs be set up without RDMA hardware.
// It keeps device contexts, protection domains, memory regions, completion
// channels (each an eventfd), completion queues and queue pairs in memory.
// It carries no data: its contexts offer no posting operations, and work
// completions enter only through AddCompletionEvent. Tests that need data
// to move install posting operations of their own on its contexts.
//
// Every simulated device has at most one completion channel, one
// completion queue and one shared receive queue. Its one port (1) is an
// active InfiniBand port whose GID index 3 holds "ABCDEFGHIJLMNOPQ".
//
// Thread-safety: one process-wide mutex serialises the completion-queue
// operations, the queue-pair registry and memory registration; the other
// entries touch only the caller's objects.

#ifndef VARNELO_RDMA_MOCK_IBVERBS_H_
#define VARNELO_RDMA_MOCK_IBVERBS_H_

#include <cstdint>

#include "rdma/ibverbs_wrapper.h"

namespace varnelo {

inline constexpr char kSimulatedGid[] = "ABCDEFGHIJLMNOPQ";

// Fills every entry the provider implements; ibv_get_device_name,
// ibv_get_device_list, ibv_free_device_list, ibv_open_device and
// ibv_query_device stay empty, and so does the library handle.
void FillSimulatedIbVerbs(IbVerbs* table);

// A new simulated device context; ibv_close_device frees it.
ibv_context* CreateFakeContext();

// Appends one work completion to the completion queue of `context` and
// signals its channel when the queue is armed. Unless `skip_check`, the
// queue pair `qp_num` must exist and belong to `context`.
void AddCompletionEvent(ibv_context* context, uint32_t qp_num, bool skip_check,
                        uint64_t wr_id, ibv_wc_status status,
                        ibv_wc_opcode opcode, uint32_t byte_len,
                        bool with_immediate, uint32_t immediate_data);

// The simulated queue pair of that number, or null.
ibv_qp* FindSimulatedQueuePair(uint32_t qp_num);

}  // namespace varnelo

#endif  // VARNELO_RDMA_MOCK_IBVERBS_H_
