// Brings the derived quantities up to date after an action and advances the
// log marginal likelihood: incrementally for Gaussian, by a full
// recomputation for Bernoulli.
#include "lumo_vex/lumo_vex.hpp"
#include "columns.hpp"
#include "full_statistics.hpp"
#include "run.hpp"
#include "statistics_copy.hpp"

namespace lumo_vex {

void Run::RefreshWeightedBasisPhi(Action action) {
  const arma::mat& basis_phi = state_.basis_phi;
  arma::mat& weighted = state_.weighted_basis_phi;
  const bool in_step = weighted_basis_beta_ == state_.beta;
  if (in_step && action == Action::Reestimate) return;  // nothing moved
  const arma::uword M = basis_phi.n_cols;
  if (in_step && action == Action::Add && weighted.n_cols + 1 == M) {
    // The same products as the whole rebuild's, for the new column alone.
    AppendColumn(weighted, basis_phi.col(M - 1) * state_.beta);  // O(K)
    return;
  }
  ResizeWithSpareColumns(weighted, basis_phi.n_rows, M);
  weighted = basis_phi * state_.beta;  // O(K*M)
  if (weighted_basis_beta_) weighted_basis_beta_ = state_.beta;
}

void Run::UpdateAfterAction(Action action, double& delta_ml) {
  if (action != Action::Reestimate && action != Action::Add &&
      action != Action::Delete)
    return;

  ModelState& state = state_;
  if (engine_.likelihood == Likelihood::Gaussian) {
    state.s_out = state.s_in;
    state.q_out = state.q_in;
    const arma::vec selected_s = state.s_in.elem(state.used);
    // Leave-one-out factors as S (a / (a - S)), one quotient for both; a full
    // recomputation forms (S a) / (a - S), which rounds differently.
    const arma::vec leave_out = state.alpha / (state.alpha - selected_s);
    state.s_out.elem(state.used) = selected_s % leave_out;
    state.q_out.elem(state.used) = state.q_in.elem(state.used) % leave_out;
    state.factor = arma::square(state.q_out) - state.s_out;
    gamma_ = 1.0 - state.sigma.diag() % state.alpha;
    RefreshWeightedBasisPhi(action);
    // The gain is the one the choice predicted (or the exact change that
    // confirmed it); the loop acts on no gain <= 0.
    log_ml_ += delta_ml;
    ++counters_.update_count;
    return;
  }

  LumoVex::FullStatisticsResult stats;
  ComputeBernoulliStatistics(basis_, state.phi, targets_, state.used, state.mu,
                             state.alpha, stats);
  AdoptStatistics(stats, state);
  state.bernoulli_weights = std::move(stats.bernoulli_weights);
  gamma_ = std::move(stats.gamma);
  delta_ml = stats.log_ml - log_ml_;
  log_ml_ += delta_ml;
  ++counters_.update_count;
}

void LumoVex::UpdateAfterAction(ModelState& state, Action action,
                                const arma::mat& basis,
                                const arma::vec& targets,
                                const arma::mat& /*basis_targets*/,
                                double& log_ml, arma::vec& gamma,
                                double& delta_ml, int& update_count) {
  Run run(*this, basis, targets);
  const Lent<ModelState> lent_state(state, run.state());
  const Lent<double> lent_log_ml(log_ml, run.log_ml());
  const Lent<arma::vec> lent_gamma(gamma, run.gamma());
  const Lent<int> lent_count(update_count, run.counters().update_count);
  run.UpdateAfterAction(action, delta_ml);
}

}  // namespace lumo_vex
