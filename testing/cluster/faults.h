// Copyright the libvarnelo authors.
//
// The misbehaviours of the test peer. A test sets them on a running peer
// (RpcPeer::SetFaults) or passes them to the standalone program as
// "key=value" words; they apply to the responses the peer sends from then
// on, to at most `count` of them when count is not negative.
//
// Keys of ParseFaultSetting (values are decimal numbers, booleans 0 or 1):
//   delay_ms, jitter_ms     wait delay_ms plus a random 0..jitter_ms before
//                           the final response; with jitter, responses
//                           overtake one another
//   silent                  read requests, answer none
//   corrupt_header_crc      flip a bit of the header checksum record
//   corrupt_message_crc     flip a bit of the message checksum record
//   unknown_call_id         answer under a call id nobody sent
//   dribble                 write each response one byte per send,
//                           dribble_gap_us apart (default 1000)
//   dribble_gap_us
//   coalesce                hold responses until this many are ready (or
//                           coalesce_wait_ms passed) and send them in one
//                           write
//   coalesce_wait_ms
//   reset_mid_frame         write half of the response, then reset the
//                           connection
//   interim                 interim responses before the final one
//   ping_silent             leave UDP pings unanswered
//   count                   responses left to misbehave on, -1 for all
//
// Keep-alives are a property of the connection, not of a response; they
// are set with RpcPeer::SetKeepAliveInterval or the key keep_alive_ms.
//
// Thread-safety: a plain value.

#ifndef VARNELO_TESTING_CLUSTER_FAULTS_H_
#define VARNELO_TESTING_CLUSTER_FAULTS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnelo::cluster {

struct Faults {
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds jitter{0};
  bool silent = false;
  bool corrupt_header_crc = false;
  bool corrupt_message_crc = false;
  bool unknown_call_id = false;
  bool dribble = false;
  std::chrono::microseconds dribble_gap{1000};
  int32_t coalesce = 0;
  std::chrono::milliseconds coalesce_wait{20};
  bool reset_mid_frame = false;
  int32_t interim = 0;
  bool ping_silent = false;
  int64_t count = -1;

  bool operator==(const Faults&) const = default;
};

// The call id offset under which unknown_call_id answers.
inline constexpr uint32_t kUnknownCallIdOffset = 0x40000000;

// Applies one "key=value" word to `faults`, or to `keep_alive` for the key
// keep_alive_ms. False, with `error` set, for an unknown key or a value
// that is not a number in range.
bool ParseFaultSetting(std::string_view setting, Faults* faults,
                       std::chrono::milliseconds* keep_alive,
                       std::string* error);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_FAULTS_H_
