// Re-estimation of the Gaussian noise precision on a fixed schedule.
#include "lumo_vex/lumo_vex.hpp"
#include "inner_products.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace lumo_vex {

void LumoVex::MaybeUpdateBeta(ModelState& state, const arma::mat& basis,
                              const arma::vec& targets,
                              const arma::mat& basis_targets, double& log_ml,
                              arma::vec& gamma, int& update_count,
                              int iteration, Action& action) {
  if (likelihood != Likelihood::Gaussian)
    throw std::logic_error(
        "MaybeUpdateBeta called for non-Gaussian likelihood");
  if (fixed_noise) return;
  // Every iteration early on, then every fifth, and always before stopping.
  if (!(action == Action::Terminate || iteration <= 9 ||
        (iteration + 1) % 5 == 0))
    return;

  const double sse = Products(basis, targets)
                         .ResidualSquares(state.phi, state.used, state.mu,
                                          state.basis_phi);  // O(N*M)
  const double well_determined = arma::accu(gamma);
  const double ratio = (SampleCount(basis.n_rows) - well_determined) / sse;
  // The noise variance is never estimated below a millionth of the targets'.
  const double cap = 1e6 / TargetsVariance(targets, "var");
  const double beta_new = cap < ratio ? cap : ratio;

  const double log_old = std::log(state.beta);
  const double log_new = std::log(beta_new);
  state.beta = beta_new;
  if (!(std::abs(log_new - log_old) > 1e-6)) return;

  RecomputeStatistics(state, basis, targets, basis_targets, log_ml, gamma);
  ++update_count;
  if (action == Action::Terminate) {
    action = Action::NoiseOnly;
    if (verbose) std::puts("Noise update (termination deferred)");
  }
}

}  // namespace lumo_vex
