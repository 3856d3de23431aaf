// Starting point of every run: the noise precision, one basis function with
// its alpha, and the full statistics of that one-function model.
#include "lumo_vex/lumo_vex.hpp"
#include "full_statistics.hpp"
#include "inner_products.hpp"
#include "likelihood.hpp"
#include "run.hpp"
#include "statistics_copy.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace lumo_vex {

// The noise settings are checked before any other work so that a bad setting
// is reported whatever the data.
double Run::InitialBeta() const {
  const LumoVex& settings = engine_;
  if (settings.likelihood != Likelihood::Gaussian)
    return std::numeric_limits<double>::quiet_NaN();
  const std::optional<double>& noise_std = settings.noise_std;
  if (settings.fixed_noise && !noise_std)
    throw std::invalid_argument(
        "Error: noise_std must be set when fixed_noise is true");
  if (noise_std) {
    if (*noise_std <= 0.0)
      throw std::invalid_argument("Error: noise_std must be positive");
    return 1.0 / (*noise_std * *noise_std);
  }
  // Start from a noise level of a tenth of the targets' spread; a degenerate
  // spread is floored so that beta stays finite.
  const double variance = TargetsVariance("stddev");
  double spread =
      SampleCount(targets_.n_elem) == 1.0 ? 1e-6 : std::sqrt(variance);
  if (!(spread > 1e-6)) spread = 1e-6;
  const double noise = 0.1 * spread;
  return 1.0 / (noise * noise);
}

void Run::Initialize() {
  const arma::mat& basis = basis_;
  const arma::vec& targets = targets_;
  const double beta = InitialBeta();
  const InnerProducts products = Products();
  const LaplaceLikelihood* laplace = LaplaceOf(engine_.likelihood);
  const bool gaussian = !laplace;

  arma::uword selected = 0;
  if (engine_.use_bias) {
    selected = basis.n_cols - 1;
  } else {
    // The targets' projections, for a Laplace likelihood those of their
    // contrast (labels 0/1 as -1/+1); a run without rows has the Gaussian
    // ones already.
    const arma::vec correlations =
        products_
            ? basis_targets_
            : arma::vec(
                  basis.t() *
                  (gaussian ? targets : laplace->Contrast(targets)));  // O(N*K)
    selected = arma::index_max(arma::abs(correlations));
  }
  if (engine_.verbose) {
    std::printf("Initial basis function(s): ");
    std::printf("%llu ", static_cast<unsigned long long>(selected));
    std::putchar('\n');
  }

  arma::mat phi = basis.col(selected);
  arma::mat basis_phi;
  if (gaussian) basis_phi = products.Candidate(selected, phi);  // O(N*K)

  arma::vec mu_init;
  // Start the mode search from the least-squares fit of the start targets
  // (the logits of softened labels, 0.05 and 0.95).
  if (!gaussian) mu_init = arma::solve(phi, laplace->StartTargets(targets));

  arma::vec alpha(1);
  if (engine_.use_bias) {
    // An almost flat prior: the bias weight is left to the data.
    alpha[0] = std::numeric_limits<double>::epsilon();
  } else if (gaussian) {
    const double p = beta * products.SquaredNorm(selected, phi);
    const double q = beta * products.TargetsProduct(selected, phi);
    alpha[0] = (p * p) / (q * q - p);
    if (alpha[0] < 0.0)
      throw std::runtime_error(
          "Error: no relevant basis function at initialization");
  } else {
    alpha[0] = FirstPrecision(mu_init[0]);
  }
  if (engine_.verbose) {
    std::printf("Initial alpha(s): ");
    for (const double value : alpha) std::printf("%f ", value);
    std::putchar('\n');
  }

  const arma::uvec used = {selected};
  LumoVex::FullStatisticsResult stats;
  if (gaussian)
    ComputeGaussianStatistics(products, SampleCount(basis.n_rows), phi, used,
                              basis_phi, basis_targets_, alpha, beta, stats);
  else
    ComputeBernoulliStatistics(basis, phi, targets, used, mu_init, alpha,
                               stats);
  log_ml_ = stats.log_ml;
  gamma_ = stats.gamma;

  ModelState state;
  AdoptStatistics(stats, state);
  state.alpha = std::move(alpha);
  state.basis_phi = std::move(basis_phi);
  state.phi = std::move(phi);
  state.beta = beta;
  state.bernoulli_weights = std::move(stats.bernoulli_weights);
  state.used = used;
  state_ = std::move(state);
}

LumoVex::ModelState LumoVex::Initialize(const arma::mat& basis,
                                        const arma::vec& basis_targets,
                                        const arma::vec& targets,
                                        double& log_ml, arma::vec& gamma) {
  Run run(*this, basis, targets);
  run.basis_targets() = basis_targets;
  run.Initialize();
  log_ml = run.log_ml();
  gamma = std::move(run.gamma());
  return std::move(run.state());
}

}  // namespace lumo_vex
