// The Gaussian path keeps its posterior and every candidate's factors by
// rank-one updates. On nearly collinear bases (smooth kernels, very low noise)
// their rounding errors compound from one update to the next until the model
// no longer is the posterior of its own selection. The check here compares the
// running state with an exact evaluation built from quantities that are never
// updated incrementally (basis_phi, the targets' projections, alpha, beta).
#include "drift.hpp"
#include "gaussian_precision.hpp"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>

namespace lumo_vex {

namespace {

// A check costs about 1 / kCheckShare of the work of the iterations since the
// previous one.
constexpr double kCheckShare = 20.0;
// Sound runs stay below 1e-7 relative (measured over long low-noise runs of
// several thousand iterations); drifting runs pass it within a few dozen
// iterations and keep growing by orders of magnitude.
constexpr double kDriftTolerance = 1e-7;

}  // namespace

double GaussianDrift(const LumoVex::ModelState& state,
                     const InnerProducts& products, double n_samples,
                     double log_ml) {
  const arma::mat precision =
      GaussianPrecision(state.basis_phi, state.used, state.alpha, state.beta);
  arma::mat upper;
  if (!arma::chol(upper, precision))  // O(M^3 / 3)
    return std::numeric_limits<double>::quiet_NaN();

  // The evidence at the posterior mean is stationary in the mean, so a
  // sound state matches it to rounding however ill-conditioned the precision
  // is, while drifted factors show up in it through the running sum of gains.
  const arma::vec mean = arma::solve(
      arma::trimatu(upper),
      arma::solve(
          arma::trimatl(upper.t()),
          state.beta * products.SelectedTargets(state.phi, state.used)));
  const double sse = products.ResidualSquares(state.phi, state.used, mean,
                                              state.basis_phi);  // O(N*M)
  const double log_evidence =
      0.5 * (n_samples * std::log(state.beta) - state.beta * sse) -
      0.5 * arma::dot(state.alpha, arma::square(mean)) +
      0.5 * arma::accu(arma::log(state.alpha)) -
      arma::accu(arma::log(upper.diag()));
  return std::abs(log_ml - log_evidence) / (std::abs(log_evidence) + 1.0);
}

double DriftCheckWork(arma::uword N, arma::uword M) {
  const double m = static_cast<double>(M);
  return m * m * m / 3.0 + 2.0 * static_cast<double>(N) * m + 3.0 * m * m;
}

double IterationWork(Action action, arma::uword N, arma::uword K,
                     arma::uword M) {
  const double km = static_cast<double>(K) * static_cast<double>(M);
  switch (action) {
    case Action::Reestimate:
      return 2.0 * km;
    case Action::Delete:
      return km;
    case Action::Add:
      return static_cast<double>(N) * static_cast<double>(K) + 2.0 * km;
    default:
      return static_cast<double>(K);
  }
}

void LumoVex::CheckDrift(ModelState& state, const arma::mat& basis,
                         const arma::vec& targets,
                         const arma::mat& basis_targets, double& log_ml,
                         arma::vec& gamma, int& update_count, int iteration,
                         Action& action, DriftWatch& watch) {
  if (watch.exact) return;
  const bool last = action == Action::Terminate || iteration + 1 == iterations;
  if (!last &&
      watch.work_since_check <
          kCheckShare * DriftCheckWork(basis.n_rows, state.used.n_elem))
    return;
  watch.work_since_check = 0.0;
  // NaN (an exact posterior that cannot be factorised) is left alone.
  if (!(GaussianDrift(state, Products(basis, targets),
                      SampleCount(basis.n_rows), log_ml) > kDriftTolerance))
    return;
  RecomputeStatistics(state, basis, targets, basis_targets, log_ml, gamma);
  watch.exact = true;
  ++update_count;
  if (verbose) std::puts("Posterior recomputed (rounding drift)");
  if (action == Action::Terminate) action = Action::NoiseOnly;
}

}  // namespace lumo_vex
