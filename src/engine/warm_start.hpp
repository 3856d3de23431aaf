// Internal to the engine: runs started from a given selection and precisions
// (the statistics run and the reweighted route share the rules).
#pragma once

#include <limits>
#include <stdexcept>
#include <string>

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// Throws std::invalid_argument, naming routine, unless start_idx and
// start_alpha are a selection of distinct working columns among K with a
// positive, finite precision each.
inline void CheckWarmStart(const std::string& routine,
                           const arma::uvec& start_idx,
                           const arma::vec& start_alpha, arma::uword K) {
  if (start_idx.n_elem != start_alpha.n_elem)
    throw std::invalid_argument(
        routine + ": start_idx has " + std::to_string(start_idx.n_elem) +
        " entries, start_alpha " + std::to_string(start_alpha.n_elem));
  if (arma::any(start_idx >= K))
    throw std::invalid_argument(routine + ": start_idx must index the " +
                                std::to_string(K) + " working columns");
  if (arma::uvec(arma::unique(start_idx)).n_elem != start_idx.n_elem)
    throw std::invalid_argument(routine + ": start_idx has repeated columns");
  if (!arma::all(start_alpha > 0.0) || !start_alpha.is_finite())
    throw std::invalid_argument(routine +
                                ": start_alpha must be positive and finite");
}

// The start on the unit-length working columns: precisions divided by the
// squared column scales. The bias (the last working column) never enters by
// an action, so a start without it gets it as a run from scratch does.
inline void ScaleWarmStart(const arma::uvec& start_idx,
                           const arma::vec& start_alpha,
                           const arma::vec& scales, bool use_bias,
                           arma::uvec& used, arma::vec& alpha) {
  const arma::uword K = scales.n_elem;
  used = start_idx;
  alpha = start_alpha / arma::square(scales.elem(start_idx));
  if (use_bias && !arma::any(used == K - 1)) {
    used.insert_rows(used.n_elem, arma::uvec{K - 1});
    alpha.insert_rows(alpha.n_elem,
                      arma::vec{std::numeric_limits<double>::epsilon()});
  }
}

}  // namespace lumo_vex
