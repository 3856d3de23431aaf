// The Gaussian fit from the data's sufficient statistics. A Gaussian run
// sees its data only through the inner products among the basis columns,
// the column of ones (with a bias) and the targets, and through the number
// of samples: the residual is t^T t - 2 mu^T Phi^T t + mu^T Phi^T Phi mu.
// Any rows with the same inner products therefore carry the same fit, and
// the symmetric square root of their Gram matrix has one row per column, so
// the run works on K + 1 rows whatever N is. What the rows cannot carry, the
// number of samples and the spread of the targets, the run reads from its
// sample summary.
#include "lumo_vex/lumo_vex.hpp"
#include "statistics_checks.hpp"
#include "working_basis.hpp"

#include <stdexcept>
#include <string>

namespace lumo_vex {

namespace {

std::string Shape(const arma::mat& matrix) {
  return std::to_string(matrix.n_rows) + " x " + std::to_string(matrix.n_cols);
}

// Gram matrix of the columns [basis, ones (with a bias), targets]: the
// bias column joins before the reduction so that it keeps its place as the
// last working column.
arma::mat AugmentedGram(const arma::mat& gram, const arma::vec& basis_targets,
                        double targets_sum_squares, double targets_sum,
                        double n_samples, bool use_bias,
                        const arma::vec& basis_sums) {
  const arma::uword F = gram.n_cols;
  const arma::uword K = use_bias ? F + 1 : F;
  arma::mat augmented(K + 1, K + 1, arma::fill::zeros);
  // Sums over row blocks need not be bitwise symmetric.
  if (F > 0) augmented.submat(0, 0, F - 1, F - 1) = 0.5 * (gram + gram.t());
  if (use_bias) {
    augmented.col(F).head(F) = basis_sums;
    augmented.row(F).head(F) = basis_sums.t();
    augmented(F, F) = n_samples;
    augmented(F, K) = augmented(K, F) = targets_sum;
  }
  augmented.col(K).head(F) = basis_targets;
  augmented.row(K).head(F) = basis_targets.t();
  augmented(K, K) = targets_sum_squares;
  return augmented;
}

// Rows R with R^T R = gram, R the symmetric square root. Scaling to unit
// diagonal first keeps columns of very different lengths (the bias column
// grows with sqrt N) equally accurate. Eigenvalues that rounding pushed
// below zero count as zero, so a singular gram (duplicated columns, fewer
// samples than columns, targets in the span of the basis) is no problem.
arma::mat EquivalentRows(const arma::mat& gram) {
  const arma::vec squared_lengths = gram.diag();
  arma::vec lengths = arma::sqrt(squared_lengths);
  lengths.elem(arma::find(squared_lengths == 0.0)).ones();
  arma::mat unit = gram;
  unit.each_col() /= lengths;
  unit.each_row() /= lengths.t();

  arma::vec values;
  arma::mat vectors;
  if (!arma::eig_sym(values, vectors, unit))  // O(K^3)
    throw std::runtime_error("eig_sym(): decomposition failed");
  values.elem(arma::find(values < 0.0)).zeros();
  const arma::vec roots = arma::sqrt(values);
  arma::mat rows = vectors * arma::diagmat(roots) * vectors.t();  // O(K^3)

  // A zero column has no length; the rounding of the others must not lend
  // it one.
  const arma::uvec zero = arma::find(squared_lengths == 0.0);
  rows.cols(zero).zeros();
  rows.rows(zero).zeros();
  rows.each_row() %= lengths.t();
  return rows;
}

// Divisor N - 1 as for a sample variance; a single sample has none.
double TargetsVarianceFromSums(double targets_sum_squares, double targets_sum,
                               double n_samples) {
  if (n_samples <= 1.0) return 0.0;
  const double centred =
      targets_sum_squares - targets_sum * (targets_sum / n_samples);
  return centred > 0.0 ? centred / (n_samples - 1.0) : 0.0;
}

}  // namespace

double LumoVex::SampleCount(arma::uword rows) const {
  return sample_summary_ ? sample_summary_->n_samples
                         : static_cast<double>(rows);
}

double LumoVex::TargetsVariance(const arma::vec& targets,
                                const char* routine) const {
  if (sample_summary_) return sample_summary_->targets_variance;
  // Armadillo's var() and stddev() of an empty vector return 0 rather than
  // failing.
  if (targets.is_empty())
    throw std::logic_error(std::string(routine) + "(): object has no elements");
  return arma::var(targets);
}

void LumoVex::InferenceFromStatistics(const arma::mat& gram,
                                      const arma::vec& basis_targets,
                                      double targets_sum_squares,
                                      double targets_sum, arma::uword n_samples,
                                      const arma::vec& basis_sums) {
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
  if (n_samples == 0)
    throw std::invalid_argument(
        "InferenceFromStatistics: n_samples must be at least 1");
  CheckStatistics(gram, basis_targets, targets_sum_squares, targets_sum,
                  n_samples, use_bias, basis_sums);

  const auto n = static_cast<double>(n_samples);
  const arma::uword K = use_bias ? F + 1 : F;
  const arma::mat rows =
      EquivalentRows(AugmentedGram(gram, basis_targets, targets_sum_squares,
                                   targets_sum, n, use_bias, basis_sums));
  arma::mat working = rows.head_cols(K);
  const arma::vec targets = rows.col(K);
  const arma::vec scales = NormalizeColumns(working);

  // The summary lives exactly as long as this run, however it ends.
  struct ForgetOnExit {
    std::optional<SampleSummary>& summary;
    ~ForgetOnExit() { summary.reset(); }
  } forget{sample_summary_};
  sample_summary_ = SampleSummary{
      n, TargetsVarianceFromSums(targets_sum_squares, targets_sum, n)};
  RunOnWorkingBasis(working, scales, targets);
}

}  // namespace lumo_vex
