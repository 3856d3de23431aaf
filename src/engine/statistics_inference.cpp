// The Gaussian fit from the data's sufficient statistics. A Gaussian run
// sees its data only through the inner products among the basis columns,
// the column of ones (with a bias) and the targets, and through the number
// of samples: the residual is t^T t - 2 mu^T Phi^T t + mu^T Phi^T Phi mu.
// So the run here holds no rows at all: the loop's steps take every inner
// product with the samples from the Gram matrix (InnerProducts), and what
// the statistics cannot say as inner products, the number of samples and
// the spread of the targets, they read from the sample summary. Set-up is
// O(K^2), so the first iteration, and with it the iteration hook, comes
// at once.
#include "full_statistics.hpp"
#include "inner_products.hpp"
#include "lumo_vex/lumo_vex.hpp"
#include "run.hpp"
#include "statistics_checks.hpp"
#include "statistics_copy.hpp"
#include "warm_start.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace lumo_vex {

namespace {

std::string Shape(const arma::mat& matrix) {
  return std::to_string(matrix.n_rows) + " x " + std::to_string(matrix.n_cols);
}

// Divisor N - 1 as for a sample variance; a single sample has none.
double TargetsVarianceFromSums(double targets_sum_squares, double targets_sum,
                               double n_samples) {
  if (n_samples <= 1.0) return 0.0;
  const double centred =
      targets_sum_squares - targets_sum * (targets_sum / n_samples);
  return centred > 0.0 ? centred / (n_samples - 1.0) : 0.0;
}

// The statistics of unit-length working columns; returns the columns'
// lengths. An all-zero column keeps length 1 and stays zero, as on the
// basis.
arma::vec NormalizeGram(GramProducts& products) {
  const arma::vec squared = products.gram.diag();
  arma::vec scales = arma::sqrt(squared);
  scales.elem(arma::find(squared <= 0.0)).ones();
  products.gram.each_col() /= scales;  // O(K^2)
  products.gram.each_row() /= scales.t();
  products.basis_targets /= scales;
  return scales;
}

}  // namespace

void RunOnGram(LumoVex& engine, const GramProducts& products,
               const SampleSummary& summary, const arma::vec& scales,
               const WarmStart* start, const Run::Observer* after_iteration) {
  const arma::mat no_rows(0, products.gram.n_cols);
  const arma::vec no_targets;
  Run(engine, no_rows, no_targets, &products, summary)
      .Execute(scales, start, after_iteration);
}

void LumoVex::InferenceFromStatistics(const arma::mat& gram,
                                      const arma::vec& basis_targets,
                                      double targets_sum_squares,
                                      double targets_sum, double n_samples,
                                      const arma::vec& basis_sums) {
  InferenceFromStatistics(gram, basis_targets, targets_sum_squares, targets_sum,
                          n_samples, basis_sums, arma::uvec(), arma::vec());
}

void LumoVex::InferenceFromStatistics(const arma::mat& gram,
                                      const arma::vec& basis_targets,
                                      double targets_sum_squares,
                                      double targets_sum, double n_samples,
                                      const arma::vec& basis_sums,
                                      const arma::uvec& start_idx,
                                      const arma::vec& start_alpha) {
  if (likelihood != Likelihood::Gaussian)
    throw std::invalid_argument(
        "InferenceFromStatistics: only a Gaussian fit is determined by these "
        "statistics; run Inference on the basis itself");
  const arma::uword F = gram.n_cols;
  if (gram.n_rows != F)
    throw std::invalid_argument(
        "InferenceFromStatistics: gram must be square, "
        "got " +
        Shape(gram));
  if (basis_targets.n_elem != F)
    throw std::invalid_argument("InferenceFromStatistics: basis_targets has " +
                                std::to_string(basis_targets.n_elem) +
                                " entries, gram is " + Shape(gram));
  if (use_bias && basis_sums.n_elem != F)
    throw std::invalid_argument(
        "InferenceFromStatistics: with use_bias, basis_sums needs one entry "
        "per column of gram (" +
        std::to_string(F) + "), got " + std::to_string(basis_sums.n_elem));
  if (!(n_samples > 0.0) || !std::isfinite(n_samples))
    throw std::invalid_argument(
        "InferenceFromStatistics: n_samples must be positive and finite");
  CheckStatistics(gram, basis_targets, targets_sum_squares, targets_sum,
                  n_samples, use_bias, fixed_noise, basis_sums, interrupt_hook);
  const arma::uword K = use_bias ? F + 1 : F;
  const bool warm = !start_idx.is_empty() || !start_alpha.is_empty();
  if (warm)
    CheckWarmStart("InferenceFromStatistics", start_idx, start_alpha, K);

  const arma::mat augmented =
      AugmentedGram(gram, basis_targets, targets_sum_squares, targets_sum,
                    n_samples, use_bias, basis_sums);  // O(K^2)
  GramProducts products;
  products.gram = augmented.submat(0, 0, K - 1, K - 1);
  products.basis_targets = augmented.col(K).head(K);
  products.targets_sum_squares = targets_sum_squares;
  const arma::vec scales = NormalizeGram(products);
  if (interrupt_hook) interrupt_hook();

  WarmStart start;
  if (warm)
    ScaleWarmStart(start_idx, start_alpha, scales, use_bias, start.used,
                   start.alpha);

  const SampleSummary summary{
      n_samples,
      TargetsVarianceFromSums(targets_sum_squares, targets_sum, n_samples)};
  RunOnGram(*this, products, summary, scales, warm ? &start : nullptr);
}

void Run::StartFrom(const WarmStart& start) {
  if (engine_.likelihood != Likelihood::Gaussian)
    throw std::logic_error("StartFrom: a warm start is for Gaussian runs");
  const double beta = InitialBeta();
  if (engine_.verbose) {
    std::printf("Initial basis function(s): ");
    for (const arma::uword selected : start.used)
      std::printf("%llu ", static_cast<unsigned long long>(selected));
    std::putchar('\n');
  }
  arma::mat phi = basis_.cols(start.used);  // O(N*M)
  const InnerProducts products = Products();
  arma::mat basis_phi = products.Candidates(start.used, phi);  // O(N*K*M)
  LumoVex::FullStatisticsResult stats;
  ComputeGaussianStatistics(products, SampleCount(basis_.n_rows), phi,
                            start.used, basis_phi, basis_targets_, start.alpha,
                            beta, stats);
  log_ml_ = stats.log_ml;
  gamma_ = stats.gamma;

  ModelState state;
  AdoptStatistics(stats, state);
  state.alpha = start.alpha;
  state.basis_phi = std::move(basis_phi);
  state.phi = std::move(phi);
  state.beta = beta;
  state.used = start.used;
  state_ = std::move(state);
}

}  // namespace lumo_vex
