// Internal to the engine: taking over a full recomputation into the run state.
#pragma once

#include <utility>

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// The posterior and every candidate factor of a recomputation replace the
// state's; the selection itself (alpha, phi, used, basis_phi) is left to the
// caller.
inline void AdoptStatistics(LumoVex::FullStatisticsResult& stats,
                            LumoVex::ModelState& state) {
  state.mu = std::move(stats.mu);
  state.sigma = std::move(stats.sigma);
  state.s_in = std::move(stats.s_in);
  state.q_in = std::move(stats.q_in);
  state.s_out = std::move(stats.s_out);
  state.q_out = std::move(stats.q_out);
  state.factor = std::move(stats.factor);
  state.weighted_basis_phi = std::move(stats.weighted_basis_phi);
}

}  // namespace lumo_vex
