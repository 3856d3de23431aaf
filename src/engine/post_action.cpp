// Brings the derived quantities up to date after an action and advances the
// log marginal likelihood: incrementally for Gaussian, by a full
// recomputation for Bernoulli.
#include "lumo_vex/lumo_vex.hpp"
#include "columns.hpp"
#include "statistics_copy.hpp"

#include <cstdio>

namespace lumo_vex {

void LumoVex::RefreshWeightedBasisPhi(ModelState& state, Action action) {
  const arma::mat& basis_phi = state.basis_phi;
  arma::mat& weighted = state.weighted_basis_phi;
  const bool in_step = weighted_basis_beta_ == state.beta;
  if (in_step && action == Action::Reestimate) return;  // nothing moved
  const arma::uword M = basis_phi.n_cols;
  if (in_step && action == Action::Add && weighted.n_cols + 1 == M) {
    // The same products as the whole rebuild's, for the new column alone.
    AppendColumn(weighted, basis_phi.col(M - 1) * state.beta);  // O(K)
    return;
  }
  ResizeWithSpareColumns(weighted, basis_phi.n_rows, M);
  weighted = basis_phi * state.beta;  // O(K*M)
  if (weighted_basis_beta_) weighted_basis_beta_ = state.beta;
}

void LumoVex::UpdateAfterAction(ModelState& state, Action action,
                                const arma::mat& basis,
                                const arma::vec& targets,
                                const arma::mat& basis_targets, double& log_ml,
                                arma::vec& gamma, double& delta_ml,
                                int& update_count) {
  if (action != Action::Reestimate && action != Action::Add &&
      action != Action::Delete)
    return;

  if (likelihood == Likelihood::Gaussian) {
    state.s_out = state.s_in;
    state.q_out = state.q_in;
    const arma::vec selected_s = state.s_in.elem(state.used);
    // Leave-one-out factors as S (a / (a - S)), one quotient for both; a full
    // recomputation forms (S a) / (a - S), which rounds differently.
    const arma::vec leave_out = state.alpha / (state.alpha - selected_s);
    state.s_out.elem(state.used) = selected_s % leave_out;
    state.q_out.elem(state.used) = state.q_in.elem(state.used) % leave_out;
    state.factor = arma::square(state.q_out) - state.s_out;
    gamma = 1.0 - state.sigma.diag() % state.alpha;
    RefreshWeightedBasisPhi(state, action);
    // The gain was predicted by the candidate evaluation; a negative one
    // means the numerics went wrong, so it is reported whatever the
    // verbosity.
    if (delta_ml < 0.0)
      std::printf("WARNING: decrease in log likelihood! (%.6f)\n", delta_ml);
    log_ml += delta_ml;
    ++update_count;
    return;
  }

  const arma::vec targets_projection = basis_targets;
  FullStatisticsResult stats = ComputeFullStatistics(
      basis, state.phi, targets, state.used, state.basis_phi,
      targets_projection, state.mu, state.alpha, state.beta);
  AdoptStatistics(stats, state);
  state.bernoulli_weights = std::move(stats.bernoulli_weights);
  gamma = std::move(stats.gamma);
  delta_ml = stats.log_ml - log_ml;
  log_ml += delta_ml;
  ++update_count;
}

}  // namespace lumo_vex
