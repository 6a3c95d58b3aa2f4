// Copyright the libvarnelo authors.
//
// Test helpers: stripe states written compactly and holders of a given
// geometry.

#ifndef VARNELO_EC_EC_STATE_TESTING_H_
#define VARNELO_EC_EC_STATE_TESTING_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ec/ec_state_holder.h"
#include "util/oft/open_file_info.h"

namespace varnelo::testing_ec {

constexpr StripeHealth U = StripeHealth::UNKNOWN;
constexpr StripeHealth N = StripeHealth::UNUSED;
constexpr StripeHealth H = StripeHealth::HEALTHY;
constexpr StripeHealth O = StripeHealth::OUTDATED;
constexpr StripeHealth L = StripeHealth::LOST;

struct StateSpec {
  StripeHealth health = H;
  std::optional<int64_t> commit_id;
  std::vector<int64_t> object_commit_ids;
  bool dirty = false;
  bool ungracefully_closed = false;
};

inline StripeState MakeState(const StateSpec& spec) {
  StripeState state;
  state.health = spec.health;
  if (spec.commit_id) state.ec_state.set_commit_id(*spec.commit_id);
  for (const int64_t id : spec.object_commit_ids)
    state.ec_state.add_object_commit_ids(id);
  if (spec.dirty) state.ec_state.set_dirty(true);
  if (spec.ungracefully_closed) state.ec_state.set_ungracefully_closed(true);
  return state;
}

inline std::vector<StripeState> MakeStates(
    const std::vector<StateSpec>& specs) {
  std::vector<StripeState> states;
  for (const StateSpec& spec : specs) states.push_back(MakeState(spec));
  return states;
}

// Every stripe at `commit_id` with the given healths and object commit ids.
inline std::vector<StripeState> Uniform(
    const std::vector<StripeHealth>& healths, int64_t commit_id,
    const std::vector<int64_t>& ids = {}) {
  std::vector<StateSpec> specs;
  for (const StripeHealth health : healths)
    specs.push_back({health, commit_id, ids});
  return MakeStates(specs);
}

struct Geometry {
  int32_t k = 4;
  int32_t m = 2;
  int32_t required_code_writes = 1;
  int32_t block_size = 4096;
  int64_t object_size = 1 << 20;
  int64_t coding_rows = 8;
  bool block_level = false;
  int32_t ec_version = 2;
};

inline std::shared_ptr<OpenFileInfo> MakeOpenFileInfo() {
  return std::make_shared<OpenFileInfo>(nullptr, "file", "vol:1", nullptr,
                                        std::vector<std::string>{}, 0);
}

inline std::unique_ptr<EcStateHolder> MakeHolder(
    const Geometry& g, std::shared_ptr<OpenFileInfo> info = nullptr) {
  const int64_t segment_size = g.coding_rows * g.object_size * g.k;
  return std::make_unique<EcStateHolder>(
      "file", 3, segment_size, g.k, g.m, g.block_size, g.object_size,
      g.required_code_writes, g.coding_rows, g.block_level, g.ec_version,
      std::move(info));
}

// A holder whose stripes were installed from `healths` at `commit_id`,
// LOST and OUTDATED ones marked after the installation so that they keep
// their commit id, UNUSED ones reset to commit id 0.
inline std::unique_ptr<EcStateHolder> HolderWith(
    const Geometry& g, const std::vector<StripeHealth>& healths,
    int64_t commit_id = 5, const std::vector<int64_t>& ids = {5}) {
  auto holder = MakeHolder(g);
  std::vector<StripeHealth> installed;
  for (const StripeHealth health : healths) {
    installed.push_back(health == U ? U : H);
  }
  holder->Update(Uniform(installed, commit_id, ids));
  for (size_t i = 0; i < healths.size(); ++i) {
    if (healths[i] == O) holder->MarkOutdated(static_cast<int>(i));
    if (healths[i] == L) holder->MarkLost(static_cast<int>(i));
    if (healths[i] == N) holder->ResetStripeToUnused(static_cast<int>(i));
  }
  return holder;
}

}  // namespace varnelo::testing_ec

#endif  // VARNELO_EC_EC_STATE_TESTING_H_
