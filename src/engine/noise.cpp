// Re-estimation of the Gaussian noise precision on a fixed schedule.
#include "lumo_vex/lumo_vex.hpp"
#include "inner_products.hpp"
#include "run.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace lumo_vex {

// Sets the noise precision to the sample count less the sum of gamma, over the residual sum of
// squares, and recomputes the statistics only when its logarithm moves by more than 1e-6. Such a
// move turns a pending Terminate into NoiseOnly, so action is both input and output. The LumoVex
// overload runs the same step through a temporary Run.
void Run::MaybeUpdateBeta(int iteration, Action& action) {
  if (engine_.likelihood != Likelihood::Gaussian)
    throw std::logic_error(
        "MaybeUpdateBeta called for non-Gaussian likelihood");
  if (engine_.fixed_noise) return;
  // Every iteration early on, then every fifth, and always before stopping.
  if (!(action == Action::Terminate || iteration <= 9 ||
        (iteration + 1) % 5 == 0))
    return;

  ModelState& state = state_;
  const double sse = Products().ResidualSquares(state.phi, state.used, state.mu,
                                                state.basis_phi);  // O(N*M)
  const double well_determined = arma::accu(gamma_);
  const double ratio = (SampleCount(basis_.n_rows) - well_determined) / sse;
  // The noise variance is never estimated below a millionth of the targets'.
  const double cap = 1e6 / TargetsVariance("var");
  // A perfect fit (sse 0) makes ratio infinite and cap wins; a target variance of 4 caps beta at
  // 250000.
  const double beta_new = cap < ratio ? cap : ratio;

  const double log_old = std::log(state.beta);
  const double log_new = std::log(beta_new);
  state.beta = beta_new;
  // A smaller move keeps the new beta beside statistics computed with the old one, and lets
  // Terminate stand.
  if (!(std::abs(log_new - log_old) > 1e-6)) return;

  RecomputeStatistics();
  ++counters_.update_count;
  if (action == Action::Terminate) {
    action = Action::NoiseOnly;
    if (engine_.verbose) std::puts("Noise update (termination deferred)");
  }
}

void LumoVex::MaybeUpdateBeta(ModelState& state, const arma::mat& basis,
                              const arma::vec& targets,
                              const arma::mat& basis_targets, double& log_ml,
                              arma::vec& gamma, int& update_count,
                              int iteration, Action& action) {
  Run run(*this, basis, targets);
  // Declared after run, so these are destroyed before the fields they refer to.
  const Lent<ModelState> lent_state(state, run.state());
  const Lent<double> lent_log_ml(log_ml, run.log_ml());
  const Lent<arma::vec> lent_gamma(gamma, run.gamma());
  const Lent<int> lent_count(update_count, run.counters().update_count);
  run.basis_targets() = basis_targets;
  run.MaybeUpdateBeta(iteration, action);
}

}  // namespace lumo_vex
